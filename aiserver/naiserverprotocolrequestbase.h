#ifndef NAISERVERPROTOCOLREQUESTBASE_H
#define NAISERVERPROTOCOLREQUESTBASE_H

#include <QJsonObject>
#include <QList>
#include <QString>

struct BusinessInfo {
    QString product_name;
    QString intention_code;
    QString scene;
    QString from;
};

struct MessageInfo {
    QString role;
    QString content_type;
    QString content;
};

struct AttrInfo {
    int version = 0;
    QString id;
    QString type;
    QJsonObject metadata;
};

struct RefFileInfo {
    int group_id = 0;
    QString file_id;
    QString file_url;
    QString file_name;
    QString file_type;
    QString ext;
};

struct RefInfo {
    QString id;
    QString type;
    QString content_type;
    QString content;
    RefFileInfo file;
    QJsonObject attrs;
};

struct SessionInfo {
    QString session_id;
    MessageInfo message;
    QList<RefInfo> refs;
    AttrInfo attr;
};

// The body of one AI service call: the common "business_info" and "session_info"
// parts, followed by the keys of the concrete request. Requests are plain values made
// for one call; they are never deleted through this base.
class NAIServerProtocolRequestBase {
public:
    // The whole request body.
    QJsonObject toJson() const;
    // Only the keys of the concrete request; they replace common keys of the same name.
    virtual QJsonObject buildData() const = 0;

    BusinessInfo business_info;
    SessionInfo session_info;

protected:
    NAIServerProtocolRequestBase() = default;
    NAIServerProtocolRequestBase(const NAIServerProtocolRequestBase&) = default;
    NAIServerProtocolRequestBase& operator=(const NAIServerProtocolRequestBase&) = default;
    ~NAIServerProtocolRequestBase() = default;

    // "business_info" as the common part writes it; the format request repeats it.
    QJsonObject businessInfoJson() const;
};

#endif
