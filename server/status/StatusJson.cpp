/*
 * Turns one ServerSnapshot into the indented JSON status: a server object, totals with a key per
 * reason, an array of connections and an array of addresses with trouble, each array followed by
 * how many rows it left out. Missing server facts and the row without an address come out as null
 * rather than being dropped, so those keys appear in every answer.
 */
#include "StatusRender.h"

#include "LogText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
// QJsonValue has no unsigned 64-bit constructor, so every count goes in as qint64.
QJsonValue Count(std::uint64_t n) {
    return QJsonValue(static_cast<qint64>(n));
}

// One key per reason, zeros included, pairing counts[i] with names[i].label; names must have at
// least as many entries as counts.
template <typename Names> QJsonObject ByReason(const auto& counts, const Names& names) {
    QJsonObject object;
    for (std::size_t i = 0; i < counts.size(); ++i)
        object.insert(QLatin1String(names[i].label), Count(counts[i]));
    return object;
}

// An empty listen address and a port of 0 become null, and accepting is the inverse of
// acceptPaused.
QJsonObject ServerPart(const ServerSnapshot& s) {
    return {
        {"version", s.version},
        {"up_since", LogTimestamp(s.upSince)},
        {"as_of", LogTimestamp(s.takenAt)},
        {"listen_address", s.listenAddress.isEmpty() ? QJsonValue() : QJsonValue(s.listenAddress)},
        {"port", s.port == 0 ? QJsonValue() : QJsonValue(s.port)},
        {"tls_port", s.tlsPort == 0 ? QJsonValue() : QJsonValue(s.tlsPort)},
        {"accepting", !s.acceptPaused},
    };
}

QJsonObject TotalsPart(const ServerSnapshot& s) {
    const ServerCounters& c = s.counters;
    return {
        {"clients", QJsonObject{{"logged_in", s.loggedIn}, {"pending", s.pending}}},
        {"lines_received", Count(s.linesReceived)},
        {"lines_sent", Count(s.linesSent)},
        {"lines_dropped", ByReason(c.dropped, kDropReasons)},
        {"logins", QJsonObject{{"ok", Count(c.loginsOk)}, {"failed", Count(c.loginsFailed)}}},
        {"connections_refused", ByReason(c.refused, kRefusalReasons)},
        {"connections_evicted", ByReason(c.evicted, kEvictionReasons)},
        {"connections_paused", ByReason(c.paused, kPauseReasons)},
        {"output_bytes_waiting", s.bytesWaiting},
    };
}

QJsonObject ConnectionPart(const ServerSnapshot::Connection& c) {
    QJsonObject object{
        {"address", c.peer},
        {"logged_in", c.loggedIn},
        {"bytes_waiting", c.bytesWaiting},
        {"tls", c.tls},
    };
    // Login details exist only for a logged-in connection; for one awaiting log-in these keys are
    // absent, not null.
    if (c.loggedIn) {
        // The login is raw bytes; fromLatin1 maps each byte to one character, so no byte sequence
        // is lost to a failed UTF-8 decode.
        object.insert("login", QString::fromLatin1(c.login));
        object.insert("logged_in_since", LogTimestamp(c.loggedInSince));
        object.insert("lines_in", Count(c.linesIn));
        object.insert("lines_out", Count(c.linesOut));
        object.insert("lines_in_last_minute", Count(c.linesInLastMinute));
        object.insert("lines_out_last_minute", Count(c.linesOutLastMinute));
    }
    return object;
}

// An empty address becomes null here, the same row the page shows as other addresses.
QJsonObject TroublePart(const ServerSnapshot::Trouble& t) {
    return {
        {"address", t.address.isEmpty() ? QJsonValue() : QJsonValue(t.address)},
        {"refused", Count(t.refused)},
        {"failed_logins", Count(t.failedLogins)},
        {"slowed", Count(t.slowed)},
        {"evicted", Count(t.evicted)},
    };
}
} // namespace

QByteArray StatusJson(const ServerSnapshot& s) {
    QJsonArray connections;
    for (const ServerSnapshot::Connection& c : s.connections)
        connections.append(ConnectionPart(c));
    QJsonArray troubles;
    for (const ServerSnapshot::Trouble& t : s.troubles)
        troubles.append(TroublePart(t));
    const QJsonObject root{
        {"server", ServerPart(s)},
        {"totals", TotalsPart(s)},
        {"connections", connections},
        {"connections_not_shown", s.connectionsNotShown},
        {"refused_or_slowed_last_15_min", troubles},
        {"refused_or_slowed_not_shown", s.troublesNotShown},
    };
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}
