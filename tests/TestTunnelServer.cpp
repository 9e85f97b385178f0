/*
 * Tests the relay server in two ways: in-process through CServerFixture, and as the built server
 * and LAN tool binaries run as child processes. The in-process tests open loopback clients that
 * answer the "login:" and "password:" prompts. Most of them move the fixture's clock m_now by hand
 * and call Tick, so time-outs, pauses and periods are checked at exact instants. Each logged-in
 * client has first received the 15 bytes "login:password:", which is why relayed data is compared
 * from offset 15. The binary tests start processes, send signals and read standard error to check
 * exit codes and log text.
 */
#include "CTunnelServer.h"
#include "CUserTable.h"
#include "Orvane.h"
#include "ServerFixture.h"
#include "ServerTestMain.h"
#include "TestKit.h"
#include "TunnelLine.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <QDir>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace {
// A tunnel line with a checksum that fits bytes EncodeTunnelLine would never produce.
QByteArray RawLine(const QByteArray& bytes) {
    // The checksum is computed over the bytes exactly as given and appended as one byte. A line
    // can therefore carry text the encoder would never form (a NUL, control bytes, an empty body)
    // and still pass the checksum, so any drop is caused by the content itself.
    const auto sum = TunnelChecksum(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return bytes + static_cast<char>(sum);
}

// 255 bytes is the longest login that still logs in; closesBrokenExchange shows that a 256-byte
// answer is closed as too long.
const QByteArray kLongLogin(255, 'L');
// "pw" with 1 000 rounds.
const QByteArray
    kHash("$5$rounds=1000$rEk8mHciMg1Qyx7u$KKis4o.rEhGson4.RBoURU9wvLKYDJu5wRzAMNAPlD5");

} // namespace

// The base fixture supplies the helpers used throughout: Start, Client, LogIn, WaitFor,
// TickBefore/TickOnto, WriteUsers, LogHas, the clock m_now, the captured log m_log and the
// temporary directory m_dir.
class TestTunnelServer : public QObject, private CServerFixture {
    Q_OBJECT

private:
    // Starts kavlink-server on a free loopback port and returns the port (0 on failure).
    static quint16 StartBinary(QProcess& process, const QStringList& arguments, QByteArray& err) {
        // "--port 0" is added to every call. A failed start comes back as an empty optional, which
        // value_or turns into 0, and callers check for that.
        return StartServerBinary(process, KAVLINK_SERVER_BINARY,
                                 arguments + QStringList{"--port", "0"}, err)
            .value_or(0);
    }

    // Waits until the binary's standard error, gathered in err, holds text.
    static bool StderrSays(QProcess& process, QByteArray& err, const QByteArray& text) {
        // err is passed by reference and only ever appended to, so text read during one wait stays
        // available to later waits. A second call whose text has already arrived returns at once,
        // so the order of log lines does not matter.
        return WaitFor([&] {
            err += process.readAllStandardError();
            return err.contains(text);
        });
    }

private slots:
    void initTestCase() {
        // Every test depends on the temporary directory, which holds the users files written here
        // and in the tests.
        QVERIFY(m_dir.isValid());
        // Users shared by the tests that keep the default file: alice, bob whose password contains
        // a blank, and the 255-byte login. The first line is a comment line, which the parser
        // skips.
        WriteUsers("# test users\nalice:secret\nbob:hunter 2\n" + kLongLogin + ":long\n");
    }
    // Dropping the server after each test function and each data row means every row starts with a
    // fresh server, counters and log, created by Start.
    void cleanup() { m_server.reset(); }

    void logIn_data() {
        QTest::addColumn<QByteArray>("loginAnswer");
        // When the password column is empty, the login column already holds both answers and the
        // second write below is skipped.
        QTest::addColumn<QByteArray>("passwordAnswer"); // empty: sent with the login
        QTest::addColumn<bool>("accepted");
        QTest::newRow("good") << QByteArray("alice\n") << QByteArray("secret\n") << true;
        // CR LF endings must be accepted the same as LF.
        QTest::newRow("CR LF") << QByteArray("alice\r\n") << QByteArray("secret\r\n") << true;
        QTest::newRow("password with a blank")
            << QByteArray("bob\n") << QByteArray("hunter 2\n") << true;
        QTest::newRow("longest login") << kLongLogin + '\n' << QByteArray("long\n") << true;
        // Both answers arrive in one write, before the second prompt has been seen; the server
        // still sends the password prompt as its own chunk.
        QTest::newRow("both answers at once")
            << QByteArray("alice\nsecret\n") << QByteArray() << true;
        QTest::newRow("wrong password") << QByteArray("alice\n") << QByteArray("secreT\n") << false;
        QTest::newRow("another's password")
            << QByteArray("alice\n") << QByteArray("hunter 2\n") << false;
        QTest::newRow("unknown login")
            << QByteArray("mallory\n") << QByteArray("secret\n") << false;
        // The trailing blank is part of the password as sent, so it no longer matches "secret" and
        // the attempt fails.
        QTest::newRow("blank after password")
            << QByteArray("alice\n") << QByteArray("secret \n") << false;
    }
    // Each prompt is a chunk of its own, and an unknown login still gets the second prompt.
    void logIn() {
        QFETCH(QByteArray, loginAnswer);
        QFETCH(QByteArray, passwordAnswer);
        QFETCH(bool, accepted);
        QVERIFY(Start());
        Client client(m_server->Port());
        // The comparison is exact: no byte may come before or after the first prompt.
        QVERIFY(WaitFor([&] { return client.data == "login:"; }));
        QCOMPARE(client.chunks, QList<QByteArray>{"login:"});
        client.Write(loginAnswer);
        // The password prompt must come for every row, including the unknown login, so a failure
        // cannot be told apart by the prompts.
        QVERIFY(WaitFor([&] { return client.data == "login:password:"; }));
        QCOMPARE(client.chunks, (QList<QByteArray>{"login:", "password:"}));
        if (!passwordAnswer.isEmpty())
            client.Write(passwordAnswer);
        if (accepted) {
            QVERIFY(WaitFor([&] { return m_server->LoggedInCount() == 1; }));
        } else {
            QVERIFY(WaitFor([&] { return LogHas("log-in failed"); }));
            // The connection is moved to just before the refusal delay: it is still counted and
            // still open.
            TickBefore(TestOptions().refuseDelayMs);
            QCOMPARE(m_server->ConnectionCount(), 1);
            // Reaching the delay closes it. Together these two checks pin the close to the exact
            // instant of refuseDelayMs.
            TickOnto();
            QCOMPARE(m_server->ConnectionCount(), 0);
            QVERIFY(WaitFor([&] { return client.Closed(); }));
            QVERIFY(LogHas("log-in refused"));
        }
        // Whatever the outcome, the client got nothing beyond the two prompts.
        QCOMPARE(client.data, QByteArray("login:password:"));
        // No password from the users file may show up in any log line.
        QCOMPARE(m_log.filter("secret").size() + m_log.filter("hunter").size(), 0);
    }

    void closesBrokenExchange_data() {
        QTest::addColumn<QByteArray>("bytes");
        // Exactly the prompts the client should have received by the time it is closed, before
        // which the connection hangs.
        QTest::addColumn<QByteArray>("prompts"); // what the client has had at the end
        QTest::addColumn<QString>("cause");
        QTest::newRow("never answers")
            << QByteArray() << QByteArray("login:") << "no answer in time";
        QTest::newRow("no password")
            << QByteArray("alice\n") << QByteArray("login:password:") << "no answer in time";
        // 256 bytes with no newline already exceed the 255-byte limit, so the server closes
        // without waiting for the end of the line.
        QTest::newRow("login of 256 bytes")
            << QByteArray(256, 'a') << QByteArray("login:") << "answer too long";
        // With a newline after the same 256 bytes, the cause is the same.
        QTest::newRow("login of 256 bytes with LF") << QByteArray(256, 'a') + '\n'
                                                    << QByteArray("login:") << "answer too long";
        // The login is accepted and the password prompt sent; the cause then comes from the
        // password's length, checked the same way.
        QTest::newRow("password of 256 bytes")
            << "alice\n" + QByteArray(256, 'p') << QByteArray("login:password:")
            << "answer too long";
    }
    // A time-out counts from the prompt it answers.
    void closesBrokenExchange() {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, prompts);
        QFETCH(QString, cause);
        QVERIFY(Start());
        Client client(m_server->Port());
        QVERIFY(WaitFor([&] { return client.data == "login:"; }));
        client.Write(bytes);
        // Only the time-out rows need the clock. Too-long answers are closed as soon as their
        // bytes arrive.
        if (cause == "no answer in time") {
            QVERIFY(WaitFor([&] { return client.data == prompts; }));
            // Checking just before and right at answerTimeoutMs shows that the time-out runs from
            // the last prompt: for "no password" that is the password prompt, not the connect.
            TickBefore(TestOptions().answerTimeoutMs);
            QCOMPARE(m_server->ConnectionCount(), 1);
            TickOnto();
            QCOMPARE(m_server->ConnectionCount(), 0);
        }
        QVERIFY(WaitFor([&] { return client.Closed(); }));
        QCOMPARE(client.data, prompts);
        QVERIFY2(LogHas(cause), qPrintable(m_log.join('\n')));
        // A closed exchange must also leave the count of connections awaiting log-in, not only the
        // connection count.
        QCOMPARE(m_server->AwaitingLoginCount(), 0);
    }

    void relaysToOthersOnly_data() {
        // A step of 0 becomes the whole stream in one write; the other rows cut lines across many
        // reads, so the server has to reassemble lines at arbitrary boundaries.
        QTest::addColumn<int>("chunkSize"); // 0: one write
        QTest::newRow("one write") << 0;
        QTest::newRow("byte by byte") << 1;
        QTest::newRow("chunks of 7") << 7;
    }
    // Bad lines are dropped without harming the good ones around them; nothing bounces.
    void relaysToOthersOnly() {
        QFETCH(int, chunkSize);
        QVERIFY(Start());
        Client a(m_server->Port()), b(m_server->Port()), c(m_server->Port());
        QVERIFY(LogIn(a));
        QVERIFY(LogIn(b));
        QVERIFY(LogIn(c));
        // The 0xE9 byte shows that high bytes are relayed unchanged.
        const QByteArray good1 = Line("HELLO: \"A\" \"\" caf\xE9");
        // A 10-byte head plus 1012 bytes plus the checksum byte makes 1023, as the check below
        // confirms: the longest line still relayed.
        const QByteArray longest = Line("X: \"A\" \"\" " + QByteArray(1012, 'x'));
        // The tag differs from HEARTBEAT by one letter, so it is an ordinary message and must be
        // relayed.
        const QByteArray notHeartbeat = Line("HEARTBEATS: \"~\" \"\" ");
        const QByteArray good2 = Line("ADDQSO: \"A\" \"\" 1");
        QCOMPARE(longest.size(), 1023);
        QByteArray badChecksum = good1;
        // Flipping the lowest bit of the checksum byte leaves the text intact but makes the
        // checksum fail.
        badChecksum.back() = static_cast<char>(badChecksum.back() ^ 1);
        // Bad lines sit between good ones: a wrong checksum, "X: " with 1020 bytes (1024 with its
        // checksum, one past the longest), a line with an embedded NUL, and the exact HEARTBEAT
        // line, which the server takes for itself.
        const QByteArray stream = good1 + badChecksum + Line("X: " + QByteArray(1020, 'x')) +
                                  longest + RawLine(QByteArray("NUL: \"A\" \0 x", 12)) +
                                  Line("HEARTBEAT: \"~\" \"\" ") + notHeartbeat + good2;
        // With byte-by-byte writes the step is 1 and the loop makes one write per byte of the
        // stream.
        const qsizetype step = chunkSize == 0 ? stream.size() : chunkSize;
        for (qsizetype i = 0; i < stream.size(); i += step) {
            a.Write(stream.mid(i, step));
            // Flushing after each write pushes every chunk into the socket, so the server sees the
            // chunking rather than one merged write.
            a.socket.flush();
        }
        // Only the four good lines, in their original order, may reach the other clients.
        const QByteArray expected = good1 + longest + notHeartbeat + good2;
        QVERIFY(WaitFor([&] { return b.data.size() >= expected.size(); }));
        QVERIFY(WaitFor([&] { return c.data.size() >= expected.size(); }));
        // Offset 15 skips the prompts. An exact comparison shows that no dropped line, and no part
        // of one, got through.
        QCOMPARE(b.data.mid(15), expected);
        QCOMPARE(c.data.mid(15), expected);

        // An echo of a sender's line would reach it before the next line from elsewhere.
        const QByteArray fromB = Line("HELLO: \"B\" \"\" ");
        // If a's own lines had been echoed back, a.data would hold them before fromB, and the
        // comparison at 516 would fail.
        b.Write(fromB);
        QVERIFY(WaitFor([&] { return a.data.size() > 15; }));
        const QByteArray fromA = Line("HELLO: \"A\" \"\" again");
        a.Write(fromA);
        // Waiting for fromA at b orders things: any echo of fromA would also have reached a by
        // now.
        QVERIFY(WaitFor([&] { return b.data.size() >= 15 + expected.size() + fromA.size(); }));
        QCOMPARE(a.data.mid(15), fromB);
        QCOMPARE(b.data.mid(15), expected + fromA);
        QVERIFY(WaitFor(
            [&] { return c.data.size() >= 15 + expected.size() + fromB.size() + fromA.size(); }));
        // c is neither sender, so it sees every line, from both a and b, in sending order.
        QCOMPARE(c.data.mid(15), expected + fromB + fromA);
        // Each dropped line under its reason, whatever the chunking; the checksum of the line
        // with a NUL is taken up to the NUL.
        const ServerSnapshot status = m_server->Snapshot(0);
        // The three bad lines give three drops in total, split across two reasons.
        QCOMPARE(status.counters.dropped, (std::array<std::uint64_t, 4>{2, 0, 0, 1}));
        // Received counts one for each line read from a, but not every line of the stream is
        // counted.
        QCOMPARE(status.linesReceived, std::uint64_t(6));
    }

    // The status names every client with its login and counts; the summary counts lines since
    // the summary before it.
    void statusAndSummary() {
        QVERIFY(Start());
        Client a(m_server->Port()), b(m_server->Port()), waiting(m_server->Port());
        QVERIFY(LogIn(a));
        QVERIFY(LogIn(b, "bob", "hunter 2"));
        QVERIFY(WaitFor([&] { return waiting.data == "login:"; }));
        const QByteArray line = Line("ADDQSO: \"A\" \"\" 1");
        // Two lines in one write, so the counts below are 2 and not 1.
        a.Write(line + line);
        QVERIFY(WaitFor([&] { return b.data.size() >= 15 + 2 * line.size(); }));
        const QStringList status = m_server->StatusLines();
        // One summary line plus one line for each of the three clients.
        QCOMPARE(status.size(), 4);
        // "out 2" is the two copies delivered to b; a sends nothing to itself and the waiting
        // client gets nothing.
        QVERIFY2(status[0].startsWith("status: 3 clients, 2 logged in, 1 awaiting log-in; lines "
                                      "in 2, out 2, dropped 0 since start"),
                 qPrintable(status[0]));
        const QStringList alice = status.filter("\"alice\"");
        QCOMPARE(alice.size(), 1);
        // alice sent both lines and received none, and she reads what she is sent, so nothing is
        // waiting for her.
        QVERIFY2(alice[0].contains("lines in 2, out 0, 0 bytes waiting"), qPrintable(alice[0]));
        const QStringList bob = status.filter("\"bob\"");
        QCOMPARE(bob.size(), 1);
        QVERIFY2(bob[0].contains("lines in 0, out 2"), qPrintable(bob[0]));
        // The phrase appears twice: in the summary's count and in the waiting client's own line.
        QCOMPARE(status.filter("awaiting log-in").size(), 2); // the summary and the client
        QVERIFY(!status.join('\n').contains("secret"));
        // Reading the summary resets its counts. The first call reports the two lines and the
        // second, right after, reports zeros.
        QVERIFY2(
            m_server->SummaryLine().contains("lines in 2, out 2, dropped 0 since the last summary"),
            qPrintable(m_server->SummaryLine()));
        QVERIFY(m_server->SummaryLine().contains(
            "lines in 0, out 0, dropped 0 since the last summary"));
    }

    void linesRightBehindThePasswordAreRelayed() {
        QVERIFY(Start());
        Client a(m_server->Port()), b(m_server->Port());
        QVERIFY(LogIn(b));
        QVERIFY(WaitFor([&] { return a.data == "login:"; }));
        const QByteArray line = Line("HELLO: \"A\" \"\" ");
        // The line comes in the same write as both answers, so the server must keep the bytes
        // after the password rather than discard the read.
        a.Write("alice\nsecret\n" + line);
        QVERIFY(WaitFor([&] { return b.data.size() >= 15 + line.size(); }));
        QCOMPARE(b.data.mid(15), line);
    }

    // A hash is checked on a worker: logged-in sites relay meanwhile. A client that leaves
    // before its answer still counts as a failed attempt, and lines right behind a good
    // password wait in the socket for the answer, then pass.
    void passwordCheckedOffTheRelay() {
        // erin's entry is a hash while alice's and bob's are plain, so only erin's log-ins go
        // through the worker's matcher.
        WriteUsers("alice:secret\nbob:hunter 2\nerin:" + kHash + "\n", "users-hashed");
        ServerOptions options = TestOptions();
        options.usersFile = m_dir.filePath("users-hashed");
        QVERIFY(Start(options));
        // The semaphore starts at zero, so every matcher call blocks in acquire until the test
        // releases a permit.
        QSemaphore gate;
        std::atomic<int> calls = 0;
        // The matcher counts its calls, waits on the gate, then gives the real PasswordMatches
        // result, so the test decides when each check finishes.
        m_server->PasswordChecks().SetMatcher(
            [&](const QByteArray& expected, const QByteArray& password) {
                ++calls;
                gate.acquire();
                return PasswordMatches(expected, password);
            });
        Client a(m_server->Port()), b(m_server->Port());
        QVERIFY(LogIn(a));
        QVERIFY(LogIn(b, "bob", "hunter 2"));
        // Plain passwords are compared without the matcher, so no check has been queued yet.
        QCOMPARE(calls.load(), 0); // plain passwords need no worker

        Client guesser(m_server->Port(), {.source = "127.0.0.2"});
        QVERIFY(WaitFor([&] { return guesser.data == "login:"; }));
        guesser.Write("erin\nwrong\n");
        // The guesser's check is now blocked on the gate.
        QVERIFY(WaitFor([&] { return calls == 1; }));
        Client site(m_server->Port(), {.source = "127.0.0.3"});
        QVERIFY(WaitFor([&] { return site.data == "login:"; }));
        const QByteArray fromSite = Line("HELLO: \"E\" \"\" ");
        // The site's good password is followed by a line in the same write; the line may only pass
        // once the check has succeeded.
        site.Write("erin\npw\n" + fromSite);
        const QByteArray line = Line("ADDQSO: \"A\" \"\" 1");
        // a and b keep relaying while both checks are blocked, which is what keeps the worker off
        // the relay path.
        a.Write(line);
        QVERIFY(WaitFor([&] { return b.data.endsWith(line); }));

        // The guesser leaves while its check is still blocked.
        guesser.socket.abort();
        // Three connections remain: a, b and the waiting site.
        QVERIFY(WaitFor([&] { return m_server->ConnectionCount() == 3; }));
        gate.release(2); // whether the site's check was queued or ran beside
        // The check that finished after the guesser left still counts as a failed log-in.
        QVERIFY(WaitFor([&] { return m_server->Snapshot(10).counters.loginsFailed == 1; }));
        // a, b and the site are logged in once the site's check passes.
        QVERIFY(WaitFor([&] { return m_server->LoggedInCount() == 3; }));
        // The site's line, held until the answer came, is relayed once the site has logged in.
        QVERIFY(WaitFor([&] { return b.data.endsWith(fromSite); }));
        QCOMPARE(calls.load(), 2);
        const ServerSnapshot status = m_server->Snapshot(10);
        // Only the guessing address has anything to report.
        QCOMPARE(status.troubles.size(), std::size_t(1));
        QCOMPARE(status.troubles.front().address, "127.0.0.2");
        QCOMPARE(status.troubles.front().failedLogins, std::uint64_t(1));
    }

    // Heartbeats reach logged-in clients at the period, and nobody still logging in; summary
    // lines come at theirs.
    void heartbeatsAndSummariesAtTheirPeriods() {
        ServerOptions options = TestOptions();
        options.heartbeatMs = 15000;
        // Summaries come at twice the heartbeat period, so over heartbeats 1, 2 and 3 the summary
        // count i / 2 is 0, 1 and 1.
        options.statsIntervalMs = 2 * options.heartbeatMs;
        QVERIFY(Start(options));
        Client client(m_server->Port()), pending(m_server->Port());
        QVERIFY(LogIn(client));
        QVERIFY(WaitFor([&] { return pending.data == "login:"; }));
        const QByteArray heartbeat = Line("HEARTBEAT: \"~server\" \"\" ");
        // Reads alice's "out N," from the status lines: how many lines the server has sent her, or
        // -1 unless exactly one alice line is present.
        const auto sent = [&] {
            const QStringList alice = m_server->StatusLines().filter("\"alice\"");
            const QRegularExpression out("out (\\d+),");
            return alice.size() == 1 ? out.match(alice[0]).captured(1).toInt() : -1;
        };
        for (int i = 1; i <= 3; ++i) {
            // One millisecond short of each period no new heartbeat has gone out; reaching the
            // period sends exactly one.
            TickBefore(options.heartbeatMs);
            QCOMPARE(sent(), i - 1);
            TickOnto();
            QCOMPARE(sent(), i);
            QCOMPARE(m_log.filter("summary:").size(), i / 2);
        }
        QVERIFY(WaitFor([&] { return client.data.size() >= 15 + 3 * heartbeat.size(); }));
        QCOMPARE(client.data.mid(15), heartbeat + heartbeat + heartbeat);
        // The client still logging in got only its prompt and no heartbeats.
        QCOMPARE(pending.data, QByteArray("login:"));
    }

    // On the real clock the timers wake the loop for what is due, with nobody calling Tick().
    void timersWakeTheLoopOnTheRealClock() {
        ServerOptions options = TestOptions();
        options.heartbeatMs = 50;
        options.answerTimeoutMs = 400; // far beyond a log-in on loopback, even under a sanitizer
        // Unlike the other tests, Start gets true here and nothing calls Tick, so the server's own
        // timers must produce both the heartbeats and the time-out.
        QVERIFY(Start(options, true));
        Client client(m_server->Port()), silent(m_server->Port());
        QVERIFY(LogIn(client));
        const QByteArray heartbeat = Line("HEARTBEAT: \"~server\" \"\" ");
        // At a 50 ms period, two heartbeats arrive soon after log-in.
        QVERIFY(WaitFor([&] { return client.data.size() >= 15 + 2 * heartbeat.size(); }));
        // silent never answers its prompt, so after 400 ms the answer time-out closes it.
        QVERIFY(WaitFor([&] { return silent.Closed(); }));
        QVERIFY(LogHas("no answer in time"));
    }

    void clientThatStopsReadingIsDropped() {
        QVERIFY(Start());
        // stuck never reads from its socket, so everything sent to it piles up on the server side.
        Client a(m_server->Port()), b(m_server->Port()), stuck(m_server->Port(), {.reads = false});
        QVERIFY(LogIn(a));
        QVERIFY(LogIn(b));
        // It never reads, so it answers both prompts at once.
        QVERIFY(WaitFor([&] { return m_server->AwaitingLoginCount() == 1; }));
        stuck.Write("alice\nsecret\n");
        QVERIFY(WaitFor([&] { return m_server->LoggedInCount() == 3; }));

        // Bursts above the limit: only the client that does not read may be dropped.
        const QByteArray line = Line("ADDQSO: \"A\" \"\" " + QByteArray(980, 'q'));
        const QByteArray burst = line.repeated(2000);
        qsizetype sent = 0;
        // At most 20 rounds, ending as soon as a client has been dropped.
        for (int round = 0; round < 20 && m_server->LoggedInCount() == 3; ++round) {
            a.Write(burst);
            sent += burst.size();
            // Each round waits until b has every byte sent so far or b has been closed, so b's
            // reading keeps up with a.
            QVERIFY(WaitFor([&] { return b.data.size() == 15 + sent || b.Closed(); }));
            // Closing b, which reads, would be wrong, so this fails at once and prints the log.
            QVERIFY2(!b.Closed(), qPrintable(m_log.join('\n')));
        }
        // stuck has been dropped; a and b remain.
        QCOMPARE(m_server->LoggedInCount(), 2);
        QVERIFY(LogHas("not reading"));
        a.Write(line);
        // The relay between a and b goes on after the drop.
        QVERIFY(WaitFor([&] { return b.data.size() == 15 + sent + line.size(); }));
    }

    // With the cap reached, a newcomer takes the place of the oldest connection of the address
    // holding the most; an address that already holds as many as anyone is refused instead.
    void fullServerMakesRoomForANewAddress() {
        ServerOptions options = TestOptions();
        // At most two connections may wait for log-in at once.
        options.maxAwaitingLogin = 2;
        QVERIFY(Start(options));
        Client first(m_server->Port(), {.source = "127.0.0.2"}),
            second(m_server->Port(), {.source = "127.0.0.2"});
        QVERIFY(WaitFor([&] { return m_server->AwaitingLoginCount() == 2; }));
        // The newcomer comes from another address while the cap is full, so the server evicts a
        // connection instead of refusing.
        Client newcomer(m_server->Port(), {.source = "127.0.0.3"});
        QVERIFY(LogIn(newcomer));
        QVERIFY(first.Closed());
        QVERIFY(!second.Closed());
        QVERIFY(LogHas("made room for another address"));
        const ServerSnapshot storm = m_server->Snapshot(10);
        // The eviction is counted under its reason and charged to the evicting address's trouble
        // entry.
        QCOMPARE(storm.counters.evicted[std::size_t(EvictionReason::NewAddress)], std::uint64_t(1));
        QCOMPARE(storm.troubles.size(), std::size_t(1));
        QCOMPARE(storm.troubles.front().address, "127.0.0.2");
        QCOMPARE(storm.troubles.front().evicted, std::uint64_t(1));
        // Now .2 holds one awaiting connection (second), .4 one (other), and the newcomer is
        // logged in; the cap of two is full again.
        Client other(m_server->Port(), {.source = "127.0.0.4"});
        QVERIFY(WaitFor([&] { return other.data == "login:"; }));
        Client third(m_server->Port(), {.source = "127.0.0.4"}); // as many as .2 now: refused
        QVERIFY(WaitFor([&] { return third.Closed(); }));
        // Refused without even a login prompt.
        QCOMPARE(third.data, QByteArray());
        QVERIFY(!second.Closed() && !other.Closed());
    }

    // One address holding its share of silent connections keeps no one else out.
    void perAddressCapLeavesAnotherAddressFree() {
        ServerOptions options = TestOptions();
        // Each address may hold at most two connections awaiting log-in.
        options.maxAwaitingPerAddress = 2;
        QVERIFY(Start(options));
        Client first(m_server->Port(), {.source = "127.0.0.2"}),
            second(m_server->Port(), {.source = "127.0.0.2"});
        QVERIFY(WaitFor([&] { return m_server->AwaitingLoginCount() == 2; }));
        // A third from the same address is closed without a prompt, while the total is still far
        // from any overall cap.
        Client third(m_server->Port(), {.source = "127.0.0.2"});
        QVERIFY(WaitFor([&] { return third.Closed(); }));
        QCOMPARE(third.data, QByteArray());
        QVERIFY(LogHas("too many connections awaiting log-in from this address"));
        // Another address logs in as usual despite .2's full share.
        Client other(m_server->Port(), {.source = "127.0.0.3"});
        QVERIFY(LogIn(other));
        const ServerSnapshot status = m_server->Snapshot(10);
        // The refusal is counted under AddressFull and charged to .2 in the trouble list.
        QCOMPARE(status.counters.refused[std::size_t(RefusalReason::AddressFull)],
                 std::uint64_t(1));
        QCOMPARE(status.troubles.size(), std::size_t(1));
        QCOMPARE(status.troubles.front().address, "127.0.0.2");
        QCOMPARE(status.troubles.front().refused, std::uint64_t(1));
    }

    // Failures pause that login from that address: an attempt early in the pause is closed
    // after its login, one late in it is held to its end, and the right password then gets in.
    // Another login from the same address is never slowed.
    void failedLogInsPauseThatLoginOnly() {
        ServerOptions options = TestOptions();
        options.refuseDelayMs = 0; // refusals close at once: the clock is the throttle's
        QVERIFY(Start(options));
        const auto attempt = [&](const QByteArray& answers) {
            auto client =
                std::make_unique<Client>(m_server->Port(), Client::Options{.source = "127.0.0.2"});
            if (WaitFor([&] { return client->data == "login:"; }))
                client->Write(answers);
            return client;
        };
        // 2, 4 and 8 s: the fourth failure's 16 s pause is the first that closes attempts.
        qint64 pause = 2000;
        // Pauses double with each failure: 2, 4 and 8 s. After each of the first three failures
        // the clock is moved past its pause so the next guess is not held. After the fourth the
        // clock stays put, inside the 16 s pause.
        for (int failure = 1; failure <= 4; ++failure, pause *= 2) {
            auto guess = attempt("alice\nwrong\n");
            QVERIFY(WaitFor([&] { return guess->Closed(); }));
            // Every guess gets both prompts and is closed only after its wrong password.
            QCOMPARE(guess->data, QByteArray("login:password:"));
            if (failure < 4)
                m_now += pause;
        }
        QVERIFY2(LogHas("log-ins as \"alice\" from 127.0.0.2 paused for 16 s after 4 failures"),
                 qPrintable(m_log.join('\n')));

        // A right password early in the pause is closed right after its login, before the password
        // prompt is sent.
        auto early = attempt("alice\nsecret\n");
        QVERIFY(WaitFor([&] { return early->Closed(); }));
        QCOMPARE(early->data, QByteArray("login:"));
        // bob from the same address is not slowed: only the login that failed is paused.
        auto neighbour = attempt("bob\nhunter 2\n");
        QVERIFY(WaitFor([&] { return m_server->LoggedInCount() == 1; }));

        // The clock moves 11 s into the 16 s pause, leaving 5 s to its end.
        m_now += 16000 - 5000; // within a hold of the pause's end
        // fixed is held: it has its login prompt, but its password prompt waits for the pause to
        // end.
        auto fixed = attempt("alice\nsecret\n");
        // A log-in from elsewhere: by its end the server has had fixed's answer.
        Client elsewhere(m_server->Port(), {.source = "127.0.0.3"});
        QVERIFY(LogIn(elsewhere, "bob", "hunter 2"));
        // While fixed is held, a second attempt for the same login is closed.
        auto second = attempt("alice\nsecret\n"); // one attempt at a time while failing
        QVERIFY(WaitFor([&] { return second->Closed(); }));
        QCOMPARE(fixed->data, QByteArray("login:"));
        // One millisecond before the pause ends, fixed still has only its login prompt; reaching
        // the end releases it.
        TickBefore(5000);
        QCOMPARE(fixed->data, QByteArray("login:"));
        TickOnto();
        // Three logged in: neighbour, elsewhere and fixed.
        QVERIFY(WaitFor([&] { return m_server->LoggedInCount() == 3; }));
        QVERIFY(WaitFor([&] { return fixed->data == "login:password:"; }));

        // The status page's counts: the guessing address alone is listed.
        const ServerSnapshot status = m_server->Snapshot(10);
        // Four wrong guesses and three successful log-ins.
        QCOMPARE(status.counters.loginsFailed, std::uint64_t(4));
        QCOMPARE(status.counters.loginsOk, std::uint64_t(3));
        // early and second are refused under LoginPaused, so the count is at least 1 rather than
        // an exact number.
        QVERIFY(status.counters.refused[std::size_t(RefusalReason::LoginPaused)] >= 1);
        // One pause after failures and none from the login's budget.
        QCOMPARE(status.counters.paused[std::size_t(PauseReason::AfterFailures)], std::uint64_t(1));
        QCOMPARE(status.counters.paused[std::size_t(PauseReason::LoginBudget)], std::uint64_t(0));
        QCOMPARE(status.troubles.size(), std::size_t(1));
        const ServerSnapshot::Trouble& guesser = status.troubles.front();
        QCOMPARE(guesser.address, "127.0.0.2");
        QCOMPARE(guesser.failedLogins, std::uint64_t(4));
        QVERIFY(guesser.refused >= 1 && guesser.slowed >= 1);
    }

    // Connections that send a login of 255 control bytes and never answer the password
    // prompt, round after round from a few addresses for three minutes (a round lasts 10 s,
    // and uses up the login's password checks each time): each kind of line the churn brings
    // is logged a few times a minute and then summed.
    void churnBeforeThePasswordIsSummed() {
        ServerOptions options = TestOptions();
        // A 2 s answer time-out makes each round 5 ticks of 2 s, 10 s in total, and six rounds one
        // minute.
        options.answerTimeoutMs = 2000;
        // A high connect rate keeps the per-minute connection limit out of the way for the 96
        // connections made each minute.
        options.connectsPerMinute = 1000;
        QVERIFY(Start(options));
        // 255 bytes, exactly the login length limit, all control bytes.
        const QByteArray login(255, '\x01');
        // Clearing the log makes m_log.size() count only the churn's lines.
        m_log.clear();
        QList<int> perMinute;
        for (int minute = 0; minute < 3; ++minute) {
            const qsizetype before = m_log.size();
            for (int round = 0; round < 6; ++round) {
                std::vector<std::unique_ptr<Client>> clients;
                for (int i = 0; i < 16; ++i) {
                    const QByteArray source = "127.0.0." + QByteArray::number(2 + i % 4);
                    clients.push_back(std::make_unique<Client>(
                        m_server->Port(), Client::Options{.source = source.constData()}));
                }
                // Reads how many attempts have been paused so far for the login's budget.
                const auto held = [&] {
                    return m_server->Snapshot(0)
                        .counters.paused[std::size_t(PauseReason::LoginBudget)];
                };
                const std::uint64_t heldBefore = held();
                for (auto& c : clients) {
                    // A client may have been closed before its prompt, so it gets the login only
                    // after a prompt or once it is closed.
                    QVERIFY(WaitFor([&] { return c->data == "login:" || c->Closed(); }));
                    c->Write(login + '\n');
                }
                // Each prompted, closed, or held for the login's budget.
                QVERIFY(WaitFor([&] {
                    // A client counts as answered once it has the password prompt or has been
                    // closed.
                    const auto answered =
                        std::count_if(clients.begin(), clients.end(), [](auto& c) {
                            return c->data.endsWith("password:") || c->Closed();
                        });
                    // Every client is accounted for once the answered ones plus those newly held
                    // make sixteen.
                    return std::uint64_t(answered) + held() - heldBefore == clients.size();
                }));
                // Time out, and the held ones after their prompt.
                for (int step = 0; step < 5; ++step) {
                    // Each step moves the clock by a full answer time-out and ticks, which closes
                    // the prompted clients and then those released from a hold after their own
                    // prompt.
                    m_now += options.answerTimeoutMs;
                    m_server->Tick();
                }
                for (auto& c : clients)
                    QVERIFY(WaitFor([&] { return c->Closed(); }));
            }
            // One more millisecond past the minute lets the tick close the window and write its
            // summary lines.
            m_now += 1;
            m_server->Tick(); // the window's summaries
            perMinute.append(static_cast<int>(m_log.size() - before));
            const QStringList minuteLines = m_log.mid(before);
            // However many checks the churn uses up, at most four lines a minute mention password
            // checks.
            QVERIFY2(minuteLines.filter("password checks").size() <= 4,
                     qPrintable(minuteLines.join('\n')));
        }
        // Every minute writes at most 12 log lines, summaries included.
        for (const int lines : perMinute)
            QVERIFY2(lines <= 12, qPrintable(m_log.join('\n')));
    }

    // A site that logs in and out in a loop gets three lines a minute of each kind, the rest
    // summed; another login from the same address keeps its own.
    void reconnectLoopIsSummed() {
        QVERIFY(Start());
        for (int i = 0; i < 5; ++i) {
            auto site =
                std::make_unique<Client>(m_server->Port(), Client::Options{.source = "127.0.0.2"});
            // Five log-ins as alice from the same address, each aborted as soon as it is in.
            QVERIFY(LogIn(*site));
            site->socket.abort();
            // Waiting for the server to drop each connection keeps the log-ins one after another.
            QVERIFY(WaitFor([&] { return m_server->ConnectionCount() == 0; }));
        }
        Client neighbour(m_server->Port(), {.source = "127.0.0.2"});
        QVERIFY(LogIn(neighbour, "bob", "hunter 2"));
        // Only the first three of alice's five log-ins and disconnections are logged one by one.
        QCOMPARE(m_log.filter("logged in as \"alice\"").size(), 3);
        QCOMPARE(m_log.filter("disconnected (closed by peer): relayed").size(), 3);
        // bob from the same address is logged as usual: the limit is kept per login.
        QCOMPARE(m_log.filter("logged in as \"bob\"").size(), 1);
        // Moving the clock by one summary window and ticking writes the summary of the log-ins
        // left out.
        m_now += TestOptions().summaryWindowMs;
        m_server->Tick();
        QVERIFY2(LogHas("6 log-ins from 2 addresses in the last 60 s; most from 127.0.0.2 as "
                        "\"alice\" (5), 127.0.0.2 as \"bob\" (1)"),
                 qPrintable(m_log.join('\n')));
    }

    // A login cannot forge a log line: its quotes are shown escaped.
    void loginCannotForgeALogLine() {
        QVERIFY(Start());
        Client client(m_server->Port());
        QVERIFY(WaitFor([&] { return client.data == "login:"; }));
        // The login itself holds quotes and the words of a log-in line, then a wrong password
        // follows.
        client.Write("x\" logged in as \"admin\nwrong\n");
        QVERIFY(WaitFor([&] { return LogHas("log-in failed"); }));
        QVERIFY2(!LogHas("logged in as \"admin\""), qPrintable(m_log.join('\n')));
        // Each quote in the login appears as \x22, so the login cannot end the quoted field early.
        QVERIFY(LogHas("log-in failed for \"x\\x22 logged in as \\x22admin\""));
    }

    void sessionsPerLogin() {
        ServerOptions options = TestOptions();
        // Each login may hold one session.
        options.maxSessionsPerLogin = 1;
        QVERIFY(Start(options));
        Client old(m_server->Port()), bob(m_server->Port());
        QVERIFY(LogIn(old));
        QVERIFY(LogIn(bob, "bob", "hunter 2"));
        Client renewed(m_server->Port());
        QVERIFY(WaitFor([&] { return renewed.data == "login:"; }));
        // A second log-in as alice while old still holds its session.
        renewed.Write("alice\nsecret\n");
        // The older session is the one closed, not the new one refused.
        QVERIFY(WaitFor([&] { return old.Closed(); }));
        QVERIFY(LogHas("replaced by a newer session"));
        QCOMPARE(m_server->LoggedInCount(), 2);
        // bob's session, another login, is not touched.
        QVERIFY(!bob.Closed() && !renewed.Closed());
    }

    // Past the overall cap the client furthest behind goes first; one that reads stays.
    void overallOutputCapCutsTheSlowestFirst() {
        ServerOptions options = TestOptions();
        // 1 GiB per client is never reached, so only the 256 KiB total cap can cut anyone.
        options.maxPendingWrite = qint64(1) << 30;
        options.maxPendingWriteTotal = qint64(256) * 1024;
        QVERIFY(Start(options));
        Client a(m_server->Port()), b(m_server->Port());
        QVERIFY(LogIn(a));
        QVERIFY(LogIn(b));
        // first does not read and logs in with both answers in one write.
        Client first(m_server->Port(), {.reads = false});
        QVERIFY(WaitFor([&] { return m_server->AwaitingLoginCount() == 1; }));
        first.Write("alice\nsecret\n");
        QVERIFY(WaitFor([&] { return m_server->LoggedInCount() == 3; }));
        // A line of about a kilobyte. A burst of 1000 is about 1 MB; a step of 64 is about 64 KB,
        // well below the 256 KiB cap.
        const QByteArray line = Line("ADDQSO: \"A\" \"\" " + QByteArray(980, 'q'));
        const QByteArray burst = line.repeated(1000);
        qsizetype sent = 0;
        // first falls behind alone until the server holds some output for it, in steps well
        // below the cap: one step past the cap would cut first before the others join.
        const QByteArray step = line.repeated(64);
        // Steps go on until the server holds output for first, up to 1000 rounds, with b
        // confirming each step.
        for (int round = 0; round < 1000 && m_server->PendingWriteTotal() == 0; ++round) {
            a.Write(step);
            sent += step.size();
            QVERIFY(WaitFor([&] { return b.data.size() == 15 + sent; }));
        }
        QVERIFY(m_server->PendingWriteTotal() > 0);
        QCOMPARE(m_server->LoggedInCount(), 3);
        // second is another non-reader that joins later, so it is less far behind than first.
        Client second(m_server->Port(), {.reads = false});
        QVERIFY(WaitFor([&] { return m_server->AwaitingLoginCount() == 1; }));
        second.Write("alice\nsecret\n");
        QVERIFY(WaitFor([&] { return m_server->LoggedInCount() == 4; }));
        // Bursts go on until the server logs a cut of the slowest readers.
        for (int round = 0; round < 50 && !LogHas("slowest readers"); ++round) {
            a.Write(burst);
            sent += burst.size();
            QVERIFY(WaitFor([&] { return b.data.size() == 15 + sent; }));
        }
        // b reads, so the overall cap never cuts it.
        QVERIFY(!b.Closed());
        const QStringList cuts = m_log.filter("among the slowest readers");
        QVERIFY2(!cuts.isEmpty(), qPrintable(m_log.join('\n')));
        // The first cut names #3, which is first, the third client to connect and the furthest
        // behind.
        QVERIFY2(cuts.first().startsWith("#3 "), qPrintable(cuts.join('\n')));
    }

    // Past its input rate a client is not read until the clock allows it again; nothing is
    // lost, and the other clients are served meanwhile.
    void inputRateHoldsBackAFastSender() {
        ServerOptions options = TestOptions();
        // 1000 lines a second, with a burst allowance of 100 lines.
        options.inputLinesPerSecond = 1000;
        options.inputBurstLines = 100;
        QVERIFY(Start(options));
        Client fast(m_server->Port()), reader(m_server->Port()), other(m_server->Port());
        QVERIFY(LogIn(fast));
        QVERIFY(LogIn(reader));
        QVERIFY(LogIn(other, "bob", "hunter 2"));
        const QByteArray line = Line("ADDQSO: \"A\" \"\" 1");
        // 1000 lines at once, ten times the burst.
        fast.Write(line.repeated(1000));
        const auto relayed = [&] { return reader.data.count(line); };
        // The burst passes at once; the rest waits for the clock.
        QVERIFY(WaitFor([&] { return relayed() >= 100; }));
        // A line from another client must still get through while fast is held.
        const QByteArray another = Line("HELLO: \"B\" \"\" 2");
        other.Write(another);
        QVERIFY(WaitFor([&] { return reader.data.endsWith(another); }));
        // The burst, and at most the rest of a slice past it (4 KiB reads, 21-byte lines).
        const qsizetype held = relayed();
        // Without clock movement, relaying must stop soon after the burst: at most 100 lines plus
        // the lines in two 4096-byte reads.
        QVERIFY2(held < 100 + qsizetype{2} * 4096 / line.size(), qPrintable(QString::number(held)));
        QVERIFY(!fast.Closed());
        // The clock moves 100 ms at a time, up to 20 steps (2 s), with a short real wait so
        // sockets deliver.
        for (int step = 0; step < 20 && relayed() < 1000; ++step) {
            m_now += 100;
            m_server->Tick();
            QTest::qWait(20);
        }
        QVERIFY(WaitFor([&] { return relayed() == 1000; }));
        // The exact size shows that every held line arrived once, none lost and none doubled.
        QCOMPARE(reader.data.size(), 15 + 1000 * line.size() + another.size());
    }

    void unfitTextsAreDroppedAndCounted_data() {
        QTest::addColumn<QByteArray>("bytes");
        // A zero-length body: the checksum byte is the only byte.
        QTest::newRow("empty") << RawLine("");
        QTest::newRow("escape") << RawLine("ADDQSO: \"A\" \"\" \x1b[2J");
        QTest::newRow("bell") << RawLine("ADDQSO: \"A\" \"\" \x07");
        // A carriage return inside the line, between fields.
        QTest::newRow("carriage return") << RawLine("HELLO: \"A\"\r\"\" 1");
    }
    // Text that no message of the logging network carries; an escaped high byte whose low half
    // is below 0x20, and a tab, still pass.
    void unfitTextsAreDroppedAndCounted() {
        QFETCH(QByteArray, bytes);
        QVERIFY(Start());
        Client a(m_server->Port()), b(m_server->Port());
        QVERIFY(LogIn(a));
        QVERIFY(LogIn(b));
        // A line with a tab between fields and high or control bytes at its end must still pass.
        const QByteArray fit = RawLine("ADDQSO: \"A\"\t\"\" \x7f\x1b");
        // 50 copies of the unfit line come before the fit one in one write.
        a.Write(bytes.repeated(50) + fit);
        QVERIFY(WaitFor([&] { return b.data.endsWith(fit); }));
        // b receives nothing but its prompts and the fit line.
        QCOMPARE(b.data, "login:password:" + fit);
        // The 50 unfit lines count as dropped but not as lines in.
        QVERIFY2(m_server->SummaryLine().contains("lines in 1, out 1, dropped 50"),
                 qPrintable(m_server->SummaryLine()));
    }

    // A login removed from the users file, or whose password changed, is disconnected at the
    // reload; an unchanged one stays.
    void reloadDisconnectsRevokedLogins() {
        WriteUsers("alice:secret\nbob:hunter 2\ncarol:pw\n", "users-revoke");
        ServerOptions options = TestOptions();
        options.usersFile = m_dir.filePath("users-revoke");
        QVERIFY(Start(options));
        Client alice(m_server->Port()), bob(m_server->Port()), carol(m_server->Port());
        QVERIFY(LogIn(alice));
        QVERIFY(LogIn(bob, "bob", "hunter 2"));
        QVERIFY(LogIn(carol, "carol", "pw"));
        // alice is removed, bob's password changes, and carol stays the same.
        WriteUsers("bob:new\ncarol:pw\n", "users-revoke");
        // ReloadUsers returns true once the new file has been read.
        QVERIFY(m_server->ReloadUsers());
        // Both revoked sessions are closed, each with its own cause in the log.
        QVERIFY(WaitFor([&] { return alice.Closed() && bob.Closed(); }));
        QVERIFY(!carol.Closed());
        QVERIFY(LogHas("its login was removed from the users file"));
        QVERIFY(LogHas("its password changed in the users file"));
        QCOMPARE(m_server->LoggedInCount(), 1);
    }

    void usersFile_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error"); // empty: accepted
        QTest::addColumn<QByteArrayList>("valid");
        // Comment lines, blank lines, lines of blanks and CR LF endings are all skipped or
        // trimmed.
        QTest::newRow("comments, blanks, CR LF")
            << QByteArray("# site logins\r\n\r\nalice:secret\r\n   \n  # indented\nbob:b\n")
            << QString() << QByteArrayList{"alice:secret", "bob:b"};
        // The first colon alone splits login from password; the password keeps its colon and its
        // leading and trailing blanks.
        QTest::newRow("colon and blanks in password")
            << QByteArray("carol: a:b ") << QString() << QByteArrayList{"carol: a:b "};
        // An empty file is valid and gives an empty table.
        QTest::newRow("empty file") << QByteArray() << QString() << QByteArrayList{};
        // The valid column lists the plain password each hashed entry must accept.
        QTest::newRow("crypt hash beside a plain password")
            << QByteArray("erin:$6$kavlinksalt$gVa7P2bJ2rL79tFEWz2eNqpdTgYMKsPW6QjDoiuoD1bZMUjVy/"
                          "ivHFOPNXwp9rGJLFLCYLasgKchzp.XLLV4J1\nbob:b\n")
            << QString() << QByteArrayList{"erin:pw", "bob:b"};
        QTest::newRow("hashes of each kind mkpasswd makes")
            << QByteArray(
                   "y:$y$j9T$Pv/yu5Hw2okcJbCe.4IuT0$dMEtxLZbFZvZjp7hITeoFFZDtgz0CCcDLk00qvTFXA8\n"
                   "b:$2b$05$BBJvK4pUjT4y5ov3ul9tY.kiTUZNyToLCBpRy6cE83lYiB0hwjGIK\n"
                   "s:" +
                   kHash + "\n")
            << QString() << QByteArrayList{"y:pw", "b:pw", "s:pw"};
        // Every malformed hash, whether unknown, cut short or with an out-of-range cost, is
        // rejected with the same message.
        QTest::newRow("hash not understood")
            << QByteArray("erin:$y$bad\n") << "line 1: password hash not understood"
            << QByteArrayList{};
        QTest::newRow("hash cut short")
            << QByteArray("erin:" + kHash.chopped(1) + "\n")
            << "line 1: password hash not understood" << QByteArrayList{};
        QTest::newRow("rounds past the most")
            << QByteArray("erin:$5$rounds=9999999999$rEk8mHciMg1Qyx7u$" + kHash.right(43) + "\n")
            << "line 1: password hash not understood" << QByteArrayList{};
        QTest::newRow("bcrypt cost past 31")
            << QByteArray("erin:$2b$32$BBJvK4pUjT4y5ov3ul9tY.kiTUZNyToLCBpRy6cE83lYiB0hwjGIK\n")
            << "line 1: password hash not understood" << QByteArrayList{};
        // The error names the first line that breaks the rules.
        QTest::newRow("no colon") << QByteArray("alice:x\nbob\n") << "line 2: expected"
                                  << QByteArrayList{};
        QTest::newRow("empty login")
            << QByteArray(":x\n") << "line 1: empty login" << QByteArrayList{};
        QTest::newRow("login twice")
            << QByteArray("a:1\na:2\n") << "line 2: login given twice" << QByteArrayList{};
        QTest::newRow("empty password")
            << QByteArray("alice:x\ndave:\n") << "line 2: empty password" << QByteArrayList{};
        QTest::newRow("empty password with CR")
            << QByteArray("dave:\r\n") << "line 1: empty password" << QByteArrayList{};
    }
    void usersFile() {
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        QFETCH(QByteArrayList, valid);
        CUserTable table;
        // The table first holds old:pw, so a failed parse can be shown to leave it in use.
        QVERIFY(table.Parse("old:pw", nullptr));
        QString why;
        // Parse returns true exactly when no error is expected. An empty expected error is a
        // prefix of any message, so the next check only matters for failures.
        QCOMPARE(table.Parse(content, &why), error.isEmpty());
        QVERIFY2(why.startsWith(error), qPrintable(why));
        if (!error.isEmpty()) {
            QVERIFY(table.Check("old", "pw")); // a failed read keeps the table in use
            return;
        }
        // Size counts only the logins the content gave; old:pw is gone after a successful parse.
        QCOMPARE(table.Size(), valid.size());
        for (const QByteArray& pair : valid) {
            const qsizetype colon = pair.indexOf(':');
            // Each listed password is accepted, and the same password with one more byte is
            // refused.
            QVERIFY(table.Check(pair.left(colon), pair.mid(colon + 1)));
            QVERIFY(!table.Check(pair.left(colon), pair.mid(colon + 1) + 'x'));
        }
    }

    // Only a regular file that others cannot write is read; never waits on a FIFO.
    void usersFileKind_data() {
        QTest::addColumn<QString>("kind"); // "file", "fifo" or "directory"
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("warning");
        QTest::newRow("owner only") << "file" << 0600 << QString() << QString();
        QTest::newRow("readable by others") << "file" << 0644 << QString() << "read by anyone";
        QTest::newRow("writable by others") << "file" << 0602 << "written by anyone" << QString();
        QTest::newRow("FIFO") << "fifo" << 0600 << "not a regular file" << QString();
        QTest::newRow("directory") << "directory" << 0700 << "not a regular file" << QString();
    }
    void usersFileKind() {
        QFETCH(QString, kind);
        QFETCH(int, mode);
        QFETCH(QString, error);
        QFETCH(QString, warning);
        // Each data row gets its own path, named after its tag.
        const QString path = m_dir.filePath("kind-" + QString::fromLatin1(QTest::currentDataTag()));
        const QByteArray name = QFile::encodeName(path);
        if (kind == "fifo") {
            // Opening a FIFO to read would block until a writer appears; LoadFile must refuse it
            // without blocking.
            QCOMPARE(::mkfifo(name.constData(), static_cast<mode_t>(mode)), 0);
        } else if (kind == "directory") {
            QVERIFY(QDir().mkdir(path));
        } else {
            WriteUsers("alice:secret\n", "kind-" + QString::fromLatin1(QTest::currentDataTag()));
            // The mode is set after writing so the row's permission bits are the ones on the file.
            QCOMPARE(::chmod(name.constData(), static_cast<mode_t>(mode)), 0);
        }
        CUserTable table;
        QString why;
        QString caution;
        // LoadFile returns true exactly when no error is expected; a file readable by others still
        // loads, with a warning in caution.
        QCOMPARE(table.LoadFile(path, &why, &caution), error.isEmpty());
        QVERIFY2(error.isEmpty() ? why.isEmpty() : why.contains(error), qPrintable(why));
        QVERIFY2(warning.isEmpty() ? caution.isEmpty() : caution.contains(warning),
                 qPrintable(caution));
    }

    void missingUsersFileIsAnError() {
        CUserTable table;
        QString why;
        // A missing file fails and the message names its path.
        QVERIFY(!table.LoadFile(m_dir.filePath("nowhere"), &why));
        QVERIFY2(why.contains("nowhere"), qPrintable(why));
    }

    void binaryRefusesBadCommandLines_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        // Command-line errors exit with 2, while an unreadable users file exits with 1.
        QTest::newRow("no users file") << QStringList{} << 2 << "--allow-any-login";
        QTest::newRow("both") << QStringList{"--users", "u", "--allow-any-login"} << 2
                              << "not both";
        QTest::newRow("bad port") << QStringList{"--allow-any-login", "--port", "70000"} << 2
                                  << "not a port number";
        QTest::newRow("missing users file")
            << QStringList{"--users", "/nonexistent/users"} << 1 << "cannot read users file";
        QTest::newRow("bad limit") << QStringList{"--allow-any-login", "--max-pending", "0"} << 2
                                   << "--max-pending wants a number from 1";
        QTest::newRow("bad stats interval")
            << QStringList{"--allow-any-login", "--stats-interval", "x"} << 2
            << "not a number of seconds: x";
        // --http wants a numeric address and a port; an IPv6 address needs brackets, and a host
        // name is refused.
        QTest::newRow("status port without a port")
            << QStringList{"--allow-any-login", "--http", "127.0.0.1"} << 2
            << "--http wants ADDRESS:PORT: 127.0.0.1";
        QTest::newRow("status port, IPv6 without brackets")
            << QStringList{"--allow-any-login", "--http", "::1:10380"} << 2
            << "--http wants ADDRESS:PORT";
        QTest::newRow("status port, a name")
            << QStringList{"--allow-any-login", "--http", "localhost:10380"} << 2
            << "--http wants ADDRESS:PORT";
    }
    void binaryRefusesBadUsersFiles_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("message");
        // 0666 lets others write the file, which the binary refuses at startup.
        QTest::newRow("writable by others")
            << QByteArray("alice:secret\n") << 0666 << "may be written by anyone";
        QTest::newRow("empty password") << QByteArray("alice:\n") << 0600 << "empty password";
    }
    void binaryRefusesBadUsersFiles() {
        QFETCH(QByteArray, content);
        QFETCH(int, mode);
        QFETCH(QString, message);
        WriteUsers(content, "users-bad");
        QCOMPARE(::chmod(QFile::encodeName(m_dir.filePath("users-bad")).constData(),
                         static_cast<mode_t>(mode)),
                 0);
        QProcess process;
        process.start(KAVLINK_SERVER_BINARY, {"--users", m_dir.filePath("users-bad")});
        QVERIFY(process.waitForFinished(10000));
        // A bad users file ends with exit code 1, like a missing one.
        QCOMPARE(process.exitCode(), 1);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QVERIFY2(err.contains(message), qPrintable(err));
    }
    void binaryRefusesBadCommandLines() {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QString, message);
        QProcess process;
        process.start(KAVLINK_SERVER_BINARY, arguments);
        QVERIFY(process.waitForFinished(10000));
        // The process must exit on its own with the given code rather than die from a signal.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), status);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QVERIFY2(err.contains(message), qPrintable(err));
    }

    // The real binary: log-in, users file re-read on SIGHUP, clean stop on SIGTERM.
    void binaryReloadsAndStops() {
        QProcess process;
        WriteUsers("alice:secret\nbob:pw\n", "users-binary");
        QByteArray err;
        // Once the binary has started, both clients log in and their log-in lines are found in
        // standard error.
        const quint16 port = StartBinary(process, {"--users", m_dir.filePath("users-binary")}, err);
        QVERIFY(port != 0);
        Client alice(port), bob(port);
        QVERIFY(WaitFor([&] { return alice.data == "login:" && bob.data == "login:"; }));
        alice.Write("alice\nsecret\n");
        bob.Write("bob\npw\n");
        QVERIFY(StderrSays(process, err, "logged in as \"alice\""));
        QVERIFY(StderrSays(process, err, "logged in as \"bob\""));

        // alice is revoked at the reload; bob, unchanged, stays.
        WriteUsers("bob:pw\ncarol:pw\n", "users-binary");
        ::kill(static_cast<pid_t>(process.processId()), SIGHUP);
        // The reload reports the new file's two logins.
        QVERIFY(StderrSays(process, err, "users file reloaded: 2 logins"));
        QVERIFY(WaitFor([&] { return alice.Closed(); }));
        // alice's session is closed because her login was removed; bob's, unchanged, stays.
        QVERIFY(StderrSays(process, err, "its login was removed from the users file"));
        QVERIFY(!bob.Closed());
        Client carol(port);
        QVERIFY(WaitFor([&] { return carol.data == "login:"; }));
        // carol, added by the reload, can now log in.
        carol.Write("carol\npw\n");
        QVERIFY(StderrSays(process, err, "logged in as \"carol\""));

        // terminate sends SIGTERM; the binary must stop with exit code 0 and close the remaining
        // sessions.
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(WaitFor([&] { return bob.Closed() && carol.Closed(); }));
    }

    // SIGUSR1 writes the status; --stats-interval a summary line at that period.
    void binaryWritesStatusAndSummaries() {
        QProcess process;
        WriteUsers("alice:secret\n", "users-status");
        QByteArray err;
        const quint16 port = StartBinary(
            process, {"--users", m_dir.filePath("users-status"), "--stats-interval", "1"}, err);
        QVERIFY(port != 0);
        Client alice(port);
        QVERIFY(WaitFor([&] { return alice.data == "login:"; }));
        alice.Write("alice\nsecret\n");
        QVERIFY(StderrSays(process, err, "logged in as \"alice\""));
        ::kill(static_cast<pid_t>(process.processId()), SIGUSR1);
        // The status written for SIGUSR1 has the overall line and alice's own line.
        QVERIFY(WaitFor([&] {
            err += process.readAllStandardError();
            return err.contains("status: 1 clients, 1 logged in") &&
                   err.contains("\"alice\" logged in since");
        }));
        QVERIFY(StderrSays(process, err, "summary: 1 clients, 1 logged in"));
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);
    }

    // SIGHUP while the users file is a FIFO: refused at once, the old table stays in use.
    void binaryReloadSkipsAFifo() {
        QProcess process;
        WriteUsers("alice:secret\n", "users-fifo");
        QByteArray err;
        const quint16 port = StartBinary(process, {"--users", m_dir.filePath("users-fifo")}, err);
        QVERIFY(port != 0);
        const QByteArray name = QFile::encodeName(m_dir.filePath("users-fifo"));
        // The users file is replaced by a FIFO at the same path while the binary runs.
        QVERIFY(QFile::remove(m_dir.filePath("users-fifo")));
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
        ::kill(static_cast<pid_t>(process.processId()), SIGHUP);
        // The reload refuses the FIFO at once instead of waiting on it.
        QVERIFY(StderrSays(process, err, "not a regular file"));
        Client alice(port);
        QVERIFY(WaitFor([&] { return alice.data == "login:"; }));
        alice.Write("alice\nsecret\n");
        // alice still logs in, so the table from before the reload is still in use.
        QVERIFY(StderrSays(process, err, "logged in as \"alice\""));
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
    }

    // Out of descriptors: said once, new connections closed unserved, and served again once
    // descriptors are free.
    void binaryBacksOffWhenOutOfDescriptors() {
#ifdef __SANITIZE_ADDRESS__
        // UBSan checks each first call on a type through a pipe, and reports a false type error
        // when none can be opened.
        QSKIP("the sanitizer runtime needs descriptors of its own");
#endif
        QProcess process;
        QByteArray err;
        // The shell wrapper lowers the open-file limit to 40 and then execs the binary, and the
        // regex reads the port from its listening line.
        const std::optional<quint16> started =
            StartServerBinary(process, KAVLINK_SERVER_BINARY,
                              {"--allow-any-login", "--max-pending-per-address", "100",
                               "--connects-per-minute", "1000", "--port", "0"},
                              err, QStringLiteral("listening on 127.0.0.1 port (\\d+)"),
                              QStringLiteral("ulimit -n 40 && exec \"$0\" \"$@\""));
        QVERIFY2(started, err.constData());
        const quint16 port = *started;
        std::vector<std::unique_ptr<Client>> clients;
        // 60 clients are more than 40 descriptors can serve.
        clients.reserve(60);
        for (int i = 0; i < 60; ++i)
            clients.push_back(std::make_unique<Client>(port));
        QVERIFY2(WaitFor([&] {
                     err += process.readAllStandardError();
                     // The server says it cannot accept.
                     return err.contains("cannot accept");
                 }),
                 err.constData());
        // Those beyond the limit are closed without a prompt rather than left hanging.
        QVERIFY(WaitFor([&] {
            return std::count_if(clients.begin(), clients.end(), [](const auto& c) {
                       // Some clients are closed with no bytes at all, not left waiting for a
                       // prompt.
                       return c->Closed() && c->data.isEmpty();
                   }) > 0;
        }));
        // Closing every client frees the server's descriptors.
        clients.clear();
        // The server may still hold some of those when it tries again and close this one unserved
        // too; like a real client, it tries again.
        auto later = std::make_unique<Client>(port);
        // Within 20 s a new client must get its prompt; a client closed unserved is replaced and
        // tried again.
        QVERIFY2(WaitFor(
                     [&] {
                         if (later->Closed() && later->data.isEmpty())
                             later = std::make_unique<Client>(port);
                         return later->data == "login:";
                     },
                     20000),
                 (err + process.readAllStandardError()).constData());
        err += process.readAllStandardError();
        // "cannot accept" appears exactly once over the whole episode.
        QCOMPARE(err.count("cannot accept"), 1);
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
    }

    // A sender in another process can outrun one write per event; a receiver that reads
    // must still get the whole burst.
    void binaryKeepsAReaderThroughABurst() {
        QProcess process;
        QByteArray err;
        // 50 000 lines at once: far past the input rate, which is not what this is about.
        const quint16 port =
            StartBinary(process, {"--allow-any-login", "--max-input-lines", "0"}, err);
        QVERIFY(port != 0);
        Client a(port), b(port);
        for (Client* client : {&a, &b}) {
            QVERIFY(WaitFor([&] { return client->data == "login:"; }));
            client->Write("x\ny\n");
            QVERIFY(WaitFor([&] { return client->data == "login:password:"; }));
        }
        QVERIFY(WaitFor([&] {
            err += process.readAllStandardError();
            // Both clients are logged in before the burst starts.
            return err.count("logged in") == 2;
        }));
        // 50 000 lines of about 100 bytes, about 5 MB in a single write.
        const QByteArray burst = Line("ADDQSO: \"A\" \"\" " + QByteArray(80, 'q')).repeated(50000);
        a.Write(burst);
        QVERIFY(WaitFor([&] {
            // Flushing on every poll hands bytes to the kernel as fast as it takes them.
            a.socket.flush(); // as fast as the kernel takes it
            return b.data.size() == 15 + burst.size() || b.Closed();
        }));
        err += process.readAllStandardError();
        // A reader that keeps reading must never be dropped during the burst.
        QVERIFY2(!b.Closed(), err.constData());
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
    }

    // What an operator sees beside a program that uses the LAN port: good messages with their
    // high bytes shown, and bad datagrams with what is wrong with them.
    void lanToolListensBesideTheLibrary() {
        QProcess listener;
        // Port 0 makes the listener choose a port and report it on standard error.
        listener.start(KAVLINK_LAN_BINARY, {"listen", "--port", "0"});
        QByteArray err;
        const QRegularExpression listening("listening on UDP port (\\d+)");
        QRegularExpressionMatch match;
        QVERIFY(WaitFor([&] {
            err += listener.readAllStandardError();
            match = listening.match(QString::fromUtf8(err));
            return match.hasMatch();
        }));
        const auto port = static_cast<quint16>(match.captured(1).toUInt());
        QList<QByteArray> texts;
        // A library receiver on the same port, to show that the tool listening does not take
        // messages from the library.
        COrvaneLan lan;
        connect(&lan, &COrvaneLan::messageReceived,
                [&texts](const QByteArray& text) { texts.append(text); });
        // Both use the loopback broadcast address.
        QVERIFY(lan.Init("127.255.255.255", port));

        // The send tool must exit with 0 after sending the message with its accented letter.
        QCOMPARE(
            QProcess::execute(KAVLINK_LAN_BINARY, {"send", "--port", QString::number(port),
                                                   QStringLiteral("HELLO: \"A\" \"\" caf\u00e9")}),
            0);
        QUdpSocket raw;
        // A datagram written directly by QUdpSocket, without the library, whose content the
        // listener must report as bad.
        raw.writeDatagram(QByteArray::fromHex("616263a700"), QHostAddress("127.255.255.255"), port);
        QByteArray out;
        QVERIFY(WaitFor([&] {
            out += listener.readAllStandardOutput();
            // Two lines are expected: the good message and the bad datagram.
            return out.count('\n') == 2;
        }));
        const QList<QByteArray> lines = out.split('\n');
        // The listener prints the high byte as \xE9 instead of writing it raw.
        QVERIFY2(lines[0].endsWith(" HELLO: \"A\" \"\" caf\\xE9"), lines[0].constData());
        QVERIFY2(lines[1].contains("BAD DATAGRAM (checksum 0xA7, expected 0xA6"),
                 lines[1].constData());
        // Only the good message reaches the library, as the single byte 0xE9; the bad datagram is
        // not passed on.
        QVERIFY(WaitFor([&] { return texts.size() == 1; }));
        QCOMPARE(texts[0], QByteArray("HELLO: \"A\" \"\" caf\xE9"));
        lan.Close();
        listener.terminate();
        QVERIFY(listener.waitForFinished(10000));
        // The listener stops with exit code 0 on SIGTERM.
        QCOMPARE(listener.exitCode(), 0);
    }
};

KAVLINK_SERVER_TEST_MAIN(TestTunnelServer)
#include "TestTunnelServer.moc"
