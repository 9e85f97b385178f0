#pragma once

#include "CLogSummary.h"

#include <QString>

#include <functional>

// The relay thread's log, the one way every line of it goes: a line as it is, or one of a kind
// a peer can bring again and again, which is summed up past the first few (CLogSummary), so no
// peer makes more than a few lines a minute per kind.
class CServerLog {
public:
    using Sink = std::function<void(const QString&)>;
    using NowMs = std::function<qint64()>;

    CServerLog(qint64 windowMs, int shownPerWindow, NowMs now)
        : m_summary(windowMs, shownPerWindow), m_now(std::move(now)) {}

    void SetSink(Sink sink) { m_sink = std::move(sink); }
    void Line(const QString& text) const;
    // Logged unless events of its kind are being summed up. An empty `from` is the server.
    void Repeated(const QString& what, const QString& from, const QString& line);
    // The same, with a few lines of the kind for each source.
    void PerAddress(const QString& what, const QString& from, const QString& line);
    // The summaries of the windows that have ended (of all of them when flushAll).
    void Flush(bool flushAll = false);

private:
    CLogSummary m_summary;
    NowMs m_now;
    Sink m_sink;
};
