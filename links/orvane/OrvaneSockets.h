#pragma once

#include <QByteArray>
#include <QtGlobal>

// The LAN socket's system calls, one file per platform (OrvaneSockets_posix.cpp,
// OrvaneSockets_windows.cpp).

// SO_BROADCAST on a native socket.
bool OrvaneEnableBroadcast(qintptr socketDescriptor);
// One datagram from a native socket to an IPv4 address and port; any thread may call it.
bool OrvaneSendTo(qintptr socketDescriptor, const QByteArray& datagram, quint32 ipv4, quint16 port);
