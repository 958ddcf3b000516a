#ifndef SCRIPTEDSERVICE_H
#define SCRIPTEDSERVICE_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>

#include <functional>

class QTcpSocket;

// A tiny AI service for the failure cases: listens on 127.0.0.1, answers every
// request with what the test's handler says, or holds it until the test releases
// it. Each answer closes its connection, so no state lingers between requests.
class ScriptedService : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QString path;
        QByteArray body;
    };
    struct Reply {
        int status = 200;
        QByteArray body = "{}";
        bool hold = false; // no answer until releaseHeld()
    };
    using Handler = std::function<Reply(const Request&)>;

    explicit ScriptedService(Handler handler, QObject* parent = nullptr);

    bool listen();
    QString baseUrl() const;
    QList<Request> requests() const { return m_requests; }
    int count(const QString& path) const;
    int heldCount() const;
    // Answers every held request with reply.
    void releaseHeld(const Reply& reply);

    // The answers of a service that accepts uploads: an upload id, parts, a file id.
    static Reply uploadAnswer(const Request& request);
    static Reply errorAnswer(int status, int code, const QString& message);

signals:
    void received(const QString& path);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const Reply& reply);

    Handler m_handler;
    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QList<QPointer<QTcpSocket>> m_held;
    QList<Request> m_requests;
};

#endif
