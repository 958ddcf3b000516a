#ifndef NPDFAIBMS3FILEUPLOADPARTSREQUEST_H
#define NPDFAIBMS3FILEUPLOADPARTSREQUEST_H

#include "aiserver/naiserverprotocolrequestbase.h"

#include <QByteArray>

// Carries one chunk of an upload, Base64-encoded in the body.
class NPdfAIBMS3FileUploadPartsRequest : public NAIServerProtocolRequestBase {
public:
    QJsonObject buildData() const override;

    QString upload_id;
    int chunk_number = 0;
    QByteArray data;
};

#endif
