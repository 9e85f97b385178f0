#include "CStatusHttp.h"

#include "ProcessStats.h"
#include "StatusRender.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimerEvent>

#include <algorithm>
#include <utility>

#include <unistd.h>

namespace {
constexpr qint64 kAcceptRetryMs = 1000;
constexpr int kTickMs = 1000;

using Status = QHttpServerResponder::StatusCode;

// Hands each accepted descriptor to its owner, which may close it at once.
class CListener : public QTcpServer {
public:
    CListener(std::function<void(qintptr)> incoming, QObject* parent)
        : QTcpServer(parent), m_incoming(std::move(incoming)) {}

    using QTcpServer::addPendingConnection;

protected:
    void incomingConnection(qintptr fd) override { m_incoming(fd); }

private:
    std::function<void(qintptr)> m_incoming;
};

bool IsTokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool IsToken(QByteArrayView text) {
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// Nothing on the page may run or load, whatever a peer's text held.
constexpr const char* kPolicy = "default-src 'none'; style-src 'unsafe-inline'";

// A whole answer of the port's own, after which the connection is closed.
QByteArray ClosingAnswer(const char* status, const QByteArray& text, const QByteArray& extra = {}) {
    return "HTTP/1.1 " + QByteArray(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           QByteArray::number(text.size()) +
           "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
           "Connection: close\r\n" +
           extra + "\r\n" + text;
}
} // namespace

CStatusHttp::CStatusHttp(Settings settings, CSnapshotBoard& board, NowMs now, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)), m_board(board), m_now(std::move(now)),
      m_http(new QHttpServer(this)) {
    using Method = QHttpServerRequest::Method;
    // Each answer waits, when need be, for a fresh state from the relay.
    m_http->route("/", Method::Get,
                  [this](QHttpServerResponder&& r) { Requested(Kind::Page, std::move(r)); });
    m_http->route("/status.json", Method::Get,
                  [this](QHttpServerResponder&& r) { Requested(Kind::Json, std::move(r)); });
    m_http->route("/metrics", Method::Get,
                  [this](QHttpServerResponder&& r) { Requested(Kind::Metrics, std::move(r)); });
    m_http->setMissingHandler([this](const QHttpServerRequest&, QHttpServerResponder&& r) {
        Requested(Kind::NotFound, std::move(r));
    });
    connect(&m_board, &CSnapshotBoard::pinned, this, &CStatusHttp::Pinned, Qt::QueuedConnection);
}

// The sockets are children of this object, deleted with it after these members.
CStatusHttp::~CStatusHttp() {
    m_waiting.clear();
}

bool CStatusHttp::Listen(QString* error) {
    auto* listener = new CListener([this](qintptr fd) { Incoming(fd); }, this);
    listener->setListenBacklogSize(m_settings.maxConnections);
    if (!listener->listen(m_settings.address, m_settings.port)) {
        if (error)
            *error = QStringLiteral("cannot listen for the status page on %1 port %2: %3")
                         .arg(m_settings.address.toString())
                         .arg(m_settings.port)
                         .arg(listener->errorString());
        delete listener;
        return false;
    }
    connect(listener, &QTcpServer::acceptError, this, &CStatusHttp::AcceptFailed);
    m_listener = listener;
    m_http->bind(listener);
    return true;
}

quint16 CStatusHttp::Port() const {
    return m_listener ? m_listener->serverPort() : 0;
}

void CStatusHttp::Incoming(qintptr fd) {
    m_acceptFailing = false;
    Forget();
    if (ConnectionCount() >= m_settings.maxConnections && !MakeRoom()) {
        ::close(static_cast<int>(fd));
        ++m_refused;
        return;
    }
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(fd)) {
        ::close(static_cast<int>(fd));
        delete socket;
        return;
    }
    // Qt's parser keeps a request's bytes until it has all of them: one past the bound shows
    // Arrived that the bound was passed, and no more are read.
    socket->setReadBufferSize(m_settings.maxHeadBytes + 1);
    Peer& peer = m_peers.emplace_back();
    peer.socket = socket;
    peer.since = m_now();
    // Connected before Qt's server is, so Arrived judges the bytes before its parser reads them.
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Arrived(socket); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { Written(socket); });
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QObject::destroyed, this, &CStatusHttp::Forget);
    static_cast<CListener*>(m_listener)->addPendingConnection(socket);
    UpdateTimer();
}

// A full port makes room by closing the connection that matters least: one being refused, then
// the oldest that only holds its place, then the oldest whose request is still coming in. One
// waiting for its answer is kept.
bool CStatusHttp::MakeRoom() {
    const auto rank = [](const Peer& peer) {
        switch (peer.phase) {
        case Phase::Closing:
            return 0;
        case Phase::Idle:
        case Phase::Sending:
            return 1;
        case Phase::Head:
            return 2;
        case Phase::Asking:
            break;
        }
        return 3;
    };
    Peer* victim = nullptr;
    for (Peer& peer : m_peers) {
        if (rank(peer) < 3 && (victim == nullptr || std::pair(rank(peer), peer.since) <
                                                        std::pair(rank(*victim), victim->since)))
            victim = &peer;
    }
    if (victim == nullptr)
        return false;
    Drop(*victim);
    Forget();
    ++m_evicted;
    return true;
}

CStatusHttp::Peer* CStatusHttp::Find(const QObject* socket) {
    const auto it = std::find_if(m_peers.begin(), m_peers.end(), [socket](const Peer& peer) {
        return !peer.socket.isNull() && peer.socket == socket;
    });
    return it == m_peers.end() ? nullptr : &*it;
}

int CStatusHttp::IdleCount() const {
    return static_cast<int>(std::count_if(m_peers.begin(), m_peers.end(), [](const Peer& peer) {
        return peer.phase == Phase::Idle;
    }));
}

// New bytes, not yet read by Qt's server, judged line by line as they come: its parser gets
// only GET requests whose head ends in time, without a body or an upgrade, one at a time.
void CStatusHttp::Arrived(QTcpSocket* socket) {
    Peer* peer = Find(socket);
    if (peer == nullptr || peer->phase == Phase::Closing)
        return;
    const QByteArray fresh = socket->peek(socket->bytesAvailable());
    const qint64 now = m_now();
    for (const char c : fresh) {
        if (peer->phase == Phase::Asking) // another request before the answer
            return Refuse(*peer, Verdict::Junk);
        if (peer->phase == Phase::Idle || peer->phase == Phase::Sending) {
            peer->phase = Phase::Head;
            peer->since = now;
            peer->headBytes = 0;
            peer->requestLine = true;
            peer->sawLength = false;
        }
        if (++peer->headBytes > m_settings.maxHeadBytes)
            return Refuse(*peer, Verdict::Junk);
        if (c != '\n') {
            const bool text =
                (c >= 0x20 && c <= 0x7E) || c == '\r' || (c == '\t' && !peer->requestLine);
            if (!text)
                return Refuse(*peer, peer->requestLine ? Verdict::Junk : Verdict::BadRequest);
            peer->line.append(c);
            continue;
        }
        const Verdict verdict = Judge(*peer);
        if (verdict == Verdict::Complete) {
            peer->phase = Phase::Asking;
            peer->since = now;
        } else if (verdict != Verdict::More) {
            return Refuse(*peer, verdict);
        }
    }
}

// A line of the request head has ended. Whatever Qt's parser would refuse is refused here
// first: a request it fails on is never answered, and Qt then forgets its socket.
CStatusHttp::Verdict CStatusHttp::Judge(Peer& peer) {
    QByteArray line = std::exchange(peer.line, {});
    if (line.endsWith('\r'))
        line.chop(1);
    if (line.contains('\r'))
        return peer.requestLine ? Verdict::Junk : Verdict::BadRequest;
    if (peer.requestLine) {
        if (line.isEmpty()) // blank lines before a request are allowed
            return Verdict::More;
        peer.requestLine = false;
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 3 || !IsToken(parts[0]) || !parts[1].startsWith('/') ||
            (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0"))
            return Verdict::Junk;
        return parts[0] == "GET" ? Verdict::More : Verdict::NotGet;
    }
    if (line.isEmpty())
        return Verdict::Complete;
    if (line.front() == ' ' || line.front() == '\t') // folded lines are no longer HTTP
        return Verdict::BadRequest;
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0 || !IsToken(QByteArrayView(line).first(colon)))
        return Verdict::BadRequest;
    const QByteArray name = line.first(colon).toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "upgrade")
        return Verdict::Upgrade;
    if (name == "transfer-encoding")
        return Verdict::BadRequest;
    if (name == "content-length") {
        if (value != "0" || peer.sawLength)
            return Verdict::BadRequest;
        peer.sawLength = true;
    }
    return Verdict::More;
}

// Called while the socket emits readyRead: Qt's server, next in line, must not read these bytes.
void CStatusHttp::Refuse(Peer& peer, Verdict verdict) {
    QTcpSocket* socket = peer.socket;
    QObject::disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
    m_waiting.remove_if([socket](const Waiting& w) { return w.socket == socket; });
    peer.phase = Phase::Closing;
    peer.since = m_now();
    peer.line.clear();
    QByteArray answer;
    switch (verdict) {
    case Verdict::BadRequest:
        answer = ClosingAnswer("400 Bad Request", "bad request\n");
        break;
    case Verdict::NotGet:
        answer = ClosingAnswer("405 Method Not Allowed", "only GET is served\n", "Allow: GET\r\n");
        break;
    case Verdict::Upgrade:
        answer = ClosingAnswer("501 Not Implemented", "no upgrade is served here\n");
        break;
    case Verdict::Junk:
    case Verdict::More:
    case Verdict::Complete:
        break;
    }
    // Closed once this signal is over; the socket is deleted when it has disconnected.
    if (answer.isEmpty()) {
        QMetaObject::invokeMethod(socket, &QAbstractSocket::abort, Qt::QueuedConnection);
        return;
    }
    socket->write(answer);
    QMetaObject::invokeMethod(socket, &QAbstractSocket::disconnectFromHost, Qt::QueuedConnection);
}

// Closes a connection at once; never while its socket emits a signal.
void CStatusHttp::Drop(Peer& peer) {
    QTcpSocket* socket = std::exchange(peer.socket, nullptr);
    if (socket == nullptr)
        return;
    m_waiting.remove_if([socket](const Waiting& w) { return w.socket == socket; });
    socket->disconnect(this);
    QObject::disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
    socket->abort();
    socket->deleteLater();
}

void CStatusHttp::Written(QTcpSocket* socket) {
    Peer* peer = Find(socket);
    if (peer != nullptr && peer->phase == Phase::Sending && socket->bytesToWrite() == 0) {
        peer->phase = Phase::Idle;
        peer->since = m_now();
    }
}

void CStatusHttp::Forget() {
    m_peers.remove_if([](const Peer& peer) { return peer.socket.isNull(); });
    m_waiting.remove_if([](const Waiting& w) { return w.socket.isNull(); });
    UpdateTimer();
}

void CStatusHttp::Requested(Kind kind, QHttpServerResponder&& responder) {
    QTcpSocket* socket = responder.socket();
    Peer* peer = Find(socket);
    if (peer == nullptr || peer->phase != Phase::Asking)
        return;
    const State* state = Fresh(kind, m_now());
    if (kind == Kind::NotFound || state != nullptr) {
        Respond(*peer, responder, kind, state);
        return;
    }
    m_waiting.push_back({socket, std::move(responder), kind});
    Ask(kind);
}

// The state for an answer, if one came lately enough; one that came at this moment always does.
const CStatusHttp::State* CStatusHttp::Fresh(Kind kind, qint64 now) const {
    if (kind == Kind::NotFound)
        return nullptr;
    const State& rows = m_states[1];
    // The metrics list no connection: a fresher state with rows does for them as well.
    const State& state =
        kind == Kind::Metrics && m_states[0].serial > rows.serial ? m_states[0] : rows;
    const bool fresh =
        state.snapshot && now - state.arrivedAt < std::max<qint64>(m_settings.reuseMs, 1);
    return fresh ? &state : nullptr;
}

void CStatusHttp::Ask(Kind kind) {
    State& state = m_states[kind == Kind::Metrics ? 0 : 1];
    const qint64 now = m_now();
    // Once per request time at most: an answer that never came cannot stall the port for good.
    if (state.askedAt >= 0 && now - state.askedAt < m_settings.requestTimeoutMs)
        return;
    state.askedAt = now;
    m_board.Ask(kind == Kind::Metrics ? 0 : m_settings.maxRows);
}

// A state was pinned on the board: the requests that waited for it are answered.
void CStatusHttp::Pinned() {
    const qint64 now = m_now();
    for (std::size_t i = 0; i < m_states.size(); ++i) {
        const CSnapshotBoard::Pinned pinned = m_board.Latest(i == 1);
        State& state = m_states[i];
        if (pinned.snapshot == nullptr || pinned.serial <= state.serial)
            continue;
        // The process is read here, off the relay's thread.
        auto snapshot = std::make_shared<ServerSnapshot>(*pinned.snapshot);
        snapshot->process = ReadProcessStats();
        state = {std::move(snapshot), pinned.serial, now, -1};
    }
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        Peer* peer = Find(it->socket);
        const State* state = Fresh(it->kind, now);
        if (peer == nullptr || peer->phase != Phase::Asking) {
            it = m_waiting.erase(it);
        } else if (state == nullptr) {
            Ask(it->kind); // a state of the other kind came first
            ++it;
        } else {
            Respond(*peer, it->responder, it->kind, state);
            it = m_waiting.erase(it);
        }
    }
}

// Without a state, the answer that nothing was found.
void CStatusHttp::Respond(Peer& peer, QHttpServerResponder& responder, Kind kind,
                          const State* state) {
    if (peer.socket->state() != QAbstractSocket::ConnectedState)
        return;
    static constexpr std::array<const char*, 4> kTypes = {
        "text/html; charset=utf-8", "application/json", "text/plain; version=0.0.4; charset=utf-8",
        "text/plain; charset=utf-8"};
    const QByteArray type = kTypes[static_cast<std::size_t>(kind)];
    const QByteArray body = state ? Body(kind, *state) : QByteArrayLiteral("not found\n");
    responder.write(body,
                    {{"Content-Type", type},
                     {"Cache-Control", "no-store"},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Content-Security-Policy", kPolicy}},
                    state ? Status::Ok : Status::NotFound);
    peer.phase = Phase::Sending;
    peer.since = m_now();
}

const QByteArray& CStatusHttp::Body(Kind kind, const State& state) {
    Answer& answer = m_answers[static_cast<std::size_t>(kind)];
    if (answer.madeFrom == state.serial)
        return answer.body;
    switch (kind) {
    case Kind::Page:
        answer.body = StatusPageHtml(*state.snapshot);
        break;
    case Kind::Json:
        answer.body = StatusJson(*state.snapshot);
        break;
    case Kind::Metrics:
    case Kind::NotFound:
        answer.body = MetricsText(*state.snapshot);
        break;
    }
    answer.madeFrom = state.serial;
    return answer.body;
}

void CStatusHttp::AcceptFailed() {
    // Accepting again at once would fail again at once (out of descriptors) and spin.
    m_listener->pauseAccepting();
    if (!m_acceptFailing)
        emit logLine(QStringLiteral("status page: cannot accept: %1; trying again every %2 s")
                         .arg(m_listener->errorString())
                         .arg(kAcceptRetryMs / 1000));
    m_acceptFailing = true;
    m_resumeAt = m_now() + kAcceptRetryMs;
    UpdateTimer();
}

void CStatusHttp::Tick(qint64 now) {
    if (m_resumeAt >= 0 && now >= m_resumeAt) {
        m_resumeAt = -1;
        m_listener->resumeAccepting();
    }
    for (Peer& peer : m_peers) {
        if (peer.socket.isNull())
            continue;
        // Its signals may have been cut (Qt's server does on a parse error): looked at here.
        if (peer.phase == Phase::Sending && peer.socket->bytesToWrite() == 0)
            peer.phase = Phase::Idle;
        const qint64 limit =
            peer.phase == Phase::Idle ? m_settings.idleMs : m_settings.requestTimeoutMs;
        if (now - peer.since >= limit || peer.socket->state() == QAbstractSocket::UnconnectedState)
            Drop(peer);
    }
    Forget();
}

void CStatusHttp::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_timer.timerId())
        Tick(m_now());
}

void CStatusHttp::UpdateTimer() {
    const bool needed = !m_peers.empty() || m_resumeAt >= 0;
    if (needed && !m_timer.isActive())
        m_timer.start(kTickMs, this);
    else if (!needed)
        m_timer.stop();
}
