/*
 * Works out where the data directory, the configuration directory and the ini file are, and
 * creates the directories. Defaults builds all four paths from the chosen root.
 * ApplyAlternateAppData rebuilds the last three from a new data directory and resets the ini path,
 * so ApplyAlternateIni has to run after it for its file to last. Each directory text keeps a
 * trailing separator, so names are simply appended to it.
 */
#include "StartupPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {
// The platform's own separator comes first: it is the one added.
const std::string_view kSeparators = PathSeparators();

// An empty text becomes the separator alone; "/data" becomes "/data/", while "C:/data/" on Windows
// stays as it is.
std::string WithSeparator(std::string directory) {
    if (directory.empty() || kSeparators.find(directory.back()) == std::string_view::npos)
        directory += kSeparators.front();
    return directory;
}

QString FileName(const std::string& path) {
    return QFile::decodeName(QByteArray(path.data(), static_cast<qsizetype>(path.size())));
}

std::string LocalPath(const QString& path) {
    const QByteArray bytes = QFile::encodeName(path);
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// The root ("/", or a drive such as "C:\") is passed over, never created.
std::size_t RootLength(std::string_view path) {
    std::size_t length = 0;
    while (length < path.size() && kSeparators.find(path[length]) != std::string_view::npos)
        ++length;
    return length;
}
} // namespace

StartupPaths StartupPaths::Defaults(DataRootSource source, const std::string& folder,
                                    const std::string& moduleDirectory) {
    StartupPaths paths;
    switch (source) {
    case DataRootSource::Folder:
        paths.DataRoot = WithSeparator(folder);
        paths.DataDirectory = WithSeparator(paths.DataRoot + "Zentrik");
        break;
    case DataRootSource::ProgramDirectory:
        // Taken unchanged, so it must already end in a separator, as ProgramDirectory returns it.
        paths.DataRoot = moduleDirectory;
        paths.DataDirectory = moduleDirectory;
        break;
    }
    paths.ConfigDirectory = WithSeparator(paths.DataDirectory + "cfg");
    MakeDirectories(paths.ConfigDirectory);
    paths.IniPath = paths.ConfigDirectory + "Kavlink.ini";
    return paths;
}

void StartupPaths::ApplyAlternateAppData(const std::string& directory) {
    // A bare name goes under DataRoot, not under the current DataDirectory: "work" with root
    // "/home/u/.config/" gives "/home/u/.config/work/".
    DataDirectory = WithSeparator(ContainsSeparator(directory) ? directory : DataRoot + directory);
    ConfigDirectory = WithSeparator(DataDirectory + "cfg");
    MakeDirectories(ConfigDirectory);
    IniPath = ConfigDirectory + "Kavlink.ini";
}

void StartupPaths::ApplyAlternateIni(const std::string& file) {
    IniPath = ContainsSeparator(file) ? file : ConfigDirectory + file;
}

std::string ProgramDirectory() {
    return WithSeparator(
        LocalPath(QDir::toNativeSeparators(QCoreApplication::applicationDirPath())));
}

bool ContainsSeparator(std::string_view path) {
    return path.find_first_of(kSeparators) != std::string_view::npos;
}

void MakeDirectories(const std::string& path) {
    // Each prefix that ends at a separator is made, parents first, so creating one level at a time
    // is enough: "/a/b/f.ini" makes "/a", then "/a/b", and never "f.ini".
    std::size_t separator = path.find_first_of(kSeparators, RootLength(path));
    for (; separator != std::string::npos;
         separator = path.find_first_of(kSeparators, separator + 1)) {
        const QString directory = FileName(path.substr(0, separator));
        if (!QFileInfo::exists(directory))
            QDir().mkdir(directory);
    }
}
