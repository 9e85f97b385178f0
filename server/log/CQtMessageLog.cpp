/*
 * Turns Qt's messages into lines of the server's log. The constructor registers the object in
 * g_log under g_mutex and installs Handle as Qt's handler. Handle, on any thread, passes each
 * message to Log under the mutex. Log flushes ended summaries, keys the message by its type and
 * leading text, and writes it unless CLogSummary hides it. The destructor puts back the previous
 * handler, then sums up every window.
 */
#include "CQtMessageLog.h"

#include "CLogSummary.h"
#include "CLogWriter.h"
#include "LogText.h"

#include <chrono>
#include <mutex>

namespace {
// Guards the one log in place and its state: messages come from any thread.
std::mutex g_mutex;
// Null outside an instance's life; Handle checks it under the mutex and drops the message when it
// is null.
CQtMessageLog* g_log = nullptr;
// A message made while one is logged (by the log's own code) is dropped, not looped on.
thread_local bool t_logging = false;

constexpr int kMaxCategory = 64;
constexpr int kKindText = 200; // what tells two messages apart

const char* TypeName(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    }
    return "message";
}

qint64 SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

CQtMessageLog::CQtMessageLog(std::shared_ptr<CLogWriter> writer, Stamp stamp, qint64 windowMs,
                             NowMs now)
    : m_writer(std::move(writer)), m_stamp(std::move(stamp)), m_windowMs(windowMs),
      m_now(now ? std::move(now) : SteadyMs),
      m_summary(std::make_unique<CLogSummary>(windowMs, kShown)) {
    m_kindsSince = m_now();
    {
        std::lock_guard lock(g_mutex);
        // Set before the handler is installed, so the first message Handle gets already finds the
        // log.
        g_log = this;
    }
    m_previous = qInstallMessageHandler(&CQtMessageLog::Handle);
}

CQtMessageLog::~CQtMessageLog() {
    qInstallMessageHandler(m_previous);
    std::lock_guard lock(g_mutex);
    g_log = nullptr;
    // A Qt message raised by this flush on this thread then returns from Handle at once instead of
    // taking g_mutex again.
    t_logging = true;
    FlushLocked(m_now(), true);
    t_logging = false;
}

void CQtMessageLog::Handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (t_logging)
        return;
    t_logging = true;
    QtMessageHandler previous = nullptr;
    {
        std::lock_guard lock(g_mutex);
        if (g_log != nullptr) {
            g_log->Log(type, context.category, text);
            // Read under the lock, since g_log may be cleared as soon as the lock is released.
            previous = g_log->m_previous;
        }
    }
    t_logging = false;
    // Qt ends the process right after a fatal message, before the writer's thread could
    // write it: Qt's own handler writes it as well.
    if (type == QtFatalMsg && previous != nullptr)
        previous(type, context, text);
}

void CQtMessageLog::Flush(bool flushAll) {
    if (t_logging)
        return;
    t_logging = true;
    {
        std::lock_guard lock(g_mutex);
        FlushLocked(m_now(), flushAll);
    }
    t_logging = false;
}

void CQtMessageLog::FlushLocked(qint64 now, bool flushAll) {
    m_summary->Flush(
        now, [this](const QString& line) { m_writer->Write(m_stamp(line)); }, flushAll);
}

void CQtMessageLog::Log(QtMsgType type, const char* category, const QString& text) {
    const qint64 now = m_now();
    FlushLocked(now, false);
    // The set of kinds has its own window, begun at construction, apart from the summary's
    // windows.
    if (now - m_kindsSince >= m_windowMs) {
        m_kinds.clear();
        m_kindsSince = now;
    }
    const QString shown = QuotedText(text.toUtf8(), kMaxText);
    // The category stands as the event's address, so summary lines name the categories that
    // brought the most.
    const QString from =
        category != nullptr ? QuotedText(QByteArray(category), kMaxCategory) : QString();
    // Only the first 200 characters of the quoted text tell kinds apart; messages that differ only
    // past them count as one kind.
    QString kind = QStringLiteral("Qt %1s \"%2\"").arg(TypeName(type), shown.left(kKindText));
    if (!m_kinds.contains(kind)) {
        // Once kMaxKinds kinds are known in the window, the 65th new one and any after it share
        // one kind.
        if (m_kinds.size() < kMaxKinds)
            m_kinds.insert(kind);
        else
            kind = QStringLiteral("Qt messages of other kinds");
    }
    if (m_summary->Count(kind, from, now))
        m_writer->Write(
            m_stamp(QStringLiteral("Qt %1 (%2): \"%3\"").arg(TypeName(type), from, shown)));
}
