#include "ncopilotjsonwriter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QString>

#include <cstring>

namespace {

// What QJsonDocument writes for one value.
QByteArray writtenByQt(const QJsonValue& value)
{
    const QByteArray text = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

// Whether ASCII text holds a byte that JSON escapes (a control character, quote,
// backslash or DEL), eight bytes at a time: with every byte below 0x80, a word w holds a
// byte below n exactly when (w - n·0x01..01) & ~w & 0x80..80 is not zero (n = 1: a zero
// byte, which the bytes equal to a character leave in w ^ that character·0x01..01).
constexpr quint64 kOnes = 0x0101010101010101ull;
constexpr quint64 kHighs = 0x8080808080808080ull;

quint64 zeroByte(quint64 word)
{
    return (word - kOnes) & ~word & kHighs;
}

bool needsEscape(const QByteArray& ascii)
{
    const char* data = ascii.constData();
    const int size = ascii.size();
    int i = 0;
    for (; i + 8 <= size; i += 8) {
        quint64 word;
        std::memcpy(&word, data + i, 8);
        const quint64 found = ((word - 0x20 * kOnes) & ~word & kHighs) | zeroByte(word ^ ('"' * kOnes))
            | zeroByte(word ^ ('\\' * kOnes)) | zeroByte(word ^ (0x7f * kOnes));
        if (found)
            return true;
    }
    for (; i < size; ++i) {
        const uchar c = uchar(data[i]);
        if (c < 0x20 || c == '"' || c == '\\' || c == 0x7f)
            return true;
    }
    return false;
}

// Strings of printable ASCII without quote or backslash are written as they are.
void appendString(QByteArray& out, const QString& text)
{
    if (QtPrivate::isAscii(QStringView(text))) {
        const QByteArray bytes = text.toLatin1();
        if (!needsEscape(bytes)) {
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
