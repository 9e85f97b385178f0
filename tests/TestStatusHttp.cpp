// The status port beside a live server on loopback, on the clock the test moves: what the
// page, the JSON and the metrics say after two sites logged in and relayed; junk, refused
// requests, idle connections and a full port while lines are relayed; the port on its own
// thread; Qt's messages in the log.
#include "CLogWriter.h"
#include "CQtMessageLog.h"
#include "CSnapshotBoard.h"
#include "CStatusHttp.h"
#include "CStatusPort.h"
#include "CTunnelServer.h"
#include "ServerFixture.h"
#include "ServerTestMain.h"
#include "TestKit.h"

#include <QHttpServer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {
struct Answer {
    int status = 0;
    QByteArray type;
    QByteArray body;
};

Q_LOGGING_CATEGORY(lcTest, "kavlink.test")
} // namespace

class TestStatusHttp : public QObject, private CServerFixture {
    Q_OBJECT

private:
    std::unique_ptr<CSnapshotBoard> m_board;
    std::unique_ptr<CStatusHttp> m_http;
    bool m_holdState = false; // the server's state is asked for and not yet pinned
    std::vector<int> m_asked; // the rows of each state asked for and held
    QNetworkAccessManager m_web;

    // The server and the status port on one thread and one clock (m_now, milliseconds); the
    // state is pinned as the program's relay does, from the loop, unless held.
    bool Start(const CStatusHttp::Settings& settings = {}) {
        if (!CServerFixture::Start())
            return false;
        m_board = std::make_unique<CSnapshotBoard>();
        connect(
            m_board.get(), &CSnapshotBoard::asked, this,
            [this](int maxRows) {
                if (m_holdState)
                    m_asked.push_back(maxRows);
                else
                    m_board->Pin(maxRows, m_server->Snapshot(maxRows));
            },
            Qt::QueuedConnection);
        m_http = std::make_unique<CStatusHttp>(settings, *m_board, [this] { return m_now; });
        QString error;
        return m_http->Listen(&error);
    }
    void HandOver() {
        m_holdState = false;
        for (const int maxRows : std::exchange(m_asked, {}))
            m_board->Pin(maxRows, m_server->Snapshot(maxRows));
    }
    void TickPort(qint64 ms) {
        m_now += ms;
        m_http->Tick(m_now);
    }

    Answer Get(const QString& path, quint16 port = 0) {
        const QUrl url(QStringLiteral("http://127.0.0.1:%1%2")
                           .arg(port != 0 ? port : m_http->Port())
                           .arg(path));
        std::unique_ptr<QNetworkReply> reply(m_web.get(QNetworkRequest(url)));
        if (!WaitFor([&] { return reply->isFinished(); }))
            return {};
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(), reply->readAll()};
    }

    // A line from a to b while something else goes on at the status port.
    bool Relays(Client& from, Client& to) {
        const QByteArray line = Line("ADDQSO: \"A\" \"\" 14025.0 CW");
        const qsizetype before = to.data.size();
        from.Write(line);
        return WaitFor([&] { return to.data.size() == before + line.size(); }) &&
               to.data.endsWith(line);
    }

    // Connections that only hold a place on the port, each a millisecond older than the next.
    std::vector<std::unique_ptr<Client>> Hold(int count, const QByteArray& sent) {
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < count; ++i) {
            held.push_back(std::make_unique<Client>(m_http->Port()));
            if (!WaitFor([&] { return m_http->ConnectionCount() == i + 1; }))
                return {};
            held.back()->Write(sent);
            m_now += 1;
        }
        return held;
    }

private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        QFile users(m_dir.filePath("users"));
        QVERIFY(users.open(QIODevice::WriteOnly));
        users.write("alice:secret\nbob:hunter 2\n");
        m_web.setProxy(QNetworkProxy::NoProxy);
    }
    void cleanup() {
        m_holdState = false;
        m_asked.clear();
        m_http.reset();
        m_server.reset();
        m_board.reset();
    }

    // Two sites logged in and relaying, and a third that typed a password as its login: the
    // page and the JSON name both logins, the metrics count them, and nothing shows a password.
    void twoSitesOnEveryAnswer() {
        QVERIFY(Start());
        const Answer first = Get("/metrics");
        QCOMPARE(first.status, 200);
        QVERIFY(first.body.contains("\nkavlink_clients{state=\"logged_in\"} 0\n"));
        Client a(m_server->Port()), b(m_server->Port()), confused(m_server->Port());
        QVERIFY(LogIn(a, "alice", "secret"));
        QVERIFY(LogIn(b, "bob", "hunter 2"));
        QVERIFY(Relays(a, b));
        QVERIFY(Relays(a, b));
        QVERIFY(Relays(b, a));
        QVERIFY(WaitFor([&] { return confused.data == "login:"; }));
        confused.Write("secret\n");
        QVERIFY(WaitFor([&] { return confused.data == "login:password:"; }));

        // Made at most once a second.
        QCOMPARE(Get("/metrics").body, first.body);
        m_now += 1000;

        const Answer metrics = Get("/metrics");
        QCOMPARE(metrics.type, "text/plain; version=0.0.4; charset=utf-8");
        for (const char* sample :
             {"kavlink_clients{state=\"logged_in\"} 2", "kavlink_clients{state=\"pending\"} 1",
              "kavlink_lines_received_total 3", "kavlink_lines_sent_total 3",
              "kavlink_logins_total{result=\"ok\"} 2", "kavlink_logins_total{result=\"failed\"} 0",
              "kavlink_output_bytes_waiting 0"})
            QVERIFY2(metrics.body.contains('\n' + QByteArray(sample) + '\n'), sample);

        const Answer page = Get("/");
        QCOMPARE(page.type, "text/html; charset=utf-8");
        QVERIFY(page.body.contains("<td>alice</td>"));
        QVERIFY(page.body.contains("<td>bob</td>"));
        QVERIFY(page.body.contains("awaiting log-in</td>"));

        const Answer json = Get("/status.json");
        QCOMPARE(json.type, "application/json");
        QStringList logins;
        for (const QJsonValue c : QJsonDocument::fromJson(json.body)["connections"].toArray())
            logins << c["login"].toString();
        QCOMPARE(logins, (QStringList{"alice", "bob", ""}));

        for (const Answer& answer : {metrics, page, json}) {
            QVERIFY(!answer.body.contains("secret"));
            QVERIFY(!answer.body.contains("hunter"));
        }
        QCOMPARE(Get("/nothing").status, 404);
    }

    // What Qt's parser never gets: junk and heads past the bound are closed, whole or in small
    // reads; what it would mishandle (an upgrade, a body, another method) is answered and
    // closed; a request that never ends is closed at its deadline.
    void junkIsClosedWhileLinesAreRelayed_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("piece");         // bytes written at a time; 0: all at once
        QTest::addColumn<QByteArray>("answer"); // how it starts; none when empty
        QTest::addColumn<bool>("atOnce");       // else at the request's deadline
        const QByteArray none;
        const QByteArray longHeader =
            "GET / HTTP/1.1\r\nX: " + QByteArray(qsizetype{16} * 1024, 'a');
        QTest::newRow("binary") << QByteArray("\x00\x01\x02\xff\xfe\r\n\r\n", 9) << 0 << none
                                << true;
        QTest::newRow("not HTTP") << QByteArray("HELLO THERE\r\n\r\n") << 0 << none << true;
        QTest::newRow("TLS hello")
            << QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) << 0 << none << true;
        QTest::newRow("tunnel log-in") << QByteArray("alice\nsecret\n") << 0 << none << true;
        QTest::newRow("binary without a line end")
            << QByteArray("\x80\x81\xff") << 0 << none << true;
        QTest::newRow("header past the bound")
            << "GET / HTTP/1.1\r\nX: " + QByteArray(qsizetype{256} * 1024, 'a') << 0 << none
            << true;
        QTest::newRow("header past the bound in small reads") << longHeader << 256 << none << true;
        QTest::newRow("request line past the bound")
            << "GET /" + QByteArray(9000, 'a') << 0 << none << true;
        QTest::newRow("pipelined")
            << QByteArray("GET /metrics HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n") << 0 << none
            << true;
        QTest::newRow("WebSocket upgrade")
            << QByteArray(
                   "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                   "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
            << 0 << QByteArray("HTTP/1.1 501 ") << true;
        QTest::newRow("upgrade in small reads")
            << QByteArray("GET / HTTP/1.1\r\nHost: x\r\nupgrade: h2c\r\n\r\n") << 3
            << QByteArray("HTTP/1.1 501 ") << true;
        QTest::newRow("POST") << QByteArray("POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi")
                              << 0 << QByteArray("HTTP/1.1 405 ") << true;
        QTest::newRow("GET with a body")
            << QByteArray("GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello") << 0
            << QByteArray("HTTP/1.1 400 ") << true;
        QTest::newRow("chunked") << QByteArray(
                                        "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
                                 << 0 << QByteArray("HTTP/1.1 400 ") << true;
        QTest::newRow("control byte in a header") << QByteArray("GET / HTTP/1.1\r\nA: \x01\r\n\r\n")
                                                  << 0 << QByteArray("HTTP/1.1 400 ") << true;
        QTest::newRow("request never finished")
            << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n") << 0 << none << false;
    }
    void junkIsClosedWhileLinesAreRelayed() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, piece);
        QFETCH(QByteArray, answer);
        QFETCH(bool, atOnce);
        CStatusHttp::Settings settings;
        settings.idleMs = settings.requestTimeoutMs * 2; // the request's own deadline comes first
        QVERIFY(Start(settings));
        Client a(m_server->Port()), b(m_server->Port());
        QVERIFY(LogIn(a, "alice", "secret"));
        QVERIFY(LogIn(b, "bob", "hunter 2"));

        Client junk(m_http->Port());
        QVERIFY(WaitFor([&] { return m_http->ConnectionCount() == 1; }));
        if (piece == 0)
            junk.Write(bytes);
        // Each piece read on its own, until the port has had enough.
        for (qsizetype at = 0; piece > 0 && at < bytes.size() && !junk.Closed(); at += piece) {
            junk.Write(bytes.mid(at, piece));
            QVERIFY(WaitFor([&] { return junk.socket.bytesToWrite() == 0; }));
            QCoreApplication::processEvents();
        }
        QVERIFY(Relays(a, b));
        if (atOnce) {
            QVERIFY(WaitFor([&] { return junk.Closed(); }));
        } else {
            QVERIFY(Relays(b, a));
            QVERIFY(!junk.Closed());
            TickPort(settings.requestTimeoutMs - 1);
            QVERIFY(Relays(a, b));
            QVERIFY(!junk.Closed());
            TickPort(1);
            QVERIFY(WaitFor([&] { return junk.Closed(); }));
        }
        if (answer.isEmpty()) {
            QCOMPARE(junk.data, QByteArray());
        } else {
            QVERIFY2(junk.data.startsWith(answer), junk.data.constData());
            QVERIFY(junk.data.contains("\r\nConnection: close\r\n"));
        }
        QVERIFY(WaitFor([&] { return m_http->ConnectionCount() == 0; }));
        QVERIFY(Relays(b, a));
        QCOMPARE(Get("/metrics").status, 200);
    }

    // A connection without a request in progress is closed once idle for the limit, counted
    // from its connect or from its last answer; one kept alive and asking again in time stays.
    void idleConnectionsAreClosed_data() {
        QTest::addColumn<int>("requests"); // answered before the wait
        QTest::newRow("silent since the connect") << 0;
        QTest::newRow("after an answer") << 1;
        QTest::newRow("after two answers") << 2;
    }
    void idleConnectionsAreClosed() {
        QFETCH(int, requests);
        CStatusHttp::Settings settings;
        settings.requestTimeoutMs = settings.idleMs * 2; // apart from the request's deadline
        QVERIFY(Start(settings));
        Client client(m_http->Port());
        QVERIFY(WaitFor([&] { return m_http->ConnectionCount() == 1; }));
        for (int i = 1; i <= requests; ++i) {
            TickPort(settings.idleMs - 1);
            client.Write("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
            QVERIFY(WaitFor([&] { return client.data.count("HTTP/1.1 200 ") == i; }));
        }
        QVERIFY(WaitFor([&] { return m_http->IdleCount() == 1; }));
        TickPort(settings.idleMs - 1);
        QVERIFY(!client.Closed());
        TickPort(1);
        QVERIFY(WaitFor([&] { return client.Closed() && m_http->ConnectionCount() == 0; }));
    }

    // A full port: the operator's request takes the place of the oldest connection that only
    // holds one, whatever the others do; it is refused only when every place has a request
    // waiting for the server's state, and those are all answered once it comes.
    void fullPortMakesRoom_data() {
        QTest::addColumn<QByteArray>("held"); // what each of the others sent
        QTest::addColumn<bool>("served");
        QTest::newRow("idle") << QByteArray() << true;
        QTest::newRow("a request still coming") << QByteArray("GET / HTTP/1.1\r\n") << true;
        QTest::newRow("answered and kept alive")
            << QByteArray("GET /metrics HTTP/1.1\r\n\r\n") << true;
        QTest::newRow("waiting for the state")
            << QByteArray("GET /metrics HTTP/1.1\r\n\r\n") << false;
    }
    void fullPortMakesRoom() {
        QFETCH(QByteArray, held);
        QFETCH(bool, served);
        CStatusHttp::Settings settings;
        QVERIFY(Start(settings));
        m_holdState = !served;
        const auto others = Hold(settings.maxConnections, held);
        QCOMPARE(static_cast<int>(others.size()), settings.maxConnections);
        const auto answered = [&] {
            return std::all_of(others.begin(), others.end(), [](const auto& c) {
                return c->data.startsWith("HTTP/1.1 200 ") && !c->Closed();
            });
        };
        if (!served) {
            QVERIFY(WaitFor([&] { return m_http->WaitingCount() == settings.maxConnections; }));
            QCOMPARE(m_asked.size(), std::size_t(1));
            Client newcomer(m_http->Port());
            QVERIFY(WaitFor([&] { return newcomer.Closed(); }));
            QCOMPARE(m_http->Refused(), std::uint64_t(1));
            HandOver();
            QVERIFY(WaitFor(answered));
            return;
        }
        if (held.endsWith("\r\n\r\n"))
            QVERIFY(WaitFor(answered));
        else if (!held.isEmpty())
            QVERIFY(WaitFor([&] { return m_http->IdleCount() == 0; }));
        const Answer metrics = Get("/metrics");
        QCOMPARE(metrics.status, 200);
        QVERIFY(metrics.body.contains("\nkavlink_clients{state=\"logged_in\"} 0\n"));
        QCOMPARE(m_http->Refused(), std::uint64_t(0));
        QCOMPARE(m_http->Evicted(), std::uint64_t(1));
        QVERIFY(WaitFor([&] { return others.front()->Closed(); }));
        for (std::size_t i = 1; i < others.size(); ++i)
            QVERIFY(!others[i]->Closed());
        QCOMPARE(m_http->ConnectionCount(), settings.maxConnections);
    }

    // The program's way: the port on a thread of its own while the relay goes on, the state
    // pinned by the relay's thread; 16 idle connections do not keep the operator out there
    // either.
    void portOnItsOwnThread() {
        QVERIFY(CServerFixture::Start());
        m_board = std::make_unique<CSnapshotBoard>();
        m_board->ServeFrom(*m_server);
        CStatusPort port({}, *m_board);
        QString error;
        QVERIFY2(port.Start(&error), qPrintable(error));
        Client a(m_server->Port()), b(m_server->Port());
        QVERIFY(LogIn(a, "alice", "secret"));
        QVERIFY(LogIn(b, "bob", "hunter 2"));
        const Answer metrics = Get("/metrics", port.Port());
        QCOMPARE(metrics.status, 200);
        QVERIFY(metrics.body.contains("\nkavlink_clients{state=\"logged_in\"} 2\n"));
        QVERIFY(Get("/", port.Port()).body.contains("<td>alice</td>"));

        std::vector<std::unique_ptr<Client>> idle;
        for (int i = 0; i < CStatusHttp::Settings().maxConnections; ++i) {
            idle.push_back(std::make_unique<Client>(port.Port()));
            QVERIFY(WaitFor(
                [&] { return idle.back()->socket.state() == QAbstractSocket::ConnectedState; }));
        }
        QVERIFY(Relays(a, b));
        QCOMPARE(Get("/metrics", port.Port()).status, 200);
        QVERIFY(WaitFor([&] { return idle.front()->Closed(); }));
        QVERIFY(Relays(b, a));
    }

    // Qt's messages from any thread become stamped lines of the log writer, one line each and
    // of bounded length; repeats are summed up once their window ends. A thread that logs never
    // waits for a standard error nobody reads.
    void qtMessagesReachTheLog() {
        int fds[2];
        QVERIFY(::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0);
        const QByteArray fill(4096, 'x');
        while (::write(fds[1], fill.constData(), static_cast<std::size_t>(fill.size())) > 0) {
        }
        std::atomic<qint64> now = 0;
        {
            auto writer = std::make_shared<CLogWriter>(fds[1]);
            CQtMessageLog log(
                writer, [](const QString& text) { return "stamp " + text.toUtf8() + '\n'; }, 60000,
                [&now] { return now.load(); });
            std::unique_ptr<QThread> port(QThread::create([] {
                QHttpServer http;
                http.bind(new QTcpServer); // Qt's HTTP server warns that it does not listen
                for (int i = 0; i < 5; ++i)
                    qCWarning(lcTest, "the same warning");
                qWarning("a line\nwith a control byte \x01 and %s", QByteArray(5000, 'z').data());
            }));
            port->start();
            QVERIFY(port->wait(10000)); // the pipe is full: only the writer's thread waits
            now = 60000;
            log.Flush();
            // The pipe is read from here on; the writer gets the rest out within a second.
            QByteArray drained;
            char buffer[4096];
            QVERIFY(WaitFor([&] {
                ssize_t n = 0;
                while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
                    drained.append(buffer, n);
                return drained.contains(" in the last 60 s\n");
            }));
            const QList<QByteArray> lines = drained.replace(fill, "").split('\n');
            QVERIFY(std::any_of(lines.begin(), lines.end(), [](const QByteArray& line) {
                return line.startsWith("stamp Qt warning (qt.httpserver): \"The TCP server");
            }));
            QCOMPARE(lines.count("stamp Qt warning (kavlink.test): \"the same warning\""), 3);
            QVERIFY(lines.contains("stamp 5 Qt warnings \"the same warning\" from kavlink.test in "
                                   "the last 60 s"));
            const auto odd = std::find_if(lines.begin(), lines.end(), [](const QByteArray& line) {
                return line.startsWith("stamp Qt warning (default): \"a line");
            });
            QVERIFY(odd != lines.end());
            QVERIFY(odd->contains("\\x0A") && odd->contains("\\x01"));
            QVERIFY(odd->size() < CQtMessageLog::kMaxText + 100);
        }
        ::close(fds[0]);
        ::close(fds[1]);
    }

    // The program itself: --http puts the port where the log says.
    void binaryServesTheStatusPort() {
        QProcess process;
        process.start(KAVLINK_SERVER_BINARY, {"--allow-any-login", "--listen", "127.0.0.1",
                                              "--port", "0", "--http", "127.0.0.1:0"});
        const QRegularExpression where("status page on http://127.0.0.1:(\\d+)/");
        QByteArray err;
        QRegularExpressionMatch match;
        QVERIFY(WaitFor([&] {
            err += process.readAllStandardError();
            match = where.match(QString::fromUtf8(err));
            return match.hasMatch();
        }));
        const Answer metrics = Get("/metrics", static_cast<quint16>(match.captured(1).toUInt()));
        QCOMPARE(metrics.status, 200);
        QVERIFY(metrics.body.contains("\nprocess_open_fds "));
        process.terminate();
        QVERIFY(process.waitForFinished(5000));
        QCOMPARE(process.exitCode(), 0);
    }
};

KAVLINK_SERVER_TEST_MAIN(TestStatusHttp)
#include "TestStatusHttp.moc"
