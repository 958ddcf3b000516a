/*
 * Runs a small HTTP server on the loopback interface that replies as a test scripts it, including
 * cut-off and endless replies. incomingConnection() gives each socket a buffer, and onReadyRead()
 * fills it until a request is complete, asks the responder and hands the reply to answer(), which
 * acts out its mode. m_buffers doubles as the list of open connections. Sockets in m_endlessQueued
 * are refilled by writeEndless() whenever bytes have been written.
 */
#include "minihttpserver.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <sys/socket.h>

MiniHttpServer::MiniHttpServer(QObject* parent)
    : QTcpServer(parent)
{
    setReply(Reply());
    // Port 0 lets the system pick a free port, which url() then reports.
    listen(QHostAddress::LocalHost, 0);
}

MiniHttpServer::~MiniHttpServer()
{
    close();
}

QString MiniHttpServer::url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(serverPort());
}

void MiniHttpServer::setReply(const Reply& reply)
{
    m_responder = [reply](const Request&) { return reply; };
}

void MiniHttpServer::setResponder(Responder responder)
{
    m_responder = std::move(responder);
}

int MiniHttpServer::openConnections() const
{
    return m_buffers.size();
}

void MiniHttpServer::incomingConnection(qintptr socketDescriptor)
{
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    m_buffers.insert(socket, QByteArray());
    ++m_connectionsAccepted;
    connect(socket, &QTcpSocket::bytesWritten, this, [this, socket](qint64 bytes) {
        m_bytesWritten += bytes;
        if (m_endlessQueued.contains(socket))
            writeEndless(socket);
    });
    connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { onReadyRead(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket]() {
        m_endlessQueued.remove(socket);
        // remove() returns 0 for a socket already taken out, so the deletion and the signal happen
        // once. deleteLater() is needed because the socket is still emitting.
        if (m_buffers.remove(socket)) {
            socket->deleteLater();
            emit connectionClosed();
        }
    });
}

void MiniHttpServer::onReadyRead(QTcpSocket* socket)
{
    // A request may come in several pieces, so parsing starts over from the whole buffer at each
    // arrival.
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    Request request;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.path = requestLine.value(1);
    // Splitting at the line feed leaves a carriage return, which trimmed() removes. Names are
    // lower-cased, so "Content-Length: 5" is found as "content-length".
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0)
            request.headers.insert(lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
    }
    const int length = request.headers.value("content-length").toInt();
    // The 4 is the blank line's length: with headerEnd at 100 and a body of 5, it waits for 109
    // bytes. Without a Content-Length the body counts as empty.
    if (buffer.size() < headerEnd + 4 + length)
        return;
    request.body = buffer.mid(headerEnd + 4, length);
    // Last use of the reference: abort() below emits disconnected, which removes this entry from
    // the map.
    buffer.clear();
    if (m_requests.size() >= kMaxRequests) {
        socket->abort();
        return;
    }
    m_requests.append(request);
    const Reply reply = m_responder(request);
    emit requestReceived();
    answer(socket, reply);
}

void MiniHttpServer::answer(QTcpSocket* socket, const Reply& reply)
{
    if (reply.mode == Mode::Hold)
        return;
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reply.reason + "\r\n";
    bytes += "Content-Type: " + reply.contentType + "\r\n";
    if (reply.mode == Mode::Endless) {
        socket->write(bytes + "Connection: close\r\n\r\n{\"endless\":\"");
        m_endlessQueued.insert(socket, 0);
        writeEndless(socket);
        return;
    }
    if (reply.mode == Mode::Chunked) {
        QByteArray chunked = "HTTP/1.1 100 Continue\r\n\r\n" + bytes + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        // Pieces of 1, 2, 3 ... bytes, with a chunk extension on the first.
        int offset = 0;
        for (int piece = 1; offset < reply.body.size(); ++piece) {
            const QByteArray part = reply.body.mid(offset, piece);
            // Chunk sizes are hexadecimal, and the last piece may be short: a body of 5 bytes goes
            // out as 1, 2 and 2.
            chunked += QByteArray::number(part.size(), 16) + (piece == 1 ? ";x=y" : "") + "\r\n" + part + "\r\n";
            offset += part.size();
        }
        socket->write(chunked + "0\r\nX-Trailer: t\r\n\r\n");
        // Closes only after the queued bytes are written.
        socket->disconnectFromHost();
        return;
    }
    bytes += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    // Neither mode sends a Connection header, so an HTTP/1.1 client expects the connection to stay
    // open.
    if (reply.mode == Mode::KeepOpen || reply.mode == Mode::CloseUnannounced) {
        socket->write(bytes + "\r\n" + reply.body);
        if (reply.mode == Mode::CloseUnannounced)
            socket->disconnectFromHost();
        return;
    }
    bytes += "Connection: close\r\n\r\n";
    if (reply.mode == Mode::Answer) {
        socket->write(bytes + reply.body);
        socket->disconnectFromHost();
        return;
    }
    // The announced length promises more than ever comes.
    socket->write(bytes + reply.body.left(reply.body.size() / 2));
    socket->flush();
    if (reply.mode == Mode::ResetMidReply) {
        // The half reply has to leave first, because abort() discards what is unsent.
        socket->waitForBytesWritten(1000);
        // Lingering for zero seconds makes the close send a reset instead of an orderly end.
        const struct linger hard = { 1, 0 };
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        socket->abort();
        return;
    }
    socket->disconnectFromHost();
}

void MiniHttpServer::writeEndless(QTcpSocket* socket)
{
    // Only as fast as the client reads: a little ahead of what the system took.
    static const QByteArray piece(64 * 1024, 'x');
    qint64& queued = m_endlessQueued[socket];
    // Adds a piece only while fewer than 256 KiB (4 times 64 KiB) are waiting.
    while (socket->bytesToWrite() < 4 * piece.size() && queued < kEndlessBytes) {
        socket->write(piece);
        queued += piece.size();
    }
    if (queued >= kEndlessBytes) {
        // With the entry gone, later bytesWritten signals no longer lead back here while the rest
        // drains.
        m_endlessQueued.remove(socket);
        socket->disconnectFromHost();
    }
}
