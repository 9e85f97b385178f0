#include "FileReplace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

const std::string_view kPlatformLineEnd = "\n";

namespace {
bool IsOurTemporary(const QString& entry, const QString& prefix) {
    if (entry.size() != prefix.size() + 6 || !entry.startsWith(prefix))
        return false;
    for (qsizetype i = prefix.size(); i < entry.size(); ++i) {
        const QChar c = entry[i];
        if (!(c.isDigit() || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    return true;
}

// A writer holds a lock on its temporary file for as long as it exists; one that nobody locks
// was left by a crash and may hold a password.
void RemoveStaleTemporaries(const QString& target) {
    const QFileInfo info(target);
    const QDir dir = info.absoluteDir();
    const QString prefix = info.fileName() + '.';
    for (const QString& entry : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!IsOurTemporary(entry, prefix))
            continue;
        const QByteArray path = QFile::encodeName(dir.filePath(entry));
        const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(path.constData());
        ::close(fd);
    }
}

// A locked temporary file, readable by its owner only whatever the final mode.
int CreateTemporary(const QString& target, QByteArray& path) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        path = QFile::encodeName(target) + ".XXXXXX";
        const int fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0)
            return -1;
        struct stat st {};
        // Another writer may have taken it for stale before we locked it.
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0)
            return fd;
        ::close(fd);
    }
    return -1;
}

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return ::fsync(fd) == 0;
}

void SyncDirectory(const QString& target) {
    const QByteArray dir = QFile::encodeName(QFileInfo(target).absolutePath());
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

bool ReplaceFileContents(const QString& target, const std::string& bytes,
                         const std::function<bool()>& mayReplace) {
    const QByteArray targetBytes = QFile::encodeName(target);
    struct stat old {};
    const bool existed = ::stat(targetBytes.constData(), &old) == 0;
    RemoveStaleTemporaries(target);
    QByteArray temporary;
    const int fd = CreateTemporary(target, temporary);
    if (fd < 0)
        return false;
    bool saved = WriteAll(fd, bytes);
    if (saved && mayReplace && !mayReplace()) {
        // Left behind as a crash would leave it.
        ::close(fd);
        return false;
    }
    saved = saved && ::rename(temporary.constData(), targetBytes.constData()) == 0;
    if (!saved) {
        ::unlink(temporary.constData());
        ::close(fd);
        return false;
    }
    // Only after the rename: a crash before it must not leave a readable copy.
    const mode_t mode = old.st_mode & 07777;
    if (existed && mode != (S_IRUSR | S_IWUSR))
        ::fchmod(fd, mode);
    ::close(fd);
    SyncDirectory(target);
    return true;
}
