#include "aiserver/npdfaibms3fileuploadpartsrequest.h"

#include <QJsonValue>

QJsonObject NPdfAIBMS3FileUploadPartsRequest::buildData() const
{
    QJsonObject body;
    body.insert(QStringLiteral("upload_id"), upload_id);
    body.insert(QStringLiteral("chunk_number"), chunk_number);
    // Straight from the Base64 bytes: a UTF-16 copy would double a large chunk's footprint.
    const QByteArray base64 = data.toBase64();
    body.insert(QStringLiteral("data"), QJsonValue(QLatin1String(base64.constData(), base64.size())));
    return body;
}
