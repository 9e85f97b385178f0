/*
 * Tests the options dialog: its layout in dialog units and the desktop font, Alt keys and tab
 * order, loading, saving, renaming and deleting server profiles in a real ini file, and the checks
 * OK, Load and Save as make on ports, broadcast address, TLS pin, text encoding and unstorable
 * text. Each test builds a Fixture, which owns a temporary directory, a CSettingsStore over its
 * cfg/Kavlink.ini and a COptionsDlg over that store. Message boxes and the name prompt are
 * answered from queues that init() empties before each run, so their counters start at zero.
 * Whether Shift is held is read from the fixture's flag at each click, so Save as can be turned
 * into rename between clicks.
 */
#include "CGenericStringDlg.h"
#include "CMessageBox.h"
#include "COptionsDlg.h"
#include "CSettingsStore.h"
#include "DialogUnits.h"
#include "OptionsLayout.h"
#include "Settings.h"
#include "TestKit.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {
// Warning texts are built as a field prefix plus a reason; for example a tunnel port of 0 must
// produce exactly kTunnelPort + kBetween.
const QString kTunnelPort = QStringLiteral("Port number (tunnel server): ");
const QString kLanPort = QStringLiteral("Port number (local network): ");
// The reason given for anything that is not a plain integer: empty, blanks, letters, a minus sign
// or junk after the digits.
const QString kPositive = QStringLiteral("Please enter a positive integer.");
// The reason given for an integer outside the port range, however many digits it has.
const QString kBetween = QStringLiteral("Please enter an integer between 1 and 65535.");
// 64 characters, the length of a SHA-256 digest written in hex; the tests use it as a pin the
// dialog accepts.
const QByteArray kPin = QByteArray(64, 'a');

// A dialog over a real ini file in a temporary directory, with the Shift key under test control.
class Fixture {
    // Declared before store and dlg, so it exists before they are built from its path and is
    // destroyed only after both are gone.
    QTemporaryDir m_dir;

public:
    // An empty ini writes no file, so the store starts over a missing file; several tests then
    // check that the file was never created.
    explicit Fixture(const QByteArray& ini = {}) {
        // The ini file's directory exists from the start; iniGoneWhileOpen removes it to test the
        // other case.
        QDir(m_dir.path()).mkpath(QStringLiteral("cfg"));
        if (!ini.isEmpty()) {
            QFile file(IniPath());
            file.open(QIODevice::WriteOnly);
            file.write(ini);
        }
        // Built before the dialog, which takes the store by reference and keeps using it for every
        // profile button.
        store = std::make_unique<CSettingsStore>(IniPath().toStdString());
        dlg = std::make_unique<COptionsDlg>(*store);
        // The lambda reads shift at each call rather than once, so a test can set f.shift just
        // before a click and clear it after. It captures this, which stays valid because dlg is
        // owned by the same fixture.
        dlg->SetModifierQuery(
            [this] { return shift ? Qt::ShiftModifier : Qt::KeyboardModifiers(Qt::NoModifier); });
        // Baseline values that pass validation; tests that expect a refused OK check that these
        // are still in settings afterwards. Hostname stays empty, which loadAllOrNothing and
        // scriptedExec rely on.
        dlg->settings.TunnelPortNumber = 10368;
        dlg->settings.LanPortNumber = 9871;
        dlg->settings.BroadcastAddress = "127.255.255.255";
    }

    // Waits until the window is active, since focus, Tab and Alt-key tests act through the focus
    // widget. The result is false when activation does not happen within QTest's timeout.
    bool Open() {
        dlg->show();
        dlg->activateWindow();
        return QTest::qWaitForWindowActive(dlg.get());
    }

    // A recursive search by object name; it yields null when no child has that name and type.
    template <class T = QWidget> T* Control(const QString& name) const {
        return dlg->findChild<T*>(name);
    }
    QLineEdit* Edit(const QString& name) const { return Control<QLineEdit>(name); }
    QPushButton* Button(const QString& name) const { return Control<QPushButton>(name); }
    void Click(const QString& name) const { Button(name)->click(); }

    // The one file the store reads and writes; IniBytes and the permission changes in
    // iniGoneWhileOpen use the same path.
    QString IniPath() const { return m_dir.filePath(QStringLiteral("cfg/Kavlink.ini")); }
    QString CfgDir() const { return m_dir.filePath(QStringLiteral("cfg")); }
    // Yields an empty array when the file is missing or unreadable, so "never created" and "empty"
    // both compare equal to QByteArray().
    QByteArray IniBytes() const {
        QFile file(IniPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Reads through the store rather than the raw bytes, so checks do not depend on key order or
    // line endings. The default marks an absent key: after a delete Hostname reads "<missing>",
    // while an emptied password reads as an empty string.
    QString Value(int n, const char* key, const char* def = "<missing>") const {
        std::string out;
        store->IniRead(CSettingsStore::ServerSection(n), key, def, out);
        // Each byte becomes one character; the values these tests read this way are ASCII.
        return QString::fromLatin1(out);
    }
    // Yields an empty name when no widget has focus, rather than dereferencing null.
    static QString FocusName() {
        return QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString();
    }

    // Read by the modifier query at each button click.
    bool shift = false;
    std::unique_ptr<CSettingsStore> store;
    std::unique_ptr<COptionsDlg> dlg;
};

// A complete profile 1 named One; tests compare IniBytes against it to show that a refused or
// cancelled action wrote nothing.
const QByteArray kProfileOne = "[Server1]\nName=One\nHostname=one.example\nPortNumber=1111\n"
                               "Login=l1\nPassword=p1\n";

// A text as it shows: without its mnemonic marks.
QString Shown(QString text) {
    return text.replace(QStringLiteral("&&"), QStringLiteral("\x01"))
        .remove(QLatin1Char('&'))
        .replace(QLatin1Char('\x01'), QLatin1Char('&'));
}

// Finds a control that has no object name by its shown caption, searching labels before group
// boxes and returning the first match. Two labels with the same text therefore cannot be told
// apart here; controls() uses the buddy for that.
QWidget* FindByText(const QWidget& dialog, const QString& text) {
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        if (Shown(label->text()) == text) {
            return label;
        }
    }
    for (QGroupBox* group : dialog.findChildren<QGroupBox*>()) {
        if (Shown(group->title()) == text) {
            return group;
        }
    }
    return nullptr;
}

// Buttons, which include check boxes, give their caption, labels their text and group boxes their
// title; anything else, such as a line edit, gives an empty string, so frame() collects only
// captions.
QString TextOf(const QWidget* w) {
    if (const auto* b = qobject_cast<const QAbstractButton*>(w)) {
        return b->text();
    }
    if (const auto* l = qobject_cast<const QLabel*>(w)) {
        return l->text();
    }
    if (const auto* g = qobject_cast<const QGroupBox*>(w)) {
        return g->title();
    }
    return {};
}
} // namespace

// QtTest runs each private slot as a test; a slot's _data twin supplies rows that QFETCH reads by
// column name.
class TestOptionsDlg : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test function, once per data row, so queued answers and the ShownCount and
    // AskedCount counters never leak from one row into the next.
    void init() {
        CMessageBox::Reset();
        CGenericStringDlg::ResetNextAnswer();
    }

    // Windows' own figures for "MS Shell Dlg" 8 pt at 96 dpi, base units 6 x 13.
    void dialogUnits_data() {
        QTest::addColumn<int>("baseX");
        QTest::addColumn<int>("baseY");
        QTest::addColumn<QRect>("du");
        QTest::addColumn<QRect>("pixels");
        // Width 408 × 6 / 4 = 612; height 206 × 13 / 8 = 334.75, rounded to 335.
        QTest::newRow("options dialog")
            << 6 << 13 << QRect(0, 0, 408, 206) << QRect(0, 0, 612, 335);
        // 245 × 6 / 4 = 367.5 goes up to 368; 174 × 13 / 8 = 282.75 gives 283; 50 × 6 / 4 = 75; 14
        // × 13 / 8 = 22.75 gives 23.
        QTest::newRow("OK, halves round up")
            << 6 << 13 << QRect(245, 174, 50, 14) << QRect(368, 283, 75, 23);
        // 7 × 6 / 4 = 10.5 gives 11, while 7 × 13 / 8 = 11.375 gives 11; 19 × 13 / 8 = 30.875
        // gives 31.
        QTest::newRow("prompt of 136") << 6 << 13 << QRect(7, 7, 172, 19) << QRect(11, 11, 258, 31);
        // 4 × 13 / 8 = 6.5 rounds up to 7, and a single unit becomes 1.5 → 2 across and 1.625 → 2
        // down.
        QTest::newRow("y half") << 6 << 13 << QRect(0, 4, 1, 1) << QRect(0, 7, 2, 2);
        // With base 7 × 16: 1 × 7 / 4 = 1.75 gives 2, 4 × 7 / 4 = 7, and 8 × 16 / 8 = 16.
        QTest::newRow("wider font") << 7 << 16 << QRect(1, 1, 4, 8) << QRect(2, 2, 7, 16);
    }
    void dialogUnits() {
        QFETCH(int, baseX);
        QFETCH(int, baseY);
        QFETCH(QRect, du);
        QFETCH(QRect, pixels);
        // The whole rectangle is compared, so position and size must both convert as the rows say.
        QCOMPARE(DialogUnits(baseX, baseY).ToPixels(du), pixels);
    }

    // The dialogs take the desktop's font, whatever its size, and their dialog units with it.
    void desktopFont_data() {
        QTest::addColumn<int>("points");
        // Sizes from the usual 8 pt up to 18 pt, to show that nothing is fixed to one font.
        for (const int points : {8, 9, 10, 11, 12, 14, 18})
            QTest::newRow(qPrintable(QString("%1 pt").arg(points))) << points;
    }
    void desktopFont() {
        QFETCH(int, points);
        const QFont desktop = QApplication::font();
        QFont font = desktop;
        font.setPointSize(points);
        // The application font stands for the desktop's; it is put back at the end so later tests
        // run in the font they started with.
        QApplication::setFont(font);
        QCOMPARE(DialogUnits::DialogFont(), font);
        const DialogUnits units(font);
        const qreal letters = QFontMetricsF(font).horizontalAdvance(
            QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
        // Base X is the average advance of the 52 letters and may be fractional; QCOMPARE on qreal
        // compares fuzzily.
        QCOMPARE(units.BaseX(), letters / 52);
        QCOMPARE(units.BaseY(), QFontMetrics(font).height());
        {
            Fixture f;
            QCOMPARE(f.dlg->font().pointSize(), points);
            // The dialog's pixel size follows the font, converted from the layout's size in dialog
            // units.
            QCOMPARE(f.dlg->size(), units.ToPixels(kOptionsSize));
            for (const QLabel* label : f.dlg->findChildren<QLabel*>())
                // Wine's stand-in fonts measure wider than Windows' own.
                QVERIFY2(UnderWine() || label->sizeHint().width() <= label->width(),
                         qPrintable(label->text()));
            CGenericStringDlg name;
            QCOMPARE(name.font().pointSize(), points);
            // 186 × 72 dialog units; at base 6 × 13 that is 279 × 117 pixels.
            QCOMPARE(name.size(), units.ToPixels(QSize(186, 72)));
        }
        QApplication::setFont(desktop);
    }

    // Every control of the layout, and every profile button, where the layout puts it in the
    // dialog's own font, of the kind it names and with its text.
    void controls_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("className");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QRect>("du");
        QTest::addColumn<QString>("buddy"); // a label's, which tells two of the same text apart
        // Both button kinds break out of the switch to the final return, so each maps to
        // QPushButton.
        auto className = [](OptionsItemKind kind) {
            switch (kind) {
            case OptionsItemKind::Group:
            case OptionsItemKind::RowGroup:
                return "QGroupBox";
            case OptionsItemKind::RightText:
            case OptionsItemKind::Text:
                return "QLabel";
            case OptionsItemKind::Edit:
                return "QLineEdit";
            case OptionsItemKind::Check:
                return "QCheckBox";
            case OptionsItemKind::Button:
            case OptionsItemKind::DefaultButton:
                break;
            }
            return "QPushButton";
        };
        // One row per layout item; the row is named by the object name, or by the shown text for
        // items that have none, and the text column is kept in shown form.
        for (const OptionsItem& item : kOptionsLayout) {
            const QString text = Shown(QString::fromLatin1(item.text));
            const QString key = item.name ? QString::fromLatin1(item.name) : QString();
            QTest::newRow(qPrintable(key.isEmpty() ? text : key))
                << key << className(item.kind) << text << item.rect
                << QString::fromLatin1(item.buddy ? item.buddy : "");
        }
        // Profile buttons are not in kOptionsLayout, so their rows are added here, two per
        // profile; the fixture has no ini, so every caption is "Server n".
        for (int n = 1; n <= kServerProfileCount; ++n) {
            for (const bool save : {false, true}) {
                const QString key =
                    save ? COptionsDlg::SaveButtonName(n) : COptionsDlg::LoadButtonName(n);
                QTest::newRow(qPrintable(key))
                    << key << "QPushButton" << QString("Server %1").arg(n)
                    << ProfileButtonRect(n, save) << QString();
            }
        }
    }
    void controls() {
        QFETCH(QString, key);
        QFETCH(QString, className);
        QFETCH(QString, text);
        QFETCH(QRect, du);
        Fixture f;
        QVERIFY(f.Open());
        QFETCH(QString, buddy);
        // Named items are found by object name, unnamed ones by their shown caption.
        QWidget* w = key.isEmpty() ? FindByText(*f.dlg, text) : f.Control(key);
        // When a buddy is given, the label attached to that control replaces the first text match,
        // which tells apart two labels with the same text.
        for (QLabel* label : f.dlg->findChildren<QLabel*>()) {
            if (!buddy.isEmpty() && label->buddy() == f.Control(buddy))
                w = label;
        }
        QVERIFY(w);
        QVERIFY(w->inherits(className.toLatin1().constData()));
        // A line edit has no caption, and TextOf would give an empty string.
        if (!qobject_cast<QLineEdit*>(w)) {
            QCOMPARE(Shown(TextOf(w)), text);
        }
        // The geometry is relative to the widget's parent, and the expected rectangle is converted
        // in the dialog's own font.
        QCOMPARE(w->geometry(), DialogUnits(f.dlg->font()).ToPixels(du));
        if (auto* label = qobject_cast<QLabel*>(w)) {
            // Every label's text fits its rectangle in this font.
            QVERIFY2(UnderWine() || label->sizeHint().width() <= label->width(),
                     qPrintable(label->text()));
        }
    }

    void frame() {
        Fixture f;
        QVERIFY(f.Open());
        const DialogUnits units(f.dlg->font());
        QCOMPARE(f.dlg->windowTitle(), QStringLiteral("Options..."));
        QCOMPARE(f.dlg->size(), units.ToPixels(kOptionsSize));
        // The default button is the one Enter presses.
        QVERIFY(f.Button("ok")->isDefault());
        // The password is shown as typed, not masked.
        QCOMPARE(f.Edit("password")->echoMode(), QLineEdit::Normal);
        const QLabel* hostLabel =
            static_cast<QLabel*>(FindByText(*f.dlg, QStringLiteral("Hostname or IP address:")));
        QVERIFY(hostLabel->alignment().testFlag(Qt::AlignRight));

        // No two controls share an Alt key.
        QStringList texts;
        // Every widget's caption, including those of profile and OK/Cancel buttons; widgets
        // without one add an empty string.
        for (const QWidget* w : f.dlg->findChildren<QWidget*>())
            texts << TextOf(w);
        QStringList keys;
        for (const QString& text : texts) {
            // Yields Alt plus the letter after a single ampersand, and an empty sequence when
            // there is no mark.
            const QKeySequence key = QKeySequence::mnemonic(text);
            if (!key.isEmpty()) {
                // A repeated key fails with the caption that repeats it.
                QVERIFY2(!keys.contains(key.toString()), qPrintable(text));
                keys << key.toString();
            }
        }
        // 14 distinct keys, one for each row of mnemonics_data.
        QCOMPARE(keys.size(), 14);
    }

    // Alt and the underlined letter reach every field and press OK and Cancel; a row's key
    // goes to its first button that can act.
    void mnemonics_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("pressed"); // else focused
        QTest::newRow("host") << int(Qt::Key_H) << "tunnelHost" << false;
        QTest::newRow("tunnel port") << int(Qt::Key_P) << "tunnelPort" << false;
        QTest::newRow("login") << int(Qt::Key_L) << "login" << false;
        QTest::newRow("password") << int(Qt::Key_W) << "password" << false;
        // Profile 1 has no name, so its Load button is disabled and the row's key reaches load2.
        QTest::newRow("Load row") << int(Qt::Key_A) << "load2" << false;
        // Save as buttons are always enabled, so the row's key reaches save1.
        QTest::newRow("Save as row") << int(Qt::Key_V) << "save1" << false;
        QTest::newRow("broadcast") << int(Qt::Key_B) << "broadcastAddress" << false;
        QTest::newRow("LAN port") << int(Qt::Key_N) << "lanPort" << false;
        QTest::newRow("keep alive") << int(Qt::Key_K) << "keepAlive" << false;
        QTest::newRow("filter") << int(Qt::Key_F) << "filterTimeSync" << false;
        QTest::newRow("TLS") << int(Qt::Key_E) << "tls" << false;
        QTest::newRow("pin") << int(Qt::Key_S) << "tlsFingerprint" << false;
        // Push buttons are pressed by their key, not given focus.
        QTest::newRow("OK") << int(Qt::Key_O) << "ok" << true;
        QTest::newRow("Cancel") << int(Qt::Key_C) << "cancel" << true;
    }
    void mnemonics() {
        QFETCH(int, key);
        QFETCH(QString, target);
        QFETCH(bool, pressed);
        // Only profile 2 is named, which makes load2 the first Load button that can act.
        Fixture f("[Server2]\nName=Alpha\n");
        QVERIFY(f.Open());
        // Focus starts outside the target's row, so a key that landed on the wrong control would
        // show.
        f.Button("ok")->setFocus(); // no row's field
        QTest::keyClick(f.dlg.get(), Qt::Key(key), Qt::AltModifier);
        if (pressed) {
            // Down now, released into its click a moment later.
            QVERIFY(f.Button(target)->isDown());
            return;
        }
        QCOMPARE(Fixture::FocusName(), target);
    }

    // The profile buttons come after the tunnel fields, Load before Save as; a Load button
    // without a profile is passed over.
    void tabOrderFirstFocusAndHelp() {
        // Profiles 2 and 5 named: load2 and load5 are the only enabled Load buttons, so only they
        // are in the Tab chain.
        Fixture f("[Server2]\nName=Alpha\n[Server5]\nName=Echo\n");
        QVERIFY(f.Open());
        // The first field has focus as soon as the dialog opens.
        QCOMPARE(Fixture::FocusName(), QStringLiteral("tunnelHost"));
        QStringList visited;
        // Twenty Tabs visit nineteen other widgets and wrap back to tunnelHost, which proves the
        // cycle is closed.
        for (int i = 0; i < 20; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << Fixture::FocusName();
        }
        QCOMPARE(visited.join(' '),
                 QStringLiteral("tunnelPort login password load2 load5 save1 save2 save3 save4 "
                                "save5 save6 broadcastAddress lanPort keepAlive filterTimeSync "
                                "tls tlsFingerprint ok cancel tunnelHost"));
        // Shift+Tab from the first field wraps back to Cancel.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QCOMPARE(Fixture::FocusName(), QStringLiteral("cancel"));

        // Space on a profile button does what a click does.
        for (int i = 0; i < 5; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // Five Tabs from Cancel: tunnelHost, tunnelPort, login, password, load2.
        QCOMPARE(Fixture::FocusName(), QStringLiteral("load2"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        // A load leaves focus on OK, as a click on a Load button does.
        QCOMPARE(Fixture::FocusName(), QStringLiteral("ok"));

        // F1 neither closes the dialog nor shows a message box.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1);
        QVERIFY(f.dlg->isVisible());
        QCOMPARE(CMessageBox::ShownCount(), 0);
    }

    void profileButtons() {
        // Profile 5's name holds an ampersand; profile 6 has a hostname but no Name, which is not
        // enough to enable its Load button.
        Fixture f("[Server2]\nName=Alpha\n[Server5]\nName=R&D\n[Server6]\nHostname=x\n");
        QVERIFY(f.Open());
        // "R&&D" is the caption that shows a literal ampersand instead of underlining D.
        const QStringList captions = {"Server 1", "Alpha", "Server 3",
                                      "Server 4", "R&&D",  "Server 6"};
        for (int n = 1; n <= kServerProfileCount; ++n) {
            const std::size_t i = static_cast<std::size_t>(n - 1);
            QPushButton* load = f.Button(COptionsDlg::LoadButtonName(i + 1));
            QPushButton* save = f.Button(COptionsDlg::SaveButtonName(i + 1));
            QCOMPARE(load->text(), captions[n - 1]);
            QCOMPARE(save->text(), captions[n - 1]);
            // Only profiles with a stored name can be loaded.
            QCOMPARE(load->isEnabled(), n == 2 || n == 5);
            // Save as is offered for every profile, named or not.
            QVERIFY(save->isEnabled());
            // The whole name, however little of it the button shows.
            const QString name = n == 2 ? "Alpha" : n == 5 ? "R&D" : "";
            // The tooltip holds the raw name, without caption escaping, and is empty for an
            // unnamed profile.
            QCOMPARE(load->toolTip(), name);
            QCOMPARE(save->toolTip(), name);
            // A click leaves the focus where the user was typing.
            QCOMPARE(load->focusPolicy(), Qt::TabFocus);
            QCOMPARE(save->focusPolicy(), Qt::TabFocus);
        }
    }

    void load_data() {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("port");
        // The profile's own port is loaded.
        QTest::newRow("with port") << kProfileOne << "1111";
        // Without a PortNumber key the port field keeps the 10368 it showed, taken from the
        // fixture's settings.
        QTest::newRow("without port key")
            << QByteArray("[Server1]\nName=One\nHostname=one.example\nLogin=l1\nPassword=p1\n")
            << "10368";
    }
    void load() {
        QFETCH(QByteArray, ini);
        QFETCH(QString, port);
        Fixture f(ini);
        QVERIFY(f.Open());
        // Fields outside the tunnel group are changed first; the checks below prove Load leaves
        // them as typed.
        f.Edit("tunnelHost")->setText("typed.example");
        f.Edit("broadcastAddress")->setText("10.1.2.255");
        f.Edit("lanPort")->setText("5000");
        f.Control<QCheckBox>("keepAlive")->setChecked(true);
        f.Control<QCheckBox>("filterTimeSync")->setChecked(true);

        // Profile 1 sets host, port, login and password.
        f.Click("load1");
        QCOMPARE(f.Edit("tunnelHost")->text(), QStringLiteral("one.example"));
        QCOMPARE(f.Edit("tunnelPort")->text(), port);
        QCOMPARE(f.Edit("login")->text(), QStringLiteral("l1"));
        QCOMPARE(f.Edit("password")->text(), QStringLiteral("p1"));
        QCOMPARE(f.Edit("broadcastAddress")->text(), QStringLiteral("10.1.2.255"));
        QCOMPARE(f.Edit("lanPort")->text(), QStringLiteral("5000"));
        QVERIFY(f.Control<QCheckBox>("keepAlive")->isChecked());
        QVERIFY(f.Control<QCheckBox>("filterTimeSync")->isChecked());
        // Focus moves to OK so Enter accepts what was loaded.
        QCOMPARE(Fixture::FocusName(), QStringLiteral("ok"));
        // Loading only reads; the file is byte for byte as written.
        QCOMPARE(f.IniBytes(), ini);
    }

    void saveUnnamed_data() {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("storedName");
        // Cancel stores nothing, even with a name typed.
        QTest::newRow("cancel") << int(QDialog::Rejected) << "Bravo"
                                << "";
        QTest::newRow("empty") << int(QDialog::Accepted) << ""
                               << "";
        // A name of blanks counts as no name.
        QTest::newRow("blanks") << int(QDialog::Accepted) << "   "
                                << "";
        // Blanks around a name are trimmed before it is stored.
        QTest::newRow("trimmed") << int(QDialog::Accepted) << "  Bravo  "
                                 << "Bravo";
        // A blank inside the name is kept, and a message box says so.
        QTest::newRow("with a blank, kept and told") << int(QDialog::Accepted) << "Club station"
                                                     << "Club station";
    }
    void saveUnnamed() {
        QFETCH(int, answer);
        QFETCH(QString, typed);
        QFETCH(QString, storedName);
        Fixture f;
        QVERIFY(f.Open());
        f.Edit("tunnelHost")->setText("host.example");
        f.Edit("tunnelPort")->setText("4000");
        f.Edit("login")->setText("me");
        f.Edit("password")->setText("secret");
        // Queues the result and text the next name prompt returns.
        CGenericStringDlg::SetNextAnswer(QDialog::DialogCode(answer), typed);

        // Profile 2 has no name, so Save as asks for one before writing.
        f.Click("save2");
        QCOMPARE(CGenericStringDlg::AskedCount(), 1);
        QCOMPARE(CGenericStringDlg::LastRequest().title, QStringLiteral("Set server name..."));
        QCOMPARE(CGenericStringDlg::LastRequest().prompt,
                 QStringLiteral("Enter a name  for this server:"));
        // An unnamed profile's prompt starts empty.
        QCOMPARE(CGenericStringDlg::LastRequest().initialText, QString());
        // -p selects a name up to its first blank: the person is told when naming it.
        QCOMPARE(CMessageBox::ShownCount(), storedName.contains(' ') ? 1 : 0);
        if (storedName.contains(' '))
            QVERIFY(CMessageBox::LastText().contains("\"kavlink -p\" cannot select it"));
        // With no name the fixture's missing ini is never created, and the buttons stay as they
        // were.
        if (storedName.isEmpty()) {
            QVERIFY(!QFile::exists(f.IniPath()));
            QCOMPARE(f.Button("load2")->text(), QStringLiteral("Server 2"));
            return;
        }
        // All four tunnel fields go into the profile's section; the port is stored as its text.
        QCOMPARE(f.Value(2, "Name"), storedName);
        QCOMPARE(f.Value(2, "Hostname"), QStringLiteral("host.example"));
        QCOMPARE(f.Value(2, "PortNumber"), QStringLiteral("4000"));
        QCOMPARE(f.Value(2, "Login"), QStringLiteral("me"));
        QCOMPARE(f.Value(2, "Password"), QStringLiteral("secret"));
        // The caption becomes the name, and Load becomes enabled at once.
        QCOMPARE(f.Button("load2")->text(), storedName);
        QVERIFY(f.Button("load2")->isEnabled());
        QCOMPARE(Fixture::FocusName(), QStringLiteral("ok"));
    }

    // A stored profile is overwritten only once the user said so.
    void saveOverNamedProfileAsks_data() {
        // NoButton rows queue no answer, so the box gets whatever it returns when nobody answers.
        QTest::addColumn<int>("answer"); // NoButton: nobody answers
        QTest::newRow("Yes") << int(QMessageBox::Yes);
        QTest::newRow("No") << int(QMessageBox::No);
        QTest::newRow("nobody answers") << int(QMessageBox::NoButton);
    }
    void saveOverNamedProfileAsks() {
        QFETCH(int, answer);
        // Profile 1 is named One, so Save as asks to overwrite and does not prompt for a name.
        Fixture f(kProfileOne);
        QVERIFY(f.Open());
        f.Edit("tunnelHost")->setText("new.example");
        f.Edit("tunnelPort")->setText("2222");
        f.Edit("login")->setText("l2");
        // An emptied password must be stored as an empty value, not left at p1.
        f.Edit("password")->setText("");
        if (answer != QMessageBox::NoButton)
            CMessageBox::SetNextAnswer(QMessageBox::StandardButton(answer));
        f.Click("save1");
        // A named profile keeps its name; no prompt is shown.
        QCOMPARE(CGenericStringDlg::AskedCount(), 0);
        QCOMPARE(CMessageBox::ShownCount(), 1);
        QCOMPARE(CMessageBox::LastText(),
                 QStringLiteral("Overwrite the server \"One\" with the values shown?"));
        QCOMPARE(CMessageBox::LastIcon(), QMessageBox::Question);
        QCOMPARE(CMessageBox::LastButtons(), QMessageBox::Yes | QMessageBox::No);
        // No, and no answer at all, both leave the file byte for byte as it was.
        if (answer != QMessageBox::Yes) {
            QCOMPARE(f.IniBytes(), kProfileOne);
            return;
        }
        QCOMPARE(f.Value(1, "Name"), QStringLiteral("One"));
        QCOMPARE(f.Value(1, "Hostname"), QStringLiteral("new.example"));
        QCOMPARE(f.Value(1, "PortNumber"), QStringLiteral("2222"));
        QCOMPARE(f.Value(1, "Login"), QStringLiteral("l2"));
        // The key is present and empty, not missing.
        QCOMPARE(f.Value(1, "Password"), QString());
    }

    void shiftClickUnnamed() {
        Fixture f(kProfileOne);
        QVERIFY(f.Open());
        // Shift turns Save as into rename; an unnamed profile cannot be renamed.
        f.shift = true;
        f.Click("save2");
        QCOMPARE(CMessageBox::ShownCount(), 1);
        QCOMPARE(CMessageBox::LastText(),
                 QStringLiteral("You need to create a server by saving it before renaming."));
        QCOMPARE(CMessageBox::LastIcon(), QMessageBox::Critical);
        QCOMPARE(CGenericStringDlg::AskedCount(), 0);
        QCOMPARE(f.IniBytes(), kProfileOne);
        // The refused rename changes neither file nor caption.
        QCOMPARE(f.Button("load2")->text(), QStringLiteral("Server 2"));
    }

    void rename_data() {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("boxAnswer");
        QTest::addColumn<QString>("storedName");
        QTest::addColumn<QString>("caption");
        const int none = QMessageBox::NoButton;
        // The name is trimmed before it is stored, and both captions follow.
        QTest::newRow("new name trimmed")
            << int(QDialog::Accepted) << "  Charlie " << none << "Charlie"
            << "Charlie";
        // A cancelled prompt keeps the old name even though it returns an empty text.
        QTest::newRow("cancel") << int(QDialog::Rejected) << "" << none << "Alpha"
                                << "Alpha";
        // Blanks count as empty, so the delete question follows; No keeps Alpha.
        QTest::newRow("blanks, then No")
            << int(QDialog::Accepted) << "   " << int(QMessageBox::No) << "Alpha"
            << "Alpha";
        // Empty plus Yes removes the whole section, and the caption goes back to the default.
        QTest::newRow("empty, then Yes deletes")
            << int(QDialog::Accepted) << "" << int(QMessageBox::Yes) << ""
            << "Server 2";
    }
    void rename() {
        QFETCH(int, answer);
        QFETCH(QString, typed);
        QFETCH(int, boxAnswer);
        QFETCH(QString, storedName);
        QFETCH(QString, caption);
        // Profile 3 is there to show that renaming or deleting profile 2 leaves its neighbour
        // alone.
        Fixture f("[Server2]\nName=Alpha\nHostname=alpha.example\n[Server3]\nName=Gamma\n");
        QVERIFY(f.Open());
        CGenericStringDlg::SetNextAnswer(QDialog::DialogCode(answer), typed);
        if (boxAnswer != QMessageBox::NoButton) {
            CMessageBox::SetNextAnswer(QMessageBox::StandardButton(boxAnswer));
        }
        // Held for the click: Save as becomes rename.
        f.shift = true;
        f.Click("save2");

        QCOMPARE(CGenericStringDlg::LastRequest().title, QStringLiteral("Set server name..."));
        QCOMPARE(CGenericStringDlg::LastRequest().prompt,
                 QStringLiteral("Enter a name  for this server (or empty to delete it)"));
        // The prompt opens with the current name, so accepting it unchanged keeps the name.
        QCOMPARE(CGenericStringDlg::LastRequest().initialText, QStringLiteral("Alpha"));
        // Only an empty or blank answer brings up the delete question.
        QCOMPARE(CMessageBox::ShownCount(), boxAnswer == QMessageBox::NoButton ? 0 : 1);
        if (boxAnswer != QMessageBox::NoButton) {
            QCOMPARE(CMessageBox::LastText(),
                     QStringLiteral("Do you really want to delete this server?"));
            QCOMPARE(CMessageBox::LastIcon(), QMessageBox::Question);
            QCOMPARE(CMessageBox::LastButtons(), QMessageBox::Yes | QMessageBox::No);
        }
        // A deleted profile loses its section, not just its Name key, so its Hostname is gone too.
        if (storedName.isEmpty()) {
            QVERIFY(!f.IniBytes().contains("[Server2]"));
            QCOMPARE(f.Value(2, "Hostname"), QStringLiteral("<missing>"));
        } else {
            QCOMPARE(f.Value(2, "Name"), storedName);
            // Renaming changes only the name; the stored hostname stays.
            QCOMPARE(f.Value(2, "Hostname"), QStringLiteral("alpha.example"));
        }
        QCOMPARE(f.Value(3, "Name"), QStringLiteral("Gamma"));
        QCOMPARE(f.Button("load2")->text(), caption);
        QCOMPARE(f.Button("save2")->text(), caption);
        // After a delete, Load is disabled again.
        QCOMPARE(f.Button("load2")->isEnabled(), !storedName.isEmpty());
    }

    // With nobody to answer, the delete question gets No.
    void unansweredDeleteQuestionKeepsProfile() {
        Fixture f("[Server2]\nName=Alpha\n");
        QVERIFY(f.Open());
        // An empty name leads to the delete question, for which no answer is queued.
        CGenericStringDlg::SetNextAnswer(QDialog::Accepted, "");
        f.shift = true;
        f.Click("save2");
        QCOMPARE(CMessageBox::ShownCount(), 1);
        QCOMPARE(f.Value(2, "Name"), QStringLiteral("Alpha"));
    }

    // A port is its field's whole text, white space around it aside: a typo is refused by
    // name, never read as the digits before it.
    void portValidation_data() {
        QTest::addColumn<QString>("tunnelText");
        QTest::addColumn<QString>("lanText");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("tunnelPort");
        const QString lan = "9871";
        const QString tunnelBetween = kTunnelPort + kBetween;
        const QString tunnelPositive = kTunnelPort + kPositive;
        // Below the range, so the "between" text is used.
        QTest::newRow("zero") << "0" << lan << tunnelBetween << "tunnelPort" << 0;
        QTest::newRow("65536") << "65536" << lan << tunnelBetween << "tunnelPort" << 0;
        // 4294967297 is 2^32 + 1; were it truncated to 32 bits it would read as the valid port 1.
        QTest::newRow("32-bit wrap is not 1")
            << "4294967297" << lan << tunnelBetween << "tunnelPort" << 0;
        // An overlong number still gets the range message, not the "positive integer" one.
        QTest::newRow("10000 digits")
            << QString(10000, '9') << lan << tunnelBetween << "tunnelPort" << 0;
        // A minus sign is not part of a positive integer, so the number is never checked against
        // the range.
        QTest::newRow("minus one") << "-1" << lan << tunnelPositive << "tunnelPort" << 0;
        QTest::newRow("empty") << "" << lan << tunnelPositive << "tunnelPort" << 0;
        QTest::newRow("only blanks") << "   " << lan << tunnelPositive << "tunnelPort" << 0;
        QTest::newRow("letters") << "abc" << lan << tunnelPositive << "tunnelPort" << 0;
        QTest::newRow("10000 letters")
            << QString(10000, 'a') << lan << tunnelPositive << "tunnelPort" << 0;
        // A letter o among the digits makes it no number, instead of being read as 1.
        QTest::newRow("letter o for a zero")
            << "1o369" << lan << tunnelPositive << "tunnelPort" << 0;
        // Trailing junk is refused, not cut off to 44443.
        QTest::newRow("letter after the digits")
            << "44443x" << lan << tunnelPositive << "tunnelPort" << 0;
        QTest::newRow("blank, digits, junk")
            << " 80x" << lan << tunnelPositive << "tunnelPort" << 0;
        // A blank inside the number is refused; only blanks around it are dropped.
        QTest::newRow("blank among the digits")
            << "10 368" << lan << tunnelPositive << "tunnelPort" << 0;
        // Blanks around the number are dropped, giving 80.
        QTest::newRow("blanks around") << "  80 " << lan << ""
                                       << "" << 80;
        // A tab counts as white space, like a blank.
        QTest::newRow("tab before digits") << "\t7" << lan << ""
                                           << "" << 7;
        QTest::newRow("highest") << "65535" << lan << ""
                                 << "" << 65535;
        QTest::newRow("lowest") << "1" << lan << ""
                                << "" << 1;
        QTest::newRow("LAN port out of range") << "80"
                                               << "0" << kLanPort + kBetween << "lanPort" << 0;
        QTest::newRow("LAN port with a typo") << "80"
                                              << "987l" << kLanPort + kPositive << "lanPort" << 0;
        // Both ports are bad; only the tunnel port is reported and given focus, so one box
        // appears.
        QTest::newRow("tunnel port checked first") << "x"
                                                   << "0" << tunnelPositive << "tunnelPort" << 0;
    }
    void portValidation() {
        QFETCH(QString, tunnelText);
        QFETCH(QString, lanText);
        QFETCH(QString, message);
        QFETCH(QString, focus);
        QFETCH(int, tunnelPort);
        Fixture f;
        // Set before Open so the dialog shows "before"; the host typed afterwards must reach
        // settings only when OK is accepted.
        f.dlg->settings.Hostname = "before";
        QVERIFY(f.Open());
        f.Edit("tunnelHost")->setText("after");
        f.Edit("tunnelPort")->setText(tunnelText);
        f.Edit("lanPort")->setText(lanText);
        f.Click("ok");

        // An empty message means every field passes: no box, accepted, and the typed host and port
        // written to settings.
        if (message.isEmpty()) {
            QCOMPARE(CMessageBox::ShownCount(), 0);
            QCOMPARE(f.dlg->result(), int(QDialog::Accepted));
            QCOMPARE(f.dlg->settings.TunnelPortNumber, tunnelPort);
            QCOMPARE(f.dlg->settings.Hostname, std::string("after"));
            return;
        }
        // A refusal keeps the dialog open, focuses the field at fault, and leaves every setting as
        // it was, the host included.
        QVERIFY(f.dlg->isVisible());
        QCOMPARE(CMessageBox::ShownCount(), 1);
        QCOMPARE(CMessageBox::LastText(), message);
        QCOMPARE(CMessageBox::LastIcon(), QMessageBox::Warning);
        QCOMPARE(Fixture::FocusName(), focus);
        QCOMPARE(f.dlg->settings.TunnelPortNumber, 10368);
        QCOMPARE(f.dlg->settings.Hostname, std::string("before"));
    }

    // An address the LAN cannot be reached at is refused by its field, at OK as at Save as.
    void broadcastAddressChecked_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("valid");
        // A subnet broadcast address passes.
        QTest::newRow("subnet broadcast") << "192.168.1.255"
                                          << "ok" << true;
        QTest::newRow("limited broadcast") << "255.255.255.255"
                                           << "ok" << true;
        QTest::newRow("part past 255") << "192.168.1.300"
                                       << "ok" << false;
        QTest::newRow("three parts") << "192.168.1"
                                     << "ok" << false;
        // A part with a leading zero is refused.
        QTest::newRow("leading zero") << "192.168.010.255"
                                      << "ok" << false;
        QTest::newRow("a name") << "lan"
                                << "ok" << false;
        QTest::newRow("empty") << ""
                               << "ok" << false;
        // Save as checks the address too; profile 2 is unnamed, and the name queued below would
        // let it write if the address passed.
        QTest::newRow("Save as") << "192.168.1.300"
                                 << "save2" << false;
    }
    void broadcastAddressChecked() {
        QFETCH(QString, typed);
        QFETCH(QString, button);
        QFETCH(bool, valid);
        Fixture f;
        QVERIFY(f.Open());
        f.Edit("broadcastAddress")->setText(typed);
        // Queued for the Save as row; OK rows never use it.
        CGenericStringDlg::SetNextAnswer(QDialog::Accepted, "Two");
        f.Click(button);
        if (valid) {
            QCOMPARE(CMessageBox::ShownCount(), 0);
            QCOMPARE(f.dlg->result(), int(QDialog::Accepted));
            QCOMPARE(f.dlg->settings.BroadcastAddress, typed.toStdString());
            return;
        }
        QVERIFY(f.dlg->isVisible());
        QCOMPARE(CMessageBox::ShownCount(), 1);
        QCOMPARE(CMessageBox::LastIcon(), QMessageBox::Warning);
        QVERIFY2(CMessageBox::LastText().startsWith("Broadcast IP address is not an IPv4 address"),
                 qPrintable(CMessageBox::LastText()));
        QCOMPARE(Fixture::FocusName(), QStringLiteral("broadcastAddress"));
        QCOMPARE(f.dlg->settings.BroadcastAddress, std::string("127.255.255.255"));
        // Nothing was written, and the fixture had no ini, so the file does not exist.
        QCOMPARE(f.IniBytes(), QByteArray());
    }

    void badPortStopsProfileOperations_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("asksName");
        QTest::newRow("save as named") << QString("save1") << false;
        QTest::newRow("save as unnamed") << QString("save2") << true;
    }
    void badPortStopsProfileOperations() {
        QFETCH(QString, button);
        QFETCH(bool, asksName);
        Fixture f(kProfileOne);
        QVERIFY(f.Open());
        f.Edit("tunnelHost")->setText("typed.example");
        // Port 0 is out of range, so both kinds of Save as must stop before writing.
        f.Edit("tunnelPort")->setText("0");
        CGenericStringDlg::SetNextAnswer(QDialog::Accepted, "New");
        // The overwrite question for named profile 1 is answered Yes, so only the bad port can
        // stop the save.
        if (!asksName)
            CMessageBox::SetNextAnswer(QMessageBox::Yes); // overwrite it
        f.Click(button);
        // An unnamed profile is still asked for its name before the port refuses the save.
        QCOMPARE(CGenericStringDlg::AskedCount(), asksName ? 1 : 0);
        // The last box shown is the port warning.
        QCOMPARE(CMessageBox::LastText(), kTunnelPort + kBetween);
        QCOMPARE(f.IniBytes(), kProfileOne);
        // The typed host stays in the dialog for the next try.
        QCOMPARE(f.Edit("tunnelHost")->text(), QStringLiteral("typed.example"));
        QCOMPARE(Fixture::FocusName(), QStringLiteral("tunnelPort"));
    }

    // Load changes the four tunnel fields (and the TLS fields the profile holds) together or
    // not at all. What the profile replaces is no reason to refuse; a bad field that stays, or
    // a profile without a usable port, is.
    void loadAllOrNothing_data() {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("field"); // spoiled before the load; empty: none
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("message"); // its start; empty: loads
        // Profile 1 plus TLS on and a pin, so Load replaces the pin field too.
        const QByteArray withTls = kProfileOne + "Tls=1\nTlsFingerprint=" + kPin + "\n";
        // A bad tunnel port does not block Load, because the profile replaces it.
        QTest::newRow("tunnel port out of range") << kProfileOne << "tunnelPort"
                                                  << "0"
                                                  << "";
        QTest::newRow("tunnel port no number") << kProfileOne << "tunnelPort"
                                               << "x"
                                               << "";
        QTest::newRow("bad pin, replaced by the profile's") << withTls << "tlsFingerprint"
                                                            << "xyz"
                                                            << "";
        // The LAN port is not replaced by Load, so its bad text blocks it.
        QTest::newRow("LAN port bad") << kProfileOne << "lanPort"
                                      << "x" << kLanPort + kPositive;
        QTest::newRow("broadcast address bad") << kProfileOne << "broadcastAddress"
                                               << "10.0.0.256"
                                               << "Broadcast IP address is not";
        // kProfileOne has no TLS keys, so the bad pin would stay, and Load refuses.
        QTest::newRow("bad pin, kept by a profile saved before TLS")
            << kProfileOne << "tlsFingerprint"
            << "xyz"
            << "Certificate SHA-256 is not";
        // PortNumber comes last, so each row appends its own value and a newline.
        const QByteArray head = "[Server1]\nName=One\nHostname=one.example\nLogin=l1\n"
                                "Password=p1\nPortNumber=";
        const QString unusable = "\"One\" was not loaded: its port number is not";
        QTest::newRow("stored port 0") << head + "0\n"
                                       << ""
                                       << "" << unusable;
        QTest::newRow("stored port not a number") << head + "abc\n"
                                                  << ""
                                                  << "" << unusable;
        QTest::newRow("stored port past 65535") << head + "65536\n"
                                                << ""
                                                << "" << unusable;
    }
    void loadAllOrNothing() {
        QFETCH(QByteArray, ini);
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(QString, message);
        Fixture f(ini);
        QVERIFY(f.Open());
        // The four fields Load replaces, paired index for index with the texts typed before each
        // load.
        const QStringList tunnelFields = {"tunnelHost", "tunnelPort", "login", "password"};
        const QStringList typedTexts = {"typed.example", "4321", "typed", "typed-pw"};
        for (int i = 0; i < tunnelFields.size(); ++i)
            f.Edit(tunnelFields[i])->setText(typedTexts[i]);
        // Spoils one field after the typed texts, so it is not overwritten.
        if (!field.isEmpty())
            f.Edit(field)->setText(typed);
        // Focus starts on login, so the checks below show where Load moves it.
        f.Edit("login")->setFocus();
        f.Click("load1");
        // Loading never writes the file, whether it succeeds or not.
        QCOMPARE(f.IniBytes(), ini);
        if (message.isEmpty()) {
            QCOMPARE(CMessageBox::ShownCount(), 0);
            const QStringList loaded = {"one.example", "1111", "l1", "p1"};
            for (int i = 0; i < tunnelFields.size(); ++i)
                QCOMPARE(f.Edit(tunnelFields[i])->text(), loaded[i]);
            QCOMPARE(Fixture::FocusName(), QStringLiteral("ok"));
            return;
        }
        QCOMPARE(CMessageBox::ShownCount(), 1);
        QCOMPARE(CMessageBox::LastIcon(), QMessageBox::Warning);
        QVERIFY2(CMessageBox::LastText().startsWith(message), qPrintable(CMessageBox::LastText()));
        // On refusal every tunnel field keeps what was typed, including the spoiled one.
        for (int i = 0; i < tunnelFields.size(); ++i) {
            QCOMPARE(f.Edit(tunnelFields[i])->text(),
                     tunnelFields[i] == field ? typed : typedTexts[i]);
        }
        // Rows that spoil a field expect focus on it; rows with an unusable stored port spoil none
        // and are not checked for focus.
        if (!field.isEmpty()) {
            QCOMPARE(f.Edit(field)->text(), typed);
            QCOMPARE(Fixture::FocusName(), field);
        }
        // Load changes the fields only; settings are written by OK.
        QCOMPARE(f.dlg->settings.Hostname, std::string());
    }

    // A profile saved before TLS leaves the TLS fields as they are: loading it never turns an
    // encrypted tunnel into a clear one. A profile that holds them sets them.
    void loadTlsFields_data() {
        QTest::addColumn<QByteArray>("tlsKeys"); // of the profile
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QByteArray>("pin");
        const QByteArray other = QByteArray(64, 'b');
        // No TLS keys: the tick and pin already in the dialog stay.
        QTest::newRow("saved before TLS") << QByteArray() << true << kPin;
        // Stored keys with TLS off and an empty pin turn TLS off and clear the pin.
        QTest::newRow("clear, without a pin")
            << QByteArray("Tls=0\nTlsFingerprint=\n") << false << QByteArray();
        QTest::newRow("its own pin") << "Tls=1\nTlsFingerprint=" + other + "\n" << true << other;
    }
    void loadTlsFields() {
        QFETCH(QByteArray, tlsKeys);
        QFETCH(bool, tls);
        QFETCH(QByteArray, pin);
        Fixture f(kProfileOne + tlsKeys);
        // TLS on with a pin and the TLS port 10369, so the check box, the pin and the port start
        // in TLS state.
        f.dlg->settings.Tls = 1;
        f.dlg->settings.TlsFingerprint = kPin.toStdString();
        f.dlg->settings.TunnelPortNumber = 10369;
        QVERIFY(f.Open());
        f.Click("load1");
        QCOMPARE(CMessageBox::ShownCount(), 0);
        // The profile's port wins over the TLS default shown before.
        QCOMPARE(f.Edit("tunnelPort")->text(), QStringLiteral("1111"));
        QCOMPARE(f.Control<QCheckBox>("tls")->isChecked(), tls);
        QCOMPARE(f.Edit("tlsFingerprint")->text(), QString::fromLatin1(pin));
        // No question comes at OK, because no row ends with a pin and TLS off.
        f.Click("ok");
        QCOMPARE(f.dlg->result(), int(QDialog::Accepted));
        QCOMPARE(f.dlg->settings.Tls, tls ? 1 : 0);
        QCOMPARE(QByteArray::fromStdString(f.dlg->settings.TlsFingerprint), pin);
    }

    // Ticking TLS offers the server's TLS port in place of the plain default, and unticking
    // it the other way; a pin entered means TLS. A port set by hand stays.
    void tlsTicksAndPort_data() {
        QTest::addColumn<bool>("tlsBefore");
        QTest::addColumn<QString>("portBefore");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("tlsAfter");
        QTest::addColumn<QString>("portAfter");
        // Ticking at the plain default 10368 offers the TLS default 10369.
        QTest::newRow("tick at the plain default") << false << "10368"
                                                   << "click" << true << "10369";
        QTest::newRow("tick at a port of one's own") << false << "4000"
                                                     << "click" << true << "4000";
        // Unticking at 10369 goes back to 10368.
        QTest::newRow("untick at the TLS default") << true << "10369"
                                                   << "click" << false << "10368";
        QTest::newRow("untick at a port of one's own") << true << "10370"
                                                       << "click" << false << "10370";
        // Typing a pin ticks TLS, and the port moves as if it had been clicked.
        QTest::newRow("pin typed, TLS off") << false << "10368"
                                            << "pin" << true << "10369";
        QTest::newRow("pin typed, port of one's own") << false << "5000"
                                                      << "pin" << true << "5000";
        // TLS is already on, so typing a pin changes nothing, not even the plain default port.
        QTest::newRow("pin typed, TLS already on") << true << "10368"
                                                   << "pin" << true << "10368";
        // Blanks are not a pin and leave TLS alone.
        QTest::newRow("blanks typed are no pin") << false << "10368"
                                                 << "blanks" << false << "10368";
    }
    void tlsTicksAndPort() {
        QFETCH(bool, tlsBefore);
        QFETCH(QString, portBefore);
        QFETCH(QString, action);
        QFETCH(bool, tlsAfter);
        QFETCH(QString, portAfter);
        Fixture f;
        // Set before Open so the check box starts in that state; the port is typed afterwards.
        f.dlg->settings.Tls = tlsBefore ? 1 : 0;
        QVERIFY(f.Open());
        f.Edit("tunnelPort")->setText(portBefore);
        if (action == "click")
            f.Control<QCheckBox>("tls")->click();
        else
            QTest::keyClicks(f.Edit("tlsFingerprint"),
                             action == "pin" ? QString::fromLatin1(kPin) : "  ");
        QCOMPARE(f.Control<QCheckBox>("tls")->isChecked(), tlsAfter);
        QCOMPARE(f.Edit("tunnelPort")->text(), portAfter);
    }

    // A pin with TLS unticked would go unchecked over a clear tunnel: OK asks first, and only
    // Yes keeps it so.
    void pinWithoutTlsAsks_data() {
        QTest::addColumn<int>("answer"); // NoButton: nobody answers
        QTest::newRow("Yes") << int(QMessageBox::Yes);
        QTest::newRow("No") << int(QMessageBox::No);
        QTest::newRow("nobody answers") << int(QMessageBox::NoButton);
    }
    void pinWithoutTlsAsks() {
        QFETCH(int, answer);
        Fixture f;
        QVERIFY(f.Open());
        // Typing the pin ticks TLS, so the click that follows unticks it, leaving a pin with TLS
        // off.
        QTest::keyClicks(f.Edit("tlsFingerprint"), QString::fromLatin1(kPin));
        f.Control<QCheckBox>("tls")->click();
        QVERIFY(!f.Control<QCheckBox>("tls")->isChecked());
        if (answer != QMessageBox::NoButton)
            CMessageBox::SetNextAnswer(QMessageBox::StandardButton(answer));
        f.Click("ok");
        QCOMPARE(CMessageBox::ShownCount(), 1);
        QCOMPARE(CMessageBox::LastIcon(), QMessageBox::Question);
        QCOMPARE(CMessageBox::LastButtons(), QMessageBox::Yes | QMessageBox::No);
        QVERIFY(CMessageBox::LastText().startsWith(
            "Certificate SHA-256 holds a pin, but Encrypted (TLS) is not ticked"));
        // Only Yes accepts: TLS stays off, and the pin is kept in settings.
        if (answer == QMessageBox::Yes) {
            QCOMPARE(f.dlg->result(), int(QDialog::Accepted));
            QCOMPARE(f.dlg->settings.Tls, 0);
            QCOMPARE(QByteArray::fromStdString(f.dlg->settings.TlsFingerprint), kPin);
            return;
        }
        // No, or no answer, keeps the dialog open with focus on the TLS check box and writes
        // nothing to settings.
        QVERIFY(f.dlg->isVisible());
        QCOMPARE(Fixture::FocusName(), QStringLiteral("tls"));
        QCOMPARE(f.dlg->settings.TlsFingerprint, std::string());

        // Ticked, it goes through without a question.
        f.Control<QCheckBox>("tls")->click();
        f.Click("ok");
        // Still one box, the first: the second OK asked nothing.
        QCOMPARE(CMessageBox::ShownCount(), 1);
        QCOMPARE(f.dlg->result(), int(QDialog::Accepted));
        QCOMPARE(f.dlg->settings.Tls, 1);
    }

    // Dialog, ini file and command line agree on what a person typed: UTF-8 bytes throughout,
    // so a profile saved in the dialog is chosen with -p from a terminal and a name typed
    // into the ini by hand shows as typed.
    void utf8TextAgrees_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("handEdited");
        // Three names: one within Latin-1, one outside it, and CJK text.
        const QString koeln = QStringLiteral("K\u00F6ln");
        const QString lodz = QStringLiteral("\u0141\u00F3d\u017A");
        const QString tokyo = QStringLiteral("\u6771\u4EAC");
        QTest::newRow("K\u00f6ln saved in the dialog") << koeln << "h\u00E9te" << false;
        QTest::newRow("L\u00f3d\u017a (outside Latin-1) saved in the dialog")
            << lodz << lodz + ".example" << false;
        QTest::newRow("CJK saved in the dialog") << tokyo << tokyo << false;
        QTest::newRow("K\u00f6ln typed into the ini") << koeln << "h\u00E9te" << true;
        QTest::newRow("L\u00f3d\u017a typed into the ini") << lodz << "x" << true;
    }
    void utf8TextAgrees() {
        QFETCH(QString, name);
        QFETCH(QString, host);
        QFETCH(bool, handEdited);
        // The bytes expected everywhere: in settings, in the ini file and in what ApplyProfile
        // matches.
        const QByteArray nameBytes = name.toUtf8();
        const QByteArray hostBytes = host.toUtf8();
        // The file as a hand edit would leave it; the name also serves as the login.
        const QByteArray ini = "[Server1]\nName=" + nameBytes + "\nHostname=" + hostBytes +
                               "\nPortNumber=1234\nLogin=" + nameBytes + "\nPassword=\n";
        // The dialog rows start without a file and create it through Save as.
        Fixture f(handEdited ? ini : QByteArray());
        if (!handEdited) {
            QVERIFY(f.Open());
            f.Edit("tunnelHost")->setText(host);
            f.Edit("tunnelPort")->setText("1234");
            f.Edit("login")->setText(name);
            // Profile 1 is unnamed here, so Save as asks and gets this name.
            CGenericStringDlg::SetNextAnswer(QDialog::Accepted, name);
            f.Click("save1");
            f.Click("ok");
            QCOMPARE(f.dlg->result(), int(QDialog::Accepted));
            QCOMPARE(QByteArray::fromStdString(f.dlg->settings.Hostname), hostBytes);
            QCOMPARE(QByteArray::fromStdString(f.dlg->settings.Login), nameBytes);
            // The line ending the store writes on this platform, taken from TestKit.
            QVERIFY(f.IniBytes().contains("Name=" + nameBytes + PlatformLineEnd()));
            QVERIFY(f.IniBytes().contains("Hostname=" + hostBytes + PlatformLineEnd()));
        }

        // The dialog shows the stored name and loads the profile as typed.
        COptionsDlg again(*f.store);
        // Valid ports, so the second dialog can be shown; their values play no part in the checks.
        again.settings.TunnelPortNumber = 1;
        again.settings.LanPortNumber = 1;
        again.show();
        QCOMPARE(again.findChild<QPushButton*>("load1")->text(), name);
        // Loads directly, without a click.
        again.LoadServer(1);
        QCOMPARE(again.findChild<QLineEdit*>("tunnelHost")->text(), host);
        QCOMPARE(again.findChild<QLineEdit*>("login")->text(), name);

        // -p NAME from a UTF-8 terminal reaches the program as these bytes.
        Settings settings;
        // Looks the profile up by name as -p would, and fills the settings from it.
        QVERIFY(ApplyProfile(*f.store, settings, nameBytes.toStdString()));
        QCOMPARE(QByteArray::fromStdString(settings.Hostname), hostBytes);
    }

    // Text that is not UTF-8 (an older version's or a Windows editor's) shows as Latin-1 and
    // goes back byte for byte while untouched; what the user edits is stored as UTF-8.
    void storedTextShownAndKept() {
        // The byte 0xFC is not valid UTF-8 on its own, so the name is shown as Latin-1.
        const QByteArray latin1Name = "M\xFCnchen";
        Fixture f("[Server1]\nName=" + latin1Name +
                  "\nHostname=h\nLogin=J\x9Argen\nPassword=caf\xE9\n");
        // A non-UTF-8 broadcast address in settings is shown as Latin-1 too.
        f.dlg->settings.BroadcastAddress = "b\xE9";
        QVERIFY(f.Open());
        const QString shownName = QStringLiteral("M\u00FCnchen");
        QCOMPARE(f.Button("load1")->text(), shownName);
        QCOMPARE(f.Edit("broadcastAddress")->text(), QStringLiteral("b\u00E9"));

        // Renamed to the text it showed: nothing changes in the file.
        const QByteArray before = f.IniBytes();
        f.shift = true;
        CGenericStringDlg::SetNextAnswer(QDialog::Accepted, shownName);
        f.Click("save1");
        QCOMPARE(f.IniBytes(), before);
        // A changed name is stored as UTF-8, so the ü becomes two bytes.
        CGenericStringDlg::SetNextAnswer(QDialog::Accepted, shownName + " 2");
        f.Click("save1");
        QCOMPARE(f.store->ReadServerName(1), std::string("M\xC3\xBCnchen 2"));
        f.shift = false;

        // Shown, but no address: it has to be mended before Load or OK takes anything.
        f.Click("load1");
        QVERIFY(CMessageBox::LastText().startsWith("Broadcast IP address is not"));
        f.Edit("broadcastAddress")->setText(QStringLiteral("10.0.0.255"));
        f.Click("load1");
        // Untouched loaded text keeps each byte as its own character.
        QCOMPARE(f.Edit("login")->text(), QStringLiteral("J\u009Argen"));
        QCOMPARE(f.Edit("password")->text(), QStringLiteral("caf\u00E9"));
        f.Edit("tunnelHost")->setText(QStringLiteral("h\u00E9"));
        // The edited host is stored as UTF-8, while login and password go back with their original
        // bytes.
        f.Click("ok");
        QCOMPARE(f.dlg->result(), int(QDialog::Accepted));
        QCOMPARE(f.dlg->settings.Hostname, std::string("h\xC3\xA9"));
        QCOMPARE(f.dlg->settings.Login, std::string("J\x9Argen"));
        QCOMPARE(f.dlg->settings.Password, std::string("caf\xE9"));
    }

    // A value the ini file cannot hold is refused by its own field, as a bad port is: the
    // message names it, the focus goes to it, and what else the user changed stays in the
    // dialog for the next try. Load replaces the tunnel texts, so a bad one there is no reason
    // to refuse it.
    void unstorableValueRefusedByItsField_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("named"); // empty: accepted
        const QString ok = "ok";
        QTest::newRow("password pasted with its line break") << "password"
                                                             << "secret\n"
                                                             << ok << "Password";
        QTest::newRow("login with a CR") << "login"
                                         << "op\rx" << ok << "Login";
        QTest::newRow("host with a NUL")
            << "tunnelHost" << QString::fromLatin1("a\0b", 3) << ok << "Hostname or IP address";
        QTest::newRow("broadcast address with CR LF") << "broadcastAddress"
                                                      << "127.0.0.255\r\n"
                                                      << ok << "Broadcast IP address";
        QTest::newRow("Save as with a bad login") << "login"
                                                  << "op\n"
                                                  << "save2"
                                                  << "Login";
        // Load replaces the password, so its bad text is no reason to refuse; the field then shows
        // p1.
        QTest::newRow("Load over a bad password") << "password"
                                                  << "x\n"
                                                  << "load1"
                                                  << "";
        // Load does not replace the broadcast address, so it refuses.
        QTest::newRow("Load with a bad broadcast address") << "broadcastAddress"
                                                           << "x\n"
                                                           << "load1"
                                                           << "Broadcast IP address";
    }
    void unstorableValueRefusedByItsField() {
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(QString, button);
        QFETCH(QString, named);
        Fixture f(kProfileOne);
        QVERIFY(f.Open());
        // A change outside the bad field; it must not reach settings on refusal but must arrive
        // with the mended OK.
        f.Control<QCheckBox>("keepAlive")->setChecked(true);
        f.Edit(field)->setText(typed);
        // Queued for the save2 row, where profile 2 is unnamed and asks for a name.
        CGenericStringDlg::SetNextAnswer(QDialog::Accepted, "Two");
        f.Click(button);
        // Nothing is written in any row, including the Load rows.
        QCOMPARE(f.IniBytes(), kProfileOne);
        if (named.isEmpty()) {
            QCOMPARE(CMessageBox::ShownCount(), 0);
            QCOMPARE(f.Edit(field)->text(), QStringLiteral("p1"));
            return;
        }
        QVERIFY(f.dlg->isVisible());
        QCOMPARE(CMessageBox::ShownCount(), 1);
        QCOMPARE(CMessageBox::LastIcon(), QMessageBox::Warning);
        QVERIFY2(CMessageBox::LastText().startsWith(named + " holds a line break or a NUL"),
                 qPrintable(CMessageBox::LastText()));
        QCOMPARE(Fixture::FocusName(), field);
        // Refused, so the ticked keep-alive has not reached settings yet.
        QCOMPARE(f.dlg->settings.HeartBeat, 0);

        // Mended, the same OK takes every change.
        f.Edit(field)->setText(field == "broadcastAddress" ? QStringLiteral("10.0.0.255")
                                                           : QStringLiteral("fixed"));
        f.Click("ok");
        QCOMPARE(f.dlg->result(), int(QDialog::Accepted));
        QCOMPARE(f.dlg->settings.HeartBeat, 1);
    }

    void unstorableNameRefused() {
        Fixture f;
        QVERIFY(f.Open());
        // The name prompt returns two lines; profile 1 is unnamed because the fixture has no ini.
        CGenericStringDlg::SetNextAnswer(QDialog::Accepted, "two\nlines");
        f.Click("save1");
        QVERIFY(CMessageBox::LastText().startsWith("The server name holds a line break"));
        // The refused name creates no file.
        QCOMPARE(f.IniBytes(), QByteArray());
    }

    void iniGoneWhileOpen_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("file removed") << "file removed";
        QTest::newRow("directory removed") << "directory removed";
        QTest::newRow("file replaced by a directory") << "file replaced by a directory";
        QTest::newRow("read-only") << "read-only";
    }
    void iniGoneWhileOpen() {
        QFETCH(QString, change);
        // Two named profiles, so Load, overwrite and delete each have something to act on.
        Fixture f(kProfileOne + "[Server2]\nName=Two\n");
        QVERIFY(f.Open());
        if (change == "file removed") {
            QVERIFY(QFile::remove(f.IniPath()));
        } else if (change == "directory removed") {
            QVERIFY(QDir(f.CfgDir()).removeRecursively());
        } else if (change == "file replaced by a directory") {
            QVERIFY(QFile::remove(f.IniPath()));
            // Leaves a directory with a child at the ini path, so a file cannot be written there.
            QVERIFY(QDir().mkpath(f.IniPath() + "/inner"));
        } else {
            // Both the file and its directory lose write permission.
            QVERIFY(QFile::setPermissions(f.IniPath(), QFileDevice::ReadOwner));
            QVERIFY(
                QFile::setPermissions(f.CfgDir(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        }
        // Load, Save as, delete and OK are each tried on the changed file; whatever they report,
        // OK must still accept.
        f.Click("load1");
        CGenericStringDlg::SetNextAnswer(QDialog::Accepted, "Again");
        f.Click("save1");
        // Rename with an empty name and a Yes to the delete question.
        f.shift = true;
        CGenericStringDlg::SetNextAnswer(QDialog::Accepted, "");
        CMessageBox::SetNextAnswer(QMessageBox::Yes);
        f.Click("save2");
        f.shift = false;
        f.Click("ok");
        QCOMPARE(f.dlg->result(), int(QDialog::Accepted));
        // Whatever the file now holds, the buttons show it.
        for (int n = 1; n <= kServerProfileCount; ++n) {
            // Read back through the store now, so the buttons are compared with what the file
            // holds after the change.
            const std::string name = f.store->ReadServerName(n);
            const std::size_t i = static_cast<std::size_t>(n - 1);
            QCOMPARE(f.Button(COptionsDlg::SaveButtonName(i + 1))->text(),
                     name.empty() ? QStringLiteral("Server %1").arg(n)
                                  : QString::fromStdString(name));
            QCOMPARE(f.Button(COptionsDlg::LoadButtonName(i + 1))->isEnabled(), !name.empty());
        }
        // Gives the directory its write permission back so the temporary directory can be removed;
        // in the other rows the call only reports failure.
        QFile::setPermissions(f.CfgDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner);
    }

    // The seam the main window's tests drive the dialog with.
    void scriptedExec() {
        Fixture f;
        // The dialog runs the queued script inside exec; clicking OK there makes exec return
        // Accepted.
        COptionsDlg::SetNextScript([](COptionsDlg& dlg) {
            dlg.findChild<QLineEdit*>("tunnelHost")->setText("scripted.example");
            dlg.findChild<QPushButton*>("ok")->click();
        });
        // The script's host reaches settings through OK.
        QCOMPARE(f.dlg->exec(), int(QDialog::Accepted));
        QCOMPARE(f.dlg->settings.Hostname, std::string("scripted.example"));

        Fixture g;
        // This script never presses OK.
        COptionsDlg::SetNextScript(
            [](COptionsDlg& dlg) { dlg.findChild<QLineEdit*>("tunnelHost")->setText("dropped"); });
        // With no OK clicked exec returns Rejected, hides the dialog and leaves settings
        // unwritten, so "dropped" never arrives.
        QCOMPARE(g.dlg->exec(), int(QDialog::Rejected));
        QVERIFY(!g.dlg->isVisible());
        QCOMPARE(g.dlg->settings.Hostname, std::string());
    }
};

// Creates the application and runs every private slot; the moc include is needed because the
// Q_OBJECT class is defined in this file.
QTEST_MAIN(TestOptionsDlg)
#include "TestOptionsDlg.moc"
