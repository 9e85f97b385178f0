/*
 * Reads and edits an ini file line by line while keeping its layout: Load parses the bytes into a
 * Document, Find locates a key and a place to insert within a section, Apply edits the lines, and
 * Save serializes them and replaces the file. A batch is checked whole, then applied to one loaded
 * copy and written at most once, and only if some line changed. Section and key names compare
 * without regard to ASCII case, and a shared step hook can refuse a change or the replacement.
 */
#include "CIniFile.h"

#include "FileReplace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <optional>
#include <vector>

namespace {
// Far beyond any real ini file; keeps a path such as /dev/zero from eating memory.
constexpr qint64 kMaxFileSize = qint64{16} * 1024 * 1024;
constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Parse and Serialize round-trip: "a\r\nb" becomes lines {a, b}, eol "\r\n" and finalEol false,
// and serializes back byte for byte.
struct Document {
    std::string bom;
    std::vector<std::string> lines;    // without their line ends
    std::string eol{kPlatformLineEnd}; // an existing file keeps its own
    bool finalEol = true;
};

struct KeyValue {
    std::string_view key;
    std::string_view value;
};

// Where a key is, and where a new key of the section would go.
struct Place {
    // keyLine is the first matching key in any section of that name; insertAfter is the header of
    // the first such section or its last key line.
    std::optional<std::size_t> keyLine;
    std::optional<std::size_t> insertAfter;
};

enum class LoadResult { Loaded, Missing, Unreadable };

// Blanks are only space and tab; an all-blank text trims to empty.
std::string_view Trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i]))
            return false;
    }
    return true;
}

// Text after the first ']' is ignored, so "[ Net ] ; x" names Net; a line with no ']' still counts
// as a header, named by the rest of the line.
std::optional<std::string_view> SectionName(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.front() != '[')
        return std::nullopt;
    line.remove_prefix(1);
    return Trim(line.substr(0, line.find(']')));
}

// Lines starting with ';' or '#' after blanks are comments; the key is what precedes the first
// '=', so "a = b=c" gives key a and value "b=c".
std::optional<KeyValue> KeyLine(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#')
        return std::nullopt;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return std::nullopt;
    const std::string_view key = Trim(line.substr(0, equals));
    if (key.empty())
        return std::nullopt;
    return KeyValue{key, Trim(line.substr(equals + 1))};
}

std::string_view Unquote(std::string_view value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        return value.substr(1, value.size() - 2);
    return value;
}

// A value that reading would change (outer blanks, outer quotes) is written quoted, so that
// it reads back as it was given.
std::string Quoted(std::string_view value) {
    // Example: " x" is written with quotes around it, and a value that itself has outer quotes
    // gets a second pair, which Unquote strips to give back the value as given.
    const bool outerBlank =
        !value.empty() && (kBlanks.find(value.front()) != std::string_view::npos ||
                           kBlanks.find(value.back()) != std::string_view::npos);
    if (outerBlank || Unquote(value).size() != value.size())
        return "\"" + std::string(value) + "\"";
    return std::string(value);
}

bool HasAny(std::string_view text, std::string_view bytes) {
    return text.find_first_of(bytes) != std::string_view::npos;
}

Document Parse(std::string_view bytes) {
    Document doc;
    // The BOM is kept aside so it is written back yet never becomes part of the first line.
    if (bytes.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
        doc.bom = kUtf8Bom;
        bytes.remove_prefix(kUtf8Bom.size());
    }
    // Only the first line end decides eol, and a file with none keeps the platform's; each line
    // then loses one trailing \r.
    const std::size_t firstLf = bytes.find('\n');
    if (firstLf != std::string_view::npos)
        doc.eol = (firstLf > 0 && bytes[firstLf - 1] == '\r') ? "\r\n" : "\n";
    doc.finalEol = bytes.empty() || bytes.back() == '\n';
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos)
            end = bytes.size();
        std::string_view line = bytes.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        doc.lines.emplace_back(line);
        start = end + 1;
    }
    return doc;
}

std::string Serialize(const Document& doc) {
    std::string bytes = doc.bom;
    for (std::size_t i = 0; i < doc.lines.size(); ++i) {
        if (i > 0)
            bytes += doc.eol;
        bytes += doc.lines[i];
    }
    // A Document without lines serializes to its BOM alone, even when finalEol is set.
    if (doc.finalEol && !doc.lines.empty())
        bytes += doc.eol;
    return bytes;
}

QString FileName(const std::string& path) {
    return QFile::decodeName(QByteArray(path.data(), static_cast<qsizetype>(path.size())));
}

LoadResult Load(const std::string& path, Document& doc) {
    const QString name = FileName(path);
    const QFileInfo info(name);
    // A missing file is not an error for Write, which then starts from an empty Document; a
    // directory or a file that cannot be opened is Unreadable.
    if (!info.exists())
        return LoadResult::Missing;
    if (!info.isFile())
        return LoadResult::Unreadable;
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        return LoadResult::Unreadable;
    // Reading one byte past the limit tells a file that is too large from one exactly at the
    // limit.
    const QByteArray bytes = file.read(kMaxFileSize + 1);
    if (bytes.size() > kMaxFileSize || file.error() != QFileDevice::NoError)
        return LoadResult::Unreadable;
    doc = Parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    return LoadResult::Loaded;
}

// One hook for every CIniFile, kept in a function-local static; while it is empty, StepAllowed
// permits every step.
std::function<bool(CIniFile::Step)>& StepHook() {
    static std::function<bool(CIniFile::Step)> hook;
    return hook;
}

bool StepAllowed(CIniFile::Step step) {
    return !StepHook() || StepHook()(step);
}

QString Resolved(const QString& name) {
    const QFileInfo info(name);
    // A link to the settings stays a link: the file it names is replaced.
    return info.isSymLink() ? info.symLinkTarget() : name;
}

bool Save(const std::string& path, const Document& doc) {
    // ReplaceFileContents is given a callback that asks the hook about the Replace step.
    return ReplaceFileContents(Resolved(FileName(path)), Serialize(doc),
                               [] { return StepAllowed(CIniFile::Step::Replace); });
}

Place Find(const Document& doc, std::string_view section, std::string_view key) {
    Place place;
    bool inSection = false;
    bool inFirstSection = false;
    // Example: lines [A], x=1, blank, [B], [A], y=2 with key y give insertAfter 1 and keyLine 5,
    // because only the first [A] moves insertAfter.
    for (std::size_t i = 0; i < doc.lines.size(); ++i) {
        if (const auto name = SectionName(doc.lines[i])) {
            inSection = SameName(*name, section);
            inFirstSection = inSection && !place.insertAfter;
            if (inFirstSection)
                place.insertAfter = i;
            continue;
        }
        const auto entry = inSection ? KeyLine(doc.lines[i]) : std::nullopt;
        if (!entry)
            continue;
        if (inFirstSection)
            place.insertAfter = i;
        if (!place.keyLine && SameName(entry->key, key))
            place.keyLine = i;
    }
    return place;
}

// Returns whether any line was removed.
bool RemoveSections(Document& doc, std::string_view section) {
    // A section runs from its header to the next header, so its comments and blanks go with it,
    // and every section of that name is removed.
    std::vector<std::string> kept;
    bool inSection = false;
    for (std::string& line : doc.lines) {
        if (const auto name = SectionName(line))
            inSection = SameName(*name, section);
        if (!inSection)
            kept.push_back(std::move(line));
    }
    const bool removed = kept.size() != doc.lines.size();
    doc.lines = std::move(kept);
    return removed;
}

bool ValidChange(std::string_view section, const std::optional<std::string>& key,
                 std::string_view value) {
    // Nothing may start a new line, a section or a comment where it does not belong.
    constexpr std::string_view lineBreaks("\r\n\0", 3);
    // The explicit length brings NUL into the set; a ']' would end a section name early, and an
    // '=' or a leading ';', '#' or '[' would make the key read as something else.
    if (section.empty() || HasAny(section, lineBreaks) || HasAny(section, "]"))
        return false;
    if (key && (key->empty() || HasAny(*key, lineBreaks) || HasAny(*key, "=") ||
                HasAny(std::string_view(*key).substr(0, 1), ";#[")))
        return false;
    return !HasAny(value, lineBreaks);
}

// Returns whether any line changed.
bool Apply(Document& doc, std::string_view section, const std::optional<std::string>& key,
           std::string_view value) {
    if (!key)
        return RemoveSections(doc, section);
    const Place place = Find(doc, section, *key);
    if (place.keyLine) {
        std::string& line = doc.lines[*place.keyLine];
        // The key keeps its spelling from the file and the line is rebuilt as key=value, so "Port
        // = 80" becomes "Port=80" and counts as a change even with the same value.
        const std::string updated = std::string(KeyLine(line)->key) + "=" + Quoted(value);
        if (updated == line)
            return false;
        line = updated;
    } else if (place.insertAfter) {
        // The new key goes right after the section's last key line, ahead of any blanks or
        // comments that follow it.
        const auto at = doc.lines.begin() + static_cast<std::ptrdiff_t>(*place.insertAfter + 1);
        doc.lines.insert(at, *key + "=" + Quoted(value));
    } else {
        // A new section gets a blank line before it unless the document is empty or already ends
        // with a blank line.
        if (!doc.lines.empty() && !Trim(doc.lines.back()).empty())
            doc.lines.emplace_back();
        doc.lines.push_back("[" + std::string(section) + "]");
        doc.lines.push_back(*key + "=" + Quoted(value));
        doc.finalEol = true;
    }
    return true;
}
} // namespace

void CIniBatch::Write(std::string_view section, const char* key, std::string_view value) {
    // A null key records the removal of every section of that name; names are trimmed here, so the
    // checks see what will be written.
    Change change{std::string(Trim(section)), std::nullopt, std::string(value)};
    if (key != nullptr)
        change.key = std::string(Trim(key));
    m_changes.push_back(std::move(change));
}

CIniFile::CIniFile(std::string path) : m_path(std::move(path)) {}

void CIniFile::SetStepHook(std::function<bool(Step)> hook) {
    StepHook() = std::move(hook);
}

bool CIniFile::Read(std::string_view section, std::string_view key, std::string& value) const {
    Document doc;
    if (Load(m_path, doc) != LoadResult::Loaded)
        return false;
    const Place place = Find(doc, Trim(section), Trim(key));
    if (!place.keyLine)
        return false;
    // Outer quotes are stripped, undoing what Quoted added.
    value = Unquote(KeyLine(doc.lines[*place.keyLine])->value);
    return true;
}

bool CIniFile::Write(std::string_view section, const char* key, std::string_view value) const {
    CIniBatch batch;
    batch.Write(section, key, value);
    return Write(batch);
}

bool CIniFile::Write(const CIniBatch& batch) const {
    // Every change is checked before the file is loaded, so one invalid change means nothing is
    // written.
    for (const CIniBatch::Change& change : batch.m_changes) {
        if (!ValidChange(change.section, change.key, change.value))
            return false;
    }
    Document doc;
    if (Load(m_path, doc) == LoadResult::Unreadable)
        return false;
    bool changed = false;
    for (const CIniBatch::Change& change : batch.m_changes) {
        // The hook may stop the batch between changes, and nothing is saved then.
        if (!StepAllowed(Step::Change))
            return false;
        changed = Apply(doc, change.section, change.key, change.value) || changed;
    }
    // A batch that changes no line leaves the file untouched and still succeeds.
    return !changed || Save(m_path, doc);
}
