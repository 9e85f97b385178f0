/*
 * Reads a users file of login:password lines into a table and decides whether a given password
 * matches an entry. A stored value counts as a hash when it starts with a known method prefix.
 * Hashes are checked through libcrypt's crypt_rn and compared in constant time, while plain
 * passwords are compared directly. Parse replaces the table only after every line has passed, so a
 * bad file leaves the current table as it was.
 */
#include "CUserTable.h"

#include "RegularFile.h"

#include <QRegularExpression>

#include <crypt.h>

#include <array>
#include <cstring>
#include <memory>

namespace {
// An empty line counts as blank, since the loop finds nothing to reject.
bool IsBlank(const QByteArray& line) {
    for (const char c : line) {
        if (c != ' ' && c != '\t')
            return false;
    }
    return true;
}

// Only a '#' before any other non-space character makes a comment, so a '#' inside a password does
// not.
bool IsComment(const QByteArray& line) {
    for (const char c : line) {
        if (c == '#')
            return true;
        if (c != ' ' && c != '\t')
            return false;
    }
    return false;
}

// Same length and bytes, in a time that does not depend on where they first differ.
bool SameSecret(const QByteArray& a, const QByteArray& b) {
    // Unequal lengths return at once, so only the length can show in the timing.
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The hash of password with the method and salt of hash; empty when crypt refuses them.
// Reentrant: its state is its own, and wiped after, as it holds what the password gave.
QByteArray Crypt(const QByteArray& password, const QByteArray& hash) {
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(password.constData(), hash.constData(), data.get(), sizeof *data);
    // A null result, or one starting with '*', is taken as a method or salt that crypt refused.
    QByteArray hashed = out == nullptr || out[0] == '*' ? QByteArray() : QByteArray(out);
    explicit_bzero(data.get(), sizeof *data);
    return hashed;
}

struct HashForm {
    const char* prefix;
    const char* pattern; // as crypt(5) gives each method's hashed passphrase
};
constexpr std::array<HashForm, 6> kHashForms = {{
    {"$y$", R"(\$y\$[./A-Za-z0-9]+\$[./A-Za-z0-9]{0,86}\$[./A-Za-z0-9]{43})"},
    {"$gy$", R"(\$gy\$[./A-Za-z0-9]+\$[./A-Za-z0-9]{0,86}\$[./A-Za-z0-9]{43})"},
    {"$7$", R"(\$7\$[./A-Za-z0-9]{11,97}\$[./A-Za-z0-9]{43})"},
    {"$6$", R"(\$6\$(rounds=[1-9][0-9]{3,8}\$)?[^$:\n]{1,16}\$[./A-Za-z0-9]{86})"},
    {"$5$", R"(\$5\$(rounds=[1-9][0-9]{3,8}\$)?[^$:\n]{1,16}\$[./A-Za-z0-9]{43})"},
    {"$2b$", R"(\$2b\$(0[4-9]|[12][0-9]|3[01])\$[./A-Za-z0-9]{53})"},
}};
} // namespace

bool CUserTable::IsHash(const QByteArray& password) {
    // Only the prefix is checked. A value with a known prefix but a bad body still counts as a
    // hash, and Parse rejects it through IsWellFormedHash.
    for (const HashForm& form : kHashForms) {
        if (password.startsWith(form.prefix))
            return true;
    }
    return false;
}

bool CUserTable::IsWellFormedHash(const QByteArray& hash) {
#ifdef CRYPT_CHECKSALT_AVAILABLE
    // A method this libcrypt lacks or was built without; a legacy one still checks.
    const int verdict = crypt_checksalt(hash.constData());
    if (verdict != CRYPT_SALT_OK && verdict != CRYPT_SALT_METHOD_LEGACY)
        return false;
#endif
    for (const HashForm& form : kHashForms) {
        if (hash.startsWith(form.prefix)) {
            // anchoredPattern makes the whole value match, not just a part of it.
            const QRegularExpression pattern(
                QRegularExpression::anchoredPattern(QLatin1String(form.pattern)));
            return pattern.match(QString::fromLatin1(hash)).hasMatch();
        }
    }
    return false;
}

bool PasswordMatches(const QByteArray& expected, const QByteArray& password) {
    if (!CUserTable::IsHash(expected))
        return SameSecret(expected, password);
    // crypt stops at a NUL: such a password would match its prefix.
    if (password.contains('\0'))
        return false;
    const QByteArray hashed = Crypt(password, expected);
    // An empty result is a refusal, so a hash that crypt cannot use never matches.
    return !hashed.isEmpty() && SameSecret(expected, hashed);
}

bool CUserTable::LoadFile(const QString& path, QString* error, QString* warning) {
    QString why;
    QString caution;
    const QByteArray content =
        ReadRegularFile(path, QStringLiteral("users file"), kMaxFileBytes, why, &caution);
    // Parse errors get the path put in front; read errors from ReadRegularFile are used as they
    // are.
    if (why.isEmpty() && !Parse(content, &why))
        why = QStringLiteral("users file %1: %2").arg(path, why);
    if (!why.isEmpty()) {
        if (error)
            *error = why;
        return false;
    }
    // The warning is passed on only when the load succeeds.
    if (warning)
        *warning = caution;
    return true;
}

bool CUserTable::Parse(const QByteArray& content, QString* error) {
    QHash<QByteArray, QByteArray> users;
    qsizetype hashes = 0;
    const QList<QByteArray> lines = content.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        // Files with CRLF line endings parse the same as LF ones.
        if (line.endsWith('\r'))
            line.chop(1);
        if (IsBlank(line) || IsComment(line))
            continue;
        const qsizetype colon = line.indexOf(':');
        // The split is at the first colon, so a login cannot contain one but a password can: a:b:c
        // gives login a and password b:c.
        const QByteArray password = colon < 0 ? QByteArray() : line.mid(colon + 1);
        QString problem;
        if (colon < 0)
            problem = QStringLiteral("expected login:password");
        else if (colon == 0)
            problem = QStringLiteral("empty login");
        else if (password.isEmpty())
            problem = QStringLiteral("empty password");
        else if (users.contains(line.left(colon)))
            problem = QStringLiteral("login given twice");
        else if (IsHash(password) && !IsWellFormedHash(password))
            problem = QStringLiteral("password hash not understood");
        if (!problem.isEmpty()) {
            if (error)
                *error = QStringLiteral("line %1: %2").arg(i + 1).arg(problem);
            return false;
        }
        if (IsHash(password))
            ++hashes;
        users.insert(line.left(colon), password);
    }
    m_users = std::move(users);
    m_hashes = hashes;
    return true;
}

bool CUserTable::Check(const QByteArray& login, const QByteArray& password) const {
    const QByteArray* expected = Find(login);
    return expected != nullptr && PasswordMatches(*expected, password);
}

const QByteArray* CUserTable::Find(const QByteArray& login) const {
    const auto it = m_users.constFind(login);
    // The pointer refers into m_users, so it lasts only until the table is replaced or changed.
    return it == m_users.cend() ? nullptr : &it.value();
}

bool CUserTable::SameEntry(const CUserTable& other, const QByteArray& login) const {
    const auto mine = m_users.constFind(login);
    const auto theirs = other.m_users.constFind(login);
    // Both tables must hold the login, with the same stored text byte for byte.
    return mine != m_users.cend() && theirs != other.m_users.cend() && *mine == *theirs;
}
