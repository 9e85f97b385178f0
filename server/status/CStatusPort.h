#pragma once

#include "CStatusHttp.h"

#include <QObject>
#include <QString>
#include <QThread>

#include <future>

class CSnapshotBoard;

// The status port on a thread of its own, so that nothing a peer of it does can hold up the
// relay. Every object of the port is made, used and deleted on that thread; the relay's thread
// only pins the server's state on the board when asked.
class CStatusPort : public QObject {
    Q_OBJECT

public:
    // The board outlives this object.
    CStatusPort(CStatusHttp::Settings settings, CSnapshotBoard& board, QObject* parent = nullptr);
    // Stops the port's thread, which deletes the port as it ends, and waits for it.
    ~CStatusPort() override;

    // Starts the thread and waits, at start-up only, until it listens or has failed to.
    bool Start(QString* error);
    quint16 Port() const { return m_port; }

signals:
    // On this object's thread.
    void logLine(const QString& text);

private:
    struct Started {
        bool listening = false;
        QString error;
        quint16 port = 0;
    };
    class CThread;

    CStatusHttp::Settings m_settings;
    CSnapshotBoard& m_board;
    CThread* m_thread;
    quint16 m_port = 0;
};
