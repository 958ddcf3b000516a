#include "catalog/npdfaibmcompactjson.h"

namespace {

// Adds the last member to a copy of object, which Qt allocates at its exact size.
QJsonObject withLastMember(const QJsonObject& object, QLatin1String key, const QJsonValue& value)
{
    QJsonObject grown = object;
    grown.insert(key, value);
    return grown;
}

}

QJsonObject NPdfAIBMCompactJson::object(std::initializer_list<Member> members)
{
    return object(members.begin(), int(members.size()));
}

QJsonObject NPdfAIBMCompactJson::object(const Member* members, int count)
{
    QJsonObject object;
    const Member* last = nullptr;
    for (const Member* member = members; member < members + count; ++member) {
        if (member->value.isUndefined())
            continue;
        if (last)
            object.insert(last->key, last->value);
        last = member;
    }
    return last ? withLastMember(object, last->key, last->value) : object;
}
