/*
 * POSIX versions of the LAN socket calls. One turns on broadcast for a native socket, and the
 * other sends one datagram to an IPv4 address given in host byte order. Both return false for a
 * negative descriptor.
 */
#include "OrvaneSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

bool OrvaneEnableBroadcast(qintptr socketDescriptor) {
    if (socketDescriptor < 0)
        return false;
    const int on = 1;
    return setsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_BROADCAST, &on,
                      sizeof on) == 0;
}

bool OrvaneSendTo(qintptr socketDescriptor, const QByteArray& datagram, quint32 ipv4,
                  quint16 port) {
    if (socketDescriptor < 0)
        return false;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    // Port and address are turned into network byte order here, so callers pass plain numbers,
    // such as 0x7FFFFFFF for 127.255.255.255.
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(ipv4);
    // Success means sendto reported the whole datagram; a failed call returns -1 and never equals
    // the size.
    return sendto(static_cast<int>(socketDescriptor), datagram.constData(),
                  static_cast<std::size_t>(datagram.size()), 0,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to) == datagram.size();
}
