/*
 * Builds JSON objects with compact key tables in two ways. The static object functions insert
 * members one by one and hold back the last for withLastMember. A Shape does this once with null
 * values, then copies that template and overwrites the values by position, going back to the first
 * way when a value is undefined or a key repeats.
 */
#include "catalog/npdfaibmcompactjson.h"

#include <QVarLengthArray>

namespace {

// Adds the last member to a copy of object, which Qt allocates at its exact size.
QJsonObject withLastMember(const QJsonObject& object, QLatin1String key, const QJsonValue& value)
{
    // The caller's object must stay alive here: its sharing is what makes insert copy the data
    // instead of growing it in place.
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
        // Inserts one step late, so the last defined member is still pending after the loop even
        // when undefined ones follow it.
        if (last)
            object.insert(last->key, last->value);
        last = member;
    }
    return last ? withLastMember(object, last->key, last->value) : object;
}

NPdfAIBMCompactJson::Shape::Shape(std::initializer_list<QLatin1String> keys)
    : Shape(keys.begin(), int(keys.size()))
{
}

NPdfAIBMCompactJson::Shape::Shape(const QLatin1String* keys, int count)
{
    // The keys' text is kept here, so that the shape outlives the text it was made from.
    for (int i = 0; i < count; ++i)
        m_text.append(keys[i].data(), keys[i].size());
    QVarLengthArray<Member, 8> members;
    // A second loop, since appending to m_text may move it; for "id" and "runs" the offsets are 0
    // and 2.
    for (int i = 0, offset = 0; i < count; offset += keys[i].size(), ++i) {
        m_keys.append(QLatin1String(m_text.constData() + offset, keys[i].size()));
        members.append({ m_keys.last(), QJsonValue(QJsonValue::Null) });
    }
    m_template = NPdfAIBMCompactJson::object(members.constData(), members.size());
    for (const QLatin1String& key : qAsConst(m_keys)) {
        int place = 0;
        // The object sorts its keys, so "b", "a" get places 1 and 0.
        for (auto it = m_template.constBegin(); it != m_template.constEnd() && it.key() != key;
             ++it)
            ++place;
        m_places.append(place);
    }
}

bool NPdfAIBMCompactJson::Shape::hasKeys(const QLatin1String* keys, int count) const
{
    if (count != m_keys.size())
        return false;
    for (int i = 0; i < count; ++i) {
        if (keys[i] != m_keys.at(i))
            return false;
    }
    return true;
}

QJsonObject NPdfAIBMCompactJson::Shape::object(std::initializer_list<QJsonValue> values) const
{
    return object(values.begin(), int(values.size()));
}

QJsonObject NPdfAIBMCompactJson::Shape::object(const QJsonValue* values, int count) const
{
    Q_ASSERT(count == m_keys.size());
    // Repeated keys leave the template smaller than count, so places could not serve each value.
    bool complete = m_template.size() == count;
    for (int i = 0; i < count && complete; ++i)
        complete = !values[i].isUndefined();
    if (!complete) {
        // Setting an undefined value would remove its key and move the others.
        QVarLengthArray<Member, 8> members;
        for (int i = 0; i < count; ++i)
            members.append({ m_keys.at(i), values[i] });
        return NPdfAIBMCompactJson::object(members.constData(), members.size());
    }
    QJsonObject made = m_template;
    // The non-const begin detaches the copy, which keeps the writes below out of m_template.
    const QJsonObject::iterator begin = made.begin();
    for (int i = 0; i < count; ++i)
        *(begin + m_places.at(i)) = values[i];
    return made;
}
