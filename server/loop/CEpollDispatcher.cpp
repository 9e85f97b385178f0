#include "CEpollDispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
// The wake-up's tag in the epoll set; a descriptor's is its generation and fd.
constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};
constexpr int kBatch = 256;
constexpr qint64 kNsPerMs = 1000000;

// Whole milliseconds until a moment, rounded up: a timer never fires before its time.
int MsUntil(qint64 momentNs, qint64 nowNs) {
    return static_cast<int>(
        std::clamp<qint64>((momentNs - nowNs + kNsPerMs - 1) / kNsPerMs, 0, INT_MAX));
}

std::uint64_t Tag(int fd, std::uint32_t generation) {
    return (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(fd);
}

std::uint32_t MaskOf(QSocketNotifier::Type type) {
    switch (type) {
    case QSocketNotifier::Read:
        return EPOLLIN;
    case QSocketNotifier::Write:
        return EPOLLOUT;
    case QSocketNotifier::Exception:
        return EPOLLPRI;
    }
    return 0;
}
} // namespace

CEpollDispatcher::CEpollDispatcher(QObject* parent)
    : QAbstractEventDispatcher(parent), m_epoll(epoll_create1(EPOLL_CLOEXEC)),
      m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_epoll < 0 || m_wake < 0)
        qFatal("cannot make the event loop: %s", std::strerror(errno));
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.u64 = kWakeTag;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event) != 0)
        qFatal("cannot make the event loop: %s", std::strerror(errno));
}

CEpollDispatcher::~CEpollDispatcher() {
    ::close(m_wake);
    ::close(m_epoll);
}

qint64 CEpollDispatcher::NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool CEpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
    m_interrupted.store(false, std::memory_order_relaxed);
    emit awake();
    QCoreApplication::sendPostedEvents();

    const bool mayWait = flags.testFlag(QEventLoop::WaitForMoreEvents) &&
                         !m_interrupted.load(std::memory_order_relaxed);
    if (mayWait)
        emit aboutToBlock();
    if (m_interrupted.load(std::memory_order_relaxed))
        return false;

    epoll_event events[kBatch];
    int ready = epoll_wait(m_epoll, events, kBatch, WaitMs(mayWait));
    if (ready < 0)
        ready = 0; // EINTR: a signal; the turn goes on with the timers

    const bool sockets = !flags.testFlag(QEventLoop::ExcludeSocketNotifiers);
    int handled = 0;
    for (int i = 0; i < ready; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) {
            std::uint64_t count = 0;
            while (::read(m_wake, &count, sizeof count) > 0) {
            }
        } else if (sockets) {
            Deliver(static_cast<int>(tag & 0xffffffffU), static_cast<std::uint32_t>(tag >> 32),
                    events[i].events);
        }
        handled += tag == kWakeTag || sockets ? 1 : 0;
    }
    if (sockets) {
        // Always ready, as poll reports such a file; a copy, since a callback may change it.
        const std::vector<int> always = m_alwaysReady;
        for (const int fd : always) {
            handled += 1;
            Deliver(fd, m_descriptors[static_cast<std::size_t>(fd)].generation, EPOLLIN | EPOLLOUT);
        }
    }
    if (!flags.testFlag(QEventLoop::X11ExcludeTimers))
        handled += FireTimers();
    return handled > 0;
}

int CEpollDispatcher::WaitMs(bool mayWait) const {
    if (!mayWait || !m_alwaysReady.empty())
        return 0;
    if (m_deadlines.empty())
        return -1;
    return MsUntil(m_deadlines.begin()->first, NowNs());
}

void CEpollDispatcher::Deliver(int fd, std::uint32_t generation, std::uint32_t events) {
    const auto index = static_cast<std::size_t>(fd);
    // A hang-up or an error is news for whichever side is watched; a priority byte only for
    // an exception notifier.
    const std::uint32_t wanted[3] = {EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR,
                                     EPOLLOUT | EPOLLHUP | EPOLLERR, EPOLLPRI};
    for (int type = 0; type < 3; ++type) {
        // Looked up again each time: a callback may remove a notifier, close the fd and give
        // its number to a new socket (a new generation), or grow the table.
        if (index >= m_descriptors.size() || m_descriptors[index].generation != generation)
            return;
        QSocketNotifier* notifier = m_descriptors[index].notifiers[type];
        if (notifier == nullptr || (events & wanted[type]) == 0)
            continue;
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
    }
}

void CEpollDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
    const auto fd = static_cast<int>(notifier->socket());
    if (fd < 0)
        return;
    const auto index = static_cast<std::size_t>(fd);
    if (index >= m_descriptors.size())
        m_descriptors.resize(std::max(index + 1, m_descriptors.size() * 2));
    m_descriptors[index].notifiers[notifier->type()] = notifier;
    Update(fd);
}

void CEpollDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
    const auto fd = static_cast<int>(notifier->socket());
    const auto index = static_cast<std::size_t>(fd);
    if (fd < 0 || index >= m_descriptors.size())
        return;
    QSocketNotifier*& slot = m_descriptors[index].notifiers[notifier->type()];
    if (slot != notifier)
        return;
    slot = nullptr;
    Update(fd);
}

// Tells epoll what the fd's notifiers want now. With none, the fd stays in the set with an
// empty, edge-triggered mask, so that a hang-up nobody watches cannot wake every turn.
void CEpollDispatcher::Update(int fd) {
    Descriptor& d = m_descriptors[static_cast<std::size_t>(fd)];
    std::uint32_t mask = 0;
    for (QSocketNotifier* notifier : d.notifiers)
        mask |= notifier != nullptr ? MaskOf(notifier->type()) : 0;
    const bool wasWatched = d.alwaysReady || (d.inEpoll && (d.kernelMask & ~EPOLLET) != 0);

    if (d.alwaysReady) {
        if (mask == 0) {
            d.alwaysReady = false;
            std::erase(m_alwaysReady, fd);
            --m_watched;
        }
        return;
    }
    const std::uint32_t want = mask != 0 ? mask : EPOLLET;
    if (d.inEpoll && want == d.kernelMask)
        return;
    if (!d.inEpoll && mask == 0)
        return;
    epoll_event event = {};
    event.events = want;
    event.data.u64 = Tag(fd, d.generation);
    bool added = d.inEpoll && epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) == 0;
    // Not in the set although we had it there: the fd was closed, which takes it out, and its
    // number given to another socket.
    if (!added && mask != 0) {
        ++d.generation; // events still queued for the old registration are not this one's
        event.data.u64 = Tag(fd, d.generation);
        added = epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) == 0 ||
                (errno == EEXIST && epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) == 0);
        if (!added && errno == EPERM) {
            d.inEpoll = false;
            d.alwaysReady = true;
            m_alwaysReady.push_back(fd);
            if (!wasWatched)
                ++m_watched;
            return;
        }
    }
    d.inEpoll = added;
    d.kernelMask = added ? want : 0;
    const bool watched = added && mask != 0;
    if (watched && !wasWatched)
        ++m_watched;
    else if (!watched && wasWatched)
        --m_watched;
    if (!added && mask != 0)
        qWarning("cannot watch descriptor %d: %s", fd, std::strerror(errno));
}

void CEpollDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                     QObject* object) {
    unregisterTimer(timerId);
    Timer timer;
    timer.intervalMs = std::max<qint64>(interval, 0);
    timer.type = timerType;
    timer.object = object;
    timer.deadlineNs = NowNs() + timer.intervalMs * kNsPerMs;
    timer.serial = ++m_timerSerial;
    m_timers.emplace(timerId, timer);
    m_deadlines.emplace(timer.deadlineNs, timerId);
    m_byObject.emplace(object, timerId);
}

bool CEpollDispatcher::unregisterTimer(int timerId) {
    const auto found = m_timers.find(timerId);
    if (found == m_timers.end())
        return false;
    m_deadlines.erase({found->second.deadlineNs, timerId});
    auto [first, last] = m_byObject.equal_range(found->second.object);
    for (auto it = first; it != last; ++it) {
        if (it->second == timerId) {
            m_byObject.erase(it);
            break;
        }
    }
    m_timers.erase(found);
    return true;
}

bool CEpollDispatcher::unregisterTimers(QObject* object) {
    auto [first, last] = m_byObject.equal_range(object);
    if (first == last)
        return false;
    for (auto it = first; it != last; ++it) {
        const auto found = m_timers.find(it->second);
        m_deadlines.erase({found->second.deadlineNs, it->second});
        m_timers.erase(found);
    }
    m_byObject.erase(first, last);
    return true;
}

QList<QAbstractEventDispatcher::TimerInfo>
CEpollDispatcher::registeredTimers(QObject* object) const {
    QList<TimerInfo> timers;
    auto [first, last] = m_byObject.equal_range(object);
    for (auto it = first; it != last; ++it) {
        const Timer& timer = m_timers.at(it->second);
        timers.append(TimerInfo(it->second, static_cast<int>(timer.intervalMs), timer.type));
    }
    return timers;
}

int CEpollDispatcher::remainingTime(int timerId) {
    const auto found = m_timers.find(timerId);
    if (found == m_timers.end())
        return -1;
    return MsUntil(found->second.deadlineNs, NowNs());
}

// Fires the timers due at the start, in the order of their deadlines, each once. A timer that
// is killed, or killed and its id given to a new one, by an earlier callback is skipped; one
// whose callback runs a nested loop is not fired again inside it.
int CEpollDispatcher::FireTimers() {
    const qint64 now = NowNs();
    std::vector<std::pair<int, std::uint64_t>> due;
    for (auto it = m_deadlines.begin(); it != m_deadlines.end() && it->first <= now; ++it)
        due.emplace_back(it->second, m_timers.at(it->second).serial);
    int fired = 0;
    for (const auto& [id, serial] : due) {
        const auto found = m_timers.find(id);
        if (found == m_timers.end() || found->second.serial != serial || found->second.firing)
            continue;
        Timer& timer = found->second;
        m_deadlines.erase({timer.deadlineNs, id});
        // As Qt keeps them: the next deadline one interval after this one, or after now when
        // the loop fell behind.
        const qint64 interval = timer.intervalMs * kNsPerMs;
        timer.deadlineNs += interval;
        if (timer.deadlineNs < now || interval == 0)
            timer.deadlineNs = now + interval;
        m_deadlines.emplace(timer.deadlineNs, id);
        timer.firing = true;
        QObject* object = timer.object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        ++fired;
        const auto still = m_timers.find(id);
        if (still != m_timers.end() && still->second.serial == serial)
            still->second.firing = false;
    }
    return fired;
}

void CEpollDispatcher::wakeUp() {
    const std::uint64_t one = 1;
    // A full counter already wakes the loop; nothing else can fail here.
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
}

void CEpollDispatcher::interrupt() {
    m_interrupted.store(true, std::memory_order_relaxed);
    wakeUp();
}
