#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>

class CLogSummary;
class CLogWriter;

// Qt's own messages (its warnings, from any thread: the status port's HTTP server prints some)
// as lines of the server's log, instead of writes to standard error that a full pipe would
// block: stamped, one line of bounded length each, the same message summed up when it keeps
// coming, and only so many kinds told apart in a window. One at a time in a process; the
// handler before it is back when it ends.
class CQtMessageLog {
public:
    // Makes a whole line, newline included, of a text.
    using Stamp = std::function<QByteArray(const QString& text)>;
    // Milliseconds on a steady clock; called on whatever thread has a message.
    using NowMs = std::function<qint64()>;

    CQtMessageLog(std::shared_ptr<CLogWriter> writer, Stamp stamp, qint64 windowMs = 60000,
                  NowMs now = {});
    ~CQtMessageLog();
    CQtMessageLog(const CQtMessageLog&) = delete;
    CQtMessageLog& operator=(const CQtMessageLog&) = delete;

    // Sums up the messages whose window has ended; all of them when flushAll.
    void Flush(bool flushAll = false);

    // Bytes of a message kept in its line.
    static constexpr int kMaxText = 1000;
    // Messages told apart in a window; the rest are summed up together.
    static constexpr qsizetype kMaxKinds = 64;
    // Messages of one kind logged one by one in a window.
    static constexpr int kShown = 3;

private:
    static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text);
    void Log(QtMsgType type, const char* category, const QString& text);
    void FlushLocked(qint64 now, bool flushAll);

    std::shared_ptr<CLogWriter> m_writer;
    Stamp m_stamp;
    qint64 m_windowMs;
    NowMs m_now;
    std::unique_ptr<CLogSummary> m_summary;
    QSet<QString> m_kinds; // told apart since m_kindsSince
    qint64 m_kindsSince = 0;
    QtMessageHandler m_previous = nullptr;
};
