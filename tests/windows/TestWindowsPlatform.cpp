// The description's Windows rules on Windows: where the data lives, either separator, CR LF in
// new files, the named mutex, the socket layer and keep-alive values.
#include "CDebugLog.h"
#include "CIniFile.h"
#include "CSingleInstance.h"
#include "SocketLayer.h"
#include "SocketOptions.h"
#include "StartupPaths.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

// Checks the Windows-only rules on the real platform. Read gives empty bytes for a file it cannot
// open.
class TestWindowsPlatform : public QObject {
    Q_OBJECT

    static QByteArray Read(const QString& name) {
        QFile file(name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    // The common application data folder, then Zentrik\cfg\ in backslashes.
    void dataRootIsTheCommonApplicationDataFolder() {
        const std::string folder = ConfigurationFolder();
        QVERIFY(!folder.empty());
        // The configuration folder comes back as the ProgramData folder, in any letter case.
        QVERIFY2(QString::fromStdString(folder).endsWith("ProgramData", Qt::CaseInsensitive),
                 folder.c_str());
        QTemporaryDir dir;
        const std::string root = QDir::toNativeSeparators(dir.path()).toStdString();
        // A temporary root stands in for the data folder, so the paths below can be compared
        // exactly.
        const StartupPaths paths = StartupPaths::Defaults(DataRootSource::Folder, root, "");
        QCOMPARE(paths.DataDirectory, root + "\\Zentrik\\");
        QCOMPARE(paths.IniPath, root + "\\Zentrik\\cfg\\Kavlink.ini");
        // The configuration directory must exist once the defaults are built.
        QVERIFY(QFileInfo(QString::fromStdString(paths.ConfigDirectory)).isDir());
    }

    void eitherSeparator_data() {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<bool>("taken");
        // Backslash, slash and a bare file name: only a name with a separator is taken as a path.
        QTest::newRow("backslash") << "C:\\Sites\\A.ini" << true;
        QTest::newRow("slash") << "C:/Sites/A.ini" << true;
        QTest::newRow("bare name") << "A.ini" << false;
    }
    void eitherSeparator() {
        QFETCH(QString, argument);
        QFETCH(bool, taken);
        StartupPaths paths;
        paths.ConfigDirectory = "D:\\cfg\\";
        paths.ApplyAlternateIni(argument.toStdString());
        // A bare name is joined to ConfigDirectory, so "A.ini" becomes "D:\cfg\A.ini".
        QCOMPARE(paths.IniPath,
                 taken ? argument.toStdString() : "D:\\cfg\\" + argument.toStdString());
    }

    void newFilesEndLinesWithCrLf() {
        QTemporaryDir dir;
        const QString ini = dir.filePath("Kavlink.ini");
        QVERIFY(CIniFile(ini.toStdString()).Write("Lan", "PortNumber", "12060"));
        // A new ini file gets CR LF after both the section and the key.
        QCOMPARE(Read(ini), QByteArray("[Lan]\r\nPortNumber=12060\r\n"));
        // Written again, the file is replaced and keeps its line ends.
        QVERIFY(CIniFile(ini.toStdString()).Write("Lan", "PortNumber", "12061"));
        QCOMPARE(Read(ini), QByteArray("[Lan]\r\nPortNumber=12061\r\n"));

        CDebugLog log;
        // The debug log goes into the temporary directory, which is passed with its trailing
        // backslash.
        log.StartDebugLog(1, ini.toStdString(), dir.path().toStdString() + "\\");
        log.LogLine(1, "one");
        log.EndDebugLog();
        const QByteArray text = Read(dir.filePath("Kavlink.log"));
        // Exactly one CR before each LF: a doubled CR would show a second conversion of the line
        // end.
        QVERIFY2(text.contains(" one\r\n") && !text.contains(" one\r\r\n"), text.constData());
    }

    void theMutexKeepsASecondOneOut() {
        CSingleInstance first;
        QCOMPARE(first.Acquire(), CSingleInstance::Result::Acquired);
        CSingleInstance second;
        // While the first holder lives, a second acquire reports the program as already running.
        QCOMPARE(second.Acquire(), CSingleInstance::Result::AlreadyRunning);
        QVERIFY(second.LockText().contains("Kavlink"));
    }

    void keepAliveValuesOnAConnectedSocket() {
        QVERIFY(StartSocketLayer());
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(client.waitForConnected(5000));
        QVERIFY(SetKeepAliveValues(client.socketDescriptor()));
        // An invalid descriptor must be reported as a failure.
        QVERIFY(!SetKeepAliveValues(-1));
        // Nothing like it on Windows; the caller is told so.
        QVERIFY(!SetUnsentLowWater(client.socketDescriptor(), 4096));
    }
};

// A test without a GUI application, run on QCoreApplication.
QTEST_GUILESS_MAIN(TestWindowsPlatform)
#include "TestWindowsPlatform.moc"
