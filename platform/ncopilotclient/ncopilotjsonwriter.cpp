#include "ncopilotjsonwriter.h"

#include <QBuffer>
#include <QCborArray>
#include <QCborMap>
#include <QCborStreamWriter>
#include <QCborValue>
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

// Text is looked at eight bytes at a time: once no byte of a word w has its high bit set,
// w holds a byte below n exactly when (w - n·0x01..01) & ~w & 0x80..80 is not zero (n = 1:
// a zero byte, which the bytes equal to a character leave in w ^ that character·0x01..01).
constexpr quint64 kOnes = 0x0101010101010101ull;
constexpr quint64 kHighs = 0x8080808080808080ull;

quint64 zeroByte(quint64 word)
{
    return (word - kOnes) & ~word & kHighs;
}

// Whether text holds a byte beyond ASCII or one that JSON escapes (a control character,
// quote, backslash or DEL).
bool needsEscapeOrIsNotAscii(const char* data, qsizetype size)
{
    qsizetype i = 0;
    for (; i + 8 <= size; i += 8) {
        quint64 word;
        std::memcpy(&word, data + i, 8);
        const quint64 found = (word & kHighs) | ((word - 0x20 * kOnes) & ~word & kHighs)
            | zeroByte(word ^ ('"' * kOnes)) | zeroByte(word ^ ('\\' * kOnes)) | zeroByte(word ^ (0x7f * kOnes));
        if (found)
            return true;
    }
    for (; i < size; ++i) {
        const uchar c = uchar(data[i]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7f)
            return true;
    }
    return false;
}

// Strings of printable ASCII without quote or backslash are written as they are.
void appendString(QByteArray& out, const QString& text)
{
    if (QtPrivate::isAscii(QStringView(text))) {
        const QByteArray bytes = text.toLatin1();
        if (!needsEscapeOrIsNotAscii(bytes.constData(), bytes.size())) {
            out.append('"').append(bytes).append('"');
            return;
        }
    }
    out.append(writtenByQt(QJsonValue(text)));
}

// A string value is taken as the UTF-8 bytes that its CBOR form holds, written straight into
// out, so that a long one (an upload part's Base64 text) never passes through UTF-16.
void appendString(QByteArray& out, QCborValue value)
{
    const int start = out.size();
    {
        QBuffer device(&out);
        device.open(QIODevice::WriteOnly | QIODevice::Append);
        QCborStreamWriter writer(&device);
        value.toCbor(writer);
    }
    // The head of a text string of definite length: major type 3, the length in the
    // initial byte or in the 1, 2, 4 or 8 bytes after it.
    const uchar initial = uchar(out.at(start));
    const int extra = initial & 0x1f;
    const int head = extra < 24 ? 1 : extra == 24 ? 2 : extra == 25 ? 3 : extra == 26 ? 5 : extra == 27 ? 9 : 0;
    const qsizetype length = out.size() - start - head;
    // Text held as UTF-16 reaches CBOR with a lone surrogate turned into '?', where Qt's
    // JSON writes an escape: text with a '?' takes the way through QString.
    if ((initial & 0xe0) != 0x60 || head == 0 || length < 0
        || needsEscapeOrIsNotAscii(out.constData() + start + head, length)
        || std::memchr(out.constData() + start + head, '?', size_t(length))) {
        out.truncate(start);
        appendString(out, value.toString());
        return;
    }
    char* text = out.data() + start;
    std::memmove(text + 1, text + head, size_t(length));
    text[0] = '"';
    out.truncate(start + 1 + int(length));
    out.append('"');
}

void appendValue(QByteArray& out, const QCborValue& value);

void appendObject(QByteArray& out, const QCborMap& object)
{
    out.append('{');
    bool first = true;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!first)
            out.append(',');
        first = false;
        appendString(out, it.key().toString());
        out.append(':');
        appendValue(out, it.value());
    }
    out.append('}');
}

void appendValue(QByteArray& out, const QCborValue& value)
{
    switch (value.type()) {
    case QCborValue::Map:
        appendObject(out, value.toMap());
        return;
    case QCborValue::Array: {
        out.append('[');
        const QCborArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) {
            if (i > 0)
                out.append(',');
            appendValue(out, array.at(i));
        }
        out.append(']');
        return;
    }
    case QCborValue::String:
        appendString(out, value);
        return;
    default:
        out.append(writtenByQt(value.toJsonValue()));
        return;
    }
}

}

QByteArray NCopilotJsonWriter::write(const QJsonObject& object)
{
    QByteArray out;
    write(object, out);
    return out;
}

void NCopilotJsonWriter::write(const QJsonObject& object, QByteArray& out)
{
    // Reserved, the memory stays when the size drops to nothing; memory shared with
    // another array is left to it.
    if (out.isDetached()) {
        out.reserve(out.capacity());
        out.resize(0);
    } else {
        out = QByteArray();
    }
    // The CBOR classes share the JSON object's storage and hand out its strings' bytes.
    appendObject(out, QCborMap::fromJsonObject(object));
}
