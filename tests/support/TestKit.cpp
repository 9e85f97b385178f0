#include "TestKit.h"

#include <QRegularExpression>
#include <QTest>

#include "TunnelLine.h"

#include <QFile>

#include <string>

QByteArray Line(const QByteArray& text) {
    // Built with an explicit size, so embedded NULs survive the encoding.
    std::string line(text.constData(), static_cast<std::size_t>(text.size()));
    EncodeTunnelLine(line);
    return QByteArray(line.data(), static_cast<qsizetype>(line.size()));
}

QStringList NewLogTexts(const QString& logPath, int& seen) {
    const QList<QByteArray> texts = LogTexts(logPath);
    QStringList lines;
    // If the log has shrunk below seen, nothing is returned, and seen falls back to the new count.
    for (qsizetype i = seen; i < texts.size(); ++i)
        lines << QString::fromLatin1(texts[i]);
    seen = static_cast<int>(texts.size());
    return lines;
}

QList<QByteArray> LogTexts(const QString& logPath) {
    QFile file(logPath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> texts;
    // The empty piece after a final line feed is dropped by the length test below.
    for (QByteArray line : file.readAll().split('\n')) {
        if (line.endsWith('\r')) // Windows' line ends
            line.chop(1);
        // The first 20 characters are the "YYYY-mm-dd HH:MM:SS " stamp with its space; a line of
        // 20 characters or fewer has no text and is skipped.
        if (line.size() > 20)
            texts << line.mid(20);
    }
    return texts;
}

CUdpPortLease::CUdpPortLease() {
    // Port 0 lets the system pick the port; if the bind fails, m_port stays 0.
    if (m_socket.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0,
                      QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint))
        m_port = m_socket.localPort();
}

std::optional<quint16> StartServerBinary(QProcess& process, const QString& binary,
                                         const QStringList& arguments, QByteArray& err,
                                         const QString& waitFor, const QString& shell) {
    // The fixed arguments come first, so the caller's come after and follow them.
    const QStringList all = QStringList{"--listen", "127.0.0.1", "--heartbeat", "0"} + arguments;
    if (shell.isEmpty()) {
        process.start(binary, all);
    } else {
        // After -c and the script, the binary becomes $0 and the arguments become $@.
        process.start(QStringLiteral("/bin/sh"), QStringList{"-c", shell, binary} + all);
    }
    const QRegularExpression pattern(waitFor);
    QRegularExpressionMatch match;
    const bool said = QTest::qWaitFor(
        [&] {
            // Standard error builds up across polls, and each poll matches the pattern against all
            // of it.
            err += process.readAllStandardError();
            match = pattern.match(QString::fromUtf8(err));
            return match.hasMatch() || process.state() == QProcess::NotRunning;
        },
        10000);
    // Fails on a timeout, or when the program has ended without printing a match.
    if (!said || !match.hasMatch())
        return std::nullopt;
    // Group 1 parsed as the port; text that does not parse gives 0.
    return pattern.captureCount() > 0 ? static_cast<quint16>(match.captured(1).toUInt()) : 0;
}
