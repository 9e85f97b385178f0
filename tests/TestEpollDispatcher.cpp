// The server's event loop on epoll: what Qt's sockets and timers count on, and what a loop of
// thousands of sockets must not do (wake for the idle ones, spin on a hang-up nobody watches,
// hand a stale event to the socket that took a closed one's number).
#include "CEpollDispatcher.h"
#include "ServerTestMain.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest/QTest>

#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
CEpollDispatcher& Loop() {
    return *static_cast<CEpollDispatcher*>(QCoreApplication::eventDispatcher());
}

// Both ends of a local stream, closed when it goes.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd) != 0)
            fd[0] = fd[1] = -1;
    }
    ~Pair() { Close(); }
    void Close() {
        for (int& end : fd) {
            if (end >= 0)
                ::close(end);
            end = -1;
        }
    }
    bool Send(char byte = 'x') const { return ::write(fd[1], &byte, 1) == 1; }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
};

// Turns of the loop for about ms, returning how many there were.
int Turn(int ms) {
    int turns = 0;
    const QDeadlineTimer deadline(ms);
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        ++turns;
    }
    return turns;
}

// Turns the loop until done() or five seconds; what a busy machine delays must not fail.
template <typename Done> bool TurnUntil(Done done) {
    QTimer wake;
    wake.start(5);
    const QDeadlineTimer deadline(5000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}
} // namespace

class TestEpollDispatcher : public QObject {
    Q_OBJECT

private slots:
    void isTheLoop() {
        QVERIFY(dynamic_cast<CEpollDispatcher*>(QCoreApplication::eventDispatcher()));
    }

    // Qt's unbuffered sockets switch their read notifier off and on for every read, inside its
    // own callback: the notifier keeps firing while data waits, and not once it is drained.
    void notifierSwitchedInItsOwnCallback() {
        Pair pair;
        QSocketNotifier notifier(pair.fd[0], QSocketNotifier::Read);
        int fired = 0;
        connect(&notifier, &QSocketNotifier::activated, this, [&] {
            ++fired;
            notifier.setEnabled(false);
            char byte = 0;
            QCOMPARE(::read(pair.fd[0], &byte, 1), 1);
            notifier.setEnabled(true);
        });
        for (int i = 0; i < 3; ++i)
            QVERIFY(pair.Send());
        QVERIFY(TurnUntil([&] { return fired == 3; }));
        Turn(20);
        QCOMPARE(fired, 3);
        // Removed in its own callback while data still waits: never again.
        QVERIFY(pair.Send());
        QVERIFY(pair.Send());
        auto owned = std::make_unique<QSocketNotifier>(pair.fd[0], QSocketNotifier::Read);
        int ownedFired = 0;
        notifier.setEnabled(false);
        connect(owned.get(), &QSocketNotifier::activated, this, [&] {
            ++ownedFired;
            owned.reset();
        });
        QVERIFY(TurnUntil([&] { return ownedFired == 1; }));
        Turn(20);
        QCOMPARE(ownedFired, 1);
        QCOMPARE(Loop().WatchedDescriptors(), std::size_t{0});
    }

    // One socket's callback removes another ready socket's notifier, closes it and opens a new
    // one under the same number: the old event of that number reaches nobody.
    void closedNumberTakenInTheSameTurn() {
        Pair a;
        auto b = std::make_unique<Pair>();
        QVERIFY(a.Send());
        QVERIFY(b->Send()); // ready after a: epoll reports it second
        QSocketNotifier na(a.fd[0], QSocketNotifier::Read);
        auto nb = std::make_unique<QSocketNotifier>(b->fd[0], QSocketNotifier::Read);
        Pair c;
        std::unique_ptr<QSocketNotifier> nc;
        int bFired = 0, cFired = 0;
        connect(nb.get(), &QSocketNotifier::activated, this, [&] { ++bFired; });
        connect(&na, &QSocketNotifier::activated, this, [&] {
            char byte = 0;
            QCOMPARE(::read(a.fd[0], &byte, 1), 1);
            if (nc)
                return;
            const int reused = b->fd[0];
            nb.reset();
            b.reset();
            // c's reading end under b's old number, with nothing to read.
            QCOMPARE(::dup3(c.fd[0], reused, O_CLOEXEC), reused);
            ::close(c.fd[0]);
            c.fd[0] = reused;
            nc = std::make_unique<QSocketNotifier>(c.fd[0], QSocketNotifier::Read);
            connect(nc.get(), &QSocketNotifier::activated, this, [&] {
                ++cFired;
                char drained = 0;
                QCOMPARE(::read(c.fd[0], &drained, 1), 1);
            });
        });
        QCoreApplication::processEvents();
        QVERIFY(nc);
        QCOMPARE(bFired, 0);
        QCOMPARE(cFired, 0);
        QVERIFY(c.Send());
        QVERIFY(TurnUntil([&] { return cFired == 1; }));
    }

    // Timers fire in the order of their deadlines and never early while a socket is ready on
    // every turn, and a zero-interval timer does not starve the socket.
    void timersInOrderWhileSocketsAreBusy() {
        Pair pair;
        for (int i = 0; i < 64; ++i)
            QVERIFY(pair.Send());
        QSocketNotifier busy(pair.fd[0], QSocketNotifier::Read); // never drained
        int busyFired = 0;
        connect(&busy, &QSocketNotifier::activated, this, [&] { ++busyFired; });
        QList<int> order;
        QElapsedTimer clock;
        clock.start();
        QList<qint64> at;
        for (const int ms : {30, 10, 20}) {
            QTimer::singleShot(ms, Qt::PreciseTimer, this, [&, ms] {
                order.append(ms);
                at.append(clock.elapsed());
            });
        }
        QTimer zero;
        int zeroFired = 0;
        connect(&zero, &QTimer::timeout, this, [&] { ++zeroFired; });
        zero.start(0);
        QVERIFY(TurnUntil([&] { return order.size() == 3; }));
        QCOMPARE(order, (QList<int>{10, 20, 30}));
        for (int i = 0; i < at.size(); ++i)
            QVERIFY2(at[i] >= order[i], qPrintable(QString::number(at[i])));
        QVERIFY(busyFired > 0);
        QVERIFY(zeroFired > 0);
        // A timer killed by an earlier one due in the same turn does not fire.
        QTimer first, second;
        int secondFired = 0;
        first.setSingleShot(true);
        second.setSingleShot(true);
        connect(&first, &QTimer::timeout, this, [&] { second.stop(); });
        connect(&second, &QTimer::timeout, this, [&] { ++secondFired; });
        first.start(5);
        second.start(5);
        Turn(20);
        QCOMPARE(secondFired, 0);
        QCOMPARE(Loop().registeredTimers(&second).size(), 0);
    }

    // A loop asleep with nothing to wait for is woken by another thread's queued call, and an
    // event loop's exit from another thread ends it.
    void wokenFromAnotherThread() {
        QEventLoop loop;
        bool called = false;
        std::unique_ptr<QThread> thread(QThread::create([&] {
            QThread::msleep(50);
            QMetaObject::invokeMethod(
                this,
                [&] {
                    called = true;
                    loop.quit();
                },
                Qt::QueuedConnection);
        }));
        thread->start();
        QTimer::singleShot(5000, &loop, [&] { loop.exit(1); }); // a lost wake-up
        QCOMPARE(loop.exec(), 0);
        QVERIFY(called);
        thread->wait();

        std::unique_ptr<QThread> quitter(QThread::create([&] {
            QThread::msleep(50);
            loop.exit(7);
        }));
        quitter->start();
        QCOMPARE(loop.exec(), 7);
        quitter->wait();
    }

    // Ten thousand idle sockets and one that speaks: one callback, and a loop that sleeps
    // between the turns it has work for.
    void tenThousandIdleOneActive() {
        constexpr int kIdle = 10000;
        rlimit limit = {};
        getrlimit(RLIMIT_NOFILE, &limit);
        const rlim_t need = kIdle + 64;
        if (limit.rlim_cur < need) {
            if (limit.rlim_max < need)
                QSKIP("the descriptor limit is below 10 064");
            limit.rlim_cur = need;
            QVERIFY(setrlimit(RLIMIT_NOFILE, &limit) == 0);
        }
        // Datagram sockets: one descriptor each.
        std::vector<int> sockets;
        std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
        const auto closeAll = qScopeGuard([&] {
            notifiers.clear();
            for (const int fd : sockets)
                ::close(fd);
        });
        int fired = 0;
        int who = -1;
        for (int i = 0; i <= kIdle; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            QVERIFY(fd >= 0);
            sockets.push_back(fd);
            notifiers.push_back(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read));
            connect(notifiers.back().get(), &QSocketNotifier::activated, this, [&, i, fd] {
                ++fired;
                who = i;
                char byte = 0;
                QCOMPARE(::recv(fd, &byte, 1, 0), 1);
            });
        }
        QCOMPARE(Loop().WatchedDescriptors(), std::size_t{kIdle + 1});
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QVERIFY(::bind(sockets[4242], reinterpret_cast<sockaddr*>(&to), sizeof to) == 0);
        socklen_t size = sizeof to;
        QVERIFY(::getsockname(sockets[4242], reinterpret_cast<sockaddr*>(&to), &size) == 0);
        QCOMPARE(::sendto(sockets[0], "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
        QVERIFY(TurnUntil([&] { return fired == 1; }));
        const int turns = Turn(30);
        QCOMPARE(fired, 1);
        QCOMPARE(who, 4242);
        QVERIFY2(turns < 10, qPrintable(QString::number(turns))); // asleep, not polling
        notifiers.clear();
        QCOMPARE(Loop().WatchedDescriptors(), std::size_t{0});
    }

    // A peer that hangs up on a socket whose notifier is off does not wake the loop on every
    // turn (an epoll set reports a hang-up whatever it was asked for); switched on again, the
    // notifier hears of it.
    void hangUpNobodyWatches() {
        Pair pair;
        QSocketNotifier notifier(pair.fd[0], QSocketNotifier::Read);
        int fired = 0;
        connect(&notifier, &QSocketNotifier::activated, this, [&] {
            ++fired;
            notifier.setEnabled(false);
        });
        notifier.setEnabled(false);
        ::shutdown(pair.fd[0], SHUT_RDWR);
        ::close(pair.fd[1]);
        pair.fd[1] = -1;
        QVERIFY2(Turn(40) < 10, "the loop spun on the hang-up");
        QCOMPARE(fired, 0);
        notifier.setEnabled(true);
        QVERIFY(TurnUntil([&] { return fired == 1; }));
    }

    // A file epoll refuses (a regular one) is always ready, as poll has it.
    void regularFileAlwaysReady() {
        QTemporaryDir dir;
        QFile file(dir.filePath("plain"));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QSocketNotifier notifier(file.handle(), QSocketNotifier::Read);
        int fired = 0;
        connect(&notifier, &QSocketNotifier::activated, this, [&] {
            if (++fired == 3)
                notifier.setEnabled(false);
        });
        QVERIFY(TurnUntil([&] { return fired == 3; }));
        Turn(20);
        QCOMPARE(fired, 3);
        QCOMPARE(Loop().WatchedDescriptors(), std::size_t{0});
    }
};

KAVLINK_SERVER_TEST_MAIN(TestEpollDispatcher)
#include "TestEpollDispatcher.moc"
