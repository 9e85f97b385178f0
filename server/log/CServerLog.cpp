/*
 * Sends lines to the sink when one is set. Repeated and PerAddress first ask the summary, at
 * m_now's time, whether the line gets through; Flush's summaries go the same way.
 */
#include "CServerLog.h"

void CServerLog::Line(const QString& text) const {
    if (m_sink)
        m_sink(text);
}

void CServerLog::Repeated(const QString& what, const QString& from, const QString& line) {
    if (m_summary.Count(what, from, m_now()))
        Line(line);
}

void CServerLog::PerAddress(const QString& what, const QString& from, const QString& line) {
    if (m_summary.Count(what, from, m_now(), CLogSummary::Shown::PerAddress))
        Line(line);
}

void CServerLog::Flush(bool flushAll) {
    m_summary.Flush(
        m_now(), [this](const QString& line) { Line(line); }, flushAll);
}
