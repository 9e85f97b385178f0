#pragma once

// What the server's test programs share: a wait that does not nap, one scripted client, and the
// server started on loopback with its clock injected and its log kept.
#include "CTunnelServer.h"
#include "ServerLogIn.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QSslSocket>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>

#include <memory>

// QTest::qWaitFor naps 10 ms whenever the loop runs dry, which a test paying it at every step of
// a log-in pays hundreds of times; this turns the loop as events come.
template <typename Predicate> bool WaitFor(Predicate predicate, int timeoutMs = 10000) {
    QTimer wake;
    wake.start(5);
    const QDeadlineTimer deadline(timeoutMs);
    while (!predicate()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// A client on loopback, in clear or over TLS, from a source address of its choice, that records
// what it receives chunk by chunk. One that does not read (a one-byte read buffer) stands for a
// client that stopped reading. It checks no certificate: the tests compare the fingerprint it
// was shown.
struct Client {
    struct Options {
        bool tls = false;
        bool reads = true;
        const char* source = nullptr;
        QSsl::SslProtocol protocol = QSsl::TlsV1_2OrLater;
    };

    QSslSocket socket;
    QList<QByteArray> chunks;
    QByteArray data;
    QString fingerprint;

    explicit Client(quint16 port, Options options);
    explicit Client(quint16 port) : Client(port, Options{}) {}
    void Write(const QByteArray& bytes) {
        socket.write(bytes);
        socket.flush();
    }
    bool Closed() const { return socket.state() == QAbstractSocket::UnconnectedState; }
};

// The server of a test: m_now is its clock in milliseconds, which Tick() applies.
class CServerFixture {
protected:
    QTemporaryDir m_dir;
    std::unique_ptr<CTunnelServer> m_server;
    QStringList m_log;
    qint64 m_now = 1000000;

    // Loopback, a free port, the users file in m_dir, no heartbeat, no timer of its own and no
    // input limit (bursts here are far beyond it).
    ServerOptions TestOptions() const;
    bool Start(const ServerOptions& options, bool realClock = false);
    bool Start() { return Start(TestOptions()); }

    void WriteUsers(const QByteArray& content, const QString& name = QStringLiteral("users"));
    bool LogHas(const QString& text) const { return !m_log.filter(text).isEmpty(); }
    QString LogText() const { return m_log.join('\n'); }

    // Moves the clock to just before a moment delayMs away, where nothing may have happened
    // yet, and then onto it.
    void TickBefore(qint64 delayMs) {
        m_now += delayMs - 1;
        m_server->Tick();
    }
    void TickOnto() {
        m_now += 1;
        m_server->Tick();
    }

    // The whole exchange as a well-behaved client does it.
    bool LogIn(Client& client, const QByteArray& login = "alice",
               const QByteArray& password = "secret") {
        return ServerLogIn(
            client, login, password, [](auto predicate) { return WaitFor(predicate); },
            [this] { return m_server->LoggedInCount(); });
    }
};
