#pragma once

#include "ServerOptions.h"
#include "ServerSnapshot.h"

#include <QByteArray>
#include <QString>

#include <string_view>

class CLoginGate;
class CServerConnection;
class CServerLog;

// What one connection needs from the server it belongs to, and nothing more.
class IConnectionHost {
public:
    virtual ~IConnectionHost() = default;

    virtual const ServerOptions& Options() const = 0;
    // Milliseconds on the server's clock.
    virtual qint64 Now() const = 0;

    // Log-in: the guard's way for it, which the connection asks directly; then the session
    // begins.
    virtual CLoginGate& Logins() = 0;
    virtual void LoggedIn(CServerConnection* connection) = 0;

    // Traffic.
    // Relayed lines are queued for their receivers; FlushRelayed, called once the slice of
    // input that carried them is framed, sends each receiver its queue in one write.
    virtual void Relay(CServerConnection* from, std::string_view line) = 0;
    virtual void FlushRelayed() = 0;
    // A line from the client that was not relayed.
    virtual void LineDropped(DropReason reason) = 0;
    // The connection has more input than one slice; it is read again after the others.
    virtual void QueueRead(CServerConnection* connection) = 0;
    virtual void PendingWriteChanged(qint64 delta) = 0;
    virtual void ConnectionClosed(CServerConnection* connection, bool wasAwaitingLogin) = 0;

    // The log, which sums up what a peer can bring again and again.
    virtual CServerLog& ServerLog() = 0;
};
