/*
 * Answers HTTP requests on the loopback interface with replies registered by path, most of them
 * deliberately broken. Each accepted socket's bytes are collected until its headers end; the path
 * is then recorded and signalled, and its registered answer is written. Endless bodies are not
 * written in one go: `feed` runs once at the start and again on each `bytesWritten`, so progress
 * follows the client's reading. Per-socket state sits in hashes keyed by the socket pointer and is
 * dropped on disconnect.
 */
#include "faultyhttpserver.h"

#include <QHostAddress>

namespace {
const qint64 kStreamPiece = qint64(1) << 20;
// Enough queued bytes to keep the client busy without piling up in the server.
const qint64 kStreamQueued = 4 * kStreamPiece;

// Any status other than 200 yields the 500 line.
QByteArray statusLine(int status)
{
    return status == 200 ? QByteArrayLiteral("HTTP/1.1 200 OK\r\n")
                         : QByteArrayLiteral("HTTP/1.1 500 Internal Server Error\r\n");
}
}

FaultyHttpServer::FaultyHttpServer(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &FaultyHttpServer::onNewConnection);
}

FaultyHttpServer::~FaultyHttpServer()
{
    // Aborting here, while the hashes still exist, matters: `disconnected` handlers remove entries
    // from them, and the hashes are destroyed before `m_server` deletes its child sockets.
    m_server.close();
    for (QTcpSocket* socket : m_server.findChildren<QTcpSocket*>())
        socket->abort();
}

bool FaultyHttpServer::listen()
{
    // Port 0 lets the system pick a free port, so `url` is only useful after this has returned
    // true.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QString FaultyHttpServer::url(const QString& path) const
{
    // The path is substituted last, so percent signs in it are not taken for placeholders. It
    // needs its own leading slash.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
}

void FaultyHttpServer::serve(const QString& path, Fault fault, const QByteArray& body)
{
    // Registering a path again replaces its answer. The key must equal the request target exactly,
    // query included.
    m_answers.insert(path, Answer { fault, body });
}

int FaultyHttpServer::heldConnections() const
{
    int count = 0;
    // Entries are never removed from `m_held`; a deleted socket leaves a null pointer, which is
    // skipped.
    for (const QPointer<QTcpSocket>& socket : m_held) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            ++count;
    }
    return count;
}

void FaultyHttpServer::onNewConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        // Sockets stay children of the server, so that they go with it.
        socket->setParent(&m_server);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { feed(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_pending.remove(socket);
            m_streams.remove(socket);
            socket->deleteLater();
        });
    }
}

void FaultyHttpServer::onReadyRead(QTcpSocket* socket)
{
    QByteArray& request = m_pending[socket];
    request.append(socket->readAll());
    // Headers may arrive in several reads, so the partial request stays in `m_pending` until the
    // blank line.
    if (!request.contains("\r\n\r\n"))
        return;
    const QList<QByteArray> requestLine = request.left(request.indexOf("\r\n")).split(' ');
    const QString path = requestLine.size() > 1 ? QString::fromLatin1(requestLine.at(1)) : QString();
    m_pending.remove(socket);
    m_requestedPaths.append(path);
    // Emitted before the lookup, so a directly connected slot can still register the answer for
    // this path.
    emit requestReceived(path);
    const auto found = m_answers.constFind(path);
    if (found == m_answers.constEnd()) {
        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    answer(socket, found.value());
}

void FaultyHttpServer::answer(QTcpSocket* socket, const Answer& answer)
{
    // Rounds down: a 5-byte body announces 5 and sends 2, while an empty body leaves nothing
    // missing.
    const QByteArray half = answer.body.left(answer.body.size() / 2);
    const QByteArray announced = "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    switch (answer.fault) {
    case Fault::None:
    case Fault::ServerError:
        socket->write(statusLine(answer.fault == Fault::None ? 200 : 500) + announced
            + "Content-Type: application/json\r\nConnection: close\r\n\r\n" + answer.body);
        socket->disconnectFromHost();
        return;
    case Fault::ResetMidBody:
    case Fault::CloseMidBody:
        socket->write(statusLine(200) + announced + "Connection: close\r\n\r\n" + half);
        // `abort` discards unsent data, so the half body is pushed to the system first.
        socket->flush();
        if (answer.fault == Fault::ResetMidBody)
            socket->abort();
        else
            socket->disconnectFromHost();
        return;
    case Fault::Garbage:
        static const char garbage[] = "\x00\xff\x13garbage\r\n\r\n{not http}";
        // The explicit length is needed because the first byte is NUL, which would end a C string
        // at once.
        socket->write(garbage, sizeof(garbage) - 1);
        socket->disconnectFromHost();
        return;
    case Fault::HugeAnnounced:
    case Fault::HugeChunked:
        socket->write(statusLine(200)
            + (answer.fault == Fault::HugeAnnounced ? QByteArray("Content-Length: 10995116277760\r\n")
                                                    : QByteArray("Transfer-Encoding: chunked\r\n"))
            + "Content-Type: application/json\r\nConnection: close\r\n\r\n");
        m_streams.insert(socket, Stream { socket, answer.fault == Fault::HugeChunked, 0 });
        feed(socket);
        return;
    case Fault::HoldBeforeAnswer:
        m_held.append(socket);
        return;
    case Fault::HoldMidBody:
        socket->write(statusLine(200) + announced + "Connection: close\r\n\r\n" + half);
        m_held.append(socket);
        return;
    }
}

void FaultyHttpServer::feed(QTcpSocket* socket)
{
    auto found = m_streams.find(socket);
    if (found == m_streams.end() || !found->socket)
        return;
    Stream& stream = found.value();
    // A JSON array that never closes: as valid as a prefix can be, so only its size counts.
    static const QByteArray piece = [] {
        QByteArray bytes("[");
        while (bytes.size() < kStreamPiece)
            bytes.append("0,");
        // The loop overshoots to 1048577 bytes, and the cut brings every piece to exactly 1 MiB.
        return bytes.left(int(kStreamPiece));
    }();
    while (socket->bytesToWrite() < kStreamQueued) {
        if (stream.sent >= kStreamBound) {
            // Erased before closing, so a `bytesWritten` from the remaining data finds no stream
            // and adds nothing. The bound is reached after 1024 pieces.
            m_streams.erase(found);
            socket->disconnectFromHost();
            return;
        }
        if (stream.chunked)
            socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
        else
            socket->write(piece);
        stream.sent += piece.size();
        // Counts body bytes as queued, across all connections and without chunk framing.
        m_bytesStreamed += piece.size();
    }
}
