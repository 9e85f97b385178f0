/*
 * Turns an address into the byte key that the per-address limits count by, shortens a key to its
 * wider network, and prints a key back for logs. An IPv4 key is 4 bytes and an IPv6 key 8 bytes,
 * and the key's length alone tells the two apart.
 */
#include "AddressKey.h"

QHostAddress PlainAddress(const QHostAddress& address) {
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4) : address;
}

QByteArray AddressKey(const QHostAddress& address) {
    const QHostAddress plain = PlainAddress(address);
    if (plain.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v4 = plain.toIPv4Address();
        const char bytes[4] = {static_cast<char>(v4 >> 24), static_cast<char>(v4 >> 16),
                               static_cast<char>(v4 >> 8), static_cast<char>(v4)};
        return QByteArray(bytes, 4);
    }
    const Q_IPV6ADDR v6 = plain.toIPv6Address();
    // Only the first 8 bytes are kept, which is the /64 prefix.
    return QByteArray(reinterpret_cast<const char*>(v6.c), 8);
}

QByteArray PrefixKey(const QByteArray& key) {
    // Three of the 4 bytes make the /24; 6 of the 8 bytes make the /48.
    return key.left(key.size() == 4 ? 3 : 6);
}

QString AddressKeyText(const QByteArray& key) {
    if (key.size() == 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(key.constData());
        return QHostAddress(quint32(b[0]) << 24 | quint32(b[1]) << 16 | quint32(b[2]) << 8 | b[3])
            .toString();
    }
    Q_IPV6ADDR v6 = {};
    // An 8-byte key fills the first half and leaves the rest zero, so 2001:db8:1:2 comes back as
    // "2001:db8:1:2::/64".
    for (qsizetype i = 0; i < key.size() && i < 16; ++i)
        v6.c[i] = static_cast<quint8>(key[i]);
    return QHostAddress(v6).toString() + QStringLiteral("/64");
}
