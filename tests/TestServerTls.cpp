// The tunnel server over TLS, on loopback with certificates made at run time: TLS and plain
// clients relay to each other, the wrong protocol on a port ends at once or at the log-in
// time-out, the limits count TLS connections too, and the certificate is read again at a reload.
// One connection's TLS is also driven byte by byte against a client in memory.
#include "CServerTls.h"
#include "CTlsStream.h"
#include "CTunnelServer.h"
#include "Fingerprint.h"
#include "ServerFixture.h"
#include "ServerTestMain.h"
#include "TestCertificates.h"
#include "TestKit.h"
#include "TunnelLine.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {
// A TLS client in memory facing one CTlsStream; what each side sends reaches the other in
// chunks of a given size.
struct MemoryPair {
    // The client's own OpenSSL context, apart from the server's; the destructor frees it after the
    // client SSL that uses it.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* client = nullptr;
    // SSL_set_bio below hands both memory BIOs to the client SSL, so SSL_free releases them and
    // the destructor frees no BIO itself.
    BIO* toClient = BIO_new(BIO_s_mem());
    BIO* fromClient = BIO_new(BIO_s_mem());
    std::unique_ptr<CTlsStream> server;
    // Gathers, in order, every decrypted piece that Receive hands to its callback.
    QByteArray plain; // what the server's side read
    // The last result of Receive; Deliver and Handshake stop feeding the server once it is no
    // longer Open.
    CTlsStream::Result result = CTlsStream::Result::Open;
    // The most bytes one Receive call gets: with a chunk of 7, a read of 20 bytes goes in as 7, 7
    // and 6.
    std::size_t chunk;

    // Setting the minimum and maximum to the same version pins the client to it; verification is
    // off because the certificates are self-signed.
    MemoryPair(SSL_CTX* serverContext, std::size_t chunkSize, int version) : chunk(chunkSize) {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_min_proto_version(context, version);
        SSL_CTX_set_max_proto_version(context, version);
        client = SSL_new(context);
        // The client reads from toClient and writes into fromClient, so whatever the server's
        // callback puts in toClient becomes the client's input.
        SSL_set_bio(client, toClient, fromClient);
        // Puts the client in the connecting role, so its first SSL_do_handshake writes the hello
        // into fromClient.
        SSL_set_connect_state(client);
        // The server's output goes straight into the client's read BIO, so replies are there
        // before Receive returns and the client's next call sees them.
        server = std::make_unique<CTlsStream>(serverContext, [this](std::string_view bytes) {
            BIO_write(toClient, bytes.data(), static_cast<int>(bytes.size()));
        });
    }
    // The server goes first because its callback captures this and writes into toClient, which
    // SSL_free releases along with the client.
    ~MemoryPair() {
        server.reset();
        SSL_free(client);
        SSL_CTX_free(context);
    }
    // What the client wrote goes to the server, chunk by chunk.
    void Deliver() {
        // Deliver drains fromClient up to 64 KiB at a time until BIO_read finds nothing more.
        char buffer[65536];
        int n = 0;
        while ((n = BIO_read(fromClient, buffer, sizeof buffer)) > 0) {
            // Once the server closes or fails, the remaining bytes are not fed to it; the outer
            // loop still drains the BIO.
            for (int at = 0; at < n && result == CTlsStream::Result::Open;
                 at += static_cast<int>(chunk)) {
                // The last piece of a read is the remainder, shorter than the chunk when the read
                // does not divide evenly.
                const auto size = std::min<std::size_t>(chunk, static_cast<std::size_t>(n - at));
                // Each piece is handed over on its own, so records split at any byte must be put
                // together by CTlsStream; the callback keeps the text and always returns true.
                result = server->Receive(std::string_view(buffer + at, size),
                                         [this](std::string_view text) {
                                             plain.append(text.data(), qsizetype(text.size()));
                                             return true;
                                         });
            }
        }
    }
    // Alternates one client handshake step with delivering its output, for at most 10 rounds; it
    // succeeds only when the client's handshake returned 1 and the server says it is encrypted,
    // and fails when the server's result leaves Open.
    bool Handshake() {
        for (int round = 0; round < 10 && result == CTlsStream::Result::Open; ++round) {
            const int done = SSL_do_handshake(client);
            Deliver();
            if (done == 1 && server->IsEncrypted())
                return true;
        }
        return false;
    }
    // Reads until SSL_read returns no bytes, which happens when the memory BIO runs dry; clearing
    // the error queue keeps that stop from showing up in a later OpenSSL call.
    QByteArray ClientReads() {
        QByteArray got;
        char buffer[4096];
        int n = 0;
        while ((n = SSL_read(client, buffer, sizeof buffer)) > 0)
            got.append(buffer, n);
        ERR_clear_error();
        return got;
    }
};
} // namespace

// m_dir, m_server, m_log, m_now, LogHas and the log-in helpers used below come from
// CServerFixture.
class TestServerTls : public QObject, private CServerFixture {
    Q_OBJECT

private:
    // Made once in initTestCase; m_rsa is made with rsa:2048, and init copies m_one into place
    // before each test.
    TestCertificate m_one;
    TestCertificate m_two;
    TestCertificate m_rsa;
    QString Path(const QString& name) const { return m_dir.filePath(name); }

    // The certificate and key the server is given, copied from one it was made with.
    void UseCertificate(const TestCertificate& made) {
        // QFile::copy does not overwrite an existing file, hence the remove first; owner-only
        // permissions keep the key from drawing the "may be read by anyone" warning.
        for (const auto& [from, to] : {std::pair{made.certificate, Path("live.crt")},
                                       std::pair{made.key, Path("live.key")}}) {
            QFile::remove(to);
            QVERIFY(QFile::copy(from, to));
            QVERIFY(QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner));
        }
    }

    // Port 0 lets the system pick a free port, which the tests read back from TlsPort().
    ServerOptions TestOptions() const {
        ServerOptions options = CServerFixture::TestOptions();
        options.tlsPort = 0;
        options.tlsCertificateFile = Path("live.crt");
        options.tlsKeyFile = Path("live.key");
        return options;
    }
    // The using declaration keeps the fixture's Start that takes options visible, since this
    // overload would otherwise hide it.
    bool Start() { return CServerFixture::Start(TestOptions()); }
    using CServerFixture::Start;

    // A line from one logged-in client reaches another, and nothing else does.
    static bool Relays(Client& from, Client& to) {
        // The number is the receiver's byte count so far, so every relayed line differs from the
        // ones before it.
        const QByteArray line = Line("ADDQSO: \"A\" \"\" " + QByteArray::number(to.data.size()));
        const QByteArray expected = to.data + line;
        from.Write(line);
        // Waits until enough bytes have come, then asks for exact equality, so one extra or
        // missing byte fails.
        return WaitFor([&] { return to.data.size() >= expected.size(); }) && to.data == expected;
    }

    // Starts kavlink-server on free loopback ports; its standard error is gathered in err.
    static bool StartBinary(QProcess& process, const QStringList& arguments, QByteArray& err,
                            const QString& waitFor) {
        // The text is escaped so that it is matched literally rather than as a pattern; success is
        // a value in the returned optional.
        return StartServerBinary(process, KAVLINK_SERVER_BINARY, arguments, err,
                                 QRegularExpression::escape(waitFor))
            .has_value();
    }
    // err keeps growing across calls, so later checks and pattern matches still see earlier
    // output.
    static bool StderrSays(QProcess& process, QByteArray& err, const QString& text) {
        return WaitFor([&] {
            err += process.readAllStandardError();
            return QString::fromUtf8(err).contains(text);
        });
    }

private slots:
    // The users file gives the log-ins used below, alice:secret and bob:pw, with owner-only
    // permissions.
    void initTestCase() {
        if (!HaveOpenssl())
            QSKIP("the openssl command makes the certificates (tools/install-deps.sh installs it)");
        QVERIFY(QSslSocket::supportsSsl());
        QVERIFY(m_dir.isValid());
        m_one = MakeSelfSigned(m_dir.path(), "one");
        m_two = MakeSelfSigned(m_dir.path(), "two");
        // Passes localhost and rsa:2048 so that this one certificate carries an RSA key.
        m_rsa = MakeSelfSigned(m_dir.path(), "rsa", "localhost", {"rsa:2048"});
        QVERIFY(m_one.IsValid() && m_two.IsValid() && m_rsa.IsValid());
        QFile users(Path("users"));
        QVERIFY(users.open(QIODevice::WriteOnly));
        users.write("alice:secret\nbob:pw\n");
        users.close();
        QVERIFY(users.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    }
    // Reload and the binary test overwrite the live pair, so each test starts again from m_one.
    void init() { UseCertificate(m_one); }
    // Dropping the server after each test lets the next one start its own with fresh ports.
    void cleanup() { m_server.reset(); }

    // A chunk of 65536 matches Deliver's buffer, so each read is handed over whole; 1 and 7 cut
    // records at every byte or at odd places.
    void streamAtAnyChunking_data() {
        QTest::addColumn<int>("chunk");
        QTest::addColumn<int>("version");
        QTest::newRow("a byte at a time, TLS 1.3") << 1 << TLS1_3_VERSION;
        QTest::newRow("a byte at a time, TLS 1.2") << 1 << TLS1_2_VERSION;
        QTest::newRow("7 bytes") << 7 << TLS1_3_VERSION;
        QTest::newRow("whole") << 65536 << TLS1_3_VERSION;
    }
    // Records cut anywhere are put together again; what the client sends right behind the
    // handshake and what the server sends both arrive whole and in order.
    void streamAtAnyChunking() {
        QFETCH(int, chunk);
        QFETCH(int, version);
        CServerTls tls;
        QString error;
        // The error text comes out through the pointer and is shown if loading fails.
        QVERIFY2(tls.Load(m_one.certificate, m_one.key, &error, nullptr), qPrintable(error));
        MemoryPair pair(tls.Context(), static_cast<std::size_t>(chunk), version);
        QVERIFY(pair.Handshake());
        // Sent right after the handshake, before the client has read anything, to show the server
        // can write at once.
        pair.server->Send("login:");
        QCOMPARE(pair.ClientReads(), QByteArray("login:"));
        QByteArray sent = "alice\nsecret\n";
        for (int i = 0; i < 200; ++i)
            sent += Line("ADDQSO: \"A\" \"\" " + QByteArray::number(i));
        // One write carrying the log-in and 200 lines, following the handshake at once, so the
        // server must decrypt data that arrives close behind its last handshake bytes.
        SSL_write(pair.client, sent.constData(), static_cast<int>(sent.size()));
        pair.Deliver();
        QCOMPARE(pair.result, CTlsStream::Result::Open);
        // Exact equality checks both that nothing was lost and that the order was kept.
        QCOMPARE(pair.plain, sent);
        // 40000 bytes exceed the 16384-byte plaintext limit of one TLS record, so at least three
        // records must reach the client.
        const QByteArray big = QByteArray(40000, 'x'); // more than one record
        pair.server->Send(std::string_view(big.constData(), big.size()));
        QCOMPARE(pair.ClientReads(), big);
        // Key updates exist only in TLS 1.3, so the 1.2 row stops here.
        if (version == TLS1_3_VERSION) {
            // Key updates are answered by OpenSSL itself and counted for the connection.
            for (int i = 0; i < 3; ++i) {
                // Each request is followed by a one-byte write so that the update goes out; the
                // server must answer it with new keys of its own.
                QVERIFY(SSL_key_update(pair.client, SSL_KEY_UPDATE_REQUESTED) == 1);
                SSL_write(pair.client, "y", 1);
            }
            pair.Deliver();
            // Taking the count resets it, so the second call finds 0.
            QCOMPARE(pair.server->TakeKeyUpdates(), 3);
            QCOMPARE(pair.server->TakeKeyUpdates(), 0);
            // The client can read this only if the server's answer to the updates left both sides
            // on the same new keys.
            pair.server->Send("z");
            QCOMPARE(pair.ClientReads(), QByteArray("z"));
        }
    }

    void streamEnds_data() {
        // An empty value means the client sends close_notify through SSL_shutdown instead of raw
        // bytes.
        QTest::addColumn<QByteArray>("bytes"); // sent instead of what the client's TLS says
        QTest::addColumn<bool>("handshaken");
        // Stored as int because the test table holds the enum value as a plain number.
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("failure");
        QTest::newRow("close_notify")
            << QByteArray() << true << int(CTlsStream::Result::Closed) << QString();
        QTest::newRow("not TLS at all")
            << QByteArray("alice\nsecret\n") << false << int(CTlsStream::Result::Failed)
            << "TLS handshake failed: ";
        // These bytes were not made with the session's keys; coming after the handshake, they are
        // reported as a TLS error rather than a handshake failure.
        QTest::newRow("a forged record after the handshake")
            << QByteArray("\x17\x03\x03\x00\x20", 5) + QByteArray(32, 'z') << true
            << int(CTlsStream::Result::Failed) << "TLS error: ";
    }
    void streamEnds() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, handshaken);
        QFETCH(int, result);
        QFETCH(QString, failure);
        CServerTls tls;
        QVERIFY(tls.Load(m_one.certificate, m_one.key, nullptr, nullptr));
        MemoryPair pair(tls.Context(), 65536, TLS1_3_VERSION);
        // Only the rows that need an established session run the handshake first.
        if (handshaken)
            QVERIFY(pair.Handshake());
        // An empty row sends the client's own close_notify through the normal delivery.
        if (bytes.isEmpty()) {
            SSL_shutdown(pair.client);
            pair.Deliver();
        } else {
            // Raw bytes go in as one Receive call, bypassing the client entirely.
            pair.result = pair.server->Receive(std::string_view(bytes.constData(), bytes.size()),
                                               [](std::string_view) { return true; });
        }
        QCOMPARE(int(pair.result), result);
        // When a row names a prefix, Failure must start with it and carry more text after it, the
        // reason given for the failure.
        QVERIFY2(pair.server->Failure().startsWith(failure) &&
                     (failure.isEmpty() || pair.server->Failure().size() > failure.size()),
                 qPrintable(pair.server->Failure()));
        // In no row may anything reach the server's reader as plain text.
        QVERIFY(pair.plain.isEmpty());
    }

    void relaysBetweenTlsAndPlain_data() {
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QSsl::SslProtocol>("protocol");
        QTest::newRow("TLS 1.3, EC key") << "one" << QSsl::TlsV1_3;
        QTest::newRow("TLS 1.2, EC key") << "one" << QSsl::TlsV1_2;
        QTest::newRow("TLS 1.3, RSA key") << "rsa" << QSsl::TlsV1_3;
    }
    // The TLS client sees the server's certificate, logs in the usual way, and its lines cross
    // to a plain client and back; the server tells which of its clients came over TLS.
    void relaysBetweenTlsAndPlain() {
        QFETCH(QString, certificate);
        QFETCH(QSsl::SslProtocol, protocol);
        // Only the "rsa" row uses the RSA certificate; the other rows use m_one.
        const TestCertificate& made = certificate == "rsa" ? m_rsa : m_one;
        UseCertificate(made);
        QVERIFY(Start());
        // Both listeners must have been given a real port.
        QVERIFY(m_server->Port() != 0 && m_server->TlsPort() != 0);
        // The server's fingerprint must equal the one computed when the certificate was made, and
        // the log must name it.
        QCOMPARE(m_server->TlsFingerprint(), made.fingerprint);
        QVERIFY2(LogHas("TLS certificate: SHA-256 fingerprint " + made.fingerprint),
                 qPrintable(LogText()));

        // The TLS client is pinned to the row's protocol, and the plain client uses the ordinary
        // port.
        Client secure(m_server->TlsPort(), {.tls = true, .protocol = protocol}),
            plain(m_server->Port());
        QVERIFY(LogIn(secure));
        QVERIFY(LogIn(plain, "bob", "pw"));
        // The fingerprint the client saw during its handshake must be the certificate the server
        // was given.
        QCOMPARE(secure.fingerprint, made.fingerprint);
        // Proves the session really uses the version the row asked for.
        QCOMPARE(secure.socket.sessionProtocol(), protocol);
        QVERIFY(Relays(secure, plain));
        QVERIFY(Relays(plain, secure));
        QVERIFY(LogHas("logged in as \"alice\" over TLS"));
        QVERIFY(!LogHas("logged in as \"bob\" over TLS"));
        const QStringList status = m_server->StatusLines();
        // Exactly one status line is marked as TLS, and it is alice's.
        QCOMPARE(status.filter("(TLS): \"alice\"").size(), 1);
        QCOMPARE(status.filter("(TLS)").size(), 1);
        const ServerSnapshot snapshot = m_server->Snapshot(10);
        QCOMPARE(snapshot.tlsPort, m_server->TlsPort());
        QCOMPARE(snapshot.connections.size(), std::size_t{2});
        // In the snapshot, each row is marked as TLS exactly when its log-in is alice, the client
        // that came over TLS.
        for (const ServerSnapshot::Connection& row : snapshot.connections)
            QCOMPARE(row.tls, row.login == "alice");
    }

    void notTlsOnTheTlsPort_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("cause");
        // An empty row sends nothing at all, so the connection can only end at the time-out.
        QTest::newRow("silent, as a plain Kavlink waiting for its prompt")
            << QByteArray() << "TLS handshake not finished in time";
        QTest::newRow("a handshake that stops half way")
            << QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)
            << "TLS handshake not finished in time";
        // Log-in text in clear ends the connection at once, without waiting for the clock.
        QTest::newRow("log-in answers at once") << QByteArray("alice\nsecret\n") << "handshake";
    }
    // Whatever comes that is not TLS ends unanswered: not a byte in clear, and the connection
    // counts as awaiting log-in until the log-in time-out at the latest.
    void notTlsOnTheTlsPort() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, cause);
        QVERIFY(Start());
        Client client(m_server->TlsPort());
        // The connection counts as awaiting log-in as soon as it is accepted, before any byte
        // arrives.
        QVERIFY(WaitFor([&] { return m_server->AwaitingLoginCount() == 1; }));
        client.socket.write(bytes);
        // Rows that expect a time-out drive the fixture's clock: one millisecond short of
        // answerTimeoutMs the connection is still waiting, and at exactly that value the Tick ends
        // it.
        if (cause.contains("in time")) {
            // Lets the sent bytes be read before the clock moves, so the time-out is not reached
            // with data still in flight.
            QTest::qWait(50); // whatever was sent has arrived
            m_now += TestOptions().answerTimeoutMs - 1;
            m_server->Tick();
            QCOMPARE(m_server->AwaitingLoginCount(), 1);
            m_now += 1;
            m_server->Tick();
            QCOMPARE(m_server->AwaitingLoginCount(), 0);
        }
        QVERIFY(WaitFor([&] { return client.Closed(); }));
        QCOMPARE(m_server->ConnectionCount(), 0);
        // The prompt must never go out in clear on the TLS port.
        QVERIFY2(!client.data.contains("login:"), client.data.constData());
        // Exactly one disconnect line, and it carries the row's cause.
        QVERIFY2(m_log.filter("disconnected").filter(cause).size() == 1, qPrintable(LogText()));
    }

    // A TLS client on the plain port fails its handshake at once; the server says why.
    void tlsClientOnThePlainPort() {
        QVERIFY(Start());
        Client client(m_server->Port(), {.tls = true});
        // Over a real network the hello leaves before the prompt can arrive; on loopback in one
        // loop the prompt may be read first, and the client gives up without a word.
        QVERIFY(client.socket.waitForConnected(5000));
        // Sends the client's hello now, so the server sees TLS bytes on the plain port.
        client.socket.flush();
        QVERIFY(WaitFor([&] { return client.Closed() && m_server->ConnectionCount() == 0; }));
        // Either error is accepted, for the reason given in the comment above.
        QVERIFY(client.socket.error() == QAbstractSocket::SslHandshakeFailedError ||
                client.socket.error() == QAbstractSocket::RemoteHostClosedError);
        QVERIFY2(LogHas("a TLS handshake on the plain port"), qPrintable(LogText()));
    }

    // The client is forced to TLS 1.1 with security level 0 so that it will offer it; closing its
    // input lets s_client end once the handshake is over.
    void tls11IsRefused() {
        QVERIFY(Start());
        QProcess openssl;
        openssl.start("openssl",
                      {"s_client", "-connect", "127.0.0.1:" + QString::number(m_server->TlsPort()),
                       "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
        openssl.closeWriteChannel();
        QVERIFY(WaitFor([&] { return openssl.state() == QProcess::NotRunning; }));
        const QByteArray out = openssl.readAllStandardOutput() + openssl.readAllStandardError();
        // The test is skipped when the installed OpenSSL cannot even offer TLS 1.1.
        if (out.contains("no protocols available"))
            QSKIP("this OpenSSL will not offer TLS 1.1 at all");
        // Nothing from the session, not even the prompt, may reach the client.
        QVERIFY2(!out.contains("login:"), out.constData());
        QVERIFY(WaitFor([&] { return LogHas("unsupported protocol"); }));
        QCOMPARE(m_server->ConnectionCount(), 0);
    }

    // A client that asks for key update after key update, and reads none of the answers, is let
    // go: each costs an answer and new keys and brings no line.
    void keyUpdatesAreBounded() {
        QVERIFY(Start());
        // A raw non-blocking socket, so the OpenSSL client below can send key updates without ever
        // reading the answers.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_server->TlsPort());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // EINPROGRESS is the usual result of connect on a non-blocking socket; the handshake below
        // waits for the connection to finish.
        QVERIFY(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ||
                errno == EINPROGRESS);
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        SSL_set_connect_state(ssl);
        // On a non-blocking socket SSL_do_handshake returns less than 1 while it waits for data,
        // so it is polled until it completes.
        QVERIFY(WaitFor([&] { return SSL_do_handshake(ssl) == 1; }));
        int sent = 0;
        QVERIFY2(WaitFor([&] {
                     // Each poll sends at most one more update with a byte behind it, capped at
                     // 50; failed writes are not counted, and their errors are cleared.
                     if (sent < 50 && SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1 &&
                         SSL_write(ssl, "x", 1) == 1)
                         ++sent;
                     ERR_clear_error();
                     return LogHas("TLS key updates faster than one a minute");
                 }),
                 qPrintable(LogText()));
        // More than 8 sent shows that some updates were allowed; fewer than 50 shows the server
        // cut the client off before it ran out of updates.
        QVERIFY2(sent > 8 && sent < 50, qPrintable(QString::number(sent)));
        QVERIFY(WaitFor([&] { return m_server->ConnectionCount() == 0; }));
        SSL_free(ssl);
        SSL_CTX_free(context);
        ::close(fd);
    }

    // The per-address cap counts TLS connections still in their handshake with the plain ones.
    void limitsCountTlsConnections() {
        ServerOptions options = TestOptions();
        // Two connections awaiting log-in from one address fill the cap.
        options.maxAwaitingPerAddress = 2;
        QVERIFY(Start(options));
        // These two connect without TLS on the TLS port, so they stay in the handshake and keep
        // counting as awaiting log-in.
        Client first(m_server->TlsPort(), {.source = "127.0.0.2"}),
            second(m_server->TlsPort(), {.source = "127.0.0.2"});
        QVERIFY(WaitFor([&] { return m_server->AwaitingLoginCount() == 2; }));
        // The third connection, though on the plain port, goes over the cap and is closed before
        // any prompt.
        Client third(m_server->Port(), {.source = "127.0.0.2"});
        QVERIFY(WaitFor([&] { return third.Closed(); }));
        QCOMPARE(third.data, QByteArray());
        QVERIFY(LogHas("too many connections awaiting log-in from this address"));
        // A client from another address still logs in over TLS, so the cap applies per address.
        Client other(m_server->TlsPort(), {.tls = true});
        QVERIFY(LogIn(other));
    }

    // Output waiting for a TLS client counts against its cap before and after encryption.
    void tlsClientThatStopsReadingIsDropped() {
        ServerOptions options = TestOptions();
        // A cap of 256 KiB of output waiting for one client.
        options.maxPendingWrite = qint64{256} * 1024;
        QVERIFY(Start(options));
        Client sender(m_server->Port()), reader(m_server->Port()),
            stuck(m_server->TlsPort(), {.tls = true});
        QVERIFY(LogIn(sender));
        QVERIFY(LogIn(reader));
        QVERIFY(LogIn(stuck));
        // It stops reading, and the kernel holds little for it.
        stuck.socket.disconnect();
        stuck.socket.setReadBufferSize(1);
        stuck.socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        // 1000 lines of about 1 KB each, so every round sends roughly 1 MB.
        const QByteArray burst = Line("ADDQSO: \"A\" \"\" " + QByteArray(980, 'q')).repeated(1000);
        qsizetype sent = 0;
        // Sends rounds until the stuck client is dropped, for at most 40 rounds.
        for (int round = 0; round < 40 && m_server->LoggedInCount() == 3; ++round) {
            sender.Write(burst);
            sent += burst.size();
            // The 15 bytes are "login:password:", the prompts reader had before the first round;
            // the working reader keeps getting everything.
            QVERIFY(WaitFor([&] { return reader.data.size() == 15 + sent; }));
        }
        QCOMPARE(m_server->LoggedInCount(), 2);
        // The drop is logged exactly once.
        QVERIFY2(m_log.filter("not reading").size() == 1, qPrintable(LogText()));
    }

    void reload_data() {
        QTest::addColumn<QString>("certificate"); // what the files hold at the reload
        QTest::addColumn<QString>("key");
        // Written as octal below, so 0644 lets anyone read the key.
        QTest::addColumn<int>("keyMode");
        QTest::addColumn<bool>("reloaded");
        QTest::addColumn<QString>("logged");
        QTest::newRow("renewed") << "two"
                                 << "two" << 0600 << true
                                 << "TLS certificate reloaded for new connections";
        QTest::newRow("renewed, key readable by anyone")
            << "two"
            << "two" << 0644 << true << "may be read by anyone";
        QTest::newRow("certificate file broken")
            << "garbage"
            << "two" << 0600 << false << "holds no PEM certificate";
        QTest::newRow("key of another certificate")
            << "two"
            << "one" << 0600 << false << "do not work together";
        QTest::newRow("RSA certificate, EC key")
            << "rsa"
            << "two" << 0600 << false << "no unencrypted RSA private key";
        QTest::newRow("key file missing")
            << "two"
            << "missing" << 0600 << false << "cannot read TLS key file";
        QTest::newRow("key file a FIFO") << "two"
                                         << "fifo" << 0600 << false << "is not a regular file";
    }
    // New connections get a renewed pair; a session that was logged in stays, with its own. A
    // pair that does not work keeps the one in use, and the log says which.
    void reload() {
        QFETCH(QString, certificate);
        QFETCH(QString, key);
        QFETCH(int, keyMode);
        QFETCH(bool, reloaded);
        QFETCH(QString, logged);
        QVERIFY(Start());
        Client old(m_server->TlsPort(), {.tls = true});
        QVERIFY(LogIn(old));
        QCOMPARE(old.fingerprint, m_one.fingerprint);

        // Removing the target first lets "missing" leave no file behind, and lets both the copy
        // and mkfifo create a new file.
        const auto place = [&](const QString& source, const QString& kind, const QString& to) {
            QFile::remove(to);
            if (source == "garbage") {
                QFile file(to);
                QVERIFY(file.open(QIODevice::WriteOnly));
                // Only the PEM header and a body that is not valid, so that no certificate can be
                // read from the file.
                file.write("-----BEGIN CERTIFICATE-----\nbroken\n");
            } else if (source == "fifo") {
                QCOMPARE(::mkfifo(QFile::encodeName(to).constData(), 0600), 0);
            } else if (source != "missing") {
                const TestCertificate& made = source == "one"   ? m_one
                                              : source == "two" ? m_two
                                                                : m_rsa;
                QVERIFY(QFile::copy(kind == "crt" ? made.certificate : made.key, to));
            }
        };
        place(certificate, "crt", Path("live.crt"));
        place(key, "key", Path("live.key"));
        // chmod only when a key file exists; for the FIFO row it changes the FIFO's mode.
        if (QFile::exists(Path("live.key")))
            QCOMPARE(::chmod(QFile::encodeName(Path("live.key")).constData(),
                             static_cast<mode_t>(keyMode)),
                     0);
        // Clearing the log makes the checks below see only what the reload wrote.
        m_log.clear();
        QCOMPARE(m_server->ReloadTls(), reloaded);
        QVERIFY2(LogHas(logged), qPrintable(LogText()));
        // The expected fingerprint afterwards: m_two's when the reload works, m_one's when the old
        // pair is kept.
        const QString now = reloaded ? m_two.fingerprint : m_one.fingerprint;
        QCOMPARE(m_server->TlsFingerprint(), now);
        QVERIFY2(LogHas(now), qPrintable(LogText()));
        if (!reloaded)
            QVERIFY(LogHas("TLS certificate not reloaded, keeping the one with SHA-256 "
                           "fingerprint " +
                           m_one.fingerprint));

        // A new connection gets whichever pair is now in use, while old stays open and relays both
        // ways with it.
        Client renewed(m_server->TlsPort(), {.tls = true});
        QVERIFY(LogIn(renewed, "bob", "pw"));
        QCOMPARE(renewed.fingerprint, now);
        QVERIFY(!old.Closed());
        QVERIFY(Relays(renewed, old));
        QVERIFY(Relays(old, renewed));
    }

    void binaryRefusesBadTls_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        // The angle brackets name files in the test directory; the test replaces them with full
        // paths.
        QTest::newRow("certificate without key") << QStringList{"--tls-cert", "<one.crt>"} << 2
                                                 << "--tls-cert and --tls-key go together";
        QTest::newRow("TLS port without TLS") << QStringList{"--tls-port", "10400"} << 2
                                              << "--tls-port needs --tls-cert and --tls-key";
        QTest::newRow("no plain without TLS")
            << QStringList{"--no-plain"} << 2 << "--no-plain needs --tls-cert and --tls-key";
        QTest::newRow("bad TLS port")
            << QStringList{"--tls-cert", "<one.crt>", "--tls-key", "<one.key>", "--tls-port", "x"}
            << 2 << "not a port number: x";
        QTest::newRow("one port for both")
            << QStringList{"--tls-cert", "<one.crt>", "--tls-key",  "<one.key>",
                           "--port",     "10400",     "--tls-port", "10400"}
            << 2 << "--port and --tls-port are both 10400";
        // none.crt is never created, so the file is missing.
        QTest::newRow("missing certificate")
            << QStringList{"--tls-cert", "<none.crt>", "--tls-key", "<one.key>"} << 1
            << "cannot read TLS certificate file";
        QTest::newRow("key of another certificate")
            << QStringList{"--tls-cert", "<one.crt>", "--tls-key", "<two.key>"} << 1
            << "do not work together";
        QTest::newRow("fingerprint of nothing")
            << QStringList{"--fingerprint", "<none.crt>"} << 1 << "cannot read TLS certificate";
        QTest::newRow("fingerprint of a key")
            << QStringList{"--fingerprint", "<one.key>"} << 1 << "holds no PEM certificate";
    }
    // The command line is checked first (status 2), then the files (status 1).
    void binaryRefusesBadTls() {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QString, message);
        for (QString& argument : arguments) {
            if (argument.startsWith('<'))
                argument = Path(argument.mid(1).chopped(1));
        }
        QProcess process;
        process.start(KAVLINK_SERVER_BINARY,
                      arguments + QStringList{"--allow-any-login", "--listen", "127.0.0.1"});
        QVERIFY(process.waitForFinished(10000));
        // A normal exit with the row's status, rather than death by a signal.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QCOMPARE(process.exitCode(), status);
        QVERIFY2(err.contains(message), qPrintable(err));
    }

    // The real binary, TLS only: --fingerprint prints what openssl does; the log names the
    // certificate; SIGHUP brings a renewed one to new connections while a session stays.
    void binaryServesTlsAndReloads() {
        QProcess print;
        print.start(KAVLINK_SERVER_BINARY, {"--fingerprint", m_one.certificate});
        QVERIFY(print.waitForFinished(10000));
        QCOMPARE(print.exitCode(), 0);
        // The output is the fingerprint openssl gave at creation, followed by one newline.
        QCOMPARE(print.readAllStandardOutput(), m_one.fingerprint.toLatin1() + '\n');

        QProcess process;
        QByteArray err;
        // Only TLS, on a port the system picks; start-up counts as done once the fingerprint line
        // appears.
        QVERIFY(StartBinary(process,
                            {"--users", Path("users"), "--tls-cert", Path("live.crt"), "--tls-key",
                             Path("live.key"), "--tls-port", "0", "--no-plain"},
                            err, "TLS certificate: SHA-256 fingerprint " + m_one.fingerprint));
        const auto match =
            QRegularExpression("listening for TLS on 127.0.0.1 port (\\d+)").match(err);
        QVERIFY(match.hasMatch());
        QVERIFY2(!err.contains("listening on"), err.constData()); // no plain port
        // The port is read back from the log, since 0 was asked for.
        const auto port = static_cast<quint16>(match.captured(1).toUInt());

        // Both answers at once, once the first prompt came; in once the second one has too.
        const auto logIn = [&](Client& client, const QByteArray& answers) {
            // Success means the data is exactly both prompts and nothing more, since anything
            // further on the connection would break the equality.
            if (!WaitFor([&] { return client.data == "login:"; }))
                return false;
            client.Write(answers);
            return WaitFor([&] { return client.data == "login:password:"; });
        };
        Client old(port, {.tls = true});
        QVERIFY(logIn(old, "alice\nsecret\n"));
        QVERIFY(StderrSays(process, err, "logged in as \"alice\" over TLS"));
        QCOMPARE(old.fingerprint, m_one.fingerprint);

        UseCertificate(m_two);
        ::kill(static_cast<pid_t>(process.processId()), SIGHUP);
        QVERIFY(StderrSays(process, err,
                           "TLS certificate reloaded for new connections: SHA-256 fingerprint " +
                               m_two.fingerprint));
        Client renewed(port, {.tls = true});
        QVERIFY(logIn(renewed, "bob\npw\n"));
        QVERIFY(StderrSays(process, err, "logged in as \"bob\" over TLS"));
        QCOMPARE(renewed.fingerprint, m_two.fingerprint);
        QVERIFY(Relays(renewed, old));
        QVERIFY(Relays(old, renewed));

        // terminate sends SIGTERM, and exit code 0 shows that the binary shuts down cleanly on it.
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);
    }
};

// Q_OBJECT is declared in this .cpp file, so the moc output must be included here.
KAVLINK_SERVER_TEST_MAIN(TestServerTls)
#include "TestServerTls.moc"
