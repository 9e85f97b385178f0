/*
 * Windows answers: the machine-wide application data folder with backslashes, and both separators,
 * backslash first.
 */
#include "StartupPaths.h"

#include <QDir>
#include <QFile>

#include <windows.h>

#include <shlobj.h>

std::string ConfigurationFolder() {
    wchar_t folder[MAX_PATH] = {};
    // A failed shell call yields an empty text, meaning there is no folder.
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, folder)))
        return {};
    const QByteArray path =
        QFile::encodeName(QDir::toNativeSeparators(QString::fromWCharArray(folder)));
    return std::string(path.constData(), static_cast<std::size_t>(path.size()));
}

std::string_view PathSeparators() {
    return "\\/";
}
