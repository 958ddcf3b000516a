/*
 * Gathers the bytes of each connection until the request head is complete, records the path, then
 * either answers and closes or keeps the socket open. serve and hold only fill a table keyed by
 * path, so they must be called before the request arrives, and the later call for a path wins.
 * Everything is driven by socket signals, so the server's thread needs a running event loop.
 */
#include "ndctestserver.h"

#include <QHostAddress>

NdcTestServer::NdcTestServer(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &NdcTestServer::onNewConnection);
}

NdcTestServer::~NdcTestServer()
{
    for (const QPointer<QTcpSocket>& socket : qAsConst(m_heldSockets)) {
        if (socket)
            socket->abort();
    }
}

bool NdcTestServer::listen()
{
    // Port 0 lets the system choose, so url() is useful only after this has succeeded.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QString NdcTestServer::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
}

void NdcTestServer::serve(const QString& path, int status, const QByteArray& body)
{
    m_answers.insert(path, Answer { status, body, false });
}

void NdcTestServer::hold(const QString& path)
{
    m_answers.insert(path, Answer { 0, QByteArray(), true });
}

void NdcTestServer::onNewConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Drops a half-read request, so a later socket at the same address starts with an empty
        // buffer.
        connect(socket, &QObject::destroyed, this, [this, socket] { m_pending.remove(socket); });
    }
}

void NdcTestServer::onReadyRead(QTcpSocket* socket)
{
    QByteArray& buffer = m_pending[socket];
    buffer += socket->readAll();
    // Only GET requests without a body come here, so the head is the request.
    if (!buffer.contains("\r\n\r\n"))
        return;
    const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
    // This ends the life of the buffer reference, so the request line is copied out first.
    m_pending.remove(socket);
    const QString path = requestLine.size() > 1 ? QString::fromLatin1(requestLine.at(1)) : QString();
    m_requestedPaths.append(path);
    emit requestReceived(path);

    // An unknown path yields the default Answer: status 404 and an empty body.
    const Answer answer = m_answers.value(path);
    if (answer.hold) {
        m_heldSockets.append(socket);
        return;
    }
    QByteArray response = "HTTP/1.1 " + QByteArray::number(answer.status) + " Canned\r\n";
    response += "Content-Type: application/json\r\n";
    response += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    response += "Connection: close\r\n\r\n";
    response += answer.body;
    socket->write(response);
    // Closes only after the pending bytes have been written.
    socket->disconnectFromHost();
}
