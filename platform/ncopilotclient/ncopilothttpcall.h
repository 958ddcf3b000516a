#ifndef NCOPILOTHTTPCALL_H
#define NCOPILOTHTTPCALL_H

#include "ncopilothttprequest.h"
#include "ncopilothttpresponseparser.h"
#include "ncopilotipc.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

class NCopilotConnectionPool;
class QTcpSocket;
class QTimer;

// One call of a request channel on its way to the AI service and back, over a
// connection of its own or an idle one of the pool. It ends with exactly one
// finished(), always from the event loop, unless it is aborted.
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
    // body, counted as it arrives, so that an endless answer ends too. A connection the
    // answer leaves reusable goes back to the pool.
    void start(NCopilotConnectionPool* pool, const NCopilotHttpRequest& request, int timeoutMs,
        qint64 maxAnswerBytes);
    // Ends the call with a failure of its own, from the event loop like any answer.
    void failLater(int code, const QString& message);
    // Stops the call for good; finished() is not emitted.
    void abort();

signals:
    void finished(const ncopilot::NCopilotIpcResult& result);

private:
    void useSocket(QTcpSocket* reused);
    void onConnected();
    void sendRequest();
    void onBytesWritten(qint64 bytes);
    void onReadyRead();
    void onSocketEnded();
    void onSocketError(QAbstractSocket::SocketError error);
    void onTimeout();
    // Takes what the parser made of the bytes so far; true when the call ended.
    bool checkAnswer(bool allBytesUsed);
    void releaseSocket(bool keep);
    void failNoAnswer(const QString& reason);
    void finish(const ncopilot::NCopilotIpcResult& result);

    QString m_id;
    QString m_apiPath;
    QString m_url;
    QString m_key;
    QPointer<QObject> m_receiver;
    QByteArray m_slotName;
    QPointer<NCopilotConnectionPool> m_pool;
    QTcpSocket* m_socket = nullptr;
    QTimer* m_timer = nullptr;
    QByteArray m_head;
    QByteArray m_body;
    qint64 m_headBytes = 0;
    qint64 m_bodySize = 0;
    qint64 m_written = 0;
    qint64 m_bytesSent = 0;
    int m_timeoutMs = 0;
    qint64 m_maxAnswerBytes = 0;
    bool m_https = false;
    bool m_headRequest = false;
    bool m_reused = false;
    bool m_retried = false;
    bool m_ended = false;
    NCopilotHttpResponseParser m_parser;
};

#endif
