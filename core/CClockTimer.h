#pragma once

#include "CClockDeadline.h"

#include <QObject>

#include <functional>

// A repeating timer on an injected clock, kept the way the server keeps its deadlines: the
// clock decides when a period has passed and the timer only wakes the loop for it. A test's
// clock that does not move never ticks it; tests call the tick's handler themselves. The
// tunnel's timers and the tray's animation use it.
class CClockTimer : public QObject {
    Q_OBJECT

public:
    // nowMs: a monotonic clock in milliseconds.
    explicit CClockTimer(std::function<qint64()> nowMs, QObject* parent = nullptr);

    // Restarts the period from now.
    void Start(int milliseconds);
    void Stop();
    bool IsRunning() const { return m_deadline.IsActive(); }
    // The period it was last started with.
    int PeriodMs() const { return m_periodMs; }

signals:
    void timeout();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    std::function<qint64()> m_nowMs;
    CClockDeadline m_deadline;
    int m_periodMs = 0;
};
