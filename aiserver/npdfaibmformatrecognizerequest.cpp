/*
 * Groups the recognition parameters into theme_params and doc_params, with the two flags beside
 * them at the top level.
 */
#include "aiserver/npdfaibmformatrecognizerequest.h"

QJsonObject NPdfAIBMFormatRecognizeRequest::buildData() const
{
    QJsonObject theme;
    theme.insert(QStringLiteral("theme_id"), theme_id);
    theme.insert(QStringLiteral("theme_origin"), theme_origin);
    theme.insert(QStringLiteral("theme_name"), theme_name);
    theme.insert(QStringLiteral("theme_version"), theme_version);
    QJsonObject doc;
    doc.insert(QStringLiteral("format_type"), format_type);
    doc.insert(QStringLiteral("original_type"), original_type);
    doc.insert(QStringLiteral("with_head_tail"), with_head_tail);

    QJsonObject data;
    // Supplying this key makes toJson skip its own copy; both come from businessInfoJson, so the
    // content is the same.
    data.insert(QStringLiteral("business_info"), businessInfoJson());
    data.insert(QStringLiteral("theme_params"), theme);
    data.insert(QStringLiteral("doc_params"), doc);
    data.insert(QStringLiteral("stream"), stream);
    data.insert(QStringLiteral("close_cache"), close_cache);
    return data;
}
