#include "SocketLayer.h"

// POSIX needs no socket start-up, so this always succeeds.
bool StartSocketLayer() {
    return true;
}
