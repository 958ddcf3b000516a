#ifndef NCOPILOTHTTPREQUEST_H
#define NCOPILOTHTTPREQUEST_H

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

// One HTTP/1.1 request as the channel sends it: the method, the URL, the headers in
// the order they were set and the body.
struct NCopilotHttpRequest {
    QUrl url;
    QByteArray verb;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // Replaces any header of the same name, whatever its letter case.
    void setHeader(const QByteArray& name, const QByteArray& value);
    bool hasHeader(const QByteArray& name) const;
    // The request line, Host, the headers, Content-Length and the empty line that
    // ends the head.
    QByteArray head() const;
    // "scheme://host:port": requests with the same one may share a connection.
    static QString connectionKey(const QUrl& url);
};

#endif
