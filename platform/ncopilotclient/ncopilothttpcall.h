#ifndef NCOPILOTHTTPCALL_H
#define NCOPILOTHTTPCALL_H

#include "ncopilotipc.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QTimer;

// One call of a request channel on its way to the AI service and back. It ends
// with exactly one finished(), always from the event loop, unless it is aborted.
class NCopilotHttpCall : public QObject {
    Q_OBJECT
public:
    NCopilotHttpCall(const QString& id, const QString& apiPath, QObject* receiver, const QByteArray& slotName,
        QObject* parent);
    ~NCopilotHttpCall() override;

    QString id() const { return m_id; }
    QString apiPath() const { return m_apiPath; }
    QPointer<QObject> receiver() const { return m_receiver; }
    QByteArray slotName() const { return m_slotName; }

    // timeoutMs bounds the time without any progress, not the whole transfer:
    // a big upload on a slow line is not a hung one. maxAnswerBytes bounds the answer's
    // body, counted as it arrives, so that an endless answer ends too.
    void start(QNetworkAccessManager* network, const QNetworkRequest& request, const QByteArray& verb,
        const QByteArray& body, int timeoutMs, qint64 maxAnswerBytes);
    // Ends the call with a failure of its own, from the event loop like any answer.
    void failLater(int code, const QString& message);
    // Stops the call for good; finished() is not emitted.
    void abort();

signals:
    void finished(const ncopilot::NCopilotIpcResult& result);

private slots:
    void onReplyFinished();
    void onUploadProgress(qint64 bytesSent, qint64 bytesTotal);
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void onTimeout();

private:
    void finish(const ncopilot::NCopilotIpcResult& result);

    QString m_id;
    QString m_apiPath;
    QString m_url;
    QPointer<QObject> m_receiver;
    QByteArray m_slotName;
    QPointer<QNetworkReply> m_reply;
    QTimer* m_timer = nullptr;
    qint64 m_bodySize = 0;
    qint64 m_bytesSent = 0;
    int m_timeoutMs = 0;
    qint64 m_maxAnswerBytes = 0;
    bool m_timedOut = false;
    bool m_tooLarge = false;
    bool m_ended = false;
};

#endif
