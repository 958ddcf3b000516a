#ifndef NPDFAIBMCOMPACTJSON_H
#define NPDFAIBMCOMPACTJSON_H

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1String>
#include <QVector>

#include <initializer_list>

// JSON objects made to be held by the thousand: their key tables without the spare room
// that growing one key at a time leaves (up to half of an object's memory), and made
// without the temporary values that QJsonObject::insert creates for every key.
//
// Qt grows an object's key table by doubling, but gives the copy that a change of a
// shared object makes exactly the size it needs. So object fills an object up to its
// last member, shares it and inserts the last member into the copy; and a Shape holds
// its keys in one object of that size, whose copies only have their values set: they
// share the text of the keys, and numbers and nested values cost no text of their own.
// With other Qt versions the objects are the same, only perhaps larger.
class NPdfAIBMCompactJson {
public:
    struct Member {
        QLatin1String key;
        QJsonValue value;
    };

    // The object of these members; an undefined value leaves its key out, as
    // QJsonObject::insert does. Members in the order of their keys are added fastest
    // (each at the end of the table).
    static QJsonObject object(std::initializer_list<Member> members);
    static QJsonObject object(const Member* members, int count);

    // Objects of one set of distinct keys.
    class Shape {
    public:
        Shape() = default;
        explicit Shape(std::initializer_list<QLatin1String> keys);
        Shape(const QLatin1String* keys, int count);

        // The object of these values, one for each key in the order the keys were given;
        // an undefined value leaves its key out.
        QJsonObject object(std::initializer_list<QJsonValue> values) const;
        QJsonObject object(const QJsonValue* values, int count) const;

        int size() const { return m_keys.size(); }
        bool hasKeys(const QLatin1String* keys, int count) const;

    private:
        QByteArray m_text;
        QVector<QLatin1String> m_keys;
        QVector<int> m_places; // where the object holds each key
        QJsonObject m_template;
    };
};

#endif
