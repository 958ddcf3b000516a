/*
 * Builds the body that opens an upload, from the file's name, size and digest; the two variant
 * maps become nested objects, such as target_format with ndc under transformation.
 */
#include "aiserver/npdfaibms3fileuploadrequest.h"

QJsonObject NPdfAIBMS3FileUploadRequest::buildData() const
{
    QJsonObject data;
    data.insert(QStringLiteral("file_name"), file_name);
    data.insert(QStringLiteral("size"), size);
    data.insert(QStringLiteral("ext"), ext);
    data.insert(QStringLiteral("md5"), md5);
    data.insert(QStringLiteral("file_scene"), file_scene);
    data.insert(QStringLiteral("file_attributes"), QJsonObject::fromVariantMap(file_attributes));
    data.insert(QStringLiteral("transformation"), QJsonObject::fromVariantMap(transformation));
    return data;
}
