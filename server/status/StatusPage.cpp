/*
 * Renders the status page from one snapshot as a single HTML document: a head that reloads it
 * every 5 s and carries its own style, then sections for the server, totals, connections and
 * addresses with trouble, and links to the metrics and JSON. Each text taken from the snapshot
 * passes through HtmlEscaped, or HtmlPeerText for raw login bytes, before it is placed; numbers go
 * in directly. The page is built as a QString and sent as UTF-8, matching its charset line.
 */
#include "StatusRender.h"

#include "LogText.h"

#include <QStringList>

#include <numeric>

namespace {
// Inline, so the page needs no second request; a dark scheme follows the browser's preference.
const char kStyle[] =
    "body{font-family:system-ui,sans-serif;margin:1em;color:#222;background:#fff}"
    "h1{font-size:1.4em;margin:0 0 .2em}h2{font-size:1.1em;margin:1.2em 0 .4em}"
    ".scroll{overflow-x:auto}table{border-collapse:collapse}"
    "th,td{padding:.2em .6em;text-align:left;border-bottom:1px solid #ddd;white-space:nowrap}"
    ".n{text-align:right;font-variant-numeric:tabular-nums}.dim{color:#888}.warn{color:#b40}"
    "@media(prefers-color-scheme:dark){body{background:#151515;color:#ddd}th,td{border-color:"
    "#333}}";

QString Number(std::uint64_t n) {
    return QString::number(n);
}

// The sum is as wide as the std::uint64_t{0} it starts from, so adding many counts does not narrow
// them.
std::uint64_t Sum(const auto& counts) {
    return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
}

// "12 (bad checksum 10, too long 2)": the reasons that counted anything.
template <typename Names> QString WithReasons(const auto& counts, const Names& names) {
    QStringList parts;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // Only reasons above zero are named, while the total still counts them all.
        if (counts[i] > 0)
            parts << QStringLiteral("%1 %2").arg(QLatin1String(names[i].text)).arg(counts[i]);
    }
    const QString total = Number(Sum(counts));
    // With nothing named only the total shows, e.g. 0; the joined reasons are escaped once here,
    // and the digits of the total need none.
    return parts.isEmpty() ? total
                           : total + QStringLiteral(" (") + HtmlEscaped(parts.join(", ")) + ')';
}

// valueHtml goes in unescaped, so callers escape snapshot text first; the two-argument arg fills
// %1 and %2 in one pass, so a % sign inside name is not taken for a placeholder.
void Row(QString& out, const QString& name, const QString& valueHtml) {
    out += QStringLiteral("<tr><th>%1</th><td>%2</td></tr>\n").arg(name, valueHtml);
}

void ServerPart(QString& out, const ServerSnapshot& s) {
    out += QStringLiteral("<h2>Server</h2>\n<table>\n");
    Row(out, QStringLiteral("Version"), HtmlEscaped(s.version));
    // The uptime runs to the snapshot's takenAt, not to now, so it agrees with the As of line.
    Row(out, QStringLiteral("Up since"),
        HtmlEscaped(LogTimestamp(s.upSince)) + QStringLiteral(" (") +
            DurationText(s.upSince.secsTo(s.takenAt)) + ')');
    // An empty listen address means every address; the same text serves the plain and TLS rows.
    const QString where =
        s.listenAddress.isEmpty() ? QStringLiteral("all addresses") : HtmlEscaped(s.listenAddress);
    // A port of 0 means that listener is off.
    Row(out, QStringLiteral("Tunnel port"),
        s.port == 0 ? QStringLiteral("none: TLS only")
                    : QStringLiteral("%1 on %2, plain").arg(s.port).arg(where));
    Row(out, QStringLiteral("TLS"),
        s.tlsPort == 0 ? QStringLiteral("none: plain only")
                       : QStringLiteral("port %1 on %2").arg(s.tlsPort).arg(where));
    Row(out, QStringLiteral("Accepting"),
        s.acceptPaused ? QStringLiteral("<span class=\"warn\">no: out of descriptors</span>")
                       : QStringLiteral("yes"));
    out += QStringLiteral("</table>\n");
}

void TotalsPart(QString& out, const ServerSnapshot& s) {
    const ServerCounters& c = s.counters;
    out += QStringLiteral("<h2>Totals</h2>\n<table>\n");
    Row(out, QStringLiteral("Clients"),
        QStringLiteral("%1 logged in, %2 awaiting log-in").arg(s.loggedIn).arg(s.pending));
    Row(out, QStringLiteral("Lines received"), Number(s.linesReceived));
    Row(out, QStringLiteral("Lines sent"), Number(s.linesSent));
    Row(out, QStringLiteral("Lines dropped"), WithReasons(c.dropped, kDropReasons));
    Row(out, QStringLiteral("Log-ins"),
        QStringLiteral("%1 accepted, %2 failed").arg(c.loginsOk).arg(c.loginsFailed));
    Row(out, QStringLiteral("Connections refused"), WithReasons(c.refused, kRefusalReasons));
    Row(out, QStringLiteral("Connections evicted"), WithReasons(c.evicted, kEvictionReasons));
    Row(out, QStringLiteral("Connections paused"), WithReasons(c.paused, kPauseReasons));
    Row(out, QStringLiteral("Bytes waiting for clients"), QString::number(s.bytesWaiting));
    out += QStringLiteral("</table>\n");
}

void ConnectionsPart(QString& out, const ServerSnapshot& s) {
    out += QStringLiteral("<h2>Connections</h2>\n");
    if (s.connections.empty()) {
        out += QStringLiteral("<p class=\"dim\">None.</p>\n");
        return;
    }
    out += QStringLiteral(
        "<div class=\"scroll\"><table>\n<tr><th>Address</th><th>Login</th><th>Logged in "
        "since</th><th class=\"n\">Lines in</th><th class=\"n\">Lines out</th><th "
        "class=\"n\">In last minute</th><th class=\"n\">Out last minute</th><th class=\"n\">Bytes "
        "waiting</th><th>Link</th></tr>\n");
    // Nine columns: a connection awaiting log-in fills the six login columns with one colspan
    // cell, so its bytes and link cells stay under their headers.
    for (const ServerSnapshot::Connection& c : s.connections) {
        out += QStringLiteral("<tr><td>") + HtmlEscaped(c.peer) + QStringLiteral("</td>");
        if (!c.loggedIn) {
            out += QStringLiteral("<td class=\"dim\" colspan=\"6\">awaiting log-in</td>");
        } else {
            // The login is raw bytes, shown through HtmlPeerText rather than decoded.
            out += QStringLiteral("<td>%1</td><td>%2</td><td class=\"n\">%3</td><td "
                                  "class=\"n\">%4</td><td class=\"n\">%5</td><td "
                                  "class=\"n\">%6</td>")
                       .arg(HtmlPeerText(c.login), HtmlEscaped(LogTimestamp(c.loggedInSince)),
                            Number(c.linesIn), Number(c.linesOut), Number(c.linesInLastMinute),
                            Number(c.linesOutLastMinute));
        }
        out += QStringLiteral("<td class=\"n\">%1</td><td>%2</td></tr>\n")
                   .arg(c.bytesWaiting)
                   .arg(c.tls ? QStringLiteral("TLS") : QStringLiteral("plain"));
    }
    out += QStringLiteral("</table></div>\n");
    // Rows the snapshot left out are only counted here.
    if (s.connectionsNotShown > 0)
        out += QStringLiteral("<p class=\"dim\">%1 more connections not shown.</p>\n")
                   .arg(s.connectionsNotShown);
}

void TroublesPart(QString& out, const ServerSnapshot& s) {
    out += QStringLiteral("<h2>Refused, slowed or evicted in the last 15 minutes</h2>\n");
    if (s.troubles.empty()) {
        out += QStringLiteral("<p class=\"dim\">None.</p>\n");
        return;
    }
    out += QStringLiteral("<div class=\"scroll\"><table>\n<tr><th>Address</th><th "
                          "class=\"n\">Refused</th><th class=\"n\">Failed log-ins</th><th "
                          "class=\"n\">Slowed</th><th class=\"n\">Evicted</th></tr>\n");
    for (const ServerSnapshot::Trouble& t : s.troubles) {
        // An empty address gets a dimmed fixed label instead of an escaped one.
        const QString address = t.address.isEmpty()
                                    ? QStringLiteral("<span class=\"dim\">other addresses</span>")
                                    : HtmlEscaped(t.address);
        out += QStringLiteral("<tr><td>%1</td><td class=\"n\">%2</td><td class=\"n\">%3</td><td "
                              "class=\"n\">%4</td><td class=\"n\">%5</td></tr>\n")
                   .arg(address, Number(t.refused), Number(t.failedLogins), Number(t.slowed),
                        Number(t.evicted));
    }
    out += QStringLiteral("</table></div>\n");
    if (s.troublesNotShown > 0)
        out += QStringLiteral("<p class=\"dim\">%1 more addresses not shown.</p>\n")
                   .arg(s.troublesNotShown);
}
} // namespace

// toHtmlEscaped covers <, >, & and the double quote; the single quote is added so the text can
// also sit in an attribute quoted with it.
QString HtmlEscaped(const QString& text) {
    return text.toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&#39;"));
}

// Each byte becomes the character with the same Latin-1 value, control bytes become \xHH and a
// backslash is doubled, so a login that itself holds the text \x41 is told apart from an escaped
// byte. Example: bytes a, 0x07 and a backslash give a\x07\\. The result is then HTML-escaped.
QString HtmlPeerText(const QByteArray& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    QString text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            text += QLatin1String("\\\\");
        } else if (byte < 0x20 || (byte >= 0x7F && byte < 0xA0)) {
            // Reached for the C0 controls below 0x20, DEL and the C1 controls 0x80 to 0x9F.
            text += QLatin1String("\\x");
            // High nibble then low nibble, upper case: 0x1B gives \x1B.
            text += QLatin1Char(kHex[byte >> 4]);
            text += QLatin1Char(kHex[byte & 0x0F]);
        } else {
            // Bytes from 0xA0 up stay Latin-1 characters, so a UTF-8 login shows as one character
            // per byte.
            text += QChar(byte);
        }
    }
    return HtmlEscaped(text);
}

// Shows the two largest units and drops the rest; negative input counts as 0. Example: 93784 s
// gives 1 d and 93784 / 3600 % 24 = 2 h, so 1 d 2 h; 125 s gives 2 min 5 s.
QString DurationText(qint64 seconds) {
    seconds = std::max<qint64>(seconds, 0);
    const qint64 days = seconds / 86400;
    const qint64 hours = seconds / 3600 % 24;
    const qint64 minutes = seconds / 60 % 60;
    if (days > 0)
        return QStringLiteral("%1 d %2 h").arg(days).arg(hours);
    if (hours > 0)
        return QStringLiteral("%1 h %2 min").arg(hours).arg(minutes);
    if (minutes > 0)
        return QStringLiteral("%1 min %2 s").arg(minutes).arg(seconds % 60);
    return QStringLiteral("%1 s").arg(seconds);
}

QByteArray StatusPageHtml(const ServerSnapshot& s) {
    QString out;
    // A fixed 4096 plus about 400 characters per connection row, to spare most regrowth of the
    // string.
    out.reserve(4096 + static_cast<qsizetype>(s.connections.size()) * 400);
    // The title carries the logged-in count, and the page reloads itself every 5 s.
    out += QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                          "<meta http-equiv=\"refresh\" content=\"5\">\n"
                          "<meta name=\"viewport\" content=\"width=device-width, "
                          "initial-scale=1\">\n<title>kavlink-server: %1 logged in</title>\n"
                          "<style>%2</style></head><body>\n")
               .arg(s.loggedIn)
               .arg(QLatin1String(kStyle));
    out += QStringLiteral("<h1>kavlink-server</h1>\n<p class=\"dim\">As of %1; this page "
                          "refreshes every 5 s.</p>\n")
               .arg(HtmlEscaped(LogTimestamp(s.takenAt)));
    ServerPart(out, s);
    TotalsPart(out, s);
    ConnectionsPart(out, s);
    TroublesPart(out, s);
    out += QStringLiteral("<p class=\"dim\">Also as <a href=\"metrics\">metrics</a> and <a "
                          "href=\"status.json\">JSON</a>.</p>\n</body></html>\n");
    return out.toUtf8();
}
