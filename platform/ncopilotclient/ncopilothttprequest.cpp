/*
 * Turns a request's fields into the text of its head, and a URL into the key that connections are
 * compared by.
 */
#include "ncopilothttprequest.h"

void NCopilotHttpRequest::setHeader(const QByteArray& name, const QByteArray& value)
{
    // Backwards, so that a removal does not shift the entries still to be checked.
    for (int i = headers.size() - 1; i >= 0; --i) {
        if (qstricmp(headers.at(i).first.constData(), name.constData()) == 0)
            headers.removeAt(i);
    }
    headers.append(qMakePair(name, value));
}

bool NCopilotHttpRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& header : headers) {
        if (qstricmp(header.first.constData(), name.constData()) == 0)
            return true;
    }
    return false;
}

QByteArray NCopilotHttpRequest::head() const
{
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (target.isEmpty())
        target = "/";
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // QUrl gives an IPv6 host without brackets; without them its colons would run into the port's.
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(url.port());

    QByteArray text;
    text.reserve(256);
    text += verb + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& header : headers)
        text += header.first + ": " + header.second + "\r\n";
    // Counted from body at this moment, so the body must be set before head() is called.
    text += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    return text;
}

QString NCopilotHttpRequest::connectionKey(const QUrl& url)
{
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
    return QStringLiteral("%1://%2:%3").arg(url.scheme(), url.host()).arg(url.port(defaultPort));
}
