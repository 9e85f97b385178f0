/*
 * Runs the log-in and the input of one tunnel connection without its socket. Feed keeps bytes
 * before log-in in m_early, where ReadAnswers takes the login and, after the host's PromptFlushed,
 * the password, which goes to the host's CheckCredentials. Decided moves to LoggedIn or Refused
 * and feeds on the bytes that came behind the password; from then on the framer cuts lines, which
 * HandleLine checks one by one. Fail ends all further input and tells the host.
 */
#include "CServerSession.h"

#include "ISessionHost.h"
#include "TunnelLine.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr char kLoginPrompt[] = "login:";
constexpr char kPasswordPrompt[] = "password:";
} // namespace

// Lines of zero or one byte are empty. The loop stops before the last byte, which it never tests:
// for "a", 0x7F, 0x01, "b" it checks "a", skips 0x01 behind 0x7F and ends, returning no reason.
std::optional<DropReason> UnfitReason(std::string_view line) {
    if (line.size() <= 1)
        return DropReason::Empty;
    // The byte after 0x7F is the low half of an escaped byte, not a control byte.
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        if (byte == 0x7F)
            ++i;
        else if (byte < 0x20 && byte != '\t')
            return DropReason::ControlByte;
    }
    return std::nullopt;
}

bool IsHeartbeatLine(std::string_view line) {
    char field0[16] = {};
    std::size_t n = 0;
    for (const char c : line) {
        if (c == ' ' || c == '\t' || (static_cast<unsigned char>(c) & 0x80) != 0)
            break;
        // With 15 bytes stored the field is too long; the 16th slot stays zero, so field0 always
        // ends in a NUL.
        if (n + 1 == sizeof field0)
            return false; // longer than any keyword we look for
        field0[n++] = c;
    }
    return HasKeyword(field0, "HEARTBEAT:");
}

CServerSession::CServerSession(ISessionHost& host) : m_host(host) {}

void CServerSession::Start() {
    m_host.SendPrompt(kLoginPrompt);
}

void CServerSession::Feed(std::string_view chunk) {
    switch (m_state) {
    case State::AwaitLogin:
    case State::PasswordPromptDue:
    case State::AwaitPassword:
    case State::Checking:
        // Checked before appending, so m_early never grows past kMaxEarlyBytes in any state before
        // log-in.
        if (m_early.size() + chunk.size() > kMaxEarlyBytes) {
            Fail("too many bytes before log-in");
            return;
        }
        m_early.append(chunk);
        ReadAnswers();
        return;
    case State::LoggedIn:
        m_framer.Append(chunk, [this](std::string_view line) { HandleLine(line); });
        return;
    case State::Refused:
    case State::Failed:
        return;
    }
}

void CServerSession::PromptFlushed() {
    // Only the state ReadAnswers sets after the login answers this; ReadAnswers then takes a
    // password already waiting in m_early.
    if (m_state != State::PasswordPromptDue)
        return;
    m_state = State::AwaitPassword;
    m_host.SendPrompt(kPasswordPrompt);
    ReadAnswers();
}

void CServerSession::ReadAnswers() {
    QByteArray answer;
    // Taking the login leaves PasswordPromptDue, so the test below cannot take the next answer as
    // the password in the same call.
    if (m_state == State::AwaitLogin && TakeAnswer(answer)) {
        m_login = answer;
        m_state = State::PasswordPromptDue;
    }
    // The password is read only once its prompt is out.
    if (m_state == State::AwaitPassword && TakeAnswer(answer)) {
        m_state = State::Checking;
        m_host.CheckCredentials(m_login, answer);
    }
}

// Takes one answer up to its LF from the early bytes; fails the session on an overlong one.
bool CServerSession::TakeAnswer(QByteArray& answer) {
    const std::size_t lf = m_early.find('\n');
    const std::size_t length = lf == std::string::npos ? m_early.size() : lf;
    const bool cr = lf != std::string::npos && lf > 0 && m_early[lf - 1] == '\r';
    // The limit applies before the LF arrives: 256 bytes without an LF fail at once, while 255
    // bytes followed by CR LF pass, the CR not counted.
    if (length - (cr ? 1 : 0) > kMaxAnswer) {
        Fail("answer too long");
        return false;
    }
    if (lf == std::string::npos)
        return false;
    answer = QByteArray(m_early.data(), static_cast<qsizetype>(length - (cr ? 1 : 0)));
    m_early.erase(0, lf + 1);
    return true;
}

void CServerSession::Decided(bool accepted) {
    if (m_state != State::Checking)
        return;
    m_state = accepted ? State::LoggedIn : State::Refused;
    std::string rest;
    // m_early is emptied before the host's callback, which may change the state; hence the state
    // is tested again below.
    rest.swap(m_early);
    m_host.LoginDecided(m_login, accepted);
    // A client may send its first lines right behind the password.
    if (accepted && m_state == State::LoggedIn && !rest.empty())
        Feed(rest);
}

void CServerSession::Fail(const char* cause) {
    m_state = State::Failed;
    // Swapping with an empty string gives the buffer's memory back, not only its contents.
    std::string().swap(m_early);
    m_framer.Clear();
    m_host.SessionFailed(cause);
}

void CServerSession::HandleLine(std::string_view line) {
    // The framer hands on lines shorter than kMaxTunnelMessage; CheckTunnelLine wants a NUL.
    char copy[kMaxTunnelMessage] = {};
    // copy is zeroed and takes at most its size minus one bytes, so it stays NUL-terminated; a
    // line too long for it is dropped as a bad checksum.
    std::memcpy(copy, line.data(), std::min(line.size(), sizeof copy - 1));
    if (line.size() >= sizeof copy || !CheckTunnelLine(copy)) {
        ++m_linesDropped;
        m_host.LineDropped(line, DropReason::BadChecksum);
        return;
    }
    if (const auto unfit = UnfitReason(line)) {
        ++m_linesDropped;
        ++m_linesUnfit;
        m_host.LineDropped(line, *unfit);
        return;
    }
    // Heartbeats are counted apart and are neither relayed nor valid lines.
    if (IsHeartbeatLine(line)) {
        ++m_heartbeats;
        return;
    }
    ++m_linesValid;
    m_host.LineReceived(line);
}
