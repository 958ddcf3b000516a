/*
 * Keeps idle sockets in one list per key, newest at the end. giveBack makes the pool the parent
 * and starts watching the socket's signals; take and drop end that watch before the socket is
 * handed out or aborted.
 */
#include "ncopilotconnectionpool.h"

#include <QTcpSocket>

NCopilotConnectionPool::NCopilotConnectionPool(QObject* parent)
    : QObject(parent)
{
}

NCopilotConnectionPool::~NCopilotConnectionPool()
{
    for (const QList<Idle>& list : qAsConst(m_idle)) {
        for (const Idle& idle : list) {
            // abort emits disconnected at once; if still connected, drop would change m_idle while
            // these loops walk it.
            disconnect(idle.socket, nullptr, this, nullptr);
            idle.socket->abort();
            delete idle.socket;
        }
    }
}

QTcpSocket* NCopilotConnectionPool::take(const QString& key)
{
    auto it = m_idle.find(key);
    while (it != m_idle.end() && !it->isEmpty()) {
        // The last entry is the youngest, so once it is too old, the loop goes on to discard the
        // older ones as well.
        const Idle idle = it->takeLast();
        disconnect(idle.socket, nullptr, this, nullptr);
        // Unread bytes would be taken for the start of the next answer, so such a socket is
        // discarded.
        if (idle.since.elapsed() <= kMaxIdleMs && idle.socket->state() == QAbstractSocket::ConnectedState
            && idle.socket->bytesAvailable() == 0) {
            idle.socket->setParent(nullptr);
            return idle.socket;
        }
        idle.socket->abort();
        idle.socket->deleteLater();
    }
    return nullptr;
}

void NCopilotConnectionPool::giveBack(const QString& key, QTcpSocket* socket)
{
    QList<Idle>& list = m_idle[key];
    // With four idle sockets under the key, a fifth is closed instead of replacing an older one.
    if (list.size() >= kMaxIdlePerKey || socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    socket->setParent(this);
    Idle idle { socket, QElapsedTimer() };
    idle.since.start();
    list.append(idle);
    connect(socket, &QTcpSocket::disconnected, this, [this, socket]() { drop(socket); });
    connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { drop(socket); });
    connect(socket, &QAbstractSocket::errorOccurred, this,
        [this, socket](QAbstractSocket::SocketError) { drop(socket); });
}

int NCopilotConnectionPool::idleCount() const
{
    int count = 0;
    for (const QList<Idle>& list : m_idle)
        count += list.size();
    return count;
}

void NCopilotConnectionPool::drop(QTcpSocket* socket)
{
    // The signals do not tell the key, so every list is searched; returning right after the
    // removal keeps the changed list from being walked further.
    for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
        for (int i = 0; i < it->size(); ++i) {
            if (it->at(i).socket != socket)
                continue;
            it->removeAt(i);
            disconnect(socket, nullptr, this, nullptr);
            socket->abort();
            socket->deleteLater();
            return;
        }
    }
}
