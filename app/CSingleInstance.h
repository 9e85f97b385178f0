#pragma once

#include <QString>

#include <memory>

// What keeps a second Kavlink from starting, held for the life of the object: a lock file in
// the given directory (a lock left behind by a crashed process is taken over), or on Windows
// the named mutex "Kavlink", which Windows itself frees with its holder.
class CSingleInstance {
public:
    enum class Result {
        Acquired,
        AlreadyRunning,
        // The lock cannot be made (no writable directory): run without the check.
        Unavailable,
    };

    explicit CSingleInstance(const QString& directory = DefaultDirectory());
    ~CSingleInstance();
    CSingleInstance(const CSingleInstance&) = delete;
    CSingleInstance& operator=(const CSingleInstance&) = delete;

    Result Acquire();

    // The directory of the lock, where the running one can be reached too.
    QString Directory() const { return m_directory; }
    // Where the holder's lock is, for a person to look: "its lock file is PATH".
    QString LockText() const;
    // The process that holds the lock, 0 when unknown.
    qint64 HolderProcess() const;

    // The user's runtime directory, else the temporary directory.
    static QString DefaultDirectory();

    // The platform's side (CSingleInstance_posix.cpp, CSingleInstance_windows.cpp).
    struct Lock;

private:
    QString m_directory;
    std::unique_ptr<Lock> m_lock;
};
