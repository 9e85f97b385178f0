/*
 * Runs the kavlink binary headless as one test site. Start leases a UDP port, opens the station
 * socket on it, writes the ini into the temporary directory and only then launches the process.
 * Its home, config and runtime directories are redirected into that same directory. Stop and Log
 * work on the process and on the log file the run left there.
 */
#include "CKavlinkSite.h"

#include "StopProcess.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

CKavlinkSite::CKavlinkSite(QString binary) : m_binary(std::move(binary)) {}

bool CKavlinkSite::Start(quint16 tunnelPort, const Options& options) {
    // A port of 0 means the lease found no port to bind.
    const int lanPort = m_lanPort.Port();
    // Any failure in this chain returns before the process is launched: no directory, no port, no
    // station socket or no ini.
    if (!m_dir.isValid() || lanPort == 0 || !m_lan.Open(lanPort) ||
        !WriteIni(lanPort, tunnelPort, options))
        return false;
    // Private home, config and runtime directories: nothing of the user's desktop is touched.
    const QString root = m_dir.path();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the binary run with no display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", root + "/home");
    env.insert("XDG_CONFIG_HOME", root + "/config");
    env.insert("XDG_RUNTIME_DIR", root + "/runtime");
    for (const char* sub : {"/home", "/config", "/runtime"})
        QDir().mkpath(root + sub);
    // The runtime directory is limited to its owner alone.
    QFile::setPermissions(root + "/runtime",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    m_process.setProcessEnvironment(env);
    // The program's standard output and standard error are read as one stream.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // MsSinceStart counts from here, just before the launch.
    m_started.start();
    m_process.start(m_binary, {"-m", "-a", root + "/site"});
    // True only if the process started within kStartMs.
    return m_process.waitForStarted(kStartMs);
}

bool CKavlinkSite::Stop() {
    return StopProcess(m_process, "kavlink");
}

QByteArray CKavlinkSite::Log() const {
    // The log sits next to the ini, in site/cfg; a missing or unreadable file gives an empty
    // result.
    QFile file(m_dir.path() + "/site/cfg/Kavlink.log");
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool CKavlinkSite::WriteIni(int lanPort, quint16 tunnelPort, const Options& options) {
    // Creates site and site/cfg in one call.
    if (!QDir().mkpath(m_dir.path() + "/site/cfg"))
        return false;
    QFile ini(m_dir.path() + "/site/cfg/Kavlink.ini");
    if (!ini.open(QIODevice::WriteOnly))
        return false;
    // The LAN uses the leased port and the tunnel points at loopback, with heartbeats off and the
    // debug level at 3; the booleans are written as 1 or 0.
    ini.write(QStringLiteral("[Lan]\nPortNumber=%1\nBroadcastAddress=127.255.255.255\n"
                             "[TunnelSrv]\nHostname=127.0.0.1\nPortNumber=%2\nLogin=site\n"
                             "Password=secret\nHeartBeat=0\nFilterTimeSync=%3\n"
                             "Tls=%4\nTlsFingerprint=%5\n"
                             "[General]\nDebug=3\n")
                  .arg(lanPort)
                  .arg(tunnelPort)
                  .arg(options.filterTimeSync ? 1 : 0)
                  .arg(options.tls ? 1 : 0)
                  .arg(options.tlsFingerprint)
                  .toLatin1());
    return true;
}
