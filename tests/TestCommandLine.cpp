/*
 * Tests how the desktop program reads its command line: multi-instance mode, profile name, and the
 * config directory and ini path that arguments move within StartupPaths. It also covers the
 * default places, MakeDirectories, when help or version text is printed, and the port parsers,
 * including the ParsePortNumber the server's command line uses. init gives each test a fresh
 * temporary directory. "<root>" in the expected data stands for that directory's path with a
 * trailing slash and is expanded before comparing. Returned paths are normalised to forward
 * slashes, so the same rows hold on Windows.
 */
#include "CommandLine.h"
#include "PortNumber.h"
#include "StartupPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// Needed so DataRootSource can be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(DataRootSource)

namespace {
// The config directory and ini that the Folder data root yields under the temporary root, as these
// rows expect when no -a or -i moves them.
const QString kDefaultConfig = "<root>Zentrik/cfg/";
const QString kDefaultIni = "<root>Zentrik/cfg/Kavlink.ini";
// 300 characters, longer than both cut lengths the rows expect: 259 for a profile and 255 for a
// path name.
const QString kLong(300, 'w');
} // namespace

class TestCommandLine : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

    // The trailing slash makes "<root>x" expand to a name inside the directory.
    QString Root() const { return m_dir->path() + '/'; }
    // Replaces every "<root>", working on its own copy of the text.
    QString Expand(QString text) const { return text.replace("<root>", Root()); }
    // A path as the tests write it: Windows' backslashes read as slashes.
    static QString Path(const std::string& path) {
        return QDir::fromNativeSeparators(QString::fromStdString(path));
    }
    bool IsDirectory(const std::string& path) const {
        return QFileInfo(QString::fromStdString(path)).isDir();
    }

private slots:
    // Runs before each test function and each data row. Replacing the pointer deletes the previous
    // temporary directory.
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }

    void parse_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("multi");
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("configDirectory");
        QTest::addColumn<QString>("iniPath");
        // config and ini default to the default places, so most rows give only the flags and the
        // expected profile.
        auto row = [](const char* name, const QStringList& arguments, bool multi,
                      const QString& profile, const QString& config = kDefaultConfig,
                      const QString& ini = kDefaultIni) {
            QTest::newRow(name) << arguments << multi << profile << config << ini;
        };
        row("no arguments", {}, false, "");
        row("-m", {"-m"}, true, "");
        row("--multi-instance", {"--multi-instance"}, true, "");
        row("-mx: -m, then x ends the parse", {"-mx", "-p", "P"}, true, "");
        row("-m then an unknown word", {"-m", "stray", "-p", "P"}, true, "");
        row("stray word before -m", {"stray", "-m"}, false, "");
        row("-M", {"-M"}, false, "");
        row("/m", {"/m"}, false, "");
        row("--Profile", {"--Profile", "P", "-m"}, false, "");
        row("last -p wins", {"-p", "Contest", "-p", "Home"}, false, "Home");
        row("--profile at the end", {"-m", "--profile"}, true, "");
        row("-p with only blanks after it", {"-p", "", ""}, false, "");
        // The words pass through Join into one string before Parse splits it again, which is why
        // "My Home" yields the profile "My".
        row("-p takes one word", {"-p", "My Home", "-m"}, false, "My");
        row("quotes are ordinary", {"-p", "\"Home\""}, false, "\"Home\"");
        row("long forms", {"--profile", "P", "--alternate-ini", "x.ini"}, false, "P",
            kDefaultConfig, "<root>Zentrik/cfg/x.ini");
        row("short form then long form", {"-a", "--alternate-appdata", "D"}, false, "",
            "<root>D/cfg/", "<root>D/cfg/Kavlink.ini");
        row("-i then -a: -a resets the ini", {"-i", "my.ini", "-a", "D"}, false, "", "<root>D/cfg/",
            "<root>D/cfg/Kavlink.ini");
        row("-a then -i: relative to D", {"-a", "D", "-i", "my.ini"}, false, "", "<root>D/cfg/",
            "<root>D/cfg/my.ini");
        row("-a with a separator", {"-a", "<root>abs"}, false, "", "<root>abs/cfg/",
            "<root>abs/cfg/Kavlink.ini");
        row("-a ending in a separator", {"--alternate-appdata", "<root>abs/"}, false, "",
            "<root>abs/cfg/", "<root>abs/cfg/Kavlink.ini");
        row("-i with a separator", {"-i", "<root>elsewhere/k.ini"}, false, "", kDefaultConfig,
            "<root>elsewhere/k.ini");
        row("-a at the end", {"-a"}, false, "");
        // The single word is 302 characters. Cutting the profile to 259 drops the "-m" at its end,
        // so multi-instance stays off.
        row("overlong -p is cut, its tail not parsed", {"-p", kLong + "-m"}, false,
            QString(259, 'w'));
        // Here "-m" is a separate word, so it is still read after the ini name is cut to 255.
        row("overlong -i is cut", {"-i", kLong, "-m"}, true, "", kDefaultConfig,
            "<root>Zentrik/cfg/" + QString(255, 'w'));
        row("overlong -a is cut", {"-a", kLong}, false, "", "<root>" + QString(255, 'w') + "/cfg/",
            "<root>" + QString(255, 'w') + "/cfg/Kavlink.ini");
    }
    void parse() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, multi);
        QFETCH(QString, profile);
        QFETCH(QString, configDirectory);
        QFETCH(QString, iniPath);
        std::vector<std::string> words;
        for (const QString& argument : arguments)
            words.push_back(Expand(argument).toStdString());
        // The temporary directory is the data root. The program directory "/prog/" never shows in
        // these rows' expected paths, which all sit under the root.
        StartupPaths paths =
            StartupPaths::Defaults(DataRootSource::Folder, m_dir->path().toStdString(), "/prog/");
        const CommandLine options = CommandLine::Parse(CommandLine::Join(words), paths);
        QCOMPARE(options.MultiInstance, multi);
        QCOMPARE(QString::fromStdString(options.ProfileName), profile);
        QCOMPARE(Path(paths.ConfigDirectory), Expand(configDirectory));
        QCOMPARE(Path(paths.IniPath), Expand(iniPath));
        // The default directories exist whatever the arguments, and so does the one in use.
        QVERIFY(IsDirectory(Expand(kDefaultConfig).toStdString()));
        QVERIFY(IsDirectory(paths.ConfigDirectory));
    }

    void default_places_data() {
        QTest::addColumn<DataRootSource>("source");
        QTest::addColumn<QString>("dataRoot");
        QTest::addColumn<QString>("configDirectory");
        QTest::addColumn<QString>("iniPath");
        QTest::newRow("configuration folder")
            << DataRootSource::Folder << "<root>" << kDefaultConfig << kDefaultIni;
        QTest::newRow("no folder: program directory")
            << DataRootSource::ProgramDirectory << "<root>prog/"
            << "<root>prog/cfg/"
            << "<root>prog/cfg/Kavlink.ini";
    }
    void default_places() {
        QFETCH(DataRootSource, source);
        QFETCH(QString, dataRoot);
        QFETCH(QString, configDirectory);
        QFETCH(QString, iniPath);
        // prog must exist before Defaults, so that the ProgramDirectory row has a real program
        // directory.
        QVERIFY(QDir(m_dir->path()).mkdir("prog"));
        const StartupPaths paths = StartupPaths::Defaults(source, m_dir->path().toStdString(),
                                                          Expand("<root>prog/").toStdString());
        QCOMPARE(Path(paths.DataRoot), Expand(dataRoot));
        QCOMPARE(Path(paths.ConfigDirectory), Expand(configDirectory));
        QCOMPARE(Path(paths.IniPath), Expand(iniPath));
        QVERIFY(IsDirectory(paths.ConfigDirectory));

        // A bare -a name goes under the data root, whichever it is.
        StartupPaths moved = paths;
        // A bare -a name goes under the data root, and -i F.ini is then read relative to that new
        // cfg directory.
        CommandLine::Parse("-a D -i F.ini", moved);
        QCOMPARE(Path(moved.IniPath), Expand(dataRoot) + "D/cfg/F.ini");
        QVERIFY(IsDirectory(moved.ConfigDirectory));
    }

    void make_directories_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("created");
        QTest::addColumn<QStringList>("absent");
        QTest::newRow("every level")
            << "<root>a/b/c/" << QStringList{"a", "a/b", "a/b/c"} << QStringList{};
        QTest::newRow("file name not created")
            << "<root>a/file.ini" << QStringList{"a"} << QStringList{"a/file.ini"};
        QTest::newRow("relative path")
            << "rel/sub/" << QStringList{"rel", "rel/sub"} << QStringList{};
        QTest::newRow("no separator creates nothing")
            << "plain" << QStringList{} << QStringList{"plain"};
        QTest::newRow("doubled separators")
            << "<root>x//y/" << QStringList{"x", "x/y"} << QStringList{};
    }
    void make_directories() {
        QFETCH(QString, path);
        QFETCH(QStringList, created);
        QFETCH(QStringList, absent);
        // Relative rows resolve against the current directory, so it is switched to the temporary
        // one. It is restored before any check below, so a failing check cannot leave it changed
        // for later tests.
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_dir->path()));
        MakeDirectories(Expand(path).toStdString());
        QDir::setCurrent(previous);
        for (const QString& name : created)
            QVERIFY2(QFileInfo(m_dir->filePath(name)).isDir(), qPrintable(name));
        for (const QString& name : absent)
            QVERIFY2(!QFileInfo::exists(m_dir->filePath(name)), qPrintable(name));
    }

    void information_text_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("printed"); // "-" for nothing printed: the program starts
        const QString usage = QString::fromStdString(HelpText());
        // The help text must begin with the usage line followed by a newline.
        QVERIFY(usage.startsWith(QString::fromStdString(UsageText()) + '\n'));
        QTest::newRow("help") << QStringList{"--help"} << usage;
        QTest::newRow("version") << QStringList{"--version"} << "Kavlink 1.18.0\n";
        QTest::newRow("help first, more after") << QStringList{"--help", "-m"} << usage;
        QTest::newRow("no arguments") << QStringList{} << "-";
        // Only the first word can ask for help or version. Anywhere else, InformationText returns
        // nothing and the row expects "-".
        QTest::newRow("not first: read as now") << QStringList{"-m", "--help"} << "-";
        QTest::newRow("profile named --help") << QStringList{"-p", "--help"} << "-";
        QTest::newRow("case counts") << QStringList{"--Help"} << "-";
        QTest::newRow("short form is not help") << QStringList{"-h"} << "-";
    }

    void information_text() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, printed);
        std::vector<std::string> words;
        for (const QString& a : arguments)
            words.push_back(a.toStdString());
        const std::optional<std::string> text = InformationText(words);
        QCOMPARE(text ? QString::fromStdString(*text) : QString("-"), printed);
    }

    void portNumber_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("allowZero");
        QTest::addColumn<int>("port"); // -1: refused
        QTest::newRow("default tunnel port") << "10368" << false << 10368;
        QTest::newRow("highest") << "65535" << false << 65535;
        QTest::newRow("past the highest") << "65536" << false << -1;
        // The same "0" is accepted or refused depending on allowZero.
        QTest::newRow("zero where it picks one") << "0" << true << 0;
        QTest::newRow("zero where it cannot") << "0" << false << -1;
        QTest::newRow("leading zeros") << "00080" << false << 80;
        QTest::newRow("sign") << "+80" << false << -1;
        QTest::newRow("blank") << " 80" << false << -1;
        QTest::newRow("letters after") << "80x" << false << -1;
        QTest::newRow("empty") << "" << true << -1;
        // Ten characters are refused even though the value, 10368, is in range, while the
        // five-character "00080" passes.
        QTest::newRow("long") << "0000010368" << false << -1;
    }
    void portNumber() {
        QFETCH(QString, text);
        QFETCH(bool, allowZero);
        QFETCH(int, port);
        const auto parsed = ParsePortNumber(text, allowZero);
        QCOMPARE(parsed ? int(*parsed) : -1, port);
    }

    // The same parser as an entry field reads it (the options dialog's ports).
    void portField_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("port");
        const int valid = int(PortText::Valid);
        const int notANumber = int(PortText::NotANumber);
        const int outOfRange = int(PortText::OutOfRange);
        QTest::newRow("plain") << "10368" << valid << 10368;
        QTest::newRow("blanks and tabs around") << " \t 80\t " << valid << 80;
        QTest::newRow("leading zeros") << "00080" << valid << 80;
        // A typo is refused, not read as the digits before it or as a lesser number.
        QTest::newRow("junk after the digits") << "44443x" << notANumber << -1;
        QTest::newRow("letter among the digits") << "1o369" << notANumber << -1;
        QTest::newRow("blank among the digits") << "10 368" << notANumber << -1;
        QTest::newRow("zero") << "0" << outOfRange << -1;
        QTest::newRow("past the highest") << "65536" << outOfRange << -1;
        // 4294967297 is 2^32 + 1, which would read as 1 if reduced modulo 2^32.
        QTest::newRow("32-bit wrap is not 1") << "4294967297" << outOfRange << -1;
        QTest::newRow("10000 digits") << QString(10000, '9') << outOfRange << -1;
        QTest::newRow("sign") << "-1" << notANumber << -1;
        QTest::newRow("empty") << "" << notANumber << -1;
        QTest::newRow("only blanks") << "  " << notANumber << -1;
    }
    void portField() {
        QFETCH(QString, text);
        QFETCH(int, result);
        QFETCH(int, port);
        // Preset to -1, so rows with a failing result also check that read is left untouched.
        std::int32_t read = -1;
        QCOMPARE(int(ReadPortText(text, read)), result);
        QCOMPARE(read, port);
    }

    void usage_text() {
        // The usage line is compared character for character, because the help text starts with
        // it.
        QCOMPARE(UsageText(), std::string("Kavlink[.exe] [{-a|--alternate-appdata} "
                                          "IniFileDirectory] [{-i|--alternate-ini} IniFile.ini] "
                                          "[{-m|--multi-instance}] [{-p|--profile} ProfileName]"));
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "TestCommandLine.moc"
