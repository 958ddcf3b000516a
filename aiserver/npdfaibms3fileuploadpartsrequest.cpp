#include "aiserver/npdfaibms3fileuploadpartsrequest.h"

#include <QJsonDocument>

QJsonObject NPdfAIBMS3FileUploadPartsRequest::buildData() const
{
    // Parsed from its JSON text rather than inserted: QJsonObject::insert passes a string
    // through UTF-16 on its way in, which for a chunk of several megabytes costs about
    // five times the chunk's size, against two this way. Base64 needs no escaping.
    QJsonObject body;
    {
        const QByteArray base64 = data.toBase64();
        QByteArray text;
        text.reserve(base64.size() + 16);
        text.append("{\"data\":\"").append(base64).append("\"}");
        body = QJsonDocument::fromJson(text).object();
    }
    body.insert(QStringLiteral("upload_id"), upload_id);
    body.insert(QStringLiteral("chunk_number"), chunk_number);
    return body;
}
