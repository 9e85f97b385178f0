#include "SocketOptions.h"

// Winsock's headers want winsock2.h first.
#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

namespace {
// The retransmission time-out in seconds (Windows Vista and later); older headers lack it.
constexpr int kTcpMaxRetransmitSeconds = 5; // TCP_MAXRT

SOCKET Handle(qintptr socketDescriptor) {
    return static_cast<SOCKET>(socketDescriptor);
}
} // namespace

bool SetKeepAliveValues(qintptr socketDescriptor, int idleSeconds, int intervalSeconds) {
    if (socketDescriptor < 0 || idleSeconds <= 0 || intervalSeconds <= 0)
        return false;
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(idleSeconds) * 1000U;
    values.keepaliveinterval = static_cast<ULONG>(intervalSeconds) * 1000U;
    DWORD returned = 0;
    return WSAIoctl(Handle(socketDescriptor), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr,
                    0, &returned, nullptr, nullptr) == 0;
}

bool SetUnacknowledgedTimeout(qintptr socketDescriptor, int seconds) {
    if (socketDescriptor < 0 || seconds <= 0)
        return false;
    const DWORD value = static_cast<DWORD>(seconds);
    return setsockopt(Handle(socketDescriptor), IPPROTO_TCP, kTcpMaxRetransmitSeconds,
                      reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// Windows has no such option; its send buffer is bounded by the system's own tuning.
bool SetUnsentLowWater(qintptr, int) {
    return false;
}
