#include "CSignalPipe.h"

#include <QObject>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include <windows.h>

struct CSignalPipe::Impl {
    std::vector<int> signalNumbers;
    std::function<void(int)> onSignal;
    // Lives in the loop's thread: what the console's thread posts runs there, and is dropped
    // once the pipe is gone.
    QObject receiver;

    ~Impl();
};

namespace {
std::mutex g_mutex;
std::condition_variable g_pipeGone;
std::vector<CSignalPipe::Impl*> g_pipes;

CSignalPipe::Impl* OwnerOf(int signalNumber) {
    for (CSignalPipe::Impl* pipe : g_pipes) {
        const auto& numbers = pipe->signalNumbers;
        if (std::find(numbers.begin(), numbers.end(), signalNumber) != numbers.end())
            return pipe;
    }
    return nullptr;
}

// Runs on a thread of its own that Windows starts for each console event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    const int signalNumber = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
    std::unique_lock lock(g_mutex);
    CSignalPipe::Impl* owner = OwnerOf(signalNumber);
    if (owner == nullptr)
        return FALSE; // Windows' own handling: the process ends
    QMetaObject::invokeMethod(
        &owner->receiver,
        [owner, signalNumber] {
            if (owner->onSignal)
                owner->onSignal(signalNumber);
        },
        Qt::QueuedConnection);
    const bool ending =
        event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    if (ending) {
        // Windows gives a closing console five seconds, then ends the process anyway.
        g_pipeGone.wait_for(lock, std::chrono::milliseconds(4500), [owner] {
            return std::find(g_pipes.begin(), g_pipes.end(), owner) == g_pipes.end();
        });
    }
    return TRUE;
}
} // namespace

CSignalPipe::Impl::~Impl() {
    const std::lock_guard lock(g_mutex);
    g_pipes.erase(std::remove(g_pipes.begin(), g_pipes.end(), this), g_pipes.end());
    g_pipeGone.notify_all();
}

CSignalPipe::CSignalPipe(std::vector<int> signalNumbers, std::function<void(int)> onSignal,
                         void (*)(int)) {
    static const bool handlerSet = SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
    if (!handlerSet || signalNumbers.empty())
        return;
    const std::lock_guard lock(g_mutex);
    for (const int signalNumber : signalNumbers) {
        if ((signalNumber != SIGINT && signalNumber != SIGTERM) || OwnerOf(signalNumber) != nullptr)
            return;
    }
    m_impl = std::make_unique<Impl>();
    m_impl->signalNumbers = std::move(signalNumbers);
    m_impl->onSignal = std::move(onSignal);
    g_pipes.push_back(m_impl.get());
}

CSignalPipe::~CSignalPipe() = default;

std::vector<int> TerminationSignalNumbers() {
    return {SIGTERM, SIGINT};
}

std::vector<int> StatusSignalNumbers() {
    return {};
}
