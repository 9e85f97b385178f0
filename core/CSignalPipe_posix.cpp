/*
 * Routes POSIX signals into the Qt event loop through a non-blocking pipe: the constructor makes
 * the pipe, watches its read end with a QSocketNotifier and only then points each signal's handler
 * at the write end. The handler writes one byte per delivery; the notifier's slot drains the pipe
 * and calls onSignal once per distinct number. Destroying Impl restores the handlers before the
 * pipe closes.
 */
#include "CSignalPipe.h"

#include <QSocketNotifier>

#include <algorithm>
#include <array>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
// The write end of the pipe each signal is taken by, -1 for none.
constinit std::array<int, NSIG> g_writeEnd = [] {
    std::array<int, NSIG> ends{};
    ends.fill(-1);
    return ends;
}();

static_assert(NSIG <= 256, "a signal's number is written as one byte");

extern "C" void OnPipedSignal(int signalNumber) {
    // errno is restored because write may change it under the code the signal interrupted.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    // Only a flood fills the pipe; what does not fit is lost like coalesced signals.
    [[maybe_unused]] const ssize_t written = ::write(g_writeEnd[signalNumber], &byte, 1);
    errno = saved;
}

void SetHandler(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes calls cut short by the signal resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(signalNumber, &action, nullptr);
}
} // namespace

struct CSignalPipe::Impl {
    std::vector<int> signalNumbers;
    void (*afterwards)(int) = nullptr;
    int pipe[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier;

    ~Impl() {
        // Handlers go back to afterwards and table entries are cleared before the pipe closes, so
        // no handler writes to a closed descriptor.
        for (const int signalNumber : signalNumbers) {
            SetHandler(signalNumber, afterwards);
            g_writeEnd[signalNumber] = -1;
        }
        notifier.reset();
        for (const int fd : pipe)
            ::close(fd);
    }
};

CSignalPipe::CSignalPipe(std::vector<int> signalNumbers, std::function<void(int)> onSignal,
                         void (*afterwards)(int)) {
    for (const int signalNumber : signalNumbers) {
        // Any number out of range or already taken returns before anything changes, leaving m_impl
        // null.
        if (signalNumber <= 0 || signalNumber >= NSIG || g_writeEnd[signalNumber] >= 0)
            return;
    }
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_impl = std::make_unique<Impl>();
    m_impl->afterwards = afterwards;
    m_impl->pipe[0] = ends[0];
    m_impl->pipe[1] = ends[1];
    m_impl->notifier = std::make_unique<QSocketNotifier>(ends[0], QSocketNotifier::Read);
    QObject::connect(m_impl->notifier.get(), &QSocketNotifier::activated,
                     [readEnd = ends[0], onSignal = std::move(onSignal)] {
                         // In the order they first came; the handler writes only our own
                         // numbers.
                         std::vector<int> came;
                         unsigned char bytes[64];
                         ssize_t n = 0;
                         // The read end is non-blocking, so the loop ends once the pipe is empty
                         // instead of waiting.
                         while ((n = ::read(readEnd, bytes, sizeof bytes)) > 0) {
                             for (ssize_t i = 0; i < n; ++i) {
                                 // Example: bytes 15, 2, 15 give came {15, 2}, so onSignal(15)
                                 // then onSignal(2).
                                 if (std::find(came.begin(), came.end(), bytes[i]) == came.end())
                                     came.push_back(bytes[i]);
                             }
                         }
                         for (const int signalNumber : came) {
                             if (onSignal)
                                 onSignal(signalNumber);
                         }
                     });
    // Handlers are set only after the notifier is connected, so a signal arriving at once is still
    // seen.
    for (const int signalNumber : signalNumbers) {
        g_writeEnd[signalNumber] = ends[1];
        SetHandler(signalNumber, OnPipedSignal);
    }
    m_impl->signalNumbers = std::move(signalNumbers);
}

CSignalPipe::~CSignalPipe() = default;

std::vector<int> TerminationSignalNumbers() {
    return {SIGTERM, SIGINT, SIGHUP};
}

std::vector<int> StatusSignalNumbers() {
    return {SIGUSR1};
}
