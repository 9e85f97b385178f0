#pragma once

#include "CSnapshotBoard.h"
#include "ServerSnapshot.h"

#include <QBasicTimer>
#include <QByteArray>
#include <QHostAddress>
#include <QHttpServerResponder>
#include <QObject>
#include <QPointer>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

class QHttpServer;
class QTcpServer;
class QTcpSocket;

// The status page, the JSON status and the metrics on a port of their own, served by Qt's
// HTTP server. Every object of it lives on the thread that made it (CStatusPort gives it one of
// its own); the server's state comes through a CSnapshotBoard, asked for at most once a second.
//
// It cannot hurt the relay, and a few peers cannot keep the operator out: at most
// maxConnections at a time, and a newcomer to a full port takes the place of the oldest one
// that only holds it. Bytes are judged before Qt's parser sees them: only GET requests whose
// head ends within maxHeadBytes, without a body or an upgrade, one at a time per connection,
// reach it; junk is closed at once, and what Qt would mishandle is answered and closed.
class CStatusHttp : public QObject {
    Q_OBJECT

public:
    struct Settings {
        QHostAddress address = QHostAddress::LocalHost;
        quint16 port = 0;
        int maxConnections = 16;                // then a newcomer closes the oldest idle one
        qint64 maxHeadBytes = qint64{8} * 1024; // a request line and its headers; past it closed
        qint64 requestTimeoutMs = 10000;        // from a request's first byte to its answer taken
        qint64 idleMs = 10000;                  // without a request in progress
        qint64 reuseMs = 1000; // the server's state is asked for at most this often
        int maxRows = 500;     // connections and addresses on the page and in the JSON
    };
    using NowMs = std::function<qint64()>;

    // The board outlives this object.
    CStatusHttp(Settings settings, CSnapshotBoard& board, NowMs now, QObject* parent = nullptr);
    ~CStatusHttp() override;

    bool Listen(QString* error);
    quint16 Port() const;
    // Closes connections idle or late; accepts again after an error.
    void Tick(qint64 now);

    int ConnectionCount() const { return static_cast<int>(m_peers.size()); }
    // Connections without a request in progress.
    int IdleCount() const;
    // Requests waiting for the server's state.
    int WaitingCount() const { return static_cast<int>(m_waiting.size()); }
    // Newcomers closed at once: every place had a request waiting for its answer.
    std::uint64_t Refused() const { return m_refused; }
    // Connections closed to make room for a newcomer.
    std::uint64_t Evicted() const { return m_evicted; }

signals:
    void logLine(const QString& text);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    enum class Kind { Page, Json, Metrics, NotFound };
    enum class Phase {
        Idle,    // since the connect or the last answer was taken
        Head,    // a request line and headers coming in
        Asking,  // a whole request handed to Qt's parser, not yet answered
        Sending, // the answer written, not yet all taken by the peer
        Closing, // refused: an answer of its own goes out, then it is closed
    };
    struct Peer {
        // Deleted only on this thread; Qt's server may cut every signal of a socket, so a
        // socket gone is noticed by this pointer, not only by its destroyed signal.
        QPointer<QTcpSocket> socket;
        Phase phase = Phase::Idle;
        qint64 since = 0;        // the phase's start
        qint64 headBytes = 0;    // of the request coming in
        QByteArray line;         // of the head, not yet ended
        bool requestLine = true; // the head's next line is its request line
        bool sawLength = false;  // a Content-Length: 0 came
    };
    struct Waiting {
        QPointer<QTcpSocket> socket;
        QHttpServerResponder responder;
        Kind kind;
    };
    struct State {
        std::shared_ptr<const ServerSnapshot> snapshot;
        std::uint64_t serial = 0;
        qint64 arrivedAt = -1;
        qint64 askedAt = -1; // for a state still to come
    };
    struct Answer {
        std::uint64_t madeFrom = 0; // the serial of the state it was made from
        QByteArray body;
    };
    // What a line of a request head calls for.
    enum class Verdict { More, Complete, Junk, BadRequest, NotGet, Upgrade };

    void Incoming(qintptr fd);
    bool MakeRoom();
    void Arrived(QTcpSocket* socket);
    Verdict Judge(Peer& peer);
    void Refuse(Peer& peer, Verdict verdict);
    void Drop(Peer& peer);
    void Written(QTcpSocket* socket);
    void Forget();
    Peer* Find(const QObject* socket);
    void Requested(Kind kind, QHttpServerResponder&& responder);
    void Pinned();
    const State* Fresh(Kind kind, qint64 now) const;
    void Ask(Kind kind);
    void Respond(Peer& peer, QHttpServerResponder& responder, Kind kind, const State* state);
    const QByteArray& Body(Kind kind, const State& state);
    void AcceptFailed();
    void UpdateTimer();

    Settings m_settings;
    CSnapshotBoard& m_board;
    NowMs m_now;
    QHttpServer* m_http;
    QTcpServer* m_listener = nullptr;
    std::list<Peer> m_peers;
    std::list<Waiting> m_waiting;  // at most one per connection, in the order they came
    std::array<State, 2> m_states; // without rows (for the metrics), with rows
    std::array<Answer, 4> m_answers;
    std::uint64_t m_refused = 0;
    std::uint64_t m_evicted = 0;
    qint64 m_resumeAt = -1; // accepting again then, after an accept error
    bool m_acceptFailing = false;
    QBasicTimer m_timer;
};
