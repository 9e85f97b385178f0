#include "SocketLayer.h"

#include <winsock2.h>

bool StartSocketLayer() {
    // Never cleaned up: the process's own end does it, after every socket is gone.
    WSADATA data{};
    return WSAStartup(MAKEWORD(1, 1), &data) == 0;
}
