#ifndef NPDFAIBMNDCFETCHER_H
#define NPDFAIBMNDCFETCHER_H

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

class TestNdcFetcher;

// Downloads the ndc document over HTTP(S) and delivers it as one JSON object.
class NPdfAIBMNdcFetcher : public QObject {
    Q_OBJECT
public:
    explicit NPdfAIBMNdcFetcher(QObject* parent = nullptr);
    ~NPdfAIBMNdcFetcher() override;

    // Starts the download of url, replacing any download still in progress. Ends with
    // one fetchSuccess or fetchFalied; a url that cannot be fetched is reported before
    // fetch returns.
    void fetch(const QString& url);
    // The next document delivered keeps of its blocks only those with these ids (and its
    // first block): the catalog's headings. Without it every block is kept.
    void keepBlocks(const QSet<QString>& ids);

    // The largest body taken in; a longer one (announced or received) fails the fetch
    // instead of growing the buffer until the process runs out of memory.
    static constexpr qint64 kMaximumDocumentSize = qint64(128) << 20;

signals:
    // The body of a successful (2xx) answer, the part of it that the catalog generator
    // reads (NPdfAIBMNdcReader); an empty object when it is no JSON object.
    void fetchSuccess(const QJsonObject& document);
    void fetchFalied(const QString& message);

public slots:
    void onDataReady();
    void onReplyFinished();
    void onMetaDataChanged();

private:
    void dropCurrentReply();
    void failTooLarge();

    QPointer<QNetworkAccessManager> m_networkManager;
    QPointer<QNetworkReply> m_currentReply;
    QByteArray m_buffer;
    bool m_keepSomeBlocks = false;
    QSet<QString> m_keptBlocks;

    friend class TestNdcFetcher;
};

#endif
