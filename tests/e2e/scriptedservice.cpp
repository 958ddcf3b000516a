/*
 * Serves HTTP on a local port, one request per connection. Bytes from a socket gather in m_buffers
 * until a request is whole; it is then recorded, handed to the handler, and answered at once or
 * parked in m_held for releaseHeld(). All of it runs on the event loop of the service's own
 * thread, so that loop must keep turning while a client waits. listen() has to succeed before
 * baseUrl() gives a usable address.
 */
#include "scriptedservice.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

namespace {
// Enough for the parts of the small test files; a larger request is refused.
const int kMaxRequestBytes = 16 * 1024 * 1024;
}

ScriptedService::ScriptedService(Handler handler, QObject* parent)
    : QObject(parent)
    , m_handler(std::move(handler))
{
    connect(&m_server, &QTcpServer::newConnection, this, &ScriptedService::onNewConnection);
}

bool ScriptedService::listen()
{
    // Port 0 lets the system pick a free port; baseUrl() asks the server which one it was.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QString ScriptedService::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
}

int ScriptedService::count(const QString& path) const
{
    int n = 0;
    for (const Request& request : m_requests)
        n += request.path == path ? 1 : 0;
    return n;
}

int ScriptedService::heldCount() const
{
    int n = 0;
    // A QPointer turns null once its socket is deleted, so a client that hung up while held no
    // longer counts.
    for (const QPointer<QTcpSocket>& socket : m_held)
        n += socket ? 1 : 0;
    return n;
}

void ScriptedService::releaseHeld(const Reply& reply)
{
    // The list is emptied before answering, so no held socket can be answered twice.
    const QList<QPointer<QTcpSocket>> held = m_held;
    m_held.clear();
    for (const QPointer<QTcpSocket>& socket : held) {
        if (socket)
            answer(socket, reply);
    }
}

ScriptedService::Reply ScriptedService::uploadAnswer(const Request& request)
{
    Reply reply;
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    // The ids are built from one another, so a test can follow a file: in.pdf gets upload id
    // "up-in.pdf" and then file id "file-up-in.pdf".
    if (request.path.endsWith(QLatin1String("/uploads"))) {
        const QString name = body.value(QStringLiteral("file_name")).toString();
        reply.body = QJsonDocument(QJsonObject { { "upload_id", QStringLiteral("up-") + name }, { "chunk_size", 4096 } })
                         .toJson(QJsonDocument::Compact);
    } else if (request.path.endsWith(QLatin1String("/uploads/parts"))) {
        reply.body = QJsonDocument(QJsonObject { { "upload_id", body.value(QStringLiteral("upload_id")) },
                                       { "chunk_number", body.value(QStringLiteral("chunk_number")) } })
                         .toJson(QJsonDocument::Compact);
    } else if (request.path.endsWith(QLatin1String("/uploads/complete"))) {
        reply.body = QJsonDocument(QJsonObject { { "upload_file_id",
                                       QStringLiteral("file-") + body.value(QStringLiteral("upload_id")).toString() } })
                         .toJson(QJsonDocument::Compact);
    } else {
        return errorAnswer(404, 404, QStringLiteral("no such path"));
    }
    return reply;
}

ScriptedService::Reply ScriptedService::errorAnswer(int status, int code, const QString& message)
{
    Reply reply;
    reply.status = status;
    reply.body = QJsonDocument(QJsonObject { { "error_code", code }, { "error_message", message } })
                     .toJson(QJsonDocument::Compact);
    return reply;
}

void ScriptedService::onNewConnection()
{
    // One newConnection signal may stand for several waiting clients, so the queue is drained.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket]() {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void ScriptedService::onReadyRead(QTcpSocket* socket)
{
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    if (buffer.size() > kMaxRequestBytes) {
        answer(socket, errorAnswer(413, 413, QStringLiteral("request too large")));
        return;
    }
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    // "POST /x HTTP/1.1" gives method "POST" and path "/x"; value() yields an empty entry where a
    // part is absent.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    qint64 length = 0;
    for (const QByteArray& line : lines.mid(1)) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
            length = line.mid(colon + 1).trimmed().toLongLong();
    }
    // The 4 is the blank line's "\r\n\r\n": a header end at 100 and a length of 20 need 124 bytes.
    // Until then the next readyRead continues here.
    if (buffer.size() < headerEnd + 4 + length)
        return;
    Request request;
    request.method = requestLine.value(0);
    request.path = QString::fromLatin1(requestLine.value(1));
    request.body = buffer.mid(headerEnd + 4, int(length));
    buffer.clear();
    m_requests.append(request);
    const Reply reply = m_handler ? m_handler(request) : Reply();
    if (reply.hold)
        m_held.append(socket);
    else
        answer(socket, reply);
    // After the request is held, so that a receiver can release it at once.
    emit received(request.path);
}

void ScriptedService::answer(QTcpSocket* socket, const Reply& reply)
{
    QByteArray response = "HTTP/1.1 " + QByteArray::number(reply.status) + (reply.status < 400 ? " OK" : " Error")
        + "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: "
        + QByteArray::number(reply.body.size()) + "\r\n\r\n" + reply.body;
    socket->write(response);
    // disconnectFromHost() closes only after the written bytes have gone out.
    socket->disconnectFromHost();
}
