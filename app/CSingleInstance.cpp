/*
 * Chooses the lock directory: Qt's runtime location when it reports one, else the temporary
 * directory.
 */
#include "CSingleInstance.h"

#include <QDir>
#include <QStandardPaths>

QString CSingleInstance::DefaultDirectory() {
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? QDir::tempPath() : runtime;
}
