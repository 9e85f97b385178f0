#include "CClockTimer.h"

#include <QTimerEvent>

CClockTimer::CClockTimer(std::function<qint64()> nowMs, QObject* parent)
    : QObject(parent), m_nowMs(std::move(nowMs)) {}

void CClockTimer::Start(int milliseconds) {
    m_periodMs = milliseconds;
    m_deadline.Start(milliseconds, m_nowMs(), this);
}

void CClockTimer::Stop() {
    m_deadline.Stop();
}

void CClockTimer::timerEvent(QTimerEvent* event) {
    if (!m_deadline.Owns(event)) {
        QObject::timerEvent(event);
        return;
    }
    const qint64 now = m_nowMs();
    if (!m_deadline.WokeUp(now, this))
        return;
    // The next period is set before the tick, whose handler may stop or restart it.
    m_deadline.StartNextPeriod(m_periodMs, now, this);
    emit timeout();
}
