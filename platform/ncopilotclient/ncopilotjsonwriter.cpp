#include "ncopilotjsonwriter.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborStreamWriter>
#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QString>

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// What QJsonDocument writes for one value.
QByteArray writtenByQt(const QJsonValue& value)
{
    const QByteArray text = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

// Whether text holds a byte beyond ASCII or one that JSON escapes (a control character,
// quote, backslash or DEL), or the byte also. Looked at sixteen bytes at a time: a signed
// comparison with the space catches the control characters and every byte above 127 at once.
bool needsEscapeOrIsNotAscii(const char* data, qsizetype size, char also = '"')
{
    qsizetype i = 0;
#ifdef __SSE2__
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7f);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i extra = _mm_set1_epi8(also);
    for (; i + 64 <= size; i += 64) {
        __m128i found = _mm_setzero_si128();
        for (int k = 0; k < 64; k += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + k));
            found = _mm_or_si128(found, _mm_cmplt_epi8(bytes, space));
            found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, del));
            found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, quote));
            found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, backslash));
            found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, extra));
        }
        if (_mm_movemask_epi8(found))
            return true;
    }
#endif
    for (; i < size; ++i) {
        const uchar c = uchar(data[i]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7f || c == uchar(also))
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

// Takes what a CBOR writer writes for one text string: its head (the first write) apart,
// the string's bytes straight onto the end of out.
class CborTextSink : public QIODevice {
public:
    explicit CborTextSink(QByteArray& out)
        : m_out(out)
    {
        open(QIODevice::WriteOnly);
    }
    const QByteArray& head() const { return m_head; }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override
    {
        if (m_head.isNull())
            m_head = QByteArray(data, int(size));
        else
            m_out.append(data, int(size));
        return size;
    }

private:
    QByteArray& m_out;
    QByteArray m_head;
};

// A string value is taken as the UTF-8 bytes that its CBOR form holds, written straight into
// out, so that a long one (an upload part's Base64 text) never passes through UTF-16.
void appendString(QByteArray& out, QCborValue value)
{
    const int start = out.size();
    out.append('"');
    QByteArray head;
    {
        CborTextSink device(out);
        QCborStreamWriter writer(&device);
        value.toCbor(writer);
        head = device.head();
    }
    // The head of a text string of definite length: major type 3, the length in the
    // initial byte or in the 1, 2, 4 or 8 bytes after it.
    const uchar initial = head.isEmpty() ? 0 : uchar(head.at(0));
    const int extra = initial & 0x1f;
    const int headSize = extra < 24 ? 1 : extra == 24 ? 2 : extra == 25 ? 3 : extra == 26 ? 5 : extra == 27 ? 9 : 0;
    const qsizetype length = out.size() - start - 1;
    // Text held as UTF-16 reaches CBOR with a lone surrogate turned into '?', where Qt's
    // JSON writes an escape: text with a '?' takes the way through QString.
    if ((initial & 0xe0) != 0x60 || headSize != head.size()
        || needsEscapeOrIsNotAscii(out.constData() + start + 1, length, '?')) {
        out.truncate(start);
        appendString(out, value.toString());
        return;
    }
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
