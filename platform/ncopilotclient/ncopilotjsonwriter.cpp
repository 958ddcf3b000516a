#include "ncopilotjsonwriter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QString>

namespace {

// What QJsonDocument writes for one value.
QByteArray writtenByQt(const QJsonValue& value)
{
    const QByteArray text = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

// Strings of printable ASCII without quote or backslash are written as they are.
void appendString(QByteArray& out, const QString& text)
{
    if (QtPrivate::isAscii(QStringView(text))) {
        const QByteArray bytes = text.toLatin1();
        bool plain = true;
        for (const char c : bytes)
            plain &= c >= 0x20 && c != '"' && c != '\\' && c != 0x7f;
        if (plain) {
            out.append('"').append(bytes).append('"');
            return;
        }
    }
    out.append(writtenByQt(QJsonValue(text)));
}

void appendValue(QByteArray& out, const QJsonValue& value);

void appendObject(QByteArray& out, const QJsonObject& object)
{
    out.append('{');
    bool first = true;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!first)
            out.append(',');
        first = false;
        appendString(out, it.key());
        out.append(':');
        appendValue(out, it.value());
    }
    out.append('}');
}

void appendValue(QByteArray& out, const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Object:
        appendObject(out, value.toObject());
        return;
    case QJsonValue::Array: {
        out.append('[');
        const QJsonArray array = value.toArray();
        for (int i = 0; i < array.size(); ++i) {
            if (i > 0)
                out.append(',');
            appendValue(out, array.at(i));
        }
        out.append(']');
        return;
    }
    case QJsonValue::String:
        appendString(out, value.toString());
        return;
    default:
        out.append(writtenByQt(value));
        return;
    }
}

}

QByteArray NCopilotJsonWriter::write(const QJsonObject& object)
{
    QByteArray out;
    appendObject(out, object);
    return out;
}
