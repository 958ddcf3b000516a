#ifndef NCOPILOTCONNECTIONPOOL_H
#define NCOPILOTCONNECTIONPOOL_H

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class QTcpSocket;

// The connections to the AI service that are open and idle between calls, so that a
// call finds its connection made and need not wait for a new one. A connection the
// service closes, or that says anything while idle, is dropped.
class NCopilotConnectionPool : public QObject {
    Q_OBJECT
public:
    explicit NCopilotConnectionPool(QObject* parent = nullptr);
    ~NCopilotConnectionPool() override;

    // An idle connection for key, now owned by the caller, or null.
    QTcpSocket* take(const QString& key);
    // Keeps a connection whose last answer was read whole, for the next call to key.
    void giveBack(const QString& key, QTcpSocket* socket);
    int idleCount() const;

    // Idle longer than this, a connection is not used again: servers close theirs
    // after a few seconds, and a request must not race that close.
    static const int kMaxIdleMs = 2000;
    static const int kMaxIdlePerKey = 4;

private:
    struct Idle {
        QTcpSocket* socket;
        QElapsedTimer since;
    };
    void drop(QTcpSocket* socket);

    QHash<QString, QList<Idle>> m_idle;
};

#endif
