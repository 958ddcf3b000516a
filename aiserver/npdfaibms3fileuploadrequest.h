#ifndef NPDFAIBMS3FILEUPLOADREQUEST_H
#define NPDFAIBMS3FILEUPLOADREQUEST_H

#include "aiserver/naiserverprotocolrequestbase.h"

#include <QVariantMap>

// Announces a file to upload: its name, size, digest and what it is for.
class NPdfAIBMS3FileUploadRequest : public NAIServerProtocolRequestBase {
public:
    QJsonObject buildData() const override;

    QString file_name;
    QString ext;
    QString md5;
    QString file_scene;
    qint64 size = 0;
    QVariantMap file_attributes;
    QVariantMap transformation;
};

#endif
