#include "CStatusPort.h"

#include <chrono>

namespace {
qint64 SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Long enough for any machine to bind a socket; the program ends if it has not by then.
constexpr auto kStartTimeout = std::chrono::seconds(10);
} // namespace

// The port lives in run(), from its listening to the end of the thread's loop.
class CStatusPort::CThread : public QThread {
public:
    CThread(CStatusPort& owner, std::promise<Started> started)
        : m_owner(owner), m_started(std::move(started)) {}

protected:
    void run() override {
        CStatusHttp http(m_owner.m_settings, m_owner.m_board, SteadyMs);
        // Queued to the owner's thread.
        connect(&http, &CStatusHttp::logLine, &m_owner, &CStatusPort::logLine);
        Started started;
        started.listening = http.Listen(&started.error);
        started.port = http.Port();
        m_started.set_value(started);
        if (started.listening)
            exec();
    }

private:
    CStatusPort& m_owner;
    std::promise<Started> m_started;
};

CStatusPort::CStatusPort(CStatusHttp::Settings settings, CSnapshotBoard& board, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)), m_board(board), m_thread(nullptr) {}

CStatusPort::~CStatusPort() {
    if (m_thread == nullptr)
        return;
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

bool CStatusPort::Start(QString* error) {
    std::promise<Started> promise;
    std::future<Started> future = promise.get_future();
    m_thread = new CThread(*this, std::move(promise));
    m_thread->setObjectName(QStringLiteral("status port"));
    m_thread->start();
    if (future.wait_for(kStartTimeout) != std::future_status::ready) {
        if (error)
            *error = QStringLiteral("the status page did not start listening");
        return false;
    }
    const Started started = future.get();
    if (!started.listening && error)
        *error = started.error;
    m_port = started.port;
    return started.listening;
}
