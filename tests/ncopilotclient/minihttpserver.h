#ifndef MINIHTTPSERVER_H
#define MINIHTTPSERVER_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QTcpServer>
#include <functional>

class QTcpSocket;

// A tiny HTTP/1.1 server on 127.0.0.1 and a free port for the channel's tests:
// records each request and answers it as its responder says, or not at all.
class MiniHttpServer : public QTcpServer {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };
    enum class Mode {
        Answer, // the whole answer, then the connection is closed
        Hold, // no answer; the connection stays open
        CloseMidReply, // part of the answer, then an orderly close
        ResetMidReply, // part of the answer, then a reset
        Endless, // a body without a length that goes on as long as it is read (up to kEndlessBytes)
        Chunked, // an interim 100 answer, then the answer in chunked transfer coding, then closed
        KeepOpen, // the whole answer; the connection stays open for the next request
        CloseUnannounced, // the whole answer as if the connection stayed open, then it is closed
    };
    struct Reply {
        int status = 200;
        QByteArray reason = "OK";
        QByteArray body = R"({"ok":true})";
        QByteArray contentType = "application/json";
        Mode mode = Mode::Answer;
    };
    using Responder = std::function<Reply(const Request&)>;

    explicit MiniHttpServer(QObject* parent = nullptr);
    ~MiniHttpServer() override;

    QString url() const;
    void setReply(const Reply& reply);
    void setResponder(Responder responder);
    const QList<Request>& requests() const { return m_requests; }
    int openConnections() const;
    int connectionsAccepted() const { return m_connectionsAccepted; }
    // Bytes of answers handed to the system so far: what a client could have read.
    qint64 bytesWritten() const { return m_bytesWritten; }
    static const qint64 kEndlessBytes = 256 * 1024 * 1024;

signals:
    void requestReceived();
    void connectionClosed();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void onReadyRead(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const Reply& reply);
    void writeEndless(QTcpSocket* socket);

    // Bounds the work of one test: further requests are dropped unanswered.
    static const int kMaxRequests = 64;
    Responder m_responder;
    QList<Request> m_requests;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QHash<QTcpSocket*, qint64> m_endlessQueued;
    qint64 m_bytesWritten = 0;
    int m_connectionsAccepted = 0;
};

#endif
