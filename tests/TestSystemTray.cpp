/*
 * Tests a tray icon wrapper through a subclass that reports the icon as shown even with no tray
 * host, records each command the tray emits, and takes its time from a settable field. Each test
 * sets the tray up the way the main window does, with the main icon, animation frames and Options
 * as the default entry. It then drives the tray by direct calls: OnAnimationTimer after moving
 * now, OnActivated, menu actions, ChangeTooltip and CheckTrayHost. Which icon shows is found by
 * comparing its 16-pixel image with each of the program's icons.
 */
#include "CSystemTray.h"
#include "KavlinkCommands.h"
#include "KavlinkIcons.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cstdint>
#include <vector>

namespace {
// A tray whose icon counts as added although the offscreen platform has no tray host.
class TrayUnderTest : public CSystemTray {
public:
    // trayHost false leaves ShowInTray to the base class, so a real absence of a host shows
    // through.
    explicit TrayUnderTest(bool trayHost = true) : CSystemTray(nullptr), m_trayHost(trayHost) {
        // Tests move time only by changing now, which is scaled by a million before the tray reads
        // it; OnAnimationTimer is then called by hand instead of waiting on a timer.
        SetClock([this] { return now * 1'000'000; }); // now in milliseconds
        // Emitted commands are appended in order, so tests compare the whole sequence, including
        // an empty one.
        connect(this, &CSystemTray::commandChosen,
                [this](TrayCommand command) { commands.push_back(command); });
    }
    using CSystemTray::OnActivated;

    // The program's own set-up of its tray.
    bool SetUpLikeTheMainWindow() {
        // Returns whether the icon counts as added; the frame range loaded here is what the
        // animation tests see as 140 to 142.
        const bool added = CreateTrayIcon("Kavlink", LoadKavlinkIcon(IDI_MAIN));
        LoadAnimationIcons(IDI_FRAME_FIRST, IDI_FRAME_LAST);
        ChangeDefaultMenuItem(TrayCommand::Options);
        return added;
    }

    std::vector<TrayCommand> commands;
    std::int64_t now = 1'000'000;

protected:
    bool ShowInTray() override { return m_trayHost ? true : CSystemTray::ShowInTray(); }

private:
    bool m_trayHost;
};

// Icons are compared through their 16-pixel images, the same size checked in iconArtwork.
QImage Face(const QIcon& icon) {
    return icon.pixmap(16).toImage();
}

// Which of the program's icons the tray shows: 128, 140 to 142, 0 for none, -1 for another.
int Shown(const CSystemTray& tray) {
    const QIcon icon = tray.CurrentIcon();
    if (icon.isNull()) {
        return 0;
    }
    // The first id whose face matches wins; iconArtwork checks that no two faces match, so at most
    // one can.
    for (int id : {IDI_MAIN, 140, 141, 142}) {
        if (Face(icon) == Face(LoadKavlinkIcon(id))) {
            return id;
        }
    }
    return -1;
}

} // namespace

class TestSystemTray : public QObject {
    Q_OBJECT

private slots:
    void iconArtwork() {
        std::vector<QImage> faces;
        for (int id : {IDI_MAIN, 140, 141, 142}) {
            const QIcon icon = LoadKavlinkIcon(id);
            QVERIFY2(!icon.isNull(), qPrintable(QString::number(id)));
            // The SVG is drawn at 16 and 32; Windows' PNGs come in more sizes.
            QVERIFY(icon.availableSizes().contains(QSize(16, 16)) &&
                    icon.availableSizes().contains(QSize(32, 32)));
            const QImage face = Face(icon);
            // Pixel (8, 8) is the middle of 16 px; 0 is fully transparent black, so a blank or
            // off-centre drawing fails.
            QVERIFY2(face.pixel(8, 8) != 0, "the artwork covers the middle");
            for (const QImage& other : faces) {
                QVERIFY2(face != other, "every icon looks different at 16 px");
            }
            faces.push_back(face);
        }
        // Ids outside the program's icons give a null icon, not a fallback.
        QVERIFY(LoadKavlinkIcon(134).isNull());
        QVERIFY(LoadKavlinkIcon(-1).isNull());
    }

    void animationCyclesFromTheSecondFrame() {
        TrayUnderTest tray;
        QVERIFY(tray.SetUpLikeTheMainWindow());
        // Starting returns true but keeps the main icon until the first tick; ticks then show 141,
        // 142, 140 and wrap to 141.
        QVERIFY(tray.StartAnimation(800, -1));
        QCOMPARE(Shown(tray), IDI_MAIN);
        for (int expected : {141, 142, 140, 141, 142}) {
            tray.now += 800;
            tray.OnAnimationTimer();
            QCOMPARE(Shown(tray), expected);
        }
        // Ending restores the main icon and returns true; a second end finds nothing running,
        // returns false and leaves the icon alone.
        QVERIFY(tray.EndAnimation());
        QCOMPARE(Shown(tray), IDI_MAIN);
        QVERIFY(!tray.EndAnimation());
        QCOMPARE(Shown(tray), IDI_MAIN);
    }

    void restartKeepsTheIconFromBeforeTheFirstStart() {
        TrayUnderTest tray;
        tray.SetUpLikeTheMainWindow();
        tray.StartAnimation(800, -1);
        tray.OnAnimationTimer();
        tray.OnAnimationTimer();
        QCOMPARE(Shown(tray), 142);
        // Starting while running must show the icon from before the first start, not frame 142,
        // and restart the cycle at 141.
        QVERIFY(tray.StartAnimation(800, -1));
        QCOMPARE(Shown(tray), IDI_MAIN);
        tray.OnAnimationTimer();
        QCOMPARE(Shown(tray), 141);
        QVERIFY(tray.EndAnimation());
        QCOMPARE(Shown(tray), IDI_MAIN);
    }

    void durationLimit_data() {
        QTest::addColumn<int>("limitSeconds");
        QTest::addColumn<int>("elapsedMs");
        QTest::addColumn<bool>("ended");
        // Limits 0 and -1 never end; otherwise elapsed time rounds to whole seconds: 2499 ms gives
        // 2 s, not over a 2 s limit, while 2500 ms gives 3 s, which is.
        QTest::newRow("0 never ends") << 0 << 100'000'000 << false;
        QTest::newRow("-1 never ends") << -1 << 100'000'000 << false;
        QTest::newRow("at the limit") << 2 << 2000 << false;
        QTest::newRow("under half a second past") << 2 << 2499 << false;
        QTest::newRow("half a second past rounds up") << 2 << 2500 << true;
        QTest::newRow("well past") << 2 << 60'000 << true;
    }
    void durationLimit() {
        QFETCH(int, limitSeconds);
        QFETCH(int, elapsedMs);
        QFETCH(bool, ended);
        TrayUnderTest tray;
        tray.SetUpLikeTheMainWindow();
        tray.StartAnimation(800, limitSeconds);
        tray.now += elapsedMs;
        // One tick advances one frame however long the gap, so a running animation shows 141 even
        // after 100,000,000 ms; an ended one shows the main icon and makes EndAnimation return
        // false.
        tray.OnAnimationTimer();
        QCOMPARE(Shown(tray), ended ? IDI_MAIN : 141);
        QCOMPARE(tray.EndAnimation(), !ended);
    }

    void reversedFrameRangeKeepsTheFrames() {
        TrayUnderTest tray;
        tray.SetUpLikeTheMainWindow();
        // A range whose first id is above its last is refused with false, and the frames loaded
        // before stay in use, as the tick showing 141 proves.
        QVERIFY(!tray.LoadAnimationIcons(142, 140));
        tray.StartAnimation(800, -1);
        tray.OnAnimationTimer();
        QCOMPARE(Shown(tray), 141);
    }

    void trayMenu_data() {
        QTest::addColumn<TrayCommand>("defaultItem");
        QTest::newRow("options, as the program sets it") << TrayCommand::Options;
        QTest::newRow("about") << TrayCommand::About;
    }
    void trayMenu() {
        QFETCH(TrayCommand, defaultItem);
        TrayUnderTest tray;
        tray.SetUpLikeTheMainWindow();
        tray.ChangeDefaultMenuItem(defaultItem);
        const QList<QAction*> actions = tray.Menu().actions();
        // Six entries, the separator second; & marks each entry's keyboard letter.
        QCOMPARE(actions.size(), 6);
        const QStringList texts{"&About Kavlink...",          "",     "&Status...", "&Options...",
                                "&Command-line arguments...", "E&xit"};
        for (int i = 0; i < actions.size(); ++i) {
            QCOMPARE(actions[i]->isSeparator(), i == 1);
            QCOMPARE(actions[i]->text(), texts[i]);
        }
        QCOMPARE(tray.Menu().defaultAction(), tray.Action(defaultItem));
    }

    // From the keyboard: each entry's key chooses it, and no two entries share one.
    void menuKeys() {
        TrayUnderTest tray;
        tray.SetUpLikeTheMainWindow();
        QString keys;
        for (const QAction* action : tray.Menu().actions()) {
            if (action->isSeparator())
                continue;
            // QKeySequence::mnemonic reads the letter after &; an entry without one fails here.
            const QKeySequence key = QKeySequence::mnemonic(action->text());
            QVERIFY2(!key.isEmpty(), qPrintable(action->text()));
            const QChar letter = QKeySequence(key[0].key()).toString().at(0).toLower();
            QVERIFY2(!keys.contains(letter), qPrintable(action->text()));
            keys += letter;
        }
        // The letters in menu order must be exactly these, so a new or renamed entry must update
        // this string.
        QCOMPARE(keys, QString("asocx"));

        tray.Menu().popup(QPoint(0, 0));
        QVERIFY(QTest::qWaitForWindowExposed(&tray.Menu()));
        QTest::keyClick(&tray.Menu(), Qt::Key_X);
        // Pressing x emits Exit once and closes the menu.
        QCOMPARE(tray.commands, std::vector<TrayCommand>{TrayCommand::Exit});
        QVERIFY(!tray.Menu().isVisible());
    }

    // Each entry of the menu, chosen, reaches the main window as its own command.
    void menuChoiceReachesTheMainWindow() {
        TrayUnderTest tray;
        tray.SetUpLikeTheMainWindow();
        const std::vector<TrayCommand> all{TrayCommand::About, TrayCommand::Status,
                                           TrayCommand::Options, TrayCommand::Usage,
                                           TrayCommand::Exit};
        // trigger reaches the recording slot directly, so after the loop the commands match all in
        // order.
        for (TrayCommand command : all)
            tray.Action(command)->trigger();
        QCOMPARE(tray.commands, all);
    }

    void activations_data() {
        QTest::addColumn<QSystemTrayIcon::ActivationReason>("reason");
        QTest::addColumn<std::vector<TrayCommand>>("delivered");
        // Only a double click delivers a command, Options, which SetUpLikeTheMainWindow made the
        // default; single, middle and right clicks deliver nothing.
        QTest::newRow("double click")
            << QSystemTrayIcon::DoubleClick << std::vector<TrayCommand>{TrayCommand::Options};
        QTest::newRow("single click") << QSystemTrayIcon::Trigger << std::vector<TrayCommand>{};
        QTest::newRow("middle click") << QSystemTrayIcon::MiddleClick << std::vector<TrayCommand>{};
        // The tray host opens the menu itself; nothing is chosen yet.
        QTest::newRow("right click") << QSystemTrayIcon::Context << std::vector<TrayCommand>{};
    }
    void activations() {
        QFETCH(QSystemTrayIcon::ActivationReason, reason);
        QFETCH(std::vector<TrayCommand>, delivered);
        TrayUnderTest tray;
        tray.SetUpLikeTheMainWindow();
        tray.OnActivated(reason);
        QCOMPARE(tray.commands, delivered);
    }

    void tooltip_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("tail");
        QTest::addColumn<QString>("shown");
        // tls is six characters: a space, an en dash, a space and "TLS".
        const QString tls = QString::fromUtf8(" \u2013 TLS");
        QTest::newRow("tunnel name") << QByteArray("Kavlink (~K1ABC)") << ""
                                     << "Kavlink (~K1ABC)";
        QTest::newRow("127 kept") << QByteArray(127, 'x') << "" << QString(127, 'x');
        QTest::newRow("255 cut to 127") << QByteArray(255, 'y') << "" << QString(127, 'y');
        // Bytes are read as Latin-1 here, unlike the status text, which tries UTF-8 first.
        QTest::newRow("8-bit text as Latin-1")
            << QByteArray("Kavlink (~\xC5s\xE9)") << "" << QString::fromUtf8("Kavlink (~Åsé)");
        // The text ends at the first NUL byte; the bytes after it are dropped.
        QTest::newRow("ends at NUL") << QByteArray("ab\0cd", 5) << ""
                                     << "ab";
        QTest::newRow("tail after the name")
            << QByteArray("Kavlink (~K1ABC)") << tls << "Kavlink (~K1ABC)" + tls;
        // The tail stays whole and the name is cut to make room: 127 - 6 leaves 121 y characters,
        // then the six of tls.
        QTest::newRow("a long name gives way to the tail")
            << QByteArray(255, 'y') << tls << QString(127 - tls.size(), 'y') + tls;
        QTest::newRow("tail after NUL") << QByteArray("ab\0cd", 5) << tls << "ab" + tls;
        // A 130-character tail leaves no room for the name and is itself cut to 127.
        QTest::newRow("tail alone over 127")
            << QByteArray("ab") << QString(130, 't') << QString(127, 't');
    }
    void tooltip() {
        QFETCH(QByteArray, text);
        QFETCH(QString, tail);
        QFETCH(QString, shown);
        TrayUnderTest tray;
        tray.SetUpLikeTheMainWindow();
        // ChangeTooltip returns true in every row, the cut ones included.
        QVERIFY(tray.ChangeTooltip(text.toStdString(), tail));
        QCOMPARE(tray.Tooltip(), shown);
    }

    // The watch reports a host that comes or goes once, when it happens.
    void trayHostWatch() {
        TrayUnderTest tray;
        // Setting the host before set-up makes Present the starting state, so the first Present in
        // the loop is no change.
        tray.SetTrayHostForTest(CSystemTray::Host::Present);
        tray.SetUpLikeTheMainWindow();
        QList<CSystemTray::Host> told;
        connect(&tray, &CSystemTray::trayHostChanged,
                [&](CSystemTray::Host host) { told.append(host); });
        using Host = CSystemTray::Host;
        for (const Host host : {Host::Present, Host::Awaited, Host::Awaited, Host::Present}) {
            tray.SetTrayHostForTest(host);
            tray.CheckTrayHost();
        }
        // The repeated Awaited is no change and goes unreported, leaving one report per change.
        QCOMPARE(told, (QList<Host>{Host::Awaited, Host::Present}));
    }

    // The panel of a session often starts after Kavlink: the icon is shown all the same and
    // kept current, so that Qt embeds an up-to-date icon once a host appears.
    void withoutATrayHostTheIconWaitsForOne() {
        // With a real tray host the base ShowInTray could succeed, so this case cannot be reached
        // and is skipped.
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            QSKIP("a tray host is present");
        }
        TrayUnderTest tray(false);
        QVERIFY(!tray.SetUpLikeTheMainWindow());
        // Headless: nothing to watch for.
        QSignalSpy hostChanges(&tray, &CSystemTray::trayHostChanged);
        tray.CheckTrayHost();
        QCOMPARE(hostChanges.count(), 0);
        QVERIFY(!tray.HostAvailable());
        // Though not added, the tray keeps its icon, tooltip, animation and double-click command
        // working as with a host.
        QCOMPARE(Shown(tray), IDI_MAIN);
        QVERIFY(tray.ChangeTooltip("Kavlink (~K1ABC)"));
        QCOMPARE(tray.Tooltip(), "Kavlink (~K1ABC)");
        tray.StartAnimation(800, -1);
        tray.OnAnimationTimer();
        QCOMPARE(Shown(tray), 141);
        tray.EndAnimation();
        QCOMPARE(Shown(tray), IDI_MAIN);
        tray.OnActivated(QSystemTrayIcon::DoubleClick);
        QCOMPARE(tray.commands, std::vector<TrayCommand>{TrayCommand::Options});
        // Removing the icon clears CurrentIcon, which Shown would report as 0.
        tray.RemoveTrayIcon();
        QVERIFY(tray.CurrentIcon().isNull());
    }
};

// QTEST_MAIN creates the QApplication that the icons, menus and key events need, unlike the status
// test's appless main.
QTEST_MAIN(TestSystemTray)
#include "TestSystemTray.moc"
