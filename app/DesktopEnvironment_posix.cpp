#include "DesktopEnvironment.h"

#include <QDir>
#include <QFile>

#include <cstdio>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Without a display Qt cannot start a desktop platform: run headless and say so.
void UseOffscreenWithoutDisplay() {
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        std::fputs("Kavlink: no display found, running headless (QT_QPA_PLATFORM=offscreen).\n",
                   stderr);
    }
}

// Without XDG_RUNTIME_DIR Qt falls back to /tmp/runtime-USER and warns each time it looks it
// up. The same directory taken here, before Qt looks, keeps the behaviour without the noise.
void UseRuntimeFallback() {
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return;
    const passwd* user = ::getpwuid(::getuid());
    if (user == nullptr)
        return;
    const QByteArray dir =
        QFile::encodeName(QDir::tempPath()) + "/runtime-" + QByteArray(user->pw_name);
    ::mkdir(dir.constData(), 0700);
    struct stat info {};
    // Only a private directory of our own; anything else is left to Qt, which says why.
    if (::lstat(dir.constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == ::getuid() && (info.st_mode & 0777) == 0700)
        qputenv("XDG_RUNTIME_DIR", dir);
}

} // namespace

void PrepareDesktopEnvironment() {
    UseOffscreenWithoutDisplay();
    UseRuntimeFallback();
}
