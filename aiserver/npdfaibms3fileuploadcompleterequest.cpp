/*
 * Puts the upload id into the body that ends an upload.
 */
#include "aiserver/npdfaibms3fileuploadcompleterequest.h"

QJsonObject NPdfAIBMS3FileUploadCompleteRequest::buildData() const
{
    QJsonObject body;
    body.insert(QStringLiteral("upload_id"), upload_id);
    return body;
}
