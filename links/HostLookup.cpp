/*
 * Resolves a host name through the system resolver into a list of its distinct IPv4 and IPv6
 * addresses, and strips the square brackets that wrap an IPv6 literal such as "[::1]". The two
 * functions share no state.
 */
#include "HostLookup.h"

#include "SystemSockets.h"

QList<QHostAddress> LookUpHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM; // one entry per address, not one per socket type
    addrinfo* found = nullptr;
    QList<QHostAddress> addresses;
    // A failed lookup gives an empty list rather than an error, so callers test for emptiness.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        const QHostAddress address(entry->ai_addr);
        if (!address.isNull() && !addresses.contains(address))
            addresses << address;
    }
    freeaddrinfo(found);
    return addresses;
}

std::string HostWithoutBrackets(const std::string& host) {
    // The size must be above 2, so "[]" alone comes back unchanged rather than as an empty host.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}
