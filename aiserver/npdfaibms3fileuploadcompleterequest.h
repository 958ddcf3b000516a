#ifndef NPDFAIBMS3FILEUPLOADCOMPLETEREQUEST_H
#define NPDFAIBMS3FILEUPLOADCOMPLETEREQUEST_H

#include "aiserver/naiserverprotocolrequestbase.h"

// Closes an upload; the answer names the uploaded file.
class NPdfAIBMS3FileUploadCompleteRequest : public NAIServerProtocolRequestBase {
public:
    QJsonObject buildData() const override;

    QString upload_id;
};

#endif
