#pragma once

#include <functional>
#include <memory>
#include <vector>

// Turns signals into calls from the event loop. The handler only writes the signal's number
// to a pipe (non-blocking, close-on-exec) and leaves errno as it found it; the loop empties the
// pipe and calls onSignal once for each signal that came, however often it came. One pipe
// serves a whole group of signals, so a program spends two descriptors on all of them. A
// signal already taken by another pipe makes this one stay uninstalled.
//
// On Windows the console's events stand for the signals: Ctrl+C is SIGINT; Ctrl+Break and the
// console's closing, log-off and shutdown are SIGTERM. The handler there waits (a few seconds
// at most) until the pipe goes, since Windows ends the process as soon as it returns.
class CSignalPipe {
public:
    // When the pipe goes, its signals get afterwards (SIG_DFL, SIG_IGN).
    CSignalPipe(std::vector<int> signalNumbers, std::function<void(int signalNumber)> onSignal,
                void (*afterwards)(int));
    ~CSignalPipe();
    CSignalPipe(const CSignalPipe&) = delete;
    CSignalPipe& operator=(const CSignalPipe&) = delete;

    bool Installed() const { return m_impl != nullptr; }

    // The platform's side (CSignalPipe_posix.cpp, CSignalPipe_windows.cpp).
    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// The signals that ask a program to end (SIGTERM, SIGINT and, where there is one, SIGHUP), and
// the one that asks it for its status (SIGUSR1; none on Windows).
std::vector<int> TerminationSignalNumbers();
std::vector<int> StatusSignalNumbers();
