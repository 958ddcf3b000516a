#ifndef FAULTYHTTPSERVER_H
#define FAULTYHTTPSERVER_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

// An HTTP server on 127.0.0.1 and a free port whose answers break in chosen ways:
// connections reset in the middle of a body, server errors, bytes that are no HTTP,
// bodies far larger than any document, or answers that stop half-way and wait.
// Streams end by themselves after a bound, and every socket goes with the server.
class FaultyHttpServer : public QObject {
    Q_OBJECT
public:
    enum class Fault {
        None,            // 200 with the body
        ServerError,     // 500 with the body
        ResetMidBody,    // announces the whole body, sends half of it, then resets
        CloseMidBody,    // announces the whole body, sends half of it, then closes
        Garbage,         // bytes that are no HTTP answer, then closes
        HugeAnnounced,   // 200 announcing a length far beyond any document, streaming
        HugeChunked,     // 200 chunked without a length, streaming
        HoldBeforeAnswer, // reads the request and never answers
        HoldMidBody,     // announces the whole body, sends half of it and waits
    };
    Q_ENUM(Fault)

    explicit FaultyHttpServer(QObject* parent = nullptr);
    ~FaultyHttpServer() override;

    bool listen();
    QString url(const QString& path) const;
    void serve(const QString& path, Fault fault, const QByteArray& body = QByteArray());

    QStringList requestedPaths() const { return m_requestedPaths; }
    // Connections held open by the Hold faults.
    int heldConnections() const;
    qint64 bytesStreamed() const { return m_bytesStreamed; }
    // The most a streaming answer sends before it closes by itself.
    static constexpr qint64 kStreamBound = qint64(1) << 30;

Q_SIGNALS:
    void requestReceived(const QString& path);

private:
    struct Answer {
        Fault fault = Fault::None;
        QByteArray body;
    };
    struct Stream {
        QPointer<QTcpSocket> socket;
        bool chunked = false;
        qint64 sent = 0;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const Answer& answer);
    void feed(QTcpSocket* socket);

    QTcpServer m_server;
    QHash<QString, Answer> m_answers;
    QHash<QTcpSocket*, QByteArray> m_pending;
    QHash<QTcpSocket*, Stream> m_streams;
    QList<QPointer<QTcpSocket>> m_held;
    QStringList m_requestedPaths;
    qint64 m_bytesStreamed = 0;
};

#endif
