/*
 * Takes connections with accept4 on each listening socket, driven by a read notifier while Qt's
 * own accepting stays paused. Each one is passed to the address limits before accepted or refused
 * is emitted. When accept fails for a lasting reason, the spare descriptor is briefly closed so
 * that waiting connections can be accepted and shut. The notifiers are then disabled, and Tick
 * enables them again once the retry time has passed. The out-of-descriptors flag and the unserved
 * count last through the pause and are reported on the first accept that succeeds after it.
 */
#include "CServerAcceptor.h"

#include "AddressKey.h"
#include "CServerLog.h"

#include <QSocketNotifier>
#include <QTcpServer>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Connections taken per wake-up, so a flood of connects cannot starve the clients.
constexpr int kAcceptBatch = 64;

// Only refusing verdicts are passed in; ServerFull, and anything else, maps to ServerFull.
RefusalReason ReasonOf(CConnectionLimits::Verdict verdict) {
    switch (verdict) {
    case CConnectionLimits::Verdict::TooManyPending:
        return RefusalReason::AddressFull;
    case CConnectionLimits::Verdict::TooFast:
        return RefusalReason::TooFast;
    case CConnectionLimits::Verdict::ServerFull:
    case CConnectionLimits::Verdict::Admit:
    case CConnectionLimits::Verdict::MakeRoom:
        break;
    }
    return RefusalReason::ServerFull;
}

// The non-refusing verdicts give an empty text.
const char* RefusalText(CConnectionLimits::Verdict verdict) {
    switch (verdict) {
    case CConnectionLimits::Verdict::ServerFull:
        return "too many connections awaiting log-in";
    case CConnectionLimits::Verdict::TooManyPending:
        return "too many connections awaiting log-in from this address";
    case CConnectionLimits::Verdict::TooFast:
        return "connecting too often";
    case CConnectionLimits::Verdict::Admit:
    case CConnectionLimits::Verdict::MakeRoom:
        break;
    }
    return "";
}
} // namespace

// m_limits is built from m_settings, which is declared and initialised before it.
CServerAcceptor::CServerAcceptor(Settings settings, CServerLog& log, NowMs now, MakeRoom makeRoom,
                                 QObject* parent)
    : QObject(parent), m_settings(std::move(settings)), m_log(log), m_now(std::move(now)),
      m_makeRoom(std::move(makeRoom)), m_limits(m_settings.limits) {}

CServerAcceptor::~CServerAcceptor() {
    Close();
    if (m_spareFd >= 0)
        ::close(m_spareFd);
}

// A failure on either port closes whatever was opened, so no listener is left half open; the spare
// descriptor is taken only after both succeed.
bool CServerAcceptor::Listen(QString* error) {
    if ((m_settings.plain && !Open(m_settings.port, false, error)) ||
        (m_settings.tls && !Open(m_settings.tlsPort, true, error))) {
        Close();
        return false;
    }
    m_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return true;
}

// Qt's listener is paused right after listen, so it never accepts on its own; the notifier on the
// same descriptor drives OnReady instead.
bool CServerAcceptor::Open(quint16 port, bool tls, QString* error) {
    auto* server = new QTcpServer(this);
    server->setListenBacklogSize(m_settings.backlog);
    if (!server->listen(m_settings.address, port)) {
        if (error)
            *error = QStringLiteral("cannot listen on %1 port %2%3: %4")
                         .arg(m_settings.address.toString())
                         .arg(port)
                         .arg(tls ? QStringLiteral(" for TLS") : QString())
                         .arg(server->errorString());
        delete server;
        return false;
    }
    server->pauseAccepting();
    auto* notifier = new QSocketNotifier(server->socketDescriptor(), QSocketNotifier::Read, this);
    // The lambda captures a copy of the Listener, because the vector may reallocate and move the
    // element.
    m_listeners.push_back({server, notifier, tls});
    const Listener listener = m_listeners.back();
    connect(notifier, &QSocketNotifier::activated, this, [this, listener] { OnReady(listener); });
    return true;
}

// The first listener of the requested kind wins; with none, 0 is returned.
quint16 CServerAcceptor::ListenerPort(bool tls) const {
    for (const Listener& listener : m_listeners) {
        if (listener.tls == tls)
            return listener.server->serverPort();
    }
    return 0;
}

quint16 CServerAcceptor::Port() const {
    return ListenerPort(false);
}

quint16 CServerAcceptor::TlsPort() const {
    return ListenerPort(true);
}

void CServerAcceptor::Close() {
    for (const Listener& listener : m_listeners) {
        listener.notifier->setEnabled(false);
        delete listener.notifier;
        listener.server->close();
        delete listener.server;
    }
    m_listeners.clear();
}

void CServerAcceptor::SetAccepting(bool on) {
    for (const Listener& listener : m_listeners)
        listener.notifier->setEnabled(on);
}

// Called on the owner's clock; it does nothing unless a pause is running.
void CServerAcceptor::Tick(qint64 nowMs) {
    if (m_paused && nowMs >= m_resumeAt) {
        m_paused = false;
        SetAccepting(true);
    }
}

// At most kAcceptBatch accepts per wake-up, and the loop also stops once a lasting error pauses
// accepting.
void CServerAcceptor::OnReady(const Listener& listener) {
    const int listenFd = static_cast<int>(listener.server->socketDescriptor());
    for (int i = 0; i < kAcceptBatch && !m_paused; ++i) {
        sockaddr_storage from = {};
        socklen_t length = sizeof from;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&from), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // The queue is drained; the notifier fires again for the next connection.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // These errors concern one connection, not the listener, so the loop goes on; each
            // still counts toward the batch.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            OutOfDescriptors(listenFd);
            return;
        }
        // The first success after a pause logs how many connections were closed unserved, then
        // resets the count.
        if (m_outOfDescriptors) {
            m_outOfDescriptors = false;
            m_log.Repeated(
                QStringLiteral("returns to accepting"), QString(),
                QStringLiteral("accepting again; %1 connections were closed unserved meanwhile")
                    .arg(m_closedUnserved));
            m_closedUnserved = 0;
        }
        Admit(fd, from, listener.tls);
    }
}

void CServerAcceptor::Admit(int fd, const sockaddr_storage& from, bool tls) {
    // The id is taken before the verdict, so refused connections are numbered in the log as well.
    const std::uint64_t id = m_nextId++;
    const QHostAddress peer = PlainAddress(QHostAddress(reinterpret_cast<const sockaddr*>(&from)));
    const QByteArray key = AddressKey(peer);
    CConnectionLimits::Victim victim;
    auto verdict = m_limits.Admit(key, id, Now(), &victim);
    // On MakeRoom the owner closes the victim, and admission is tried once more without a victim.
    // When room cannot be made, the verdict stays MakeRoom, is refused and counts as ServerFull.
    if (verdict == CConnectionLimits::Verdict::MakeRoom && m_makeRoom(victim))
        verdict = m_limits.Admit(key, id, Now());
    if (verdict != CConnectionLimits::Verdict::Admit) {
        // The port is read from the address family's own structure and converted from network byte
        // order.
        const quint16 port = ntohs(from.ss_family == AF_INET6
                                       ? reinterpret_cast<const sockaddr_in6*>(&from)->sin6_port
                                       : reinterpret_cast<const sockaddr_in*>(&from)->sin_port);
        m_log.Repeated(QStringLiteral("connections refused"), AddressKeyText(key),
                       QStringLiteral("#%1 %2:%3 refused: %4")
                           .arg(id)
                           .arg(peer.toString())
                           .arg(port)
                           .arg(QLatin1String(RefusalText(verdict))));
        ::close(fd);
        // The descriptor is already closed, so listeners get only the address key and the reason.
        emit refused(key, ReasonOf(verdict));
        return;
    }
    // From here the descriptor belongs to the receiver; the acceptor never closes it.
    emit accepted(fd, id, key, tls);
}

// Out of descriptors (or another lasting accept error): close what waits with the spare
// descriptor, say so once, and pause instead of failing again at once for ever.
void CServerAcceptor::OutOfDescriptors(int listenFd) {
    // errno is saved first, because the close, open and accept calls below may overwrite it.
    const int error = errno;
    // Closing the spare frees one descriptor, so waiting connections can be taken and shut at once
    // instead of waiting in the backlog; the spare is reopened afterwards. Other lasting errors
    // only pause accepting.
    if (m_spareFd >= 0 && (error == EMFILE || error == ENFILE)) {
        ::close(m_spareFd);
        for (int i = 0; i < kAcceptBatch; ++i) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                break;
            ::close(fd);
            ++m_closedUnserved;
            emit refused(QByteArray(), RefusalReason::OutOfDescriptors);
        }
        m_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    // Logged once per stretch of failures; the flag is cleared by the next accept that succeeds.
    if (!m_outOfDescriptors) {
        m_outOfDescriptors = true;
        m_log.Repeated(QStringLiteral("pauses in accepting"), QString(),
                       QStringLiteral("cannot accept: %1; closing new connections unserved, trying "
                                      "again every %2 ms")
                           .arg(QString::fromLocal8Bit(std::strerror(error)))
                           .arg(m_settings.retryMs));
    }
    // Notifiers stay off until Tick sees the retry time, e.g. 1000 ms after the failure with the
    // default setting.
    m_paused = true;
    m_resumeAt = Now() + m_settings.retryMs;
    SetAccepting(false);
}
