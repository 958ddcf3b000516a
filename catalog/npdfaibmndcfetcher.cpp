#include "catalog/npdfaibmndcfetcher.h"

#include "catalog/npdfaibmndcreader.h"

#include <QNetworkRequest>
#include <QUrl>
#include <QVariant>

#include <utility>

namespace {
const int kMaximumRedirects = 100;
// Qt's HTTP thread stops reading from the socket while this much waits unread, so a
// fast server cannot queue up more than the limit in the reply behind our back.
const qint64 kReadBufferSize = qint64(4) << 20;
}

NPdfAIBMNdcFetcher::NPdfAIBMNdcFetcher(QObject* parent)
    : QObject(parent)
{
}

NPdfAIBMNdcFetcher::~NPdfAIBMNdcFetcher() = default;

void NPdfAIBMNdcFetcher::fetch(const QString& url)
{
    // Whatever this call leads to, the earlier download no longer has a say.
    dropCurrentReply();

    if (url.isEmpty()) {
        emit fetchFalied(QStringLiteral("url is empty"));
        return;
    }
    // The url comes from a remote answer; the network manager would also read local
    // files (file:, qrc:) or inline data for it.
    const QUrl target(url, QUrl::TolerantMode);
    const QString scheme = target.scheme();
    if (!target.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        emit fetchFalied(QStringLiteral("url scheme is not http or https: %1").arg(scheme));
        return;
    }
    if (!m_networkManager)
        m_networkManager = new QNetworkAccessManager(this);
    if (!m_networkManager) {
        emit fetchFalied(QStringLiteral("network manager is null"));
        return;
    }

    m_buffer.clear();
    QNetworkRequest request(target);
    // Without a policy Qt follows no redirect at all and hands back the redirect itself.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaximumRedirects);
    m_currentReply = m_networkManager->get(request);
    m_currentReply->setReadBufferSize(kReadBufferSize);
    connect(m_currentReply.data(), &QNetworkReply::readyRead, this, &NPdfAIBMNdcFetcher::onDataReady);
    connect(m_currentReply.data(), &QNetworkReply::finished, this, &NPdfAIBMNdcFetcher::onReplyFinished);
    connect(m_currentReply.data(), &QNetworkReply::metaDataChanged, this, &NPdfAIBMNdcFetcher::onMetaDataChanged);
}

void NPdfAIBMNdcFetcher::keepBlocks(const QSet<QString>& ids)
{
    m_keepSomeBlocks = true;
    m_keptBlocks = ids;
}

void NPdfAIBMNdcFetcher::onMetaDataChanged()
{
    if (!m_currentReply || sender() != m_currentReply)
        return;
    // A length announced beyond the limit is refused before any of it arrives.
    bool known = false;
    const qint64 announced = m_currentReply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (known && announced > kMaximumDocumentSize)
        failTooLarge();
}

void NPdfAIBMNdcFetcher::onDataReady()
{
    if (!m_currentReply || sender() != m_currentReply)
        return;
    // Read no more than the limit allows, so that one burst cannot overshoot it either.
    const qint64 room = kMaximumDocumentSize - m_buffer.size();
    if (m_currentReply->bytesAvailable() > room) {
        failTooLarge();
        return;
    }
    m_buffer.append(m_currentReply->readAll());
}

void NPdfAIBMNdcFetcher::onReplyFinished()
{
    if (!m_currentReply || sender() != m_currentReply)
        return;
    QNetworkReply* reply = m_currentReply.data();
    m_currentReply.clear();
    if (reply->bytesAvailable() > kMaximumDocumentSize - m_buffer.size()) {
        m_currentReply = reply;
        failTooLarge();
        return;
    }
    m_buffer.append(reply->readAll());
    // Grown by doubling as it arrived, the buffer may hold nearly as much again unused;
    // the body stays until the next fetch, at its own size.
    m_buffer.squeeze();
    reply->deleteLater();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() >= 400) {
        const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        emit fetchFalied(QStringLiteral("ndc download failed: http status %1 %2").arg(status.toInt()).arg(reason).trimmed());
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        emit fetchFalied(QStringLiteral("ndc download failed: %1").arg(reply->errorString()));
        return;
    }
    // A body that is no JSON object is delivered as an empty document; the generator
    // reports that one. Only what the generator reads is kept of the document, and the
    // ids of the blocks to keep go before the catalog is made of it.
    QJsonObject document;
    {
        const QSet<QString> keptBlocks = std::exchange(m_keptBlocks, QSet<QString>());
        document = NPdfAIBMNdcReader::read(m_buffer, std::exchange(m_keepSomeBlocks, false) ? &keptBlocks : nullptr);
    }
    emit fetchSuccess(document);
}

void NPdfAIBMNdcFetcher::failTooLarge()
{
    dropCurrentReply();
    m_buffer.clear();
    m_buffer.squeeze();
    emit fetchFalied(QStringLiteral("ndc download failed: document is larger than %1 bytes").arg(kMaximumDocumentSize));
}

void NPdfAIBMNdcFetcher::dropCurrentReply()
{
    if (!m_currentReply)
        return;
    QNetworkReply* reply = m_currentReply.data();
    m_currentReply.clear();
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
}
