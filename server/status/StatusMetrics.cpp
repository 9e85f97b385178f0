/*
 * Writes every metric of a snapshot as plain text, one family at a time: a HELP line and a TYPE
 * line, then its samples, each on one line as a name, optional labels in braces and a value.
 * Server counts come first, then the process figures carried in the snapshot under the usual
 * process_ names. The whole text is built in one byte array reserved at 4096 bytes, and the order
 * of the calls below is the order of the output.
 */
#include "StatusRender.h"

#include <type_traits>

namespace {
// One family: its HELP and TYPE lines.
void Family(QByteArray& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Example: Sample(out, "x", 2, Label("state", "pending")) gives x{state="pending"} 2, and a double
// 1.5 with no labels gives x 1.500.
template <typename Value>
void Sample(QByteArray& out, const char* name, Value value, const QByteArray& labels = {}) {
    out += name;
    if (!labels.isEmpty())
        out += '{' + labels + '}';
    out += ' ';
    // Chosen at compile time: floating values get three decimals, integers are written in full.
    if constexpr (std::is_floating_point_v<Value>)
        out += QByteArray::number(value, 'f', 3);
    else
        out += QByteArray::number(value);
    out += '\n';
}

// A label value as the format wants it: backslash, double quote and line feed escaped.
QByteArray LabelValue(const QString& text) {
    QByteArray value = text.toUtf8();
    // Backslashes are doubled first, so the backslashes added before quotes and for line feeds are
    // not doubled again; a"b becomes a\"b.
    value.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n");
    return value;
}

QByteArray Label(const char* name, const QByteArray& value) {
    // The value goes in as given, so a caller passes it through LabelValue where it may hold a
    // backslash, quote or line feed, as is done for the version.
    return name + QByteArray("=\"") + value + '"';
}

template <typename Names>
void ByReason(QByteArray& out, const char* name, const auto& counts, const Names& names) {
    // One sample per reason, zeros included, each labelled with names[i].label.
    for (std::size_t i = 0; i < counts.size(); ++i)
        Sample(out, name, counts[i], Label("reason", names[i].label));
}
} // namespace

QByteArray MetricsText(const ServerSnapshot& s) {
    const ServerCounters& c = s.counters;
    QByteArray out;
    out.reserve(4096);
    Family(out, "kavlink_build_info", "gauge",
           "The version of kavlink-server running, as a label.");
    // The value is always 1; the version rides in its label.
    Sample(out, "kavlink_build_info", 1, Label("version", LabelValue(s.version)));
    Family(out, "kavlink_clients", "gauge",
           "Clients connected: logged in, or pending (awaiting log-in).");
    Sample(out, "kavlink_clients", s.loggedIn, Label("state", "logged_in"));
    Sample(out, "kavlink_clients", s.pending, Label("state", "pending"));
    Family(out, "kavlink_lines_received_total", "counter",
           "Valid tunnel lines received from logged-in clients, heartbeats not counted.");
    Sample(out, "kavlink_lines_received_total", s.linesReceived);
    Family(out, "kavlink_lines_sent_total", "counter",
           "Tunnel lines passed on to clients, one for each receiving client.");
    Sample(out, "kavlink_lines_sent_total", s.linesSent);
    Family(out, "kavlink_lines_dropped_total", "counter",
           "Lines from logged-in clients that were not relayed, by reason.");
    ByReason(out, "kavlink_lines_dropped_total", c.dropped, kDropReasons);
    Family(out, "kavlink_logins_total", "counter", "Log-ins decided, by result.");
    Sample(out, "kavlink_logins_total", c.loginsOk, Label("result", "ok"));
    Sample(out, "kavlink_logins_total", c.loginsFailed, Label("result", "failed"));
    Family(out, "kavlink_connections_refused_total", "counter",
           "Connections closed by the server's guard before log-in, by reason.");
    ByReason(out, "kavlink_connections_refused_total", c.refused, kRefusalReasons);
    Family(out, "kavlink_connections_evicted_total", "counter",
           "Connections awaiting log-in closed to make room for a newcomer, by reason.");
    ByReason(out, "kavlink_connections_evicted_total", c.evicted, kEvictionReasons);
    Family(out, "kavlink_connections_paused_total", "counter",
           "Password prompts held back a few seconds by the server's guard, by reason.");
    ByReason(out, "kavlink_connections_paused_total", c.paused, kPauseReasons);
    Family(out, "kavlink_output_bytes_waiting", "gauge",
           "Bytes waiting to be sent to clients, all clients together.");
    Sample(out, "kavlink_output_bytes_waiting", s.bytesWaiting);
    Family(out, "kavlink_accepting", "gauge",
           "1 while the server accepts connections, 0 while out of descriptors.");
    // Inverted from acceptPaused: 1 while accepting, 0 while paused.
    Sample(out, "kavlink_accepting", s.acceptPaused ? 0 : 1);

    const ProcessStats& p = s.process;
    Family(out, "process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in seconds.");
    // User plus system ticks divided by the clock's ticks per second, so 250 ticks at 100 per
    // second is 2.5 seconds.
    Sample(out, "process_cpu_seconds_total", p.cpuSeconds);
    Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    Sample(out, "process_resident_memory_bytes", p.residentBytes);
    Family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    Sample(out, "process_virtual_memory_bytes", p.virtualBytes);
    Family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    Sample(out, "process_open_fds", p.openFds);
    Family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    Sample(out, "process_max_fds", p.maxFds);
    Family(out, "process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.");
    // Worked out once per process from time since boot, so it stays the same from one scrape to
    // the next even if the calendar clock steps.
    Sample(out, "process_start_time_seconds", p.startTimeSeconds);
    return out;
}
