/*
 * Builds the scripted client and the test server. A Client connects its readyRead and encrypted
 * handlers before connecting, so none of the first bytes or the handshake go unseen.
 * CServerFixture::Start makes a fresh server with its log kept in m_log and, unless asked for the
 * real clock, a clock read from m_now. It then loads the users file and listens.
 */
#include "ServerFixture.h"

#include "Fingerprint.h"

#include <QSslConfiguration>

Client::Client(quint16 port, Options options) {
    if (options.source != nullptr)
        socket.bind(QHostAddress(QString::fromLatin1(options.source)));
    if (options.reads) {
        QObject::connect(&socket, &QSslSocket::readyRead, [this] {
            // Each readyRead becomes one chunk, and data keeps everything received.
            chunks.append(socket.readAll());
            data += chunks.last();
        });
    } else {
        // With a one-byte read buffer and nothing reading it, the socket stops taking data, so the
        // server's writes pile up.
        socket.setReadBufferSize(1);
    }
    QObject::connect(&socket, &QSslSocket::encrypted, [this] {
        // Taken once the handshake is done, from the certificate the server showed.
        fingerprint = CertificateFingerprint(socket.peerCertificate().toDer());
    });
    if (!options.tls) {
        socket.connectToHost(QHostAddress::LocalHost, port);
        return;
    }
    QSslConfiguration configuration = socket.sslConfiguration();
    configuration.setProtocol(options.protocol);
    // No verification, so any certificate the server shows is accepted.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.setSslConfiguration(configuration);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
}

ServerOptions CServerFixture::TestOptions() const {
    ServerOptions options;
    options.listenAddress = QHostAddress::LocalHost;
    options.port = 0;
    options.usersFile = m_dir.filePath("users");
    options.heartbeatMs = 0;
    options.tickMs = 0;
    options.inputLinesPerSecond = 0;
    return options;
}

bool CServerFixture::Start(const ServerOptions& options, bool realClock) {
    // Cleared so that a restarted server's log starts empty.
    m_log.clear();
    m_server = std::make_unique<CTunnelServer>(options);
    m_server->SetLogSink([this](const QString& line) { m_log.append(line); });
    if (!realClock)
        m_server->SetClock([this] { return m_now * 1000000; });
    QString error;
    // Listen runs only if the users loaded; error holds the message of whichever step failed.
    const bool started = m_server->LoadUsers(&error) && m_server->Listen(&error);
    if (!started)
        qWarning("%s", qPrintable(error));
    return started;
}

void CServerFixture::WriteUsers(const QByteArray& content, const QString& name) {
    QFile file(m_dir.filePath(name));
    // QVERIFY returns from this function on failure, so nothing is written then.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}
