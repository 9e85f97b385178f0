#pragma once

#include "CLoginThrottle.h"
#include "CPasswordChecks.h"

#include <QByteArray>

#include <functional>
#include <memory>

class CRecentTroubles;
class CServerConnection;
class CServerLog;
class CUserTable;
struct ServerCounters;
struct ServerOptions;

// A log-in's way through the guard, which a connection asks directly: when its password prompt
// may go out, the password checked away from the relay, and what each decision does to the
// throttle, the address's standing, the counters and the log.
class CLoginGate {
public:
    struct Parts {
        const ServerOptions& options;
        const CUserTable& users;
        ServerCounters& counters;
        CRecentTroubles& troubles;
        CServerLog& log;
        std::function<qint64()> nowMs;
        // An address that logged in is trusted for a while (CConnectionLimits::Trust).
        std::function<void(const QByteArray& address, qint64 now)> trust;
    };
    CLoginGate(Parts parts, CLoginThrottle::Settings throttle, CPasswordChecks::Settings checks);
    ~CLoginGate();

    // When the password prompt for this login may go out, if at all (CLoginThrottle::Reserve).
    CLoginThrottle::Turn PasswordTurn(const QByteArray& address, const QByteArray& login);
    // The answer goes to the connection's PasswordChecked later, or, when it has closed by
    // then, to LoginDecided alone: an attempt counts whether or not its client waited.
    void CheckPassword(CServerConnection* connection, const QByteArray& login,
                       const QByteArray& password, const CLoginThrottle::Turn& turn);
    // Returns the pause that starts with a failure (CLoginThrottle::Decided).
    qint64 LoginDecided(const QByteArray& address, const QByteArray& login,
                        const CLoginThrottle::Turn& turn, bool accepted);
    void TurnAbandoned(const QByteArray& address, const QByteArray& login,
                       const CLoginThrottle::Turn& turn);

    CPasswordChecks& Checks() { return *m_checks; }
    CLoginThrottle& Throttle() { return m_throttle; }

private:
    Parts m_parts;
    CLoginThrottle m_throttle;
    std::unique_ptr<CPasswordChecks> m_checks;
};
