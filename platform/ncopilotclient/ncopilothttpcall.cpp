#include "ncopilothttpcall.h"

#include "ncopilotanswer.h"
#include "ncopilotconnectionpool.h"
#include "ncopilottransferreporter.h"

#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

NCopilotHttpCall::NCopilotHttpCall(const QString& id, const QString& apiPath, QObject* receiver,
    const QByteArray& slotName, QObject* parent)
    : QObject(parent)
    , m_id(id)
    , m_apiPath(apiPath)
    , m_receiver(receiver)
    , m_slotName(slotName)
{
}

NCopilotHttpCall::~NCopilotHttpCall()
{
    abort();
}

void NCopilotHttpCall::start(NCopilotConnectionPool* pool, const NCopilotHttpRequest& request, int timeoutMs,
    qint64 maxAnswerBytes)
{
    m_pool = pool;
    m_url = request.url.toString();
    m_key = NCopilotHttpRequest::connectionKey(request.url);
    m_https = request.url.scheme() == QLatin1String("https");
    m_headRequest = request.verb == "HEAD";
    m_timeoutMs = timeoutMs;
    m_maxAnswerBytes = maxAnswerBytes;
    // Head and body are handed to the socket one after the other, not copied into one
    // buffer (for an upload part, a copy of a megabyte or more): the socket sends without
    // delay, so the body never waits for the head's acknowledgement.
    m_head = request.head();
    m_body = request.body;
    m_headBytes = m_head.size();
    m_bodySize = m_body.size();
    NCopilotTransferReporter::report(m_id, m_apiPath, 0, m_bodySize, false, 0);

    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    m_timer->setInterval(timeoutMs);
    connect(m_timer, &QTimer::timeout, this, &NCopilotHttpCall::onTimeout);
    m_timer->start();
    useSocket(pool ? pool->take(m_key) : nullptr);
}

void NCopilotHttpCall::useSocket(QTcpSocket* reused)
{
    m_parser = NCopilotHttpResponseParser(m_headRequest);
    m_written = 0;
    m_reused = reused != nullptr;
    if (reused) {
        m_socket = reused;
        m_socket->setParent(this);
    } else if (m_https) {
        m_socket = new QSslSocket(this);
    } else {
        m_socket = new QTcpSocket(this);
    }
    // The AI service is reached directly; a proxy from the environment would also
    // catch the local service.
    m_socket->setProxy(QNetworkProxy::NoProxy);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &NCopilotHttpCall::onBytesWritten);
    connect(m_socket, &QTcpSocket::readyRead, this, &NCopilotHttpCall::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &NCopilotHttpCall::onSocketEnded);
    connect(m_socket, &QAbstractSocket::errorOccurred, this,
        &NCopilotHttpCall::onSocketError);
    if (reused) {
        sendRequest();
        return;
    }
    const QUrl url(m_url);
    if (auto* ssl = qobject_cast<QSslSocket*>(m_socket)) {
        connect(ssl, &QSslSocket::encrypted, this, &NCopilotHttpCall::onConnected);
        ssl->connectToHostEncrypted(url.host(), quint16(url.port(443)));
    } else {
        connect(m_socket, &QTcpSocket::connected, this, &NCopilotHttpCall::onConnected);
        m_socket->connectToHost(url.host(), quint16(url.port(80)));
    }
}

void NCopilotHttpCall::onConnected()
{
    if (m_ended || !m_socket)
        return;
    m_timer->start();
    // Small writes go out at once instead of waiting for the other side's
    // acknowledgement of the previous ones.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    sendRequest();
}

void NCopilotHttpCall::sendRequest()
{
    m_socket->write(m_head);
    if (!m_body.isEmpty())
        m_socket->write(m_body);
    // The socket sends one of its buffers each time the event loop finds it writable: the
    // body would wait one turn behind the head, and the service would take the head alone.
    m_socket->flush();
}

void NCopilotHttpCall::failLater(int code, const QString& message)
{
    QMetaObject::invokeMethod(
        this, [this, code, message]() { finish(NCopilotAnswer::failure(code, message)); }, Qt::QueuedConnection);
}

void NCopilotHttpCall::abort()
{
    m_ended = true;
    if (m_timer)
        m_timer->stop();
    releaseSocket(false);
}

void NCopilotHttpCall::releaseSocket(bool keep)
{
    QTcpSocket* socket = m_socket;
    if (!socket)
        return;
    m_socket = nullptr;
    disconnect(socket, nullptr, this, nullptr);
    if (keep && m_pool) {
        m_pool->giveBack(m_key, socket);
        return;
    }
    socket->abort();
    socket->setParent(nullptr);
    socket->deleteLater();
}

void NCopilotHttpCall::onBytesWritten(qint64 bytes)
{
    if (m_ended)
        return;
    m_timer->start();
    m_written += bytes;
    const qint64 bodySent = qBound<qint64>(0, m_written - m_headBytes, m_bodySize);
    if (bodySent <= m_bytesSent)
        return;
    m_bytesSent = bodySent;
    NCopilotTransferReporter::report(m_id, m_apiPath, m_bytesSent, m_bodySize, false, 0);
}

void NCopilotHttpCall::onReadyRead()
{
    if (m_ended || !m_socket)
        return;
    m_timer->start();
    const QByteArray bytes = m_socket->readAll();
    const int used = m_parser.feed(bytes.constData(), bytes.size());
    checkAnswer(used == bytes.size() && m_socket->bytesAvailable() == 0);
}

bool NCopilotHttpCall::checkAnswer(bool allBytesUsed)
{
    // The announced length already tells; without one, the bytes so far do.
    if (m_parser.announcedLength() > m_maxAnswerBytes || m_parser.body().size() > m_maxAnswerBytes) {
        releaseSocket(false);
        finish(NCopilotAnswer::failure(NCopilotAnswer::AnswerTooLarge,
            QStringLiteral("answer from the ai service at %1 is larger than %2 bytes: call given up")
                .arg(m_url)
                .arg(m_maxAnswerBytes)));
        return true;
    }
    switch (m_parser.state()) {
    case NCopilotHttpResponseParser::Failed:
        failNoAnswer(m_parser.error());
        return true;
    case NCopilotHttpResponseParser::Complete:
        // Bytes beyond the answer mean the connection is out of step: not reused.
        releaseSocket(m_parser.keepAlive() && allBytesUsed);
        finish(NCopilotAnswer::fromHttp(m_parser.status(), m_parser.reason(), m_parser.takeBody()));
        return true;
    default:
        return false;
    }
}

void NCopilotHttpCall::onSocketEnded()
{
    if (m_ended || !m_socket)
        return;
    const QByteArray rest = m_socket->readAll();
    m_parser.feed(rest.constData(), rest.size());
    m_parser.finishAtEnd();
    if (checkAnswer(false))
        return;
    // A connection reused from the pool may have been closed by the service just as
    // the request left; then nothing of it was taken in, and it goes once more on a
    // fresh connection.
    if (m_reused && !m_retried && !m_parser.started()) {
        m_retried = true;
        releaseSocket(false);
        useSocket(nullptr);
        return;
    }
    failNoAnswer(QStringLiteral("the connection closed before the whole answer arrived"));
}

void NCopilotHttpCall::onSocketError(QAbstractSocket::SocketError error)
{
    if (m_ended || !m_socket)
        return;
    if (error == QAbstractSocket::RemoteHostClosedError) {
        onSocketEnded();
        return;
    }
    failNoAnswer(m_socket->errorString());
}

void NCopilotHttpCall::onTimeout()
{
    if (m_ended)
        return;
    failNoAnswer(QStringLiteral("timed out after %1 ms without progress").arg(m_timeoutMs));
}

void NCopilotHttpCall::failNoAnswer(const QString& reason)
{
    releaseSocket(false);
    finish(NCopilotAnswer::failure(
        NCopilotAnswer::NoAnswer, QStringLiteral("no answer from the ai service at %1: %2").arg(m_url, reason)));
}

void NCopilotHttpCall::finish(const ncopilot::NCopilotIpcResult& result)
{
    if (m_ended)
        return;
    m_ended = true;
    if (m_timer)
        m_timer->stop();
    m_head.clear();
    m_body.clear();
    const int code = NCopilotAnswer::errorCode(result);
    NCopilotTransferReporter::report(m_id, m_apiPath, code == 0 ? m_bodySize : m_bytesSent, m_bodySize, true, code);
    emit finished(result);
}
