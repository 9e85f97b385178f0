/*
 * Runs the tunnel relay on one event-loop thread: it builds the log, the log-in gate and the
 * acceptor, and Listen starts accepting and arms the timers. Each accepted descriptor becomes a
 * CServerConnection in m_connections and m_byId, and the connections call back through the host
 * methods to queue reads, relay lines, flush queued output and report closing. A closed connection
 * stays in the lists until a queued Reap removes it, so loops over m_connections can close entries
 * while they run. Tick does the clocked work: periods, log-in checks, rate samples, pruning and
 * memory trimming, while m_pendingWriteTotal tracks output waiting across all clients.
 */
#include "CTunnelServer.h"

#include "AddressKey.h"
#include "CLogWriter.h"
#include "CServerConnection.h"
#include "LogText.h"
#include "StringTable.h"
#include "TunnelLine.h"

#include <QAbstractSocket>
#include <QDateTime>
#include <QPointer>
#include <QThread>
#include <QTimerEvent>

#include <algorithm>

#include <malloc.h>
#include <unistd.h>

namespace {
// Addresses and throttles are pruned once a minute.
constexpr qint64 kPruneEveryMs = 60000;
// After many connections went, the allocator is asked to give their pages back: each one's
// memory is small and scattered among the living, so it would not return by itself.
constexpr qint64 kGiveBackEveryMs = 2000;
// Both conditions must hold: after 300 closes with the last trim 1500 ms ago, the next trim waits
// until 2000 ms have passed.
constexpr int kGiveBackAfterCloses = 256;
// Events of one kind from one address logged one by one per summary window.
constexpr int kShownPerWindow = 3;

// Pauses stay within a minute whatever was asked: a client gives up after 60 s of silence.
constexpr qint64 kLongestPauseMs = 60000;

// Clamps the asked maximum pause between the throttle's first pause and 60 s: 120000 becomes
// 60000, and 0 becomes firstPauseMs.
CLoginThrottle::Settings ThrottleSettings(const ServerOptions& options) {
    CLoginThrottle::Settings settings;
    settings.maxPauseMs =
        std::clamp<qint64>(options.guessDelayMaxMs, settings.firstPauseMs, kLongestPauseMs);
    return settings;
}

// A core for the relay, the rest for hashes, and never so many that their memory (16 MiB for
// a yescrypt check with mkpasswd's defaults) adds up.
CPasswordChecks::Settings CheckSettings() {
    CPasswordChecks::Settings settings;
    // Eight cores give 7, clamped to 4 threads and 128 queued checks; one core gives 0, raised to
    // 1 thread and 32 queued.
    settings.threads = std::clamp(QThread::idealThreadCount() - 1, 1, 4);
    settings.maxQueued = 32 * settings.threads;
    return settings;
}

// One line of the log: the time with its offset, the text, a newline.
QByteArray StampedLine(const QString& text) {
    return LogTimestamp(QDateTime::currentDateTime()).toUtf8() + ' ' + text.toUtf8() + '\n';
}
} // namespace

// Members initialise in declaration order, so m_log and m_users exist before m_logins takes them;
// m_acceptor is only created in the body, so the trust lambda depends on being called after
// construction.
CTunnelServer::CTunnelServer(ServerOptions options, QObject* parent)
    : QObject(parent), m_options(std::move(options)),
      m_log(m_options.summaryWindowMs, kShownPerWindow, [this] { return Now(); }),
      m_logins({m_options, m_users, m_counters, m_troubles, m_log, [this] { return Now(); },
                [this](const QByteArray& address, qint64 now) {
                    m_acceptor->Limits().Trust(address, now);
                }},
               ThrottleSettings(m_options), CheckSettings()),
      m_heartbeatLine("HEARTBEAT: \"~server\" \"\" "),
      m_stderr(std::make_shared<CLogWriter>(
          STDERR_FILENO, std::size_t{1024} * 1024,
          [](const QByteArray& text) { return StampedLine(QString::fromUtf8(text)); })) {
    // Encoded once here, then the same bytes are sent to every logged-in client.
    EncodeTunnelLine(m_heartbeatLine);
    CServerAcceptor::Settings accepting;
    accepting.address = m_options.listenAddress;
    accepting.plain = m_options.plain;
    accepting.port = m_options.port;
    accepting.tls = m_options.Tls();
    accepting.tlsPort = m_options.tlsPort;
    accepting.backlog = m_options.listenBacklog;
    accepting.retryMs = m_options.acceptRetryMs;
    // Caps on connections awaiting log-in, overall and per address, and on connects per minute.
    accepting.limits = {m_options.maxAwaitingLogin, m_options.maxAwaitingPerAddress,
                        m_options.connectsPerMinute};
    // The acceptor is a child of this object; MakeRoom lets it evict a connection awaiting log-in
    // when a new one needs a slot.
    m_acceptor = new CServerAcceptor(
        accepting, m_log, [this] { return Now(); },
        [this](const CConnectionLimits::Victim& victim) { return MakeRoom(victim); }, this);
    // The sink holds its own shared pointer to the writer, so the writer lives as long as the
    // sink.
    m_log.SetSink([writer = m_stderr](const QString& text) { writer->Write(StampedLine(text)); });
}

CTunnelServer::~CTunnelServer() {
    Shutdown();
}

bool CTunnelServer::LoadUsers(QString* error) {
    // Without a users file there is nothing to load, and that counts as success.
    if (m_options.usersFile.isEmpty())
        return true;
    QString warning;
    if (!m_users.LoadFile(m_options.usersFile, error, &warning))
        return false;
    if (!warning.isEmpty())
        Log(warning);
    return true;
}

bool CTunnelServer::ReloadUsers() {
    if (m_options.usersFile.isEmpty())
        return true;
    QString error;
    QString warning;
    // The copy lets each logged-in session be checked against its old entry after the reload.
    const CUserTable before = m_users;
    if (!m_users.LoadFile(m_options.usersFile, &error, &warning)) {
        Log(QStringLiteral("users file not reloaded, keeping %1 logins: %2")
                .arg(m_users.Size())
                .arg(error));
        return false;
    }
    if (!warning.isEmpty())
        Log(warning);
    Log(QStringLiteral("users file reloaded: %1 logins").arg(m_users.Size()));
    // With any login allowed, no session depends on the file, so none is closed.
    if (m_options.allowAnyLogin)
        return true;
    // Sessions of a login that was removed, or whose password changed, end now.
    for (std::size_t i = 0; i < m_connections.size(); ++i) {
        CServerConnection* c = m_connections[i];
        if (!c->IsLoggedIn() || before.SameEntry(m_users, c->Session().Login()))
            continue;
        // A login still present must have changed its entry, which here means its password.
        c->Close(m_users.Has(c->Session().Login())
                     ? QStringLiteral("its password changed in the users file")
                     : QStringLiteral("its login was removed from the users file"));
    }
    return true;
}

bool CTunnelServer::ReloadTls() {
    if (!m_options.Tls())
        return true;
    QString error;
    QStringList warnings;
    // On failure m_tls keeps its previous pair, whose fingerprint is logged.
    if (!m_tls.Load(m_options.tlsCertificateFile, m_options.tlsKeyFile, &error, &warnings)) {
        Log(QStringLiteral("TLS certificate not reloaded, keeping the one with SHA-256 "
                           "fingerprint %1: %2")
                .arg(m_tls.Fingerprint(), error));
        return false;
    }
    for (const QString& warning : warnings)
        Log(warning);
    Log(QStringLiteral("TLS certificate reloaded for new connections: SHA-256 fingerprint %1, "
                       "valid until %2")
            .arg(m_tls.Fingerprint(), m_tls.ExpiryDate().toString(Qt::ISODate)));
    return true;
}

void CTunnelServer::Reload() {
    // Each reload logs its own outcome; a failed users reload does not stop the TLS reload.
    ReloadUsers();
    ReloadTls();
}

bool CTunnelServer::Listen(QString* error) {
    QStringList warnings;
    // The pair is loaded before listening, so the first TLS client already has a context.
    if (m_options.Tls() &&
        !m_tls.Load(m_options.tlsCertificateFile, m_options.tlsKeyFile, error, &warnings))
        return false;
    if (!m_acceptor->Listen(error))
        return false;
    // Connected only once listening succeeded.
    connect(m_acceptor, &CServerAcceptor::accepted, this, &CTunnelServer::Admitted);
    connect(m_acceptor, &CServerAcceptor::refused, this, &CTunnelServer::Refused);
    const qint64 now = Now();
    // A period of 0 leaves that timer off.
    if (m_options.heartbeatMs > 0)
        m_heartbeatDeadline.Start(m_options.heartbeatMs, now, this);
    if (m_options.statsIntervalMs > 0)
        m_statsDeadline.Start(m_options.statsIntervalMs, now, this);
    if (m_options.tickMs > 0)
        m_tickTimer.start(m_options.tickMs, this);
    // Baselines for pruning and rate sampling, so both first fall due a full step after listening
    // starts.
    m_lastPrune = now;
    m_lastRateSample = now;
    const QString where = m_options.listenAddress == QHostAddress::Any
                              ? QStringLiteral("all addresses")
                              : m_options.listenAddress.toString();
    if (m_options.plain)
        Log(QStringLiteral("listening on %1 port %2").arg(where).arg(Port()));
    if (m_options.Tls()) {
        Log(QStringLiteral("listening for TLS on %1 port %2").arg(where).arg(TlsPort()));
        for (const QString& warning : warnings)
            Log(warning);
        Log(QStringLiteral("TLS certificate: SHA-256 fingerprint %1, valid until %2")
                .arg(m_tls.Fingerprint(), m_tls.ExpiryDate().toString(Qt::ISODate)));
    }
    // Tells the operator the asked pause was cut to the 60 s cap applied in ThrottleSettings.
    if (m_options.guessDelayMaxMs > kLongestPauseMs)
        Log(QStringLiteral("pauses after failed log-ins last at most %1 s, not %2 s")
                .arg(kLongestPauseMs / 1000)
                .arg(m_options.guessDelayMaxMs / 1000));
    return true;
}

quint16 CTunnelServer::Port() const {
    return m_acceptor->Port();
}

void CTunnelServer::SendHeartbeats() {
    // By index: a client dropped for not reading stays in the list until the reap.
    for (std::size_t i = 0; i < m_connections.size(); ++i) {
        if (m_connections[i]->IsLoggedIn())
            m_connections[i]->Send(m_heartbeatLine);
    }
    // Heartbeats add output for every client, so the overall cap is checked afterwards.
    CutSlowestReaders();
}

void CTunnelServer::RunPeriods(qint64 now) {
    if (m_heartbeatDeadline.PeriodDue(m_options.heartbeatMs, now, this))
        SendHeartbeats();
    if (m_statsDeadline.PeriodDue(m_options.statsIntervalMs, now, this))
        Log(SummaryLine());
}

void CTunnelServer::Tick() {
    // One reading of the clock for the whole tick, so every step below sees the same time.
    const qint64 now = Now();
    RunPeriods(now);
    m_acceptor->Tick(now);
    m_logins.Checks().Tick(now);
    // By index, since Due may close the connection, and closing only schedules the reap.
    for (std::size_t i = 0; i < m_connections.size(); ++i)
        m_connections[i]->Due(now);
    // Rates are sampled at most once per CLineRates::kStepMs, and only for logged-in clients.
    if (now - m_lastRateSample >= CLineRates::kStepMs) {
        m_lastRateSample = now;
        for (CServerConnection* c : m_connections) {
            if (c->IsLoggedIn())
                c->SampleRates(now);
        }
    }
    m_log.Flush();
    if (m_closedSinceGiveBack >= kGiveBackAfterCloses && now - m_lastGiveBack >= kGiveBackEveryMs) {
        m_lastGiveBack = now;
        m_closedSinceGiveBack = 0;
#ifdef __GLIBC__
        // malloc_trim exists only in glibc; elsewhere the closes are still counted, but nothing is
        // trimmed.
        malloc_trim(0);
#endif
    }
    if (now - m_lastPrune >= kPruneEveryMs) {
        m_lastPrune = now;
        m_acceptor->Limits().Prune(now);
        m_logins.Throttle().Prune(now);
        m_troubles.Prune(now);
    }
}

void CTunnelServer::Shutdown() {
    // The timers stop first, so no tick runs while connections close; the destructor also comes
    // through here.
    m_heartbeatDeadline.Stop();
    m_statsDeadline.Stop();
    m_tickTimer.stop();
    m_acceptor->Close();
    for (std::size_t i = 0; i < m_connections.size(); ++i)
        m_connections[i]->Close(QStringLiteral("server stopping"));
    // The forced flush writes pending summaries now; the loop may not run again.
    m_log.Flush(true);
    // Reaped directly rather than queued, for the same reason.
    Reap();
}

int CTunnelServer::ConnectionCount() const {
    // Closed connections not yet reaped are left out.
    return static_cast<int>(std::count_if(m_connections.begin(), m_connections.end(),
                                          [](const auto* c) { return !c->IsClosed(); }));
}

int CTunnelServer::LoggedInCount() const {
    return static_cast<int>(std::count_if(m_connections.begin(), m_connections.end(),
                                          [](const auto* c) { return c->IsLoggedIn(); }));
}

void CTunnelServer::LoggedIn(CServerConnection* connection) {
    // The connection no longer takes an awaiting-log-in slot for its address.
    m_acceptor->Limits().Left(connection->Address(), connection->Id());
    if (m_options.maxSessionsPerLogin > 0) {
        // The oldest go first: a client that lost its line comes back before the server
        // notices the old session is dead.
        std::vector<CServerConnection*> same;
        for (CServerConnection* c : m_connections) {
            if (c != connection && c->IsLoggedIn() &&
                c->Session().Login() == connection->Session().Login())
                same.push_back(c);
        }
        // m_connections keeps accepting order, so same starts with the oldest; with a cap of 2 and
        // three older sessions, excess is 3 − 1 = 2, and the two oldest close.
        const auto excess =
            static_cast<qsizetype>(same.size()) - (m_options.maxSessionsPerLogin - 1);
        for (qsizetype i = 0; i < excess; ++i)
            same[static_cast<std::size_t>(i)]->Close(
                QStringLiteral("replaced by a newer session of the same login"));
    }
    emit connectionCountChanged();
}

void CTunnelServer::Relay(CServerConnection* from, std::string_view line) {
    // One count per line taken in, one per copy queued: a line from one of five logged-in clients
    // adds 1 and 4.
    ++m_linesRelayed;
    for (std::size_t i = 0; i < m_connections.size(); ++i) {
        CServerConnection* to = m_connections[i];
        if (to != from && to->IsLoggedIn() && !to->IsClosed()) {
            // HasQueued being false marks the first line queued for this receiver since the last
            // flush, so each receiver is listed once.
            if (!to->HasQueued())
                m_queuedFor.push_back(to);
            to->Queue(line);
            ++m_linesDelivered;
        }
    }
}

// One write a receiver for all a slice of input carried, not one a line: a client at its
// allowed rate would otherwise cost every other client a system call for each of its lines,
// and all of them would wait behind those calls.
void CTunnelServer::FlushRelayed() {
    if (m_queuedFor.empty())
        return;
    std::vector<CServerConnection*> receivers;
    // Swapped out first, so anything queued during SendQueued starts a fresh list instead of
    // changing the one being walked.
    receivers.swap(m_queuedFor);
    for (CServerConnection* to : receivers)
        to->SendQueued();
    CutSlowestReaders();
}

void CTunnelServer::LineDropped(DropReason reason) {
    ++m_linesDropped;
    // Counted twice: in total since start and by reason.
    m_counters.Count(reason);
}

void CTunnelServer::Refused(const QByteArray& address, RefusalReason reason) {
    m_counters.Count(reason);
    // A refusal without an address is counted but not tied to any address.
    if (!address.isEmpty())
        m_troubles.Count(address, CRecentTroubles::Kind::Refused, Now());
}

// Past the overall cap on output waiting for clients, the ones furthest behind go first.
void CTunnelServer::CutSlowestReaders() {
    // Nothing is cut while the total stays within the cap.
    if (m_pendingWriteTotal <= m_options.maxPendingWriteTotal)
        return;
    std::vector<CServerConnection*> waiting;
    for (CServerConnection* c : m_connections) {
        if (!c->IsClosed() && c->PendingWrite() > 0)
            waiting.push_back(c);
    }
    // Largest pending output first, so the fewest clients are closed.
    std::sort(waiting.begin(), waiting.end(),
              [](const auto* a, const auto* b) { return a->PendingWrite() > b->PendingWrite(); });
    // The total before any cut, for the close reason.
    const qint64 total = m_pendingWriteTotal;
    int cut = 0;
    for (CServerConnection* c : waiting) {
        // Rechecked after each Close, so cutting stops once the total is back within the cap.
        if (m_pendingWriteTotal <= m_options.maxPendingWriteTotal)
            break;
        c->Close(
            QStringLiteral("among the slowest readers with %1 bytes waiting in all").arg(total));
        ++cut;
    }
    // Goes through Repeated, so frequent cuts are summed up instead of logged one by one.
    m_log.Repeated(QStringLiteral("cuts of the slowest readers"), QString(),
                   QStringLiteral("output waiting for clients over %1 bytes: closed the %2 slowest "
                                  "readers")
                       .arg(m_options.maxPendingWriteTotal)
                       .arg(cut));
}

void CTunnelServer::ConnectionClosed(CServerConnection* connection, bool wasAwaitingLogin) {
    // Only a connection still awaiting log-in holds a slot; a logged-in one gave it back in
    // LoggedIn.
    if (wasAwaitingLogin)
        m_acceptor->Limits().Left(connection->Address(), connection->Id());
    ++m_closedSinceGiveBack;
    // The connection may be on the call stack (a relay loop, its own socket's signal).
    if (!m_reapPending) {
        // One queued Reap at a time, however many connections close before it runs.
        m_reapPending = true;
        QMetaObject::invokeMethod(this, &CTunnelServer::Reap, Qt::QueuedConnection);
    }
    emit connectionCountChanged();
}

void CTunnelServer::timerEvent(QTimerEvent* event) {
    // The tick timer is checked first, since it fires the most.
    if (event->timerId() == m_tickTimer.timerId()) {
        Tick();
        return;
    }
    const qint64 now = Now();
    // Only the two clock deadlines can own any other timer event; one that neither owns is
    // ignored.
    for (CClockDeadline* deadline : {&m_heartbeatDeadline, &m_statsDeadline}) {
        if (deadline->Owns(event)) {
            if (deadline->WokeUp(now, this))
                RunPeriods(now);
            break; // the timers may have been armed again, under a freed id
        }
    }
}

// Counts since the last summary: 1000 lines relayed now against 900 then gives 100, and the
// baselines then move to the current totals.
QString CTunnelServer::SummaryLine() {
    QString line =
        QStringLiteral("summary: %1 clients, %2 logged in, %3 awaiting log-in; lines in %4, out "
                       "%5, dropped %6 since the last summary; %7 bytes waiting for clients")
            .arg(ConnectionCount())
            .arg(LoggedInCount())
            .arg(AwaitingLoginCount())
            .arg(m_linesRelayed - m_summaryRelayed)
            .arg(m_linesDelivered - m_summaryDelivered)
            .arg(m_linesDropped - m_summaryDropped)
            .arg(m_pendingWriteTotal);
    m_summaryRelayed = m_linesRelayed;
    m_summaryDelivered = m_linesDelivered;
    m_summaryDropped = m_linesDropped;
    return line;
}

QStringList CTunnelServer::StatusLines() const {
    QStringList lines;
    // Unlike SummaryLine, counts since start, and the baselines stay as they are.
    lines << QStringLiteral("status: %1 clients, %2 logged in, %3 awaiting log-in; lines in %4, "
                            "out %5, dropped %6 since start; %7 bytes waiting for clients%8")
                 .arg(ConnectionCount())
                 .arg(LoggedInCount())
                 .arg(AwaitingLoginCount())
                 .arg(m_linesRelayed)
                 .arg(m_linesDelivered)
                 .arg(m_linesDropped)
                 .arg(m_pendingWriteTotal)
                 .arg(m_acceptor->IsPaused()
                          ? QStringLiteral("; not accepting (out of descriptors)")
                          : QString());
    for (const CServerConnection* c : m_connections) {
        // Closed connections awaiting the reap are left out.
        if (c->IsClosed())
            continue;
        const QString peer = c->IsTls() ? c->Peer() + QStringLiteral(" (TLS)") : c->Peer();
        if (!c->IsLoggedIn()) {
            lines << QStringLiteral("client %1: awaiting log-in").arg(peer);
            continue;
        }
        lines << QStringLiteral("client %1: \"%2\" logged in since %3, lines in %4, out %5, "
                                "%6 bytes waiting")
                     .arg(peer, QuotedText(c->Session().Login(), CServerSession::kMaxAnswer),
                          LogTimestamp(c->LoggedInAt()))
                     .arg(c->LinesIn())
                     .arg(c->LinesOut())
                     .arg(c->PendingWrite());
    }
    return lines;
}

ServerSnapshot CTunnelServer::Snapshot(int maxRows) const {
    ServerSnapshot s;
    s.version = QLatin1String(kKavlinkVersion);
    s.upSince = m_startedAt;
    s.takenAt = QDateTime::currentDateTime();
    if (m_options.listenAddress != QHostAddress::Any)
        s.listenAddress = m_options.listenAddress.toString();
    s.port = Port();
    s.tlsPort = TlsPort();
    s.acceptPaused = IsAcceptPaused();
    s.loggedIn = LoggedInCount();
    s.pending = AwaitingLoginCount();
    s.linesReceived = m_linesRelayed;
    s.linesSent = m_linesDelivered;
    s.counters = m_counters;
    s.bytesWaiting = m_pendingWriteTotal;
    const qint64 now = Now();
    // Two passes: logged-in rows first, then those awaiting log-in, both in accepting order.
    for (const bool loggedIn : {true, false}) {
        for (const CServerConnection* c : m_connections) {
            if (c->IsClosed() || c->IsLoggedIn() != loggedIn)
                continue;
            // Past maxRows a connection is only counted; with maxRows 0 every open connection goes
            // to connectionsNotShown.
            if (static_cast<int>(s.connections.size()) >= maxRows) {
                ++s.connectionsNotShown;
                continue;
            }
            ServerSnapshot::Connection row;
            row.peer = c->Peer();
            row.tls = c->IsTls();
            row.bytesWaiting = c->PendingWrite();
            if (loggedIn) {
                const CLineRates::Lines lastMinute = c->LinesLastMinute(now);
                row.loggedIn = true;
                row.login = c->Session().Login();
                row.loggedInSince = c->LoggedInAt();
                row.linesIn = c->LinesIn();
                row.linesOut = c->LinesOut();
                row.linesInLastMinute = lastMinute.in;
                row.linesOutLastMinute = lastMinute.out;
            }
            s.connections.push_back(row);
        }
    }
    // The list of troubled addresses follows the same limit and is skipped entirely with maxRows
    // 0.
    if (maxRows > 0) {
        for (const CRecentTroubles::Entry& e : m_troubles.Recent(now, maxRows, &s.troublesNotShown))
            s.troubles.push_back({e.address.isEmpty() ? QString() : AddressKeyText(e.address),
                                  e.counts.byKind[0], e.counts.byKind[1], e.counts.byKind[2],
                                  e.counts.byKind[3]});
    }
    return s;
}

void CTunnelServer::Admitted(int fd, quint64 id, const QByteArray& address, bool tls) {
    // Unbuffered: read straight from the kernel into the connection's slice, so no socket keeps
    // a read buffer of its own (16 KiB each once anything was read).
    auto* socket = new QAbstractSocket(QAbstractSocket::TcpSocket, nullptr);
    // On failure nothing will ever report this connection closed, so the descriptor and the
    // acceptor's slot are released here.
    if (!socket->setSocketDescriptor(fd, QAbstractSocket::ConnectedState,
                                     QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        ::close(fd);
        delete socket;
        m_acceptor->Limits().Left(address, id);
        return;
    }
    // The pair loaded now: a reload later changes nothing for this connection.
    auto* connection =
        new CServerConnection(*this, socket, id, address, tls ? m_tls.Context() : nullptr, this);
    // Listed and indexed before Start runs, so the connection can be found from then on.
    m_connections.push_back(connection);
    m_byId.insert(id, connection);
    connection->Start();
    emit connectionCountChanged();
}

bool CTunnelServer::MakeRoom(const CConnectionLimits::Victim& victim) {
    // Only a connection still awaiting log-in may be evicted; one already reaped or logged in
    // gives false, and the acceptor must find room elsewhere.
    CServerConnection* c = m_byId.value(victim.id);
    if (c == nullptr || !c->CountsAsAwaitingLogin())
        return false;
    m_counters.Count(victim.forTrusted ? EvictionReason::LoggedInBefore
                                       : EvictionReason::NewAddress);
    m_troubles.Count(victim.address, CRecentTroubles::Kind::Evicted, Now());
    c->Close(victim.forTrusted ? QStringLiteral("made room for an address that logged in before")
                               : QStringLiteral("made room for another address"));
    return true;
}

void CTunnelServer::QueueRead(CServerConnection* connection) {
    m_readQueue.push_back(connection);
    // One ServeReads is queued per batch, however many connections ask before it runs.
    if (!m_readsPending) {
        m_readsPending = true;
        QMetaObject::invokeMethod(this, &CTunnelServer::ServeReads, Qt::QueuedConnection);
    }
}

// One slice for each client with input waiting, then the loop's other events, then again.
void CTunnelServer::ServeReads() {
    // Cleared first, so a connection queuing again during this round schedules the next round
    // instead of joining this one.
    m_readsPending = false;
    std::vector<CServerConnection*> round;
    round.swap(m_readQueue);
    for (CServerConnection* c : round)
        c->ReadSlice();
}

void CTunnelServer::Reap() {
    // Cleared first, so a close during this reap queues a new one.
    m_reapPending = false;
    // Connections waiting to be read are not yet deleted; a closed one reads nothing.
    std::erase_if(m_readQueue, [](const auto* c) { return c->IsClosed(); });
    // stable_partition keeps open connections in accepting order, on which the oldest-first choice
    // in LoggedIn depends.
    const auto closed = std::stable_partition(m_connections.begin(), m_connections.end(),
                                              [](const auto* c) { return !c->IsClosed(); });
    for (auto it = closed; it != m_connections.end(); ++it) {
        m_byId.remove((*it)->Id());
        (*it)->deleteLater();
    }
    m_connections.erase(closed, m_connections.end());
}
