#ifndef NDCTESTSERVER_H
#define NDCTESTSERVER_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

// A tiny HTTP server on 127.0.0.1 and a free port that serves canned answers by
// path and records each request. A path set to hold gets no answer until the
// server goes away, which keeps a download in progress for as long as a test needs.
class NdcTestServer : public QObject {
    Q_OBJECT
public:
    explicit NdcTestServer(QObject* parent = nullptr);
    ~NdcTestServer() override;

    bool listen();
    QString url(const QString& path) const;

    void serve(const QString& path, int status, const QByteArray& body);
    void hold(const QString& path);

    QStringList requestedPaths() const { return m_requestedPaths; }
    int heldRequests() const { return m_heldSockets.size(); }

Q_SIGNALS:
    void requestReceived(const QString& path);

private:
    struct Answer {
        int status = 404;
        QByteArray body;
        bool hold = false;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);

    QTcpServer m_server;
    QHash<QString, Answer> m_answers;
    QHash<QTcpSocket*, QByteArray> m_pending;
    QList<QPointer<QTcpSocket>> m_heldSockets;
    QStringList m_requestedPaths;
};

#endif
