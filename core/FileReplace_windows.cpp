#include "FileReplace.h"

#include <QSaveFile>

const std::string_view kPlatformLineEnd = "\r\n";

// QSaveFile writes beside the target and moves it over the old file (MoveFileEx); the new
// file takes the folder's permissions, as every file there does.
bool ReplaceFileContents(const QString& target, const std::string& bytes,
                         const std::function<bool()>& mayReplace) {
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const auto size = static_cast<qint64>(bytes.size());
    if (file.write(bytes.data(), size) != size || (mayReplace && !mayReplace())) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
