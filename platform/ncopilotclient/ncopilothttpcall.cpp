#include "ncopilothttpcall.h"

#include "ncopilotanswer.h"
#include "ncopilottransferreporter.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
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

void NCopilotHttpCall::start(QNetworkAccessManager* network, const QNetworkRequest& request, const QByteArray& verb,
    const QByteArray& body, int timeoutMs, qint64 maxAnswerBytes)
{
    m_url = request.url().toString();
    m_bodySize = body.size();
    m_timeoutMs = timeoutMs;
    m_maxAnswerBytes = maxAnswerBytes;
    NCopilotTransferReporter::report(m_id, m_apiPath, 0, m_bodySize, false, 0);

    // The reply's buffer shares the body's data; nothing here keeps another copy.
    m_reply = network->sendCustomRequest(request, verb, body);
    // The transport stops reading from the connection once this much waits unread, so
    // an endless answer is held at the limit until the progress check below ends it.
    m_reply->setReadBufferSize(maxAnswerBytes + 1);
    connect(m_reply.data(), &QNetworkReply::finished, this, &NCopilotHttpCall::onReplyFinished);
    connect(m_reply.data(), &QNetworkReply::uploadProgress, this, &NCopilotHttpCall::onUploadProgress);
    connect(m_reply.data(), &QNetworkReply::downloadProgress, this, &NCopilotHttpCall::onDownloadProgress);

    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    m_timer->setInterval(timeoutMs);
    connect(m_timer, &QTimer::timeout, this, &NCopilotHttpCall::onTimeout);
    m_timer->start();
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
    if (QNetworkReply* reply = m_reply.data()) {
        m_reply.clear();
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
    }
}

void NCopilotHttpCall::onReplyFinished()
{
    QNetworkReply* reply = m_reply.data();
    if (!reply || m_ended)
        return;
    m_timer->stop();

    const QNetworkReply::NetworkError error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Errors below 200 are those of the connection and its proxy: whatever status
    // arrived before them, the answer itself did not arrive whole.
    const bool transportFailed = error != QNetworkReply::NoError && int(error) < 200;
    ncopilot::NCopilotIpcResult result;
    if (m_tooLarge) {
        result = NCopilotAnswer::failure(NCopilotAnswer::AnswerTooLarge,
            QStringLiteral("answer from the ai service at %1 is larger than %2 bytes: call given up")
                .arg(m_url)
                .arg(m_maxAnswerBytes));
    } else if (m_timedOut) {
        result = NCopilotAnswer::failure(NCopilotAnswer::NoAnswer,
            QStringLiteral("no answer from the ai service at %1: timed out after %2 ms without progress")
                .arg(m_url)
                .arg(m_timeoutMs));
    } else if (transportFailed || !status.isValid()) {
        result = NCopilotAnswer::failure(NCopilotAnswer::NoAnswer,
            QStringLiteral("no answer from the ai service at %1: %2").arg(m_url, reply->errorString()));
    } else {
        result = NCopilotAnswer::fromHttp(status.toInt(),
            reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(), reply->readAll());
    }
    m_reply.clear();
    reply->deleteLater();
    finish(result);
}

void NCopilotHttpCall::onUploadProgress(qint64 bytesSent, qint64 bytesTotal)
{
    Q_UNUSED(bytesTotal)
    if (m_ended)
        return;
    m_timer->start();
    // The end of an upload is sometimes announced as 0 of 0.
    if (bytesSent <= m_bytesSent)
        return;
    m_bytesSent = qMin(bytesSent, m_bodySize);
    NCopilotTransferReporter::report(m_id, m_apiPath, m_bytesSent, m_bodySize, false, 0);
}

void NCopilotHttpCall::onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    if (m_ended || !m_reply)
        return;
    // The announced length already tells; without one, the bytes so far do.
    if (bytesReceived > m_maxAnswerBytes || bytesTotal > m_maxAnswerBytes) {
        m_tooLarge = true;
        // Aborting makes the reply finish, which reports the failure.
        m_reply->abort();
        return;
    }
    m_timer->start();
}

void NCopilotHttpCall::onTimeout()
{
    if (m_ended || !m_reply)
        return;
    m_timedOut = true;
    // Aborting makes the reply finish, which reports the time-out.
    m_reply->abort();
}

void NCopilotHttpCall::finish(const ncopilot::NCopilotIpcResult& result)
{
    if (m_ended)
        return;
    m_ended = true;
    const int code = NCopilotAnswer::errorCode(result);
    NCopilotTransferReporter::report(m_id, m_apiPath, code == 0 ? m_bodySize : m_bytesSent, m_bodySize, true, code);
    emit finished(result);
}
