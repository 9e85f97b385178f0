#pragma once

#include "CClockDeadline.h"

#include <QObject>

#include <functional>

// One of the tunnel's repeating timers, on the session's clock, the same way the server keeps
// time: the clock decides when a period has passed and the timer only wakes the loop for it.
// A test's clock that does not move never ticks it; tests tick through the session's OnTimer.
class CLinkTimer : public QObject {
    Q_OBJECT

public:
    // nowMs: the session's monotonic clock in milliseconds.
    explicit CLinkTimer(std::function<qint64()> nowMs, QObject* parent = nullptr);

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
