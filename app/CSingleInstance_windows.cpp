/*
 * Implements the check on Windows with the named mutex Kavlink, created but never owned: whether
 * the name already existed is the whole test. The handle lives in Lock and is closed when the
 * object goes.
 */
#include "CSingleInstance.h"

#include <windows.h>

struct CSingleInstance::Lock {
    HANDLE mutex = nullptr;
    bool held = false;

    ~Lock() {
        if (mutex != nullptr)
            CloseHandle(mutex);
    }
};

CSingleInstance::CSingleInstance(const QString& directory)
    : m_directory(directory), m_lock(std::make_unique<Lock>()) {}

CSingleInstance::~CSingleInstance() = default;

CSingleInstance::Result CSingleInstance::Acquire() {
    if (m_lock->held)
        return Result::Acquired;
    // Created once per object, so the handle closed in ~Lock is the only one it holds.
    if (m_lock->mutex == nullptr)
        m_lock->mutex = CreateMutexW(nullptr, FALSE, L"Kavlink");
    if (m_lock->mutex == nullptr)
        return Result::Unavailable;
    // The handle is kept either way, as the first one's is.
    if (GetLastError() == ERROR_ALREADY_EXISTS)
        return Result::AlreadyRunning;
    // Later calls then answer Acquired without asking Windows again.
    m_lock->held = true;
    return Result::Acquired;
}

QString CSingleInstance::LockText() const {
    return QStringLiteral("it holds the mutex \"Kavlink\"");
}

// The mutex records no holder, so the refusal text names no process.
qint64 CSingleInstance::HolderProcess() const {
    return 0;
}
