#include "catalog/npdfaibmcompactjson.h"

#include <QString>

namespace {

// Adds the last member to a copy of object, which Qt allocates at its exact size.
template <typename Key> QJsonObject withLastMember(const QJsonObject& object, const Key& key, const QJsonValue& value)
{
    QJsonObject grown = object;
    grown.insert(key, value);
    return grown;
}

}

QJsonObject NPdfAIBMCompactJson::object(std::initializer_list<Member> members)
{
    QJsonObject object;
    const Member* last = nullptr;
    for (const Member& member : members) {
        if (member.value.isUndefined())
            continue;
        if (last)
            object.insert(last->key, last->value);
        last = &member;
    }
    return last ? withLastMember(object, last->key, last->value) : object;
}

QJsonObject NPdfAIBMCompactJson::compacted(const QJsonObject& object)
{
    if (object.size() < 2)
        return object;
    QJsonObject start;
    auto member = object.constBegin();
    for (int i = 0; i + 1 < object.size(); ++i, ++member)
        start.insert(member.key(), member.value());
    return withLastMember(start, member.key(), member.value());
}
