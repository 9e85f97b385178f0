/*
 * Decides whether one more waiting connection may be taken from an address key. Each key holds a
 * token bucket refilled up to connectsPerMinute, its waiting connections in arrival order, and the
 * moment it was trusted. A set of ranks covers the keys that have connections waiting, so that a
 * server at its total bound can pick whose oldest connection gives way. Every change to a waiting
 * list or to trust is wrapped in Unrank and Rerank, so each rank matches the entry's current
 * values. Each Admit needs a Left with the same id, or the totals stay raised.
 */
#include "CConnectionLimits.h"

#include <algorithm>

namespace {
// Addresses known at most; a full table is pruned at most once a second, and while it stays
// full new addresses wait (they are as many distinct sources within the last minute).
constexpr qsizetype kMaxAddresses = 65536;
constexpr qint64 kFullPruneMs = 1000;
} // namespace

// Each elapsed millisecond adds connectsPerMinute/60000 tokens, up to connectsPerMinute. With 30
// per minute, 4000 ms adds 2 tokens.
void CConnectionLimits::Refill(Entry& entry, qint64 now) const {
    const double perMs = m_settings.connectsPerMinute / 60000.0;
    const double capacity = m_settings.connectsPerMinute;
    entry.allowance =
        std::min(capacity, entry.allowance + static_cast<double>(now - entry.refilledAt) * perMs);
    entry.refilledAt = now;
}

CConnectionLimits::Rank CConnectionLimits::RankOf(const QByteArray& address, const Entry& entry) {
    // The rank holds trust, the pending count negated, the order of the oldest waiting connection,
    // and the address as the last tie-breaker; FindVictim takes m_ranks.begin() as the first
    // ranked.
    return {entry.trustedAt >= 0, -entry.Pending(), entry.waiting.front().order, address};
}

void CConnectionLimits::Unrank(const QByteArray& address, const Entry& entry) {
    // This must run before the entry changes, because the erase finds the rank by the entry's
    // current values; an entry with nothing waiting holds no rank.
    if (!entry.waiting.empty())
        m_ranks.erase(RankOf(address, entry));
}

void CConnectionLimits::Rerank(const QByteArray& address, const Entry& entry) {
    if (!entry.waiting.empty())
        m_ranks.insert(RankOf(address, entry));
}

// The first ranked address gives up its oldest when it holds more than the newcomer (so
// addresses end up with equal shares), or when it is untrusted and the newcomer is trusted.
bool CConnectionLimits::FindVictim(const Entry& entry, Victim* victim) const {
    if (m_ranks.empty())
        return false;
    const auto& [bestTrusted, minusPending, order, address] = *m_ranks.begin();
    const bool newcomerTrusted = entry.trustedAt >= 0;
    const bool holdsMore = -minusPending > entry.Pending();
    // A trusted first address gives way only to a trusted newcomer that holds fewer; an untrusted
    // one gives way to any trusted newcomer or to one that holds fewer. For example, an untrusted
    // first with 3 waiting against an untrusted newcomer with 1 makes a victim; 2 against 2 does
    // not.
    const bool fair = bestTrusted ? newcomerTrusted && holdsMore : newcomerTrusted || holdsMore;
    if (fair && victim)
        *victim = {address, m_entries.value(address).waiting.front().id, !holdsMore};
    return fair;
}

CConnectionLimits::Verdict CConnectionLimits::Admit(const QByteArray& address, quint64 id,
                                                    qint64 now, Victim* victim) {
    auto it = m_entries.find(address);
    if (it == m_entries.end()) {
        // A full table is pruned at most once per kFullPruneMs, so a flood of new addresses cannot
        // trigger a full scan on every attempt.
        if (m_entries.size() >= kMaxAddresses && now - m_lastFullPrune >= kFullPruneMs) {
            m_lastFullPrune = now;
            Prune(now);
        }
        if (m_entries.size() >= kMaxAddresses)
            return Verdict::ServerFull;
        // A new address starts with a full bucket and untrusted (-1).
        it = m_entries.insert(address, Entry{{}, double(m_settings.connectsPerMinute), now, -1});
    }
    Entry& entry = it.value();
    // The per-address cap is checked before the refill, and no early return spends a token.
    if (entry.Pending() >= m_settings.maxPendingPerAddress)
        return Verdict::TooManyPending;
    Refill(entry, now);
    if (entry.allowance < 1.0)
        return Verdict::TooFast;
    if (m_pendingTotal >= m_settings.maxPendingTotal)
        return FindVictim(entry, victim) ? Verdict::MakeRoom : Verdict::ServerFull;
    entry.allowance -= 1.0;
    Unrank(address, entry);
    entry.waiting.push_back({m_nextOrder++, id});
    Rerank(address, entry);
    ++m_pendingTotal;
    return Verdict::Admit;
}

void CConnectionLimits::Left(const QByteArray& address, quint64 id) {
    // An unknown address or id is ignored, so a second Left for the same id does not lower the
    // total again.
    const auto it = m_entries.find(address);
    if (it == m_entries.end())
        return;
    std::vector<Waiting>& waiting = it->waiting;
    const auto one =
        std::find_if(waiting.begin(), waiting.end(), [id](const Waiting& w) { return w.id == id; });
    if (one == waiting.end())
        return;
    Unrank(address, *it);
    waiting.erase(one);
    Rerank(address, *it);
    --m_pendingTotal;
}

void CConnectionLimits::Trust(const QByteArray& address, qint64 now) {
    // Only an address already in the table can be trusted; for any other this does nothing.
    auto it = m_entries.find(address);
    if (it == m_entries.end())
        return;
    Unrank(address, *it);
    it->trustedAt = now;
    Rerank(address, *it);
}

bool CConnectionLimits::IsTrusted(const QByteArray& address) const {
    const auto it = m_entries.constFind(address);
    return it != m_entries.cend() && it->trustedAt >= 0;
}

void CConnectionLimits::Prune(qint64 now) {
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        Refill(it.value(), now);
        // Trust lapses rememberTrustedMs after it was given, and the entry's rank moves with it.
        if (it->trustedAt >= 0 && now - it->trustedAt >= m_settings.rememberTrustedMs) {
            Unrank(it.key(), *it);
            it->trustedAt = -1;
            Rerank(it.key(), *it);
        }
        // An entry is dropped only when nothing waits, its bucket is full after the refill and it
        // is untrusted, since it then equals a fresh entry.
        if (it->waiting.empty() && it->allowance >= m_settings.connectsPerMinute &&
            it->trustedAt < 0)
            it = m_entries.erase(it);
        else
            ++it;
    }
    m_entries.squeeze(); // a flood from many addresses leaves no table behind
}

int CConnectionLimits::PendingFrom(const QByteArray& address) const {
    const auto it = m_entries.constFind(address);
    return it == m_entries.cend() ? 0 : it->Pending();
}
