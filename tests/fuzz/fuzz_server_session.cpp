// The server's receive path for one connection, fed arbitrary bytes in arbitrary chunks,
// before and after log-in. Input: one mode byte (bit 0: accept any credentials, else only
// "u" / "p"), then chunks, each a length byte (low 7 bits; bit 7: the "login:" prompt has
// left the socket after this chunk) followed by that many bytes.
#include "CServerSession.h"
#include "ISessionHost.h"
#include "TunnelLine.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// Aborts with the failed expression and its line, so the fuzzer records the input as a crash; the
// do-while(0) wrapper makes the macro one statement, which lets it stand unbraced in the if/else
// below.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "invariant failed: %s (line %d)\n", #condition, __LINE__);        \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// Records what the session asks of its host and checks the order: "login:" then "password:", then
// exactly one credentials check, one decision, lines only after log-in, and at most one failure.
class Host : public ISessionHost {
public:
    explicit Host(bool anyLogin) : m_anyLogin(anyLogin) {}
    CServerSession* session = nullptr;
    std::string prompts;
    int checks = 0;
    int answer = -1; // due from CheckCredentials: 1 accepted, 0 refused
    bool decided = false;
    bool failed = false;

    void SendPrompt(std::string_view prompt) override {
        // No prompt may follow a failure or a decision.
        FUZZ_CHECK(!failed && !decided);
        if (prompts.empty())
            FUZZ_CHECK(prompt == "login:");
        else
            FUZZ_CHECK(prompts == "login:" && prompt == "password:");
        prompts.append(prompt);
    }
    // The answer comes after the call, as the server's does.
    void CheckCredentials(const QByteArray& login, const QByteArray& password) override {
        // The pre-increment counts every call, so a second check fails here even when the first
        // one passed.
        FUZZ_CHECK(prompts == "login:password:" && ++checks == 1);
        // The session must cap both fields at 255 bytes and strip the line end before asking.
        FUZZ_CHECK(login.size() <= 255 && password.size() <= 255);
        FUZZ_CHECK(!login.contains('\n') && !password.contains('\n'));
        // The ternary binds looser than ||, so this reads (any credentials or "u"/"p") ? 1 : 0;
        // the loop, not this call, hands the answer back.
        answer = m_anyLogin || (login == "u" && password == "p") ? 1 : 0;
    }
    void LoginDecided(const QByteArray&, bool) override {
        FUZZ_CHECK(checks == 1 && !decided);
        decided = true;
    }
    void LineReceived(std::string_view line) override {
        FUZZ_CHECK(session->IsLoggedIn() && !failed);
        FUZZ_CHECK(!line.empty() && line.size() < kMaxTunnelMessage);
        // Copied to get a NUL-terminated string: a length equal to strlen proves the line holds no
        // NUL.
        const std::string copy(line);
        FUZZ_CHECK(CheckTunnelLine(copy.c_str()) && copy.size() == std::strlen(copy.c_str()));
        // Heartbeats are consumed by the session and never reach the host.
        FUZZ_CHECK(!IsHeartbeatLine(line));
    }
    void LineDropped(std::string_view line, DropReason) override {
        // Lines are dropped only after log-in, and never at the size limit or above it.
        FUZZ_CHECK(session->IsLoggedIn() && line.size() < kMaxTunnelMessage);
    }
    void SessionFailed(const char*) override {
        FUZZ_CHECK(!failed);
        failed = true;
    }

private:
    bool m_anyLogin;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a mode byte there is nothing to run.
    if (size == 0)
        return 0;
    Host host((data[0] & 1) != 0);
    CServerSession session(host);
    // Set before any bytes are fed, because LineReceived and LineDropped read the session through
    // it.
    host.session = &session;
    session.Start();
    std::size_t at = 1;
    while (at < size) {
        // Clipped to the bytes left: with size 5, at 1 and data[1] = 0x85, the low 7 bits give 5,
        // but only 3 bytes remain, so length is 3 and, bit 7 being set, the prompt counts as
        // flushed.
        const std::size_t length = std::min<std::size_t>(data[at] & 0x7F, size - at - 1);
        const bool flushed = (data[at] & 0x80) != 0;
        session.Feed(std::string_view(reinterpret_cast<const char*>(data + at + 1), length));
        if (flushed)
            session.PromptFlushed();
        // Handing the answer back only after Feed has returned mimics a server that decides later;
        // meanwhile the session must be waiting in Checking.
        if (host.answer >= 0) {
            FUZZ_CHECK(session.GetState() == CServerSession::State::Checking);
            const bool accepted = host.answer == 1;
            host.answer = -1;
            session.Decided(accepted);
        }
        // Skips the length byte and the chunk it announced.
        at += 1 + length;
        // However the bytes arrive, the session keeps no more than its early allowance plus one
        // tunnel message.
        FUZZ_CHECK(session.Buffered() <= CServerSession::kMaxEarlyBytes + kMaxTunnelMessage);
        if (session.IsLoggedIn())
            FUZZ_CHECK(host.decided && host.checks == 1);
        // The host hears of a failure exactly when the session's state becomes Failed.
        FUZZ_CHECK(host.failed == (session.GetState() == CServerSession::State::Failed));
    }
    return 0;
}
