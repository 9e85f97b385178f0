/*
 * Sets three options on a native POSIX socket: TCP keep-alive timing, a limit on how long sent
 * data may stay unacknowledged, and a bound on bytes waiting unsent in the kernel. Each setter
 * refuses a negative descriptor or a value of zero or less. Each returns false where the
 * platform's headers lack the option.
 */
#include "SocketOptions.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

bool SetKeepAliveValues(qintptr socketDescriptor, int idleSeconds, int intervalSeconds) {
    if (socketDescriptor < 0 || idleSeconds <= 0 || intervalSeconds <= 0)
        return false;
    const int fd = static_cast<int>(socketDescriptor);
    const int on = 1;
    // Every option is still tried after one fails, because each call comes before the && and ok
    // only stays true when all succeed.
    bool ok = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
#if defined(TCP_KEEPIDLE)
    // Where TCP_KEEPIDLE is missing, TCP_KEEPALIVE takes the idle time; with neither, only
    // SO_KEEPALIVE itself is set.
    ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == 0 && ok;
#elif defined(TCP_KEEPALIVE)
    ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idleSeconds, sizeof idleSeconds) == 0 && ok;
#endif
#if defined(TCP_KEEPINTVL)
    ok =
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) == 0 &&
        ok;
#endif
    return ok;
}

bool SetUnacknowledgedTimeout(qintptr socketDescriptor, int seconds) {
    if (socketDescriptor < 0 || seconds <= 0)
        return false;
#if defined(TCP_USER_TIMEOUT)
    // TCP_USER_TIMEOUT counts milliseconds, so 30 seconds is passed as 30000.
    const unsigned int milliseconds = static_cast<unsigned int>(seconds) * 1000U;
    return setsockopt(static_cast<int>(socketDescriptor), IPPROTO_TCP, TCP_USER_TIMEOUT,
                      &milliseconds, sizeof milliseconds) == 0;
#else
    return false;
#endif
}

bool SetUnsentLowWater(qintptr socketDescriptor, int bytes) {
    if (socketDescriptor < 0 || bytes <= 0)
        return false;
#if defined(TCP_NOTSENT_LOWAT)
    return setsockopt(static_cast<int>(socketDescriptor), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes,
                      sizeof bytes) == 0;
#else
    return false;
#endif
}
