/*
 * Windows versions of the LAN socket calls. They turn on broadcast and send one IPv4 datagram,
 * with the same checks and results as the POSIX ones.
 */
#include "OrvaneSockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

// A Qt descriptor is the SOCKET handle; Qt gives -1 for none.
bool OrvaneEnableBroadcast(qintptr socketDescriptor) {
    if (socketDescriptor < 0)
        return false;
    // Winsock takes the option value through a char pointer, so the BOOL is passed by its address,
    // cast.
    const BOOL on = TRUE;
    return setsockopt(static_cast<SOCKET>(socketDescriptor), SOL_SOCKET, SO_BROADCAST,
                      reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

bool OrvaneSendTo(qintptr socketDescriptor, const QByteArray& datagram, quint32 ipv4,
                  quint16 port) {
    if (socketDescriptor < 0)
        return false;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(ipv4);
    // Here sendto takes an int length and returns SOCKET_ERROR on failure; anything but the full
    // size gives false.
    return sendto(static_cast<SOCKET>(socketDescriptor), datagram.constData(),
                  static_cast<int>(datagram.size()), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == datagram.size();
}
