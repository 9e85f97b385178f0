/*
 * Implements the single-instance check on POSIX with a QLockFile named Kavlink.lock in the given
 * directory, held by the Lock struct for the object's whole life. Acquire tries once without
 * waiting and tells a live holder apart from a lock that cannot be made.
 */
#include "CSingleInstance.h"

#include <QDir>
#include <QLockFile>

namespace {
QString LockIn(const QString& directory) {
    return QDir(directory).filePath(QStringLiteral("Kavlink.lock"));
}
} // namespace

struct CSingleInstance::Lock {
    explicit Lock(const QString& path) : file(path) {}
    QLockFile file;
};

CSingleInstance::CSingleInstance(const QString& directory)
    : m_directory(directory), m_lock(std::make_unique<Lock>(LockIn(directory))) {
    // A live holder keeps its lock however old; only a dead holder's lock is stale.
    m_lock->file.setStaleLockTime(0);
}

CSingleInstance::~CSingleInstance() = default;

CSingleInstance::Result CSingleInstance::Acquire() {
    // A repeated call on the same object reports Acquired while it already holds the lock.
    if (m_lock->file.isLocked() || m_lock->file.tryLock(0))
        return Result::Acquired;
    // Only LockFailedError means another process holds it; any other error leaves the program
    // running unchecked.
    if (m_lock->file.error() == QLockFile::LockFailedError)
        return Result::AlreadyRunning;
    return Result::Unavailable;
}

QString CSingleInstance::LockText() const {
    return QStringLiteral("its lock file is ") + QDir::toNativeSeparators(LockIn(m_directory));
}

qint64 CSingleInstance::HolderProcess() const {
    qint64 pid = 0;
    QString host;
    QString application;
    // Reads the pid recorded in the lock file; an unreadable or missing file gives 0.
    return m_lock->file.getLockInfo(&pid, &host, &application) ? pid : 0;
}
