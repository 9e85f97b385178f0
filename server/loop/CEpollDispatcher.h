#pragma once

#include <QAbstractEventDispatcher>

#include <atomic>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

class QSocketNotifier;

// The server's event loop on epoll, installed for its main thread before the application
// object exists, so that a wake-up costs what is ready, not what is connected: Qt's own loop
// polls every registered socket on every turn, which at 20 000 clients is most of the work.
//
// Level-triggered: a notifier fires on every turn while its socket is ready, which is what Qt's
// sockets expect (they read a slice and count on being called again). An fd stays in the epoll
// set while its notifiers come and go (Qt switches a socket's read notifier off and on for each
// read), with an empty mask while none is enabled; its close takes it out. A file that epoll
// refuses (a regular file) counts as always ready, as poll would have it.
//
// Timers: ordered by deadline on the monotonic clock, each fired at most once a turn, in the
// order of their deadlines, on every turn whatever the sockets do. Every timer type is kept as a
// precise one: never early.
class CEpollDispatcher : public QAbstractEventDispatcher {
    Q_OBJECT

public:
    explicit CEpollDispatcher(QObject* parent = nullptr);
    ~CEpollDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

    // Read-outs for tests.
    std::size_t WatchedDescriptors() const { return m_watched; }
    std::size_t Timers() const { return m_timers.size(); }

private:
    // The notifiers of one descriptor, by type (Read, Write, Exception).
    struct Descriptor {
        QSocketNotifier* notifiers[3] = {nullptr, nullptr, nullptr};
        std::uint32_t kernelMask = 0; // what epoll was last told
        std::uint32_t generation = 0; // which registration an event belongs to
        bool inEpoll = false;
        bool alwaysReady = false; // refused by epoll
    };
    struct Timer {
        qint64 intervalMs = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        QObject* object = nullptr;
        qint64 deadlineNs = 0;    // on the monotonic clock
        std::uint64_t serial = 0; // tells a timer from a later one under the same id
        bool firing = false;      // its callback runs (and may run a nested loop)
    };

    void Update(int fd);
    void Deliver(int fd, std::uint32_t generation, std::uint32_t events);
    int FireTimers();
    int WaitMs(bool mayWait) const;
    static qint64 NowNs();

    int m_epoll = -1;
    int m_wake = -1;                       // an eventfd that any thread may write to
    std::vector<Descriptor> m_descriptors; // by fd
    std::size_t m_watched = 0;             // descriptors with an enabled notifier
    std::vector<int> m_alwaysReady;
    std::unordered_map<int, Timer> m_timers;
    std::set<std::pair<qint64, int>> m_deadlines; // (deadline in ns, id) of every timer
    std::unordered_multimap<QObject*, int> m_byObject;
    std::uint64_t m_timerSerial = 0;
    std::atomic<bool> m_interrupted{false};
};
