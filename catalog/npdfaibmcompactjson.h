#ifndef NPDFAIBMCOMPACTJSON_H
#define NPDFAIBMCOMPACTJSON_H

#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1String>

#include <initializer_list>

// JSON objects made to be held by the thousand: their key tables without the spare room
// that growing one key at a time leaves (up to half of an object's memory).
//
// Qt grows an object's key table by doubling, but gives the copy that an insertion into
// a shared object makes exactly the size it needs; so an object is filled up to its last
// member, shared, and the last member inserted into the copy. With other Qt versions
// the objects are the same, only perhaps larger.
class NPdfAIBMCompactJson {
public:
    struct Member {
        QLatin1String key;
        QJsonValue value;
    };

    // The object of these members; an undefined value leaves its key out, as
    // QJsonObject::insert does.
    static QJsonObject object(std::initializer_list<Member> members);
    static QJsonObject object(const Member* members, int count);
};

#endif
