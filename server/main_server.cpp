// kavlink-server: the tunnel server that Kavlink instances of several sites log in to.
#include "CEpollDispatcher.h"
#include "CQtMessageLog.h"
#include "CServerTls.h"
#include "CSignalWatcher.h"
#include "CSnapshotBoard.h"
#include "CStatusPort.h"
#include "CTunnelServer.h"
#include "DescriptorLimit.h"
#include "LogText.h"
#include "ServerCommandLine.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {
void PrintError(const QString& text) {
    std::fprintf(stderr, "kavlink-server: %s\n", qPrintable(text));
}

// The status page beside the server, on a thread of its own, when --http asks for it; logs
// where it is.
std::unique_ptr<CStatusPort> StartStatusPage(CTunnelServer& server, CSnapshotBoard& board,
                                             QString* error) {
    const ServerOptions& options = server.Options();
    CStatusHttp::Settings settings;
    settings.address = options.httpAddress;
    settings.port = options.httpPort;
    board.ServeFrom(server);
    auto status = std::make_unique<CStatusPort>(settings, board);
    QObject::connect(status.get(), &CStatusPort::logLine, &server,
                     [&server](const QString& line) { server.Log(line); });
    if (!status->Start(error))
        return nullptr;
    const QString host = options.httpAddress.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(options.httpAddress.toString())
                             : options.httpAddress.toString();
    server.Log(QStringLiteral("status page on http://%1:%2/ (also /metrics and /status.json)")
                   .arg(host)
                   .arg(status->Port()));
    return status;
}
} // namespace

int main(int argc, char* argv[]) {
    // The relay's thread on epoll; the status port's thread keeps Qt's own Unix dispatcher,
    // without glib, whose arming of one notifier walks every socket.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication::setEventDispatcher(new CEpollDispatcher);
    QCoreApplication app(argc, argv);
    const ServerCommandLine command = ParseServerCommandLine(QCoreApplication::arguments());
    if (command.result == ServerCommandLine::Result::Help) {
        std::fputs(qPrintable(command.message), stdout);
        return 0;
    }
    if (command.result == ServerCommandLine::Result::Fingerprint) {
        QString error;
        const QString fingerprint = CertificateFileFingerprint(command.message, &error);
        if (fingerprint.isEmpty()) {
            PrintError(error);
            return 1;
        }
        std::printf("%s\n", qPrintable(fingerprint));
        return 0;
    }
    if (command.result == ServerCommandLine::Result::Error) {
        PrintError(command.message);
        PrintError(QStringLiteral("see --help"));
        return 2;
    }
    RaiseDescriptorLimit();

    CSignalWatcher watcher;
    // Before the server: a request the status port made may still wait for the relay's loop.
    CSnapshotBoard board;
    CTunnelServer server(command.options);
    // Qt's own messages, from any thread, into the log: never a write that waits for a reader.
    CQtMessageLog qtMessages(server.StderrWriter(), [](const QString& text) {
        return LogTimestamp(QDateTime::currentDateTime()).toUtf8() + ' ' + text.toUtf8() + '\n';
    });
    QTimer qtSummaries;
    QObject::connect(&qtSummaries, &QTimer::timeout, [&qtMessages] { qtMessages.Flush(); });
    qtSummaries.start(10000);
    QString error;
    if (!watcher.IsValid()) {
        PrintError(QStringLiteral("cannot watch for signals"));
        return 1;
    }
    if (!server.LoadUsers(&error) || !server.Listen(&error)) {
        PrintError(error);
        return 1;
    }
    std::unique_ptr<CStatusPort> status;
    if (command.options.http && !(status = StartStatusPage(server, board, &error))) {
        PrintError(error);
        return 1;
    }
    QObject::connect(&watcher, &CSignalWatcher::reloadRequested, &server,
                     [&server] { server.Reload(); });
    QObject::connect(&watcher, &CSignalWatcher::statusRequested, &server, [&server] {
        for (const QString& line : server.StatusLines())
            server.Log(line);
    });
    QObject::connect(&watcher, &CSignalWatcher::terminateRequested, &app, [&server] {
        server.Log(QStringLiteral("stopping"));
        server.Shutdown();
        QCoreApplication::exit(0);
    });
    return QCoreApplication::exec();
}
