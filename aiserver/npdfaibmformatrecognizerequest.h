/*
 * Holds the parameters of one format call as plain members, which the recognizer fills before
 * sending and buildData sorts into nested objects; the base adds session_info.
 */
#ifndef NPDFAIBMFORMATRECOGNIZEREQUEST_H
#define NPDFAIBMFORMATRECOGNIZEREQUEST_H

#include "aiserver/naiserverprotocolrequestbase.h"

// Asks for the catalog-type format recognition of an uploaded file.
class NPdfAIBMFormatRecognizeRequest : public NAIServerProtocolRequestBase {
public:
    QJsonObject buildData() const override;

    QString theme_id;
    QString theme_origin;
    QString theme_name;
    int theme_version = 0;
    QString format_type;
    QString original_type;
    bool with_head_tail = false;
    bool stream = false;
    bool close_cache = false;
};

#endif
