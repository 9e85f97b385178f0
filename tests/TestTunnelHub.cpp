// The relay hub driven directly: chunks and LAN texts fed to its handlers, timer ticks called
// by hand, the clock a plain number. The tunnel is a real loopback connection; what the hub
// writes into it is recorded as the socket takes it, and read back byte for byte at its far
// end where that matters.
#include "CDebugLog.h"
#include "CDropTally.h"
#include "CHubSite.h"
#include "CTcpClient.h"
#include "CTunnelHub.h"
#include "Settings.h"
#include "TunnelLine.h"

#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using Site = CHubSite;

namespace {

// Every counter of a status by name: "wan relayed", "lan 3" (a DropReason), "hello", "inventory".
QMap<QString, quint64> Counters(const HubStatus& status) {
    // The five counters that are not drop reasons get fixed names. countersByReason compares whole
    // maps, so a counter that moved when it should not have shows up as a mismatch, and not only
    // the counters a row names.
    QMap<QString, quint64> counters{{"wan relayed", status.toWan.relayed},
                                    {"lan relayed", status.toLan.relayed},
                                    {"hello", status.helloRewritten},
                                    {"inventory", status.inventoryAnswered},
                                    {"heartbeats", status.heartbeatsReceived}};
    // Keys carry the numeric DropReason, so reason 3 toward the LAN is "lan 3". The loop runs to
    // int(DropReason::Count), so every reason below Count gets a key in both directions, read
    // through HubStatus's indexing by DropReason.
    for (int i = 0; i < int(DropReason::Count); ++i) {
        counters.insert(QString("wan %1").arg(i), status.toWan[DropReason(i)]);
        counters.insert(QString("lan %1").arg(i), status.toLan[DropReason(i)]);
    }
    return counters;
}

// Builds the same key text as the loop in Counters, so a data row can name a reason toward the
// WAN, as in Wan(DropReason::Echo), and hit the matching map entry.
QString Wan(DropReason reason) {
    return QString("wan %1").arg(int(reason));
}

// Same as Wan, for counters of lines arriving from the tunnel and headed for the LAN.
QString Lan(DropReason reason) {
    return QString("lan %1").arg(int(reason));
}

} // namespace

// Each slot builds its own Site, so nothing carries over between tests. The hub is reached through
// site.hub. Sent() and LogLines() return only what came since their previous call, which is why
// tests call them once, ignoring the result, to discard setup output. Broadcasts to the LAN
// collect in site.lan.
class TestTunnelHub : public QObject {
    Q_OBJECT

private slots:
    // Each prompt is read from the stream: answered when a read leaves the stream ending with
    // it, however it was cut and whatever came before. A read that ends past it (a blank, CR LF
    // after it) is not answered, and the prompt sent again by itself is.
    void logInPromptsFromTheStream_data() {
        // One row per way of delivering a prompt: the reads are fed in order, and answered says
        // whether the hub must have replied after the last one.
        QTest::addColumn<QByteArray>("prompt");
        QTest::addColumn<QList<QByteArray>>("reads");
        QTest::addColumn<bool>("answered");
        // Both prompts get the same family of rows, with each row name prefixed by the prompt, so
        // a failure names which prompt and which cut.
        for (const QByteArray& prompt : {QByteArray("login:"), QByteArray("password:")}) {
            // The lambda captures prompt by reference and returns the QTestData&, so each call
            // site chains its own reads and answered columns after the prompt column.
            const auto row = [&](const QString& name) -> QTestData& {
                return QTest::newRow(qPrintable(QString::fromLatin1(prompt) + " " + name))
                       << prompt;
            };
            row("whole") << QList<QByteArray>{prompt} << true;
            // Every cut point inside the prompt is tried in two forms. For "login:" (6 bytes) that
            // gives 5 cuts. Each cut appears as the two halves, and also as a prefix followed by
            // the whole prompt, where the stream then ends "lo" + "login:" and still ends with the
            // prompt.
            for (qsizetype at = 1; at < prompt.size(); ++at) {
                row(QString("split after %1").arg(at))
                    << QList<QByteArray>{prompt.left(at), prompt.mid(at)} << true;
                row(QString("%1 bytes of it, then all of it").arg(at))
                    << QList<QByteArray>{prompt.left(at), prompt} << true;
            }
            QList<QByteArray> bytes;
            for (const char c : prompt)
                bytes << QByteArray(1, c);
            row("one byte at a time") << bytes << true;
            // Text before the prompt, even a full line, must not stop the match, because only the
            // end of the stream counts.
            row("text before") << QList<QByteArray>{"Welcome\r\n" + prompt} << true;
            row("text before, split")
                << QList<QByteArray>{"x" + prompt.left(2), prompt.mid(2)} << true;
            // From here on, every row leaves the stream ending past the prompt, so none of them
            // may be answered, however the bytes were cut.
            row("trailing blank") << QList<QByteArray>{prompt + " "} << false;
            row("trailing blank, split")
                << QList<QByteArray>{prompt.left(3), prompt.mid(3) + " "} << false;
            row("CR LF after") << QList<QByteArray>{prompt + "\r\n"} << false;
            row("in the middle of a read") << QList<QByteArray>{prompt + "x"} << false;
            // The read ends with the other prompt. While the hub waits for "login:", a stream
            // ending in "password:" is not its prompt, and the reverse holds too, so neither is
            // answered.
            row("both prompts in one read")
                << QList<QByteArray>{prompt.left(2),
                                     prompt.mid(2) + (prompt == "login:" ? "password:" : "login:")}
                << false;
        }
    }
    // Feeds each read as its own chunk, then checks both the bytes sent and the state. For
    // unanswered rows it also checks that the bare prompt still gets its reply afterwards.
    void logInPromptsFromTheStream() {
        QFETCH(QByteArray, prompt);
        QFETCH(QList<QByteArray>, reads);
        QFETCH(bool, answered);
        Site site;
        // Connect(false) stops before log-in, so the hub waits for "login:". The other tests call
        // Connect() and start logged in, as wanTimeout's first state check shows.
        QVERIFY(site.Connect(false));
        const bool isPassword = prompt == "password:";
        // Password rows must first get past the login step. Sent() drains the "user\n" answer
        // here, so the later comparison sees only what the password reads produced.
        if (isPassword) {
            site.Feed("login:");
            QCOMPARE(site.Sent(), QByteArray("user\n"));
        }
        const QByteArray answer = isPassword ? "secret\n" : "user\n";
        const TunnelState waiting =
            isPassword ? TunnelState::AwaitPassword : TunnelState::AwaitLogin;
        const TunnelState next = isPassword ? TunnelState::LoggedIn : TunnelState::AwaitPassword;
        for (const QByteArray& read : reads)
            site.Feed(read);
        // Exactly the one answer, or nothing. The state moves to the next step only when answered,
        // and stays on the waiting step otherwise.
        QCOMPARE(site.Sent(), answered ? answer : QByteArray());
        QCOMPARE(site.hub->State(), answered ? next : waiting);
        // Sending the bare prompt after an unanswered row proves that the extra bytes left the
        // matcher waiting rather than stuck.
        if (!answered) {
            site.Feed(prompt);
            QCOMPARE(site.Sent(), answer);
        }
    }

    void logInThenPromptsAreData() {
        // The first Site argument is the heartbeat setting, as inventory passes it (Site
        // site(heartBeat, filter)). The view starts animating once a connection is attempted.
        Site site(1);
        QVERIFY(site.Connect(false));
        QCOMPARE(site.view.animating, 1);
        site.Feed("login:");
        site.Feed("password:");
        QCOMPARE(site.hub->State(), TunnelState::LoggedIn);
        // The heartbeat timer is expected to start at log-in, not at connect.
        QVERIFY(site.hub->IsTimerRunning(TunnelTimer::Heartbeat));
        QCOMPARE(site.Sent(), QByteArray("user\nsecret\n"));
        // A prompt after log-in is tunnel data, never answered.
        site.Feed("login:");
        // Sent() is empty, so the third prompt reached no answer logic.
        QCOMPARE(site.Sent(), QByteArray());
        // No log line may contain the password, whether sent or received.
        for (const QString& line : site.LogLines())
            QVERIFY2(!line.contains("secret"), qPrintable(line));
        // What was recorded is what the server end reads.
        QCOMPARE(site.Wire(12), QByteArray("user\nsecret\n"));
    }

    // Line() gives the text with one byte appended: in lineLengthLimit, Line of a text of length -
    // 1 bytes has exactly length bytes. Flipping that byte is what the bad-checksum rows do.
    void framing_data() {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QStringList>("broadcast");
        const QByteArray a = Line("ADDQSO: \"A\" \"\" 1");
        const QByteArray b = Line("ADDQSO: \"B\" \"\" 2");
        const QByteArray c = Line("ADDQSO: \"C\" \"\" 3");
        QByteArray bad = b;
        // XOR with 1 changes only the lowest bit of the last byte. That is enough for b to be
        // refused while c, right behind it in the same chunk, must still be relayed.
        bad[bad.size() - 1] = char(bad.back() ^ 1);
        // The first five bytes of c stay buffered after a and b are broadcast, and c goes out only
        // once its remainder arrives.
        QTest::newRow("two and a half lines")
            << QList<QByteArray>{a + b + c.left(5), c.mid(5)}
            << QStringList{"ADDQSO: \"A\" \"\" 1", "ADDQSO: \"B\" \"\" 2", "ADDQSO: \"C\" \"\" 3"};
        QTest::newRow("one line over several chunks")
            << QList<QByteArray>{a.left(3), a.mid(3, 4), a.mid(7)}
            << QStringList{"ADDQSO: \"A\" \"\" 1"};
        QTest::newRow("bad checksum then good")
            << QList<QByteArray>{bad + c} << QStringList{"ADDQSO: \"C\" \"\" 3"};
        QTest::newRow("too few fields")
            << QList<QByteArray>{Line("ADDQSO: \"A\""), c} << QStringList{"ADDQSO: \"C\" \"\" 3"};
        QTest::newRow("empty sender")
            << QList<QByteArray>{Line("ADDQSO: \"\" \"\" 1")} << QStringList{};
        // The single high byte must reach the LAN as the two bytes in the expected string, not as
        // itself. fromLatin1 in framing keeps each byte one character, so this compares byte for
        // byte.
        QTest::newRow("escaped bytes stay escaped")
            << QList<QByteArray>{Line("ADDQSO: \"A\" \"\" \xE9")}
            << QStringList{QString::fromLatin1("ADDQSO: \"A\" \"\" \x7F\x69")};
        // Four 300-byte chunks give 1200 bytes without an end, past the 1024-byte bound checked in
        // framing. Together with a they make one overlong line that is thrown away, so only b is
        // broadcast.
        const QByteArray junk(300, 'x');
        QTest::newRow("junk without line end is one overlong line, then relaying goes on")
            << QList<QByteArray>{junk, junk, junk, junk, a, b}
            << QStringList{"ADDQSO: \"B\" \"\" 2"};
    }
    // Cuts every chunk into slices of at most 255 bytes. After each slice, ReceiveBuffered() must
    // stay under 1024, so overlong input is discarded as it comes rather than piling up until a
    // line end.
    void framing() {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QStringList, broadcast);
        Site site;
        QVERIFY(site.Connect());
        for (const QByteArray& chunk : chunks) {
            for (qsizetype at = 0; at < chunk.size(); at += 255) {
                site.Feed(chunk.mid(at, 255));
                QVERIFY(site.hub->ReceiveBuffered() < 1024);
            }
        }
        QStringList got;
        // site.lan holds each broadcast as a std::string in order. fromLatin1 maps bytes one to
        // one, so escaped bytes compare exactly.
        for (const std::string& t : site.lan)
            got << QString::fromLatin1(t.c_str());
        QCOMPARE(got, broadcast);
    }

    // The bound counts the appended byte: 1023 bytes in all are relayed, 1024 are not.
    void lineLengthLimit_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("relayed");
        QTest::newRow("1023 with checksum") << 1023 << true;
        QTest::newRow("1024 with checksum") << 1024 << false;
    }
    void lineLengthLimit() {
        QFETCH(int, length);
        QFETCH(bool, relayed);
        Site site;
        QVERIFY(site.Connect());
        // The prefix is 15 bytes. For length 1023 that adds 1023 - 1 - 15 = 1007 'x', so the text
        // is 1022 bytes and Line makes it 1023.
        QByteArray text = "ADDQSO: \"A\" \"\" ";
        text += QByteArray(length - 1 - text.size(), 'x');
        const QByteArray line = Line(text);
        QCOMPARE(line.size(), length);
        // 255-byte slices, as framing uses. 1023 bytes arrive in five feeds, the last of 3 bytes.
        for (qsizetype at = 0; at < line.size(); at += 255)
            site.Feed(line.mid(at, 255));
        // One broadcast if within the bound, none otherwise.
        QCOMPARE(site.lan.size(), relayed ? 1u : 0u);
        // A normal line right after the refused one must still go through, so the overlong line
        // leaves no state behind.
        site.Feed(Line("ADDQSO: \"B\" \"\" 1"));
        QCOMPARE(site.lan.back(), std::string("ADDQSO: \"B\" \"\" 1"));
    }

    // filter is the second Site argument. HEARTBEAT is dropped even with the filter off, TIME only
    // with it on. Keyword matching is case-sensitive, so "time:" goes through as any other
    // keyword.
    void wanKeywords_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("filter");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<bool>("stationEntered");
        QTest::newRow("heartbeat dropped")
            << QByteArray("HEARTBEAT: \"~x\" \"\" ") << 0
            << "From WAN (DROPPED - HEARTBEAT) : HEARTBEAT: \"~x\" \"\" " << false;
        QTest::newRow("time dropped with filter")
            << QByteArray("TIME: \"S1\" \"\" 12") << 1
            << "From WAN (DROPPED - TIME) : TIME: \"S1\" \"\" 12" << false;
        QTest::newRow("time relayed without filter")
            << QByteArray("TIME: \"S1\" \"\" 12") << 0 << "From WAN (TO LAN) : TIME: \"S1\" \"\" 12"
            << true;
        QTest::newRow("lower-case time is any keyword")
            << QByteArray("time: \"S1\" \"\" 12") << 1 << "From WAN (TO LAN) : time: \"S1\" \"\" 12"
            << true;
    }
    void wanKeywords() {
        QFETCH(QByteArray, text);
        QFETCH(int, filter);
        QFETCH(QString, logLine);
        QFETCH(bool, stationEntered);
        Site site(0, filter);
        QVERIFY(site.Connect());
        // Discards the connect and log-in log lines, so only this row's "From WAN" line is
        // compared.
        site.LogLines();
        // Moving the clock first makes LastWanActivity equal the new second only if this line,
        // dropped or not, updated it.
        site.Advance(50);
        site.Feed(Line(text));
        QCOMPARE(site.LogLines().filter("From WAN"), QStringList{logLine});
        // The sender enters the WAN station table only when the line is relayed. A dropped TIME or
        // HEARTBEAT leaves S1 unknown.
        QCOMPARE(site.hub->WanStations().IsWanStation("S1"), stationEntered);
        QCOMPARE(site.hub->LastWanActivity(), site.Second());
    }

    // Fires the watchdog by hand: after 60 s with nothing from the tunnel the hub stays logged in,
    // and after 61 s it disconnects.
    void wanTimeout() {
        Site site;
        QVERIFY(site.Connect());
        site.LogLines();
        site.Advance(60);
        site.hub->OnTimer(TunnelTimer::Watchdog);
        QCOMPARE(site.hub->State(), TunnelState::LoggedIn);
        site.Advance(1);
        site.hub->OnTimer(TunnelTimer::Watchdog);
        // The disconnect writes three lines in this order, the cause line last, naming the 60 s
        // limit.
        QCOMPARE(site.LogLines(),
                 (QStringList{"Disconnecting tunnel (WAN timeout)", "Tunnel disconnected",
                              "Disconnect cause : time-out (nothing from the tunnel for 60 s)"}));
        QCOMPARE(site.hub->State(), TunnelState::Disconnected);
        QVERIFY(site.hub->TunnelClient() == nullptr);
        // On a time-out the reconnect timer is armed, the watchdog stops and the view stops
        // animating.
        QVERIFY(site.hub->IsTimerRunning(TunnelTimer::Reconnect));
        QVERIFY(!site.hub->IsTimerRunning(TunnelTimer::Watchdog));
        QCOMPARE(site.view.animating, 0);
        // Firing Reconnect starts a new attempt at once and leaves the reconnect timer stopped
        // until that attempt fails.
        site.hub->OnTimer(TunnelTimer::Reconnect);
        QCOMPARE(site.LogLines(), QStringList{"Connecting tunnel..."});
        QCOMPARE(site.hub->State(), TunnelState::Connecting);
        QVERIFY(!site.hub->IsTimerRunning(TunnelTimer::Reconnect));
    }

    // Eight beats 15 s apart span 120 s with no input from the far end, twice the 60 s limit of
    // wanTimeout. Yet a watchdog tick after each beat must leave the tunnel logged in.
    void heartbeatKeepsTunnelAndHasExactBytes() {
        Site site(1);
        QVERIFY(site.Connect());
        // The beat's text and its final byte are both given literally, so Sent() must match to the
        // byte.
        const QByteArray beat = QByteArray("HEARTBEAT: \"~\" \"\" ") + '\xB0';
        for (int i = 0; i < 8; ++i) {
            site.Advance(15);
            site.hub->OnTimer(TunnelTimer::Heartbeat);
            QCOMPARE(site.Sent(), beat);
            site.hub->OnTimer(TunnelTimer::Watchdog);
        }
        QCOMPARE(site.hub->State(), TunnelState::LoggedIn);
        const QByteArray logIn = "user\nsecret\n";
        // The far end reads the log-in (12 bytes) and then 8 beats of 19 bytes each, 164 bytes in
        // all, with nothing in between.
        QCOMPARE(site.Wire(logIn.size() + 8 * beat.size()), logIn + beat.repeated(8));
    }

    // Before log-in a heartbeat tick must send nothing, even with the heartbeat setting on.
    void heartbeatOnlyWhenLoggedIn() {
        Site site(1);
        QVERIFY(site.Connect(false));
        site.hub->OnTimer(TunnelTimer::Heartbeat);
        QCOMPARE(site.Sent(), QByteArray());
    }

    // S1 enters the WAN station table first, so the test can show that ConnectTunnel(true) empties
    // it.
    void closedTwiceAndOptionsReconnect() {
        Site site;
        QVERIFY(site.Connect());
        site.Feed(Line("ADDQSO: \"S1\" \"\" 1"));
        site.LogLines();
        // Accepting the options while logged in: no disconnect line, table emptied.
        site.hub->ConnectTunnel(true);
        QCOMPARE(site.LogLines(), (QStringList{"Disconnect cause : reconnected after new options",
                                               "Connecting tunnel..."}));
        QVERIFY(!site.hub->WanStations().IsWanStation("S1"));
        QVERIFY(!site.hub->IsTimerRunning(TunnelTimer::Watchdog));
        // Two closes in a row give three lines: each close logs "Tunnel disconnected", but only
        // the first gives a cause.
        site.hub->OnTunnelClosed();
        site.hub->OnTunnelClosed();
        // The second call has no connection of its own to give a cause for.
        const QStringList lines = site.LogLines();
        QCOMPARE(lines.filter("Tunnel disconnected").size(), 2);
        QCOMPARE(lines.filter("Disconnect cause : ").size(), 1);
        QCOMPARE(lines.size(), 3);
        QCOMPARE(site.hub->State(), TunnelState::Disconnected);
        // Untimely LAN messages are dropped silently.
        site.Lan("ADDQSO: \"L1\" \"\" 1");
        QCOMPARE(site.LogLines(), QStringList{});
    }

    // Each row is one LAN message. logLine may hold two lines separated by '\n'. An empty logLine
    // and an empty sent mean the message is ignored with no trace.
    void lanRules_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("filter");
        QTest::addColumn<QString>("logLine"); // empty: no line
        QTest::addColumn<QByteArray>("sent"); // empty: nothing to the tunnel
        // relay expects the text logged as "TO WAN" and sent unchanged. drop expects the reason in
        // the log line and nothing sent.
        auto relay = [](const char* t) {
            return std::make_tuple(QByteArray(t), QString("From LAN (TO WAN) : ") + t,
                                   QByteArray(t));
        };
        auto drop = [](const char* t, const char* why) {
            return std::make_tuple(
                QByteArray(t), QString("From LAN (DROPPED - %1) : %2").arg(why, t), QByteArray());
        };
        // W1 is a WAN station, because lanRules feeds a HELLO from W1 through the tunnel before
        // each row, while L1 and L2 are not. That is why an ADDQSO to L2 is dropped, one to W1
        // crosses, and NEEDQSOWAN crosses only when addressed to W1.
        const std::vector<std::tuple<const char*, int, std::tuple<QByteArray, QString, QByteArray>>>
            rows = {
                {"ADDQSO to all", 0, relay("ADDQSO: \"L1\" \"\" 14000")},
                {"ADDQSO to LAN station", 0, drop("ADDQSO: \"L1\" \"L2\" 14000", "Local ADDQSO")},
                {"ADDQSO to WAN station", 0, relay("ADDQSO: \"L1\" \"W1\" 14000")},
                {"packet frame", 0, drop("RCVDPKT: \"L1\" \"\" x", "Packet Frames")},
                {"send packet", 0, drop("SENDPKT: \"L1\" \"\" x", "Packet Frames")},
                {"rotor read", 0, drop("READAZIMUTH: \"L1\" \"\" 1", "Rotor Frames")},
                {"rotor set", 0, drop("SETAZIMUTH: \"L1\" \"\" 1", "Rotor Frames")},
                {"IHAVELAN", 0, drop("IHAVELAN: \"L1\" \"W1\" 1", "IHAVELAN")},
                {"IHAVE", 0, drop("IHAVE: \"W1\" \"W1\" 1", "IHAVE (LAN)")},
                {"NEEDQSO", 0, drop("NEEDQSO: \"L1\" \"\" 1", "NEEDQSO (LAN)")},
                {"NEEDQSOWAN to all", 0,
                 drop("NEEDQSOWAN: \"L1\" \"\" 1", "NEEDQSOWAN recipient not external")},
                {"NEEDQSOWAN to WAN station", 0, relay("NEEDQSOWAN: \"L1\" \"W1\" 1")},
                {"TIME filtered", 1, drop("TIME: \"L1\" \"\" 5", "TIME")},
                {"TIME from WAN station filtered", 1, drop("TIME: \"W1\" \"\" 5", "TIME")},
                {"TIME unfiltered", 0, relay("TIME: \"L1\" \"\" 5")},
                {"HEARTBEAT from LAN", 0, relay("HEARTBEAT: \"L1\" \"\" ")},
                {"lower-case master", 1, relay("HELLO: \"L1\" \"\" 1 2 \"master\" 6 7 8")},
                {"HELLO with 8 fields", 1, relay("HELLO: \"L1\" \"\" 1 2 \"MASTER\" 6 7")},
                {"HELLO with 10 fields", 1, relay("HELLO: \"L1\" \"\" 1 2 \"MASTER\" 6 7 8 9")},
                {"HELLO unfiltered", 0, relay("HELLO: \"L1\" \"\" 1 2 \"MASTER\" 6 7 8")},
                {"from WAN station", 0, {"ADDQSO: \"W1\" \"\" 1", QString(), QByteArray()}},
                {"two fields", 0, {"ADDQSO: \"L1\"", QString(), QByteArray()}},
                {"empty keyword", 0, {"\"\" \"L1\" x", QString(), QByteArray()}},
                {"empty sender", 0, {"ADDQSO: \"\" \"\" 1", QString(), QByteArray()}},
            };
        // Structured bindings spread each table entry into the row name, the filter and the three
        // expected columns.
        for (const auto& [name, filter, row] : rows)
            QTest::newRow(name) << std::get<0>(row) << filter << std::get<1>(row)
                                << std::get<2>(row);
        // Only this nine-field HELLO with an exact "MASTER" is rewritten. The recipient is
        // cleared, the quotes around the numeric fields go, and MASTER becomes SLAVE. Two log
        // lines follow, MODIFIED then TO WAN, both showing the rewritten text. Rows with eight or
        // ten fields, or lower-case "master", cross unchanged.
        QTest::newRow("HELLO master rewritten")
            << QByteArray("HELLO: \"L1\" \"X\" \"1\" 2 \"MASTER\" \"6\" 7 8") << 1
            << "From LAN (MODIFIED - HELLO / MASTER) : HELLO: \"L1\" \"\" 1 2 \"SLAVE\" 6 7 8\n"
               "From LAN (TO WAN) : HELLO: \"L1\" \"\" 1 2 \"SLAVE\" 6 7 8"
            << QByteArray("HELLO: \"L1\" \"\" 1 2 \"SLAVE\" 6 7 8");
        // The prefix is 16 bytes, so 239 'x' make 255 bytes, which are handled. 240 'x' make 256,
        // which are ignored without a log line.
        QTest::newRow("255 bytes handled")
            << "ADDQSO: \"L1\" \"\" " + QByteArray(255 - 16, 'x') << 0
            << "From LAN (TO WAN) : ADDQSO: \"L1\" \"\" " + QString(255 - 16, 'x')
            << "ADDQSO: \"L1\" \"\" " + QByteArray(255 - 16, 'x');
        QTest::newRow("256 bytes ignored")
            << "ADDQSO: \"L1\" \"\" " + QByteArray(256 - 16, 'x') << 0 << QString() << QByteArray();
    }
    void lanRules() {
        QFETCH(QByteArray, text);
        QFETCH(int, filter);
        QFETCH(QString, logLine);
        QFETCH(QByteArray, sent);
        Site site(0, filter);
        QVERIFY(site.Connect());
        // Makes W1 a WAN station. Sent() and LogLines() then discard what this setup produced.
        site.Feed(Line("HELLO: \"W1\" \"\" 1"));
        QVERIFY(site.hub->WanStations().IsWanStation("W1"));
        site.Sent();
        site.LogLines();
        site.Lan(text);
        const QStringList lines = site.LogLines();
        QCOMPARE(lines.filter("From LAN"),
                 logLine.isEmpty() ? QStringList() : logLine.split(QChar('\n')));
        // What crosses is framed by Line, as every line into the tunnel is.
        QCOMPARE(site.Sent(), sent.isEmpty() ? QByteArray() : Line(sent));
    }

    // The first IHAVEWAN from OP1 names the tunnel "~OP1". A repeat from the same sender does not
    // notify the view again, so view.names holds one entry. A new sender renames the tunnel and
    // logs again.
    void tunnelNaming() {
        Site site;
        QVERIFY(site.Connect());
        site.LogLines();
        site.Lan("IHAVEWAN: \"OP1\" \"\" 1");
        site.Lan("IHAVEWAN: \"OP1\" \"\" 2");
        QCOMPARE(site.view.names, std::vector<std::string>{"~OP1"});
        site.Lan("IHAVEWAN: \"OP2\" \"\" 3");
        QCOMPARE(site.hub->TunnelName(), std::string("~OP2"));
        QCOMPARE(site.LogLines().filter("Tunnel named"),
                 (QStringList{"Tunnel named : ~OP1", "Tunnel named : ~OP2"}));
        // The name survives a reconnection and is the heartbeat's sender.
        site.hub->OnTunnelClosed();
        // The name is kept after the close, for the next connection.
        QCOMPARE(site.hub->TunnelName(), std::string("~OP2"));
    }

    // The reply swaps sender and recipient, with "~" as the sender because no IHAVEWAN has named
    // the tunnel. It turns REQUEST into STATUS and adds one to the second number (2 becomes 3), as
    // the relayed copy also does. In the flag text, h and t are upper case when the heartbeat or
    // filter setting is 1.
    void inventory_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("heartBeat");
        QTest::addColumn<int>("filter");
        QTest::addColumn<QByteArray>("lanReply"); // empty: none
        QTest::addColumn<QByteArray>("relayed");  // empty: not relayed
        const QByteArray tail = " -1 -1 -1 -1 123 \"x\"";
        // With -1 in all four bound fields nothing limits the request, so it is both answered on
        // the LAN and relayed into the tunnel.
        QTest::newRow("broadcast, no bounds")
            << "INVENTORY: \"STN1\" \"\" \"REQUEST\" 5 2" + tail << 0 << 0
            << QByteArray("INVENTORY: \"~\" \"STN1\" \"STATUS\" 5 3 -1 -1 -1 -1 123 "
                          "\"Kavlink v1.18.0 [ht]\"")
            << QByteArray("INVENTORY: \"STN1\" \"\" \"REQUEST\" 5 3 -1 -1 -1 -1 123 \"x\"");
        QTest::newRow("A below minimum")
            << QByteArray("INVENTORY: \"STN1\" \"\" \"REQUEST\" 5 2 6 -1 -1 -1 1 \"x\"") << 0 << 0
            << QByteArray()
            << QByteArray("INVENTORY: \"STN1\" \"\" \"REQUEST\" 5 3 6 -1 -1 -1 1 \"x\"");
        // Here B is 3, so B + 1 is 4. That is above a maximum of 3, giving no reply, but it equals
        // the maximum of 4 in the next row, which is answered. Both rows are relayed.
        QTest::newRow("B + 1 above maximum")
            << QByteArray("INVENTORY: \"STN1\" \"\" \"REQUEST\" 5 3 -1 -1 -1 3 1 \"x\"") << 0 << 0
            << QByteArray()
            << QByteArray("INVENTORY: \"STN1\" \"\" \"REQUEST\" 5 4 -1 -1 -1 3 1 \"x\"");
        QTest::newRow("B + 1 at maximum, flags hT")
            << QByteArray("INVENTORY: \"STN1\" \"\" \"REQUEST\" 5 3 -1 -1 -1 4 1 \"x\"") << 0 << 1
            << QByteArray("INVENTORY: \"~\" \"STN1\" \"STATUS\" 5 4 -1 -1 -1 4 1 "
                          "\"Kavlink v1.18.0 [hT]\"")
            << QByteArray("INVENTORY: \"STN1\" \"\" \"REQUEST\" 5 4 -1 -1 -1 4 1 \"x\"");
        // A request addressed to "~", this tunnel's name, is answered even out of range and is not
        // relayed into the tunnel.
        QTest::newRow("addressed to this tunnel, out of range")
            << QByteArray("INVENTORY: \"STN1\" \"~\" \"REQUEST\" 5 2 9 9 9 9 1 \"x\"") << 1 << 1
            << QByteArray("INVENTORY: \"~\" \"STN1\" \"STATUS\" 5 3 9 9 9 9 1 "
                          "\"Kavlink v1.18.0 [HT]\"")
            << QByteArray();
        QTest::newRow("addressed to another station")
            << "INVENTORY: \"STN1\" \"STN2\" \"REQUEST\" 5 2" + tail << 0 << 0 << QByteArray()
            << QByteArray("INVENTORY: \"STN1\" \"STN2\" \"REQUEST\" 5 3 -1 -1 -1 -1 123 \"x\"");
        // Parsing is lax. Fields need no quotes, tabs and double spaces separate them, "007" reads
        // as 7 and "2x" as 2, so the bumped value is 3. Token -1 comes back as
        // 18446744073709551615, which is 2^64 - 1. Both outputs are requoted with single spaces.
        QTest::newRow("token -1, digits with letters, 007, odd spacing")
            << QByteArray("INVENTORY:  STN1\t\"\"  REQUEST 007 2x -1 -1 -1 -1 -1 x") << 0 << 0
            << QByteArray("INVENTORY: \"~\" \"STN1\" \"STATUS\" 7 3 -1 -1 -1 -1 "
                          "18446744073709551615 \"Kavlink v1.18.0 [ht]\"")
            << QByteArray("INVENTORY: \"STN1\" \"\" \"REQUEST\" 7 3 -1 -1 -1 -1 "
                          "18446744073709551615 \"x\"");
        // Oversized numbers are clamped: 99999999999 becomes 2147483647, and the token becomes
        // 9223372036854775807. The second number, already at 2147483647, stays there instead of
        // wrapping when one is added.
        QTest::newRow("numbers saturate, B + 1 does not overflow")
            << QByteArray("INVENTORY: \"STN1\" \"\" \"REQUEST\" 99999999999 2147483647 -1 -1 -1 "
                          "-1 99999999999999999999 \"x\"")
            << 0 << 0
            << QByteArray("INVENTORY: \"~\" \"STN1\" \"STATUS\" 2147483647 2147483647 -1 -1 -1 -1 "
                          "9223372036854775807 \"Kavlink v1.18.0 [ht]\"")
            << QByteArray("INVENTORY: \"STN1\" \"\" \"REQUEST\" 2147483647 2147483647 -1 -1 -1 -1 "
                          "9223372036854775807 \"x\"");
        // With 11 fields the message is no request: there is no reply, and it is relayed exactly
        // as given, with no bump.
        QTest::newRow("11 fields is no request")
            << QByteArray("INVENTORY: \"STN1\" \"\" \"REQUEST\" 5 2 -1 -1 -1 -1 123") << 0 << 0
            << QByteArray()
            << QByteArray("INVENTORY: \"STN1\" \"\" \"REQUEST\" 5 2 -1 -1 -1 -1 123");
        // "REQUEST" must match case; a lower-case one is relayed unchanged.
        QTest::newRow("lower-case request is no request")
            << "INVENTORY: \"STN1\" \"\" \"request\" 5 2" + tail << 0 << 0 << QByteArray()
            << "INVENTORY: \"STN1\" \"\" \"request\" 5 2" + tail;
    }
    void inventory() {
        QFETCH(QByteArray, request);
        QFETCH(int, heartBeat);
        QFETCH(int, filter);
        QFETCH(QByteArray, lanReply);
        QFETCH(QByteArray, relayed);
        Site site(heartBeat, filter);
        QVERIFY(site.Connect());
        site.Lan(request);
        // Replies go to site.lan, while the relayed copy goes into the tunnel, framed by Line.
        QCOMPARE(site.lan.size(), lanReply.isEmpty() ? 0u : 1u);
        if (!lanReply.isEmpty())
            QCOMPARE(QByteArray::fromStdString(site.lan.front()), lanReply);
        QCOMPARE(site.Sent(), relayed.isEmpty() ? QByteArray() : Line(relayed));
    }

    // A request from W1 arrives through the tunnel and is broadcast on the LAN. When that
    // broadcast comes back from the LAN, the reply goes into the tunnel, not onto the LAN, and the
    // request itself is not sent back.
    void inventoryFromWanStationAnsweredThroughTunnel() {
        Site site;
        QVERIFY(site.Connect());
        const QByteArray request = "INVENTORY: \"W1\" \"\" \"REQUEST\" 5 2 -1 -1 -1 -1 7 \"x\"";
        site.Feed(Line(request));
        site.LogLines();
        // Our broadcast of it comes back from the LAN.
        site.Lan(request);
        const QByteArray reply =
            "INVENTORY: \"~\" \"W1\" \"STATUS\" 5 3 -1 -1 -1 -1 7 \"Kavlink v1.18.0 [ht]\"";
        QCOMPARE(site.Sent(), Line(reply));
        QCOMPARE(site.LogLines(), (QStringList{"From LAN - INV REQUEST : " + request,
                                               "To WAN - INV REPLY : " + reply}));
    }

    // Another tunnel's reply reaches our LAN; its echo must not go back into the tunnel,
    // although a tunnel name never enters the WAN station table.
    void echoOfTunnelNamedSenderIsNotSentBack() {
        // The reply from "~B" came through the tunnel and was broadcast once, so its first return
        // from the LAN counts as an echo: no bytes, no log.
        Site site;
        QVERIFY(site.Connect());
        const QByteArray reply =
            "INVENTORY: \"~B\" \"L1\" \"STATUS\" 5 3 -1 -1 -1 -1 7 \"Kavlink v1.18.0 [ht]\"";
        site.Feed(Line(reply));
        QCOMPARE(site.lan.size(), 1u);
        site.LogLines();
        site.Lan(reply);
        QCOMPARE(site.Sent(), QByteArray());
        QCOMPARE(site.LogLines(), QStringList{});
        // The echo was used up: the same text said on the LAN later does cross.
        site.Lan(reply);
        QCOMPARE(site.Sent(), Line(reply));
    }

    // What LAN messages send into the tunnel leaves one line per millisecond, in order, from a
    // queue; an echo or a dropped message takes no slot, and a close discards what waits.
    void lanLinesArePacedOnePerMillisecond() {
        // site.monotonic counts nanoseconds, so one pacing slot is 1'000'000.
        constexpr std::int64_t ms = 1'000'000;
        Site site;
        QVERIFY(site.Connect());
        const QByteArray fromWan = "ADDQSO: \"~B\" \"\" 7";
        site.Feed(Line(fromWan));
        site.Lan("ADDQSO: \"L1\" \"\" 1"); // the slot is free: leaves at once
        site.Lan("ADDQSO: \"L1\" \"\" 2");
        site.Lan(fromWan);                // our own broadcast coming back
        site.Lan("IHAVE: \"L1\" \"\" 1"); // dropped by the rules
        site.Lan("ADDQSO: \"L1\" \"\" 3");
        QCOMPARE(site.Sent(), Line("ADDQSO: \"L1\" \"\" 1"));
        QCOMPARE(site.hub->Pacer().Waiting(), 2u);
        QVERIFY(site.hub->Pacer().IsTimerRunning());
        site.monotonic += ms - 1;
        site.hub->PaceTunnel();
        QCOMPARE(site.Sent(), QByteArray());
        site.monotonic += 1;
        site.hub->PaceTunnel();
        QCOMPARE(site.Sent(), Line("ADDQSO: \"L1\" \"\" 2"));
        site.monotonic += ms;
        site.hub->PaceTunnel();
        QCOMPARE(site.Sent(), Line("ADDQSO: \"L1\" \"\" 3"));
        QCOMPARE(site.hub->Pacer().Waiting(), 0u);
        // A call with the queue already empty stops the timer.
        site.hub->PaceTunnel();
        QVERIFY(!site.hub->Pacer().IsTimerRunning());

        // A stalled loop does not release the whole backlog at once: the schedule lags the
        // clock by at most the catch-up allowance.
        site.monotonic += ms;
        for (int i = 4; i < 12; ++i)
            site.Lan("ADDQSO: \"L1\" \"\" " + QByteArray::number(i));
        QCOMPARE(site.Sent(), Line("ADDQSO: \"L1\" \"\" 4"));
        site.monotonic += 20 * ms;
        site.hub->PaceTunnel();
        const int burst = int(CTunnelPacer::kCatchUpNs / CTunnelPacer::kSlotNs) + 1;
        QByteArray expected;
        for (int i = 5; i < 5 + burst; ++i)
            expected += Line("ADDQSO: \"L1\" \"\" " + QByteArray::number(i));
        QCOMPARE(site.Sent(), expected);
        QCOMPARE(site.hub->Pacer().Waiting(), std::size_t(7 - burst));

        // The tunnel closes: the waiting lines were for that connection only.
        site.hub->OnTunnelClosed();
        QCOMPARE(site.hub->Pacer().Waiting(), 0u);
        QVERIFY(!site.hub->Pacer().IsTimerRunning());
        QVERIFY(site.Connect());
        site.monotonic += 10 * ms;
        site.hub->PaceTunnel();
        QCOMPARE(site.Sent(), QByteArray());
    }

    // A TIME line whose turn comes more than 2 s after it was queued would set a far station's
    // clock wrong: it is dropped and counted then, and the next line takes its slot. Every
    // other line waits as long as it takes, in order.
    void staleTimeIsDropped_data() {
        // One line leaves per millisecond, so with 2000 lines ahead the TIME's turn comes exactly
        // 2 s after it was queued.
        QTest::addColumn<int>("ahead"); // lines queued before it, one leaving per millisecond
        QTest::addColumn<bool>("crosses");
        QTest::newRow("its turn after exactly 2 s") << 2000 << true;
        QTest::newRow("its turn after 2.001 s") << 2001 << false;
        QTest::newRow("its turn after 5 s") << 5000 << false;
    }
    void staleTimeIsDropped() {
        QFETCH(int, ahead);
        QFETCH(bool, crosses);
        constexpr std::int64_t ms = 1'000'000;
        Site site;
        QVERIFY(site.Connect());
        const auto addqso = [](int i) { return "ADDQSO: \"L1\" \"\" " + QByteArray::number(i); };
        const QByteArray time = "TIME: \"L1\" \"\" 1714564800";
        // The first ADDQSO leaves at once. Still waiting are ahead - 1 ADDQSO lines, the TIME and
        // the closing ADDQSO, ahead + 1 lines in all.
        for (int i = 0; i < ahead; ++i)
            site.Lan(addqso(i));
        site.Lan(time);
        site.Lan(addqso(ahead));
        site.LogLines();
        QByteArray expected;
        for (int i = 0; i < ahead; ++i)
            expected += Line(addqso(i));
        if (crosses)
            expected += Line(time);
        expected += Line(addqso(ahead));

        // The first line left at once; the rest leave one per tick. A line waits in the queue
        // until the kernel has taken all before it, so the far end must read meanwhile: the
        // time stands still while it does.
        const int ticks = ahead + (crosses ? 1 : 0);
        for (int i = 0; i < ticks; ++i) {
            site.monotonic += ms;
            const std::size_t before = site.hub->Pacer().Waiting();
            // QTRY_VERIFY repeats the comma expression, calling PaceTunnel at the same clock value
            // until Waiting has fallen by one.
            QTRY_VERIFY((site.hub->PaceTunnel(), site.hub->Pacer().Waiting() < before));
        }
        QCOMPARE(site.hub->Pacer().Waiting(), 0u);
        QCOMPARE(site.Sent(), expected);
        // QTRY lets the count catch up with the bytes. For 2000 ahead and a TIME that crosses,
        // 2000 + 1 + 1 = 2002 lines.
        QTRY_COMPARE(site.hub->Status().toWan.relayed, quint64(ahead + 1 + (crosses ? 1 : 0)));
        const HubStatus status = site.hub->Status();
        // A stale TIME is counted under StaleTime only when it was dropped.
        QCOMPARE(status.toWan[DropReason::StaleTime], crosses ? 0u : 1u);
        // The log says what became of it, once.
        const QStringList lines = site.LogLines().filter("TIME:");
        QCOMPARE(lines,
                 QStringList{crosses ? "From LAN (TO WAN) : " + time
                                     : "From LAN (DROPPED - TIME waited over 2 s) : " + time});
    }

    // A run of drops writes one line at its start and one with its count after a quiet second.
    void dropRunIsLoggedTwice() {
        // No Connect is needed: the tally writes straight to site.log, and its times are
        // nanoseconds.
        Site site;
        site.LogLines();
        CDropTally tally(site.log, "Tunnel queue full", "messages to WAN");
        constexpr std::int64_t s = 1'000'000'000;
        // The first drop logs the start of a run. Check(s) comes half a second after the drop at
        // s/2, so the run goes on.
        tally.Add(1, 0);
        tally.Add(500, s / 2);
        tally.Check(s); // only half a second since the last drop
        tally.Add(2, s + 1);
        // Check(2s) is one nanosecond short of a second after the drop at s + 1. Check(2s + 1) is
        // exactly a second after it, so the run of 1 + 500 + 2 = 503 ends and its count is logged.
        tally.Check(2 * s);
        tally.Check(2 * s + 1); // a quiet second: the run ends
        tally.Add(3, 3 * s);
        // Finish logs the count of the open run, 3, without waiting for a quiet second.
        tally.Finish();
        QCOMPARE(site.LogLines(), (QStringList{"Tunnel queue full: dropping messages to WAN",
                                               "Tunnel queue full: 503 messages to WAN dropped",
                                               "Tunnel queue full: dropping messages to WAN",
                                               "Tunnel queue full: 3 messages to WAN dropped"}));
        // Total sums all runs: 503 + 3 = 506.
        QCOMPARE(tally.Total(), 506u);
    }

    // Each message lands in exactly the counters named, whatever its fate.
    void countersByReason_data() {
        // Names in counted are Counters keys. Each named counter must rise by exactly one and
        // every other counter must stay as it was.
        QTest::addColumn<QByteArray>("wan"); // a tunnel line first, unless empty
        QTest::addColumn<QByteArray>("lan"); // then a LAN message, unless empty
        QTest::addColumn<int>("filter");
        QTest::addColumn<QStringList>("counted");
        const QByteArray none;
        QTest::newRow("LAN relayed")
            << none << QByteArray("ADDQSO: \"L1\" \"\" 1") << 0 << QStringList{"wan relayed"};
        // Every LAN drop is counted toward the WAN, under its one reason.
        const std::vector<std::tuple<const char*, const char*, int, DropReason>> lanDrops = {
            {"packet", "RCVDPKT: \"L1\" \"\" x", 0, DropReason::Packet},
            {"rotator", "SETAZIMUTH: \"L1\" \"\" 1", 0, DropReason::Rotator},
            {"NEEDQSO", "NEEDQSO: \"L1\" \"\" 1", 0, DropReason::NeedQso},
            {"NEEDQSOWAN", "NEEDQSOWAN: \"L1\" \"\" 1", 0, DropReason::NeedQsoWan},
            {"IHAVE", "IHAVE: \"L1\" \"\" 1", 0, DropReason::IHave},
            {"IHAVELAN", "IHAVELAN: \"L1\" \"\" 1", 0, DropReason::IHaveLan},
            {"local ADDQSO", "ADDQSO: \"L1\" \"L2\" 1", 0, DropReason::AddQso},
            {"TIME filtered", "TIME: \"L1\" \"\" 5", 1, DropReason::Time},
            {"from a far station", "ADDQSO: \"W1\" \"\" 1", 0, DropReason::FromFarStation},
            {"too few fields", "ADDQSO: \"L1\"", 0, DropReason::Malformed},
        };
        for (const auto& [name, text, filter, reason] : lanDrops)
            QTest::newRow(name) << none << QByteArray(text) << filter << QStringList{Wan(reason)};
        // 16 + 240 = 256 bytes, one past the 255 that lanRules shows handled.
        QTest::newRow("LAN too long") << none << "ADDQSO: \"L1\" \"\" " + QByteArray(240, 'x') << 0
                                      << QStringList{Wan(DropReason::TooLong)};
        QTest::newRow("HELLO rewritten")
            << none << QByteArray("HELLO: \"L1\" \"\" 1 2 \"MASTER\" 6 7 8") << 1
            << QStringList{"hello", "wan relayed"};
        QTest::newRow("inventory answered and relayed")
            << none << QByteArray("INVENTORY: \"L1\" \"\" \"REQUEST\" 5 2 -1 -1 -1 -1 1 \"x\"") << 0
            << QStringList{"inventory", "wan relayed"};
        // The WAN line counts as relayed to the LAN, and its return from the LAN as an echo drop,
        // with no WAN relay.
        QTest::newRow("echo") << Line("ADDQSO: \"~B\" \"\" 7")
                              << QByteArray("ADDQSO: \"~B\" \"\" 7") << 0
                              << QStringList{"lan relayed", Wan(DropReason::Echo)};
        QTest::newRow("WAN relayed")
            << Line("ADDQSO: \"W2\" \"\" 1") << none << 0 << QStringList{"lan relayed"};
        // A WAN heartbeat only raises the heartbeat count, neither a relay nor a drop.
        QTest::newRow("WAN heartbeat")
            << Line("HEARTBEAT: \"~x\" \"\" ") << none << 0 << QStringList{"heartbeats"};
        QTest::newRow("WAN TIME filtered")
            << Line("TIME: \"W2\" \"\" 1") << none << 1 << QStringList{Lan(DropReason::Time)};
        QByteArray bad = Line("ADDQSO: \"W2\" \"\" 1");
        bad[bad.size() - 1] = char(bad.back() ^ 1);
        QTest::newRow("WAN bad checksum")
            << bad << none << 0 << QStringList{Lan(DropReason::BadChecksum)};
        QTest::newRow("WAN too few fields")
            << Line("ADDQSO: \"W2\"") << none << 0 << QStringList{Lan(DropReason::Malformed)};
        // 1100 bytes plus the appended byte are past the 1024-byte receive bound, so the line
        // counts as TooLong.
        QTest::newRow("WAN too long")
            << Line(QByteArray(1100, 'x')) << none << 0 << QStringList{Lan(DropReason::TooLong)};
    }
    void countersByReason() {
        QFETCH(QByteArray, wan);
        QFETCH(QByteArray, lan);
        QFETCH(int, filter);
        QFETCH(QStringList, counted);
        Site site(0, filter);
        QVERIFY(site.Connect());
        // Makes W1 a far station for the FromFarStation row. The baseline is taken after this, so
        // setup counts cancel out.
        site.Feed(Line("HELLO: \"W1\" \"\" 1"));
        QMap<QString, quint64> expected = Counters(site.hub->Status());
        for (const QString& name : counted)
            ++expected[name];
        // Slices of at most 255 bytes, as in framing; an empty wan feeds nothing.
        for (qsizetype at = 0; at < wan.size(); at += 255)
            site.Feed(wan.mid(at, 255));
        if (!lan.isEmpty())
            site.Lan(lan);
        QCOMPARE(Counters(site.hub->Status()), expected);
    }

    // State and since when, the cause of the last disconnection, the next attempt, the far
    // stations' first and last hearing, and the last minute's rate.
    void statusFollowsTheTunnel() {
        Site site;
        QCOMPARE(site.hub->Status().tunnel, HubStatus::Tunnel::Disconnected);
        QVERIFY(site.Connect(false));
        // The first attempt sets downSince to the current second and counts one attempt.
        QCOMPARE(site.hub->Status().downSince, site.now);
        QCOMPARE(site.hub->Status().attemptsSinceDown, 1u);
        site.Advance(2);
        site.Feed("login:");
        site.LogLines();
        site.Feed("password:");
        QCOMPARE(site.LogLines(), QStringList{"Tunnel logged in as user"});
        HubStatus status = site.hub->Status();
        QCOMPARE(status.tunnel, HubStatus::Tunnel::LoggedIn);
        // Log-in sets tunnelSince, clears downSince to 0 and leaves no disconnect cause.
        QCOMPARE(status.tunnelSince, site.now);
        QCOMPARE(status.downSince, 0);
        QCOMPARE(status.lastCause, DisconnectCause::None);

        // Two lines from W1, 59 s apart, give one far station heard first at now - 59 and last at
        // now. One second later the first line is 60 s old and no longer in the last minute's
        // count.
        site.Feed(Line("ADDQSO: \"W1\" \"\" 1"));
        site.Advance(59);
        site.Feed(Line("ADDQSO: \"W1\" \"\" 2"));
        status = site.hub->Status();
        QCOMPARE(status.farStations.size(), 1u);
        QCOMPARE(status.farStations[0].name, std::string("W1"));
        QCOMPARE(status.farStations[0].firstHeard, site.now - 59);
        QCOMPARE(status.farStations[0].lastHeard, site.now);
        QCOMPARE(status.toLanLastMinute, 2u);
        site.Advance(1);
        QCOMPARE(site.hub->Status().toLanLastMinute, 1u);

        // 61 s of silence makes the watchdog disconnect. The next try is 5 s away, downSince is
        // this second, and the attempt count restarts at 0.
        site.Advance(61);
        site.hub->OnTimer(TunnelTimer::Watchdog);
        status = site.hub->Status();
        QCOMPARE(status.tunnel, HubStatus::Tunnel::Disconnected);
        QCOMPARE(status.lastCause, DisconnectCause::WanTimeout);
        QCOMPARE(status.lastDisconnect, site.now);
        QCOMPARE(status.nextReconnect, site.now + 5);
        const std::int64_t wentDown = site.now;
        QCOMPARE(status.downSince, wentDown);
        QCOMPARE(status.attemptsSinceDown, 0u);

        // Failed attempts leave the time down running; each counts.
        for (std::uint64_t attempt = 1; attempt <= 3; ++attempt) {
            site.Advance(5);
            site.hub->OnTimer(TunnelTimer::Reconnect);
            QVERIFY(site.server.waitForNewConnection(5000));
            delete site.server.nextPendingConnection();
            site.hub->OnTunnelClosed();
            status = site.hub->Status();
            QCOMPARE(status.downSince, wentDown);
            QCOMPARE(status.attemptsSinceDown, attempt);
        }
        // tunnelSince follows the latest change of state, here the last failed attempt.
        QCOMPARE(status.tunnelSince, site.now);

        // The server ends the next connection; the log says so in the status window's words.
        if (UnderWine())
            QSKIP("under Wine a close after the log-in is seen only at the WAN time-out");
        // While connected no reconnect is scheduled, so nextReconnect is 0.
        QVERIFY(site.Connect());
        QCOMPARE(site.hub->Status().nextReconnect, 0);
        site.LogLines();
        // The close must travel through the event loop, so QTRY waits for the hub to see it, then
        // checks the cause and the two log lines.
        site.peer->close();
        QTRY_COMPARE(site.hub->State(), TunnelState::Disconnected);
        QCOMPARE(site.hub->Status().lastCause, DisconnectCause::ClosedByServer);
        QCOMPARE(site.LogLines(),
                 (QStringList{"Tunnel disconnected", "Disconnect cause : closed by the server"}));
    }
};

// Runs the tests without a GUI application. The moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestTunnelHub)
#include "TestTunnelHub.moc"
