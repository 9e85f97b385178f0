/*
 * Carries a log-in through the throttle and the password checks, and turns each outcome into
 * counters, the address's standing and log lines. PasswordTurn reserves a turn before the password
 * prompt goes out. CheckPassword hands the password to the checks with a callback whose answer
 * goes to the connection's PasswordChecked, or straight to LoginDecided when the connection has
 * closed. TurnAbandoned returns a turn that never reached a check. The counters, troubles, users
 * and log are shared with the rest of the server through the references in Parts.
 */
#include "CLoginGate.h"

#include "AddressKey.h"
#include "CRecentTroubles.h"
#include "CServerConnection.h"
#include "CServerLog.h"
#include "CServerSession.h"
#include "CUserTable.h"
#include "LogText.h"
#include "ServerOptions.h"
#include "ServerSnapshot.h"

#include <QPointer>

// m_checks takes its clock from m_parts, which is built first because it is declared first.
CLoginGate::CLoginGate(Parts parts, CLoginThrottle::Settings throttle,
                       CPasswordChecks::Settings checks)
    : m_parts(std::move(parts)), m_throttle(throttle),
      m_checks(std::make_unique<CPasswordChecks>(checks, m_parts.nowMs)) {}

CLoginGate::~CLoginGate() = default;

void CLoginGate::CheckPassword(CServerConnection* connection, const QByteArray& login,
                               const QByteArray& password, const CLoginThrottle::Turn& turn) {
    using Outcome = CPasswordChecks::Outcome;
    // The connection is held through a QPointer, so one deleted before the check answers reads as
    // null instead of being called; the address, login and turn are captured by value because
    // LoginDecided still needs them then.
    auto done = [this, who = QPointer<CServerConnection>(connection),
                 address = connection->Address(), login, turn](Outcome outcome) {
        // A full check queue is an answer too: it counts as a refusal and a trouble for the
        // address, is logged under the address key, and then goes on as a failure, since only
        // Accepted is accepted.
        if (outcome == Outcome::QueueFull) {
            m_parts.counters.Count(RefusalReason::CheckQueueFull);
            m_parts.troubles.Count(address, CRecentTroubles::Kind::Refused, m_parts.nowMs());
            m_parts.log.Repeated(
                QStringLiteral("log-ins refused with every password check taken"),
                AddressKeyText(address),
                QStringLiteral("log-in as \"%1\" from %2 refused: every password check "
                               "is taken; counted as a failure")
                    .arg(QuotedText(login, CServerSession::kMaxAnswer), AddressKeyText(address)));
        }
        const bool accepted = outcome == Outcome::Accepted;
        // An open connection decides through its own session; a closed or deleted one cannot, so
        // the gate records the decision itself and the attempt still counts against the address
        // and login.
        if (who && !who->IsClosed())
            who->PasswordChecked(accepted);
        else
            LoginDecided(address, login, turn, accepted);
    };
    // With allowAnyLogin every password is accepted without a user lookup, yet the answer still
    // comes back through the same callback.
    if (m_parts.options.allowAnyLogin)
        m_checks->Answer(Outcome::Accepted, std::move(done));
    else
        m_checks->Check(m_parts.users.Find(login), password, m_parts.users.HasHashes(),
                        std::move(done));
}

CLoginThrottle::Turn CLoginGate::PasswordTurn(const QByteArray& address, const QByteArray& login) {
    // Read once, so the reservation and the trouble counts share one time.
    const qint64 now = m_parts.nowMs();
    const CLoginThrottle::Turn turn = m_throttle.Reserve(address, login, now);
    // Each decision is counted here once. Hold is a pause, named by afterFailures, and marks the
    // address slowed. Paused and Busy are refusals and mark it refused. Now counts nothing.
    switch (turn.decision) {
    case CLoginThrottle::Decision::Now:
        break;
    case CLoginThrottle::Decision::Hold:
        m_parts.counters.Count(turn.afterFailures ? PauseReason::AfterFailures
                                                  : PauseReason::LoginBudget);
        m_parts.troubles.Count(address, CRecentTroubles::Kind::Slowed, now);
        break;
    case CLoginThrottle::Decision::Paused:
        m_parts.counters.Count(RefusalReason::LoginPaused);
        m_parts.troubles.Count(address, CRecentTroubles::Kind::Refused, now);
        break;
    case CLoginThrottle::Decision::Busy:
        m_parts.counters.Count(RefusalReason::LoginBusy);
        m_parts.troubles.Count(address, CRecentTroubles::Kind::Refused, now);
        break;
    }
    // loginSlowed is logged under the address key whatever the decision was.
    if (turn.loginSlowed)
        m_parts.log.Repeated(
            QStringLiteral("logins out of password checks"), AddressKeyText(address),
            QStringLiteral("login \"%1\" has used up its password checks (failed log-ins "
                           "from several addresses): addresses that have not logged in "
                           "as it wait their turn, one a second")
                .arg(QuotedText(login, CServerSession::kMaxAnswer)));
    return turn;
}

qint64 CLoginGate::LoginDecided(const QByteArray& address, const QByteArray& login,
                                const CLoginThrottle::Turn& turn, bool accepted) {
    const qint64 now = m_parts.nowMs();
    // A success is counted and makes the address trusted through the owner's callback; a failure
    // marks the address with a failed log-in.
    if (accepted) {
        ++m_parts.counters.loginsOk;
        m_parts.trust(address, now);
    } else {
        ++m_parts.counters.loginsFailed;
        m_parts.troubles.Count(address, CRecentTroubles::Kind::FailedLogin, now);
    }
    // Every decision reaches the throttle, which may start a pause. A positive pause also marks
    // the address slowed and is logged in whole seconds (30000 ms as 30), together with the
    // failures the throttle now holds for this address and login.
    const qint64 pause = m_throttle.Decided(address, login, turn, accepted, now);
    if (pause > 0) {
        m_parts.troubles.Count(address, CRecentTroubles::Kind::Slowed, now);
        m_parts.log.Repeated(
            QStringLiteral("log-in pauses started"), AddressKeyText(address),
            QStringLiteral("log-ins as \"%1\" from %2 paused for %3 s after %4 failures; "
                           "attempts meanwhile are closed at once")
                .arg(QuotedText(login, CServerSession::kMaxAnswer), AddressKeyText(address))
                .arg(pause / 1000)
                .arg(m_throttle.Failures(address, login)));
    }
    return pause;
}

void CLoginGate::TurnAbandoned(const QByteArray& address, const QByteArray& login,
                               const CLoginThrottle::Turn& turn) {
    // Reached when a connection closes while its turn is still open, before its password went to
    // the checks; only the throttle is told, and nothing is counted or logged.
    m_throttle.Abandoned(address, login, turn);
}
