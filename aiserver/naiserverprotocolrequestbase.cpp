/*
 * Assembles the JSON body of a service call from two sources: the keys a concrete request returns
 * from buildData, and the common business_info and session_info objects built here from the public
 * members. toJson is the entry point: it calls buildData first, then adds each common object only
 * where the request did not supply that key. Nothing is kept between calls, so the members must be
 * set before toJson runs.
 */
#include "aiserver/naiserverprotocolrequestbase.h"

#include <QJsonArray>

QJsonObject NAIServerProtocolRequestBase::businessInfoJson() const
{
    // Four flat members are split over two nested objects, billing_info and audit_info. A member
    // left unset is still written, as an empty string.
    QJsonObject billing;
    billing.insert(QStringLiteral("product_name"), business_info.product_name);
    billing.insert(QStringLiteral("intention_code"), business_info.intention_code);
    QJsonObject audit;
    audit.insert(QStringLiteral("scene"), business_info.scene);
    audit.insert(QStringLiteral("from"), business_info.from);
    QJsonObject business;
    business.insert(QStringLiteral("billing_info"), billing);
    business.insert(QStringLiteral("audit_info"), audit);
    return business;
}

QJsonObject NAIServerProtocolRequestBase::toJson() const
{
    // Starting from the concrete keys, which win over the common ones of the same name,
    // saves copying a large value (an upload part's data) from one object into another.
    QJsonObject body = buildData();
    if (!body.contains(QStringLiteral("business_info")))
        body.insert(QStringLiteral("business_info"), businessInfoJson());

    QJsonObject message;
    message.insert(QStringLiteral("role"), session_info.message.role);
    message.insert(QStringLiteral("content_type"), session_info.message.content_type);
    message.insert(QStringLiteral("content"), session_info.message.content);

    // With no refs this stays an empty array and the key is still written. Otherwise there is one
    // item per RefInfo in list order, with its content_type and content nested one level down.
    QJsonArray refs;
    for (const RefInfo& ref : session_info.refs) {
        QJsonObject content;
        content.insert(QStringLiteral("content_type"), ref.content_type);
        content.insert(QStringLiteral("content"), ref.content);
        QJsonObject file;
        file.insert(QStringLiteral("group_id"), ref.file.group_id);
        file.insert(QStringLiteral("file_id"), ref.file.file_id);
        file.insert(QStringLiteral("file_url"), ref.file.file_url);
        file.insert(QStringLiteral("file_name"), ref.file.file_name);
        file.insert(QStringLiteral("file_type"), ref.file.file_type);
        file.insert(QStringLiteral("ext"), ref.file.ext);
        QJsonObject item;
        item.insert(QStringLiteral("id"), ref.id);
        item.insert(QStringLiteral("type"), ref.type);
        item.insert(QStringLiteral("content"), content);
        item.insert(QStringLiteral("file"), file);
        item.insert(QStringLiteral("attrs"), ref.attrs);
        refs.append(item);
    }

    QJsonObject attr;
    attr.insert(QStringLiteral("id"), session_info.attr.id);
    attr.insert(QStringLiteral("version"), session_info.attr.version);
    attr.insert(QStringLiteral("type"), session_info.attr.type);
    attr.insert(QStringLiteral("metadata"), session_info.attr.metadata);

    QJsonObject session;
    session.insert(QStringLiteral("session_id"), session_info.session_id);
    session.insert(QStringLiteral("message"), message);
    session.insert(QStringLiteral("refs"), refs);
    session.insert(QStringLiteral("attr"), attr);
    // Tested only here, so the session object is built even when the request supplies its own and
    // this one is dropped.
    if (!body.contains(QStringLiteral("session_info")))
        body.insert(QStringLiteral("session_info"), session);
    return body;
}
