/*
 * Linux answers: Qt's generic configuration location as local 8-bit bytes, and "/" as the only
 * separator.
 */
#include "StartupPaths.h"

#include <QFile>
#include <QStandardPaths>

std::string ConfigurationFolder() {
    const QByteArray path =
        QFile::encodeName(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    return std::string(path.constData(), static_cast<std::size_t>(path.size()));
}

std::string_view PathSeparators() {
    return "/";
}
