#include "CSnapshotBoard.h"

#include "CTunnelServer.h"

void CSnapshotBoard::ServeFrom(const CTunnelServer& server) {
    // Queued even on one thread: the answer never comes within the call that asked for it.
    connect(
        this, &CSnapshotBoard::asked, &server,
        [this, &server](int maxRows) { Pin(maxRows, server.Snapshot(maxRows)); },
        Qt::QueuedConnection);
}

void CSnapshotBoard::Pin(int maxRows, ServerSnapshot snapshot) {
    Pinned pinned{std::make_shared<const ServerSnapshot>(std::move(snapshot)), 0};
    {
        std::lock_guard lock(m_mutex);
        pinned.serial = ++m_serial;
        std::swap(m_latest[maxRows > 0 ? 1 : 0], pinned);
    }
    // The one replaced is freed here, outside the lock, unless the port still holds it.
    pinned = {};
    emit this->pinned();
}

CSnapshotBoard::Pinned CSnapshotBoard::Latest(bool withRows) const {
    std::lock_guard lock(m_mutex);
    return m_latest[withRows ? 1 : 0];
}
