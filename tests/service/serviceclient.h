#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <memory>

namespace httplib {
class Client;
}

// Talks to a running ai-service the way the copilot library does: JSON bodies by POST.
class ServiceClient {
public:
    struct Reply {
        int status = 0;          // 0: no answer
        QJsonObject body;
        bool bodyIsObject = false;
        QByteArray raw;
        QByteArray contentEncoding; // as the service sent it; the body is decoded
        QByteArray retryAfter; // the Retry-After header, if any

        int errorCode() const { return body.value(QStringLiteral("error_code")).toInt(); }
        QString errorMessage() const { return body.value(QStringLiteral("error_message")).toString(); }
    };
    struct UploadOutcome {
        QString fileId;
        int parts = 0;
        bool deduplicated = false;
        Reply failure; // status 0 when the upload went through
    };

    ServiceClient(const QString& host, int port);
    ~ServiceClient();

    // Sent with every request from now on; empty values are left out. A new client has a
    // client id of its own and no token.
    void setCredentials(const QString& clientId, const QString& token);

    Reply post(const QString& path, const QJsonObject& body);
    Reply postRaw(const QString& path, const QByteArray& body);
    // acceptEncoding, when not empty, goes out as the Accept-Encoding header.
    Reply get(const QString& path, const QByteArray& acceptEncoding = QByteArray());

    static QJsonObject initiation(const QString& fileName, const QByteArray& content);
    Reply initiate(const QString& fileName, const QByteArray& content);
    Reply sendPart(const QString& uploadId, int chunkNumber, const QByteArray& bytes);
    Reply complete(const QString& uploadId);
    // The whole upload as the module's uploader makes it: parts of chunk_size, in order.
    UploadOutcome upload(const QString& fileName, const QByteArray& content);
    Reply format(const QString& fileId, const QString& fileName = QStringLiteral("doc.pdf"));
    // The bytes of a format request, for a test that sends it on a socket of its own.
    static QByteArray rawFormatRequest(int port, const QString& clientId, const QString& fileId);

private:
    static QJsonObject formatBody(const QString& fileId, const QString& fileName);

    std::unique_ptr<httplib::Client> m_client;
};
