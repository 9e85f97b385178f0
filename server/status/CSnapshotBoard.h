#pragma once

#include "ServerSnapshot.h"

#include <QObject>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

class CTunnelServer;

// Where the relay's thread leaves the server's state for the status port's thread. The port
// asks; the relay takes the snapshot when its loop comes to the request and pins it here; the
// port hears of it and reads it. Neither thread ever waits for the other, and neither touches
// an object of the other: this board is all they share.
class CSnapshotBoard : public QObject {
    Q_OBJECT

public:
    struct Pinned {
        std::shared_ptr<const ServerSnapshot> snapshot; // null until one came
        std::uint64_t serial = 0;                       // grows with every snapshot pinned
    };

    // Answers every request with the server's snapshot, on the server's thread. A request may
    // still wait in the server's loop when the port has ended: the board outlives the server.
    void ServeFrom(const CTunnelServer& server);

    // From the port's thread: a snapshot with at most maxRows connections and addresses, 0 for
    // none (the metrics list no connection).
    void Ask(int maxRows) { emit asked(maxRows); }
    // From the relay's thread.
    void Pin(int maxRows, ServerSnapshot snapshot);
    // The last snapshot with rows, or without.
    Pinned Latest(bool withRows) const;

signals:
    void asked(int maxRows);
    void pinned();

private:
    mutable std::mutex m_mutex;
    std::array<Pinned, 2> m_latest; // without rows, with rows
    std::uint64_t m_serial = 0;
};
