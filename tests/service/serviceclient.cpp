/*
 * Sends JSON requests through one httplib client and folds each answer into a Reply, whether the
 * service accepted, refused or never answered. An upload runs through initiate, sendPart and
 * complete in that order, and the file id it ends with is what a format request refers to. The
 * credentials live in the client as default headers, so they apply to each request made after they
 * are set.
 */
#include "serviceclient.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QUuid>

ServiceClient::ServiceClient(const QString& host, int port)
    : m_client(new httplib::Client(host.toStdString(), port))
{
    // Both limits are in seconds. The read limit is much the longer one, so that an answer the
    // service has to work for is not mistaken for no answer.
    m_client->set_connection_timeout(10);
    m_client->set_read_timeout(120);
    // One client of the service, as the copilot channel is one per process.
    setCredentials(QUuid::createUuid().toString(QUuid::WithoutBraces), QString());
}

void ServiceClient::setCredentials(const QString& clientId, const QString& token)
{
    // The new set replaces the previous default headers as a whole. Passing an empty token
    // therefore also takes away an Authorization header set earlier.
    httplib::Headers headers;
    if (!clientId.isEmpty())
        headers.emplace("X-Client-Id", clientId.toStdString());
    if (!token.isEmpty())
        headers.emplace("Authorization", "Bearer " + token.toStdString());
    m_client->set_default_headers(headers);
}

// Defined here, where httplib::Client is a complete type; the header only declares it, and the
// unique_ptr could not delete it there.
ServiceClient::~ServiceClient() = default;

static ServiceClient::Reply toReply(const httplib::Result& result)
{
    ServiceClient::Reply reply;
    // A result without a response leaves the status at 0, which tells a failed connection or a
    // timeout from an HTTP error.
    if (!result)
        return reply;
    reply.status = result->status;
    reply.raw = QByteArray::fromStdString(result->body);
    reply.contentEncoding = QByteArray::fromStdString(result->get_header_value("Content-Encoding"));
    reply.retryAfter = QByteArray::fromStdString(result->get_header_value("Retry-After"));
    // Text that is not JSON gives a null document and so an empty body. The bodyIsObject flag is
    // what tells such an answer from a real "{}".
    const QJsonDocument document = QJsonDocument::fromJson(reply.raw);
    reply.bodyIsObject = document.isObject();
    reply.body = document.object();
    return reply;
}

ServiceClient::Reply ServiceClient::post(const QString& path, const QJsonObject& body)
{
    return postRaw(path, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

ServiceClient::Reply ServiceClient::postRaw(const QString& path, const QByteArray& body)
{
    return toReply(m_client->Post(path.toStdString().c_str(), body.toStdString(), "application/json"));
}

ServiceClient::Reply ServiceClient::get(const QString& path, const QByteArray& acceptEncoding)
{
    httplib::Headers headers;
    // Goes out with this request only, next to the default headers.
    if (!acceptEncoding.isEmpty())
        headers.emplace("Accept-Encoding", acceptEncoding.toStdString());
    return toReply(m_client->Get(path.toStdString().c_str(), headers));
}

QJsonObject ServiceClient::initiation(const QString& fileName, const QByteArray& content)
{
    QJsonObject body;
    body.insert(QStringLiteral("file_name"), fileName);
    // JSON numbers are doubles, which hold whole sizes exactly up to 2^53.
    body.insert(QStringLiteral("size"), double(content.size()));
    body.insert(QStringLiteral("ext"), QStringLiteral("pdf"));
    body.insert(QStringLiteral("md5"),
                QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex()));
    body.insert(QStringLiteral("file_scene"), QStringLiteral("pdf_catalog"));
    body.insert(QStringLiteral("file_attributes"), QJsonObject{{QStringLiteral("source_file_component"), "pdf"}});
    body.insert(QStringLiteral("transformation"), QJsonObject{{QStringLiteral("target_format"), "ndc"}});
    return body;
}

ServiceClient::Reply ServiceClient::initiate(const QString& fileName, const QByteArray& content)
{
    return post(QStringLiteral("/office/v5/ai/ext/file/uploads"), initiation(fileName, content));
}

ServiceClient::Reply ServiceClient::sendPart(const QString& uploadId, int chunkNumber, const QByteArray& bytes)
{
    QJsonObject body;
    body.insert(QStringLiteral("upload_id"), uploadId);
    body.insert(QStringLiteral("chunk_number"), chunkNumber);
    // JSON cannot carry raw bytes, so they travel as Base64, which turns every 3 bytes into 4
    // characters.
    body.insert(QStringLiteral("data"), QString::fromLatin1(bytes.toBase64()));
    return post(QStringLiteral("/office/v5/ai/ext/file/uploads/parts"), body);
}

ServiceClient::Reply ServiceClient::complete(const QString& uploadId)
{
    return post(QStringLiteral("/office/v5/ai/ext/file/uploads/complete"),
                QJsonObject{{QStringLiteral("upload_id"), uploadId}});
}

ServiceClient::UploadOutcome ServiceClient::upload(const QString& fileName, const QByteArray& content)
{
    UploadOutcome outcome;
    const Reply init = initiate(fileName, content);
    if (init.status != 200) {
        outcome.failure = init;
        return outcome;
    }
    outcome.fileId = init.body.value(QStringLiteral("upload_file_id")).toString();
    // A file id in the first answer means the service needs no parts. The upload ends here with
    // parts still at 0.
    if (!outcome.fileId.isEmpty()) {
        outcome.deduplicated = true;
        return outcome;
    }
    const QString uploadId = init.body.value(QStringLiteral("upload_id")).toString();
    const qint64 chunk = qint64(init.body.value(QStringLiteral("chunk_size")).toDouble());
    // A missing chunk_size reads as 0, and with a step of 0 the loop below would never advance.
    // The failure then holds an answer with status 200, so callers must compare its status with 0
    // to learn whether the upload went through.
    if (chunk <= 0) {
        outcome.failure = init;
        return outcome;
    }
    // Ten bytes with a chunk size of 4 go out as parts 1, 2 and 3 from offsets 0, 4 and 8; mid()
    // cuts the last one to 2 bytes. Empty content sends no part and goes straight to completion.
    for (qint64 offset = 0; offset < content.size(); offset += chunk) {
        const Reply part = sendPart(uploadId, ++outcome.parts, content.mid(int(offset), int(chunk)));
        // A part counts as accepted only if its answer also has a JSON object with something in
        // it. The parts counter includes the part that failed.
        if (part.status != 200 || part.body.isEmpty()) {
            outcome.failure = part;
            return outcome;
        }
    }
    const Reply done = complete(uploadId);
    if (done.status != 200) {
        outcome.failure = done;
        return outcome;
    }
    outcome.fileId = done.body.value(QStringLiteral("upload_file_id")).toString();
    return outcome;
}

ServiceClient::Reply ServiceClient::format(const QString& fileId, const QString& fileName)
{
    return post(QStringLiteral("/office/v5/ai/generator/document/format"), formatBody(fileId, fileName));
}

// Builds the request head by hand and appends the JSON as bytes. The length is taken from the
// encoded UTF-8 body, because Content-Length counts bytes, not characters. The body stays out of
// the arg() chain, so a percent sign in it is never taken for a placeholder. No Authorization
// header is included.
QByteArray ServiceClient::rawFormatRequest(int port, const QString& clientId, const QString& fileId)
{
    const QByteArray body = QJsonDocument(formatBody(fileId, QStringLiteral("doc.pdf"))).toJson(QJsonDocument::Compact);
    return QStringLiteral("POST /office/v5/ai/generator/document/format HTTP/1.1\r\nHost: 127.0.0.1:%1\r\n"
                          "X-Client-Id: %2\r\nContent-Type: application/json\r\nContent-Length: %3\r\n\r\n")
               .arg(port)
               .arg(clientId)
               .arg(body.size())
               .toLatin1()
        + body;
}

// Shared by format() and rawFormatRequest(), so a request sent on a bare socket asks for the same
// thing as one sent through the client. The uploaded file is named by its id in theme_id.
QJsonObject ServiceClient::formatBody(const QString& fileId, const QString& fileName)
{
    QJsonObject theme;
    theme.insert(QStringLiteral("theme_id"), fileId);
    theme.insert(QStringLiteral("theme_origin"), QStringLiteral("upload"));
    theme.insert(QStringLiteral("theme_name"), fileName);
    theme.insert(QStringLiteral("theme_version"), 0);
    QJsonObject doc;
    doc.insert(QStringLiteral("format_type"), QStringLiteral("catalog"));
    doc.insert(QStringLiteral("original_type"), QStringLiteral("general"));
    doc.insert(QStringLiteral("with_head_tail"), false);
    QJsonObject body;
    body.insert(QStringLiteral("theme_params"), theme);
    body.insert(QStringLiteral("doc_params"), doc);
    body.insert(QStringLiteral("stream"), false);
    body.insert(QStringLiteral("close_cache"), false);
    return body;
}
