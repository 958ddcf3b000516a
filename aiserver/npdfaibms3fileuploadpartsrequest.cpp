#include "aiserver/npdfaibms3fileuploadpartsrequest.h"

#include <QJsonDocument>

#include <array>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two Base64 characters of every 12 bits, so that three bytes take two lookups.
const std::array<char, 2 * 4096>& pairTable()
{
    static const std::array<char, 2 * 4096> table = []() {
        std::array<char, 2 * 4096> pairs {};
        for (int i = 0; i < 4096; ++i) {
            pairs[size_t(2 * i)] = kAlphabet[i >> 6];
            pairs[size_t(2 * i + 1)] = kAlphabet[i & 63];
        }
        return pairs;
    }();
    return table;
}

// Appends data in the standard Base64 of RFC 4648 (padding kept, no line breaks), the
// same characters as QByteArray::toBase64, written straight into out.
void appendBase64(QByteArray& out, const QByteArray& data)
{
    const std::array<char, 2 * 4096>& pairs = pairTable();
    const auto* in = reinterpret_cast<const uchar*>(data.constData());
    const int size = data.size();
    const int start = out.size();
    out.resize(start + (size + 2) / 3 * 4);
    char* p = out.data() + start;
    int i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint bits = uint(in[i]) << 16 | uint(in[i + 1]) << 8 | uint(in[i + 2]);
        const char* high = &pairs[size_t(bits >> 12) * 2];
        const char* low = &pairs[size_t(bits & 0xfff) * 2];
        p[0] = high[0];
        p[1] = high[1];
        p[2] = low[0];
        p[3] = low[1];
        p += 4;
    }
    if (i < size) {
        const uint bits = uint(in[i]) << 16 | (i + 1 < size ? uint(in[i + 1]) << 8 : 0u);
        p[0] = kAlphabet[bits >> 18];
        p[1] = kAlphabet[(bits >> 12) & 63];
        p[2] = i + 1 < size ? kAlphabet[(bits >> 6) & 63] : '=';
        p[3] = '=';
    }
}

}

QJsonObject NPdfAIBMS3FileUploadPartsRequest::buildData() const
{
    // Parsed from its JSON text rather than inserted: QJsonObject::insert passes a string
    // through UTF-16 on its way in, which for a chunk of several megabytes costs about
    // five times the chunk's size, against two this way. Base64 needs no escaping, and is
    // written straight into the text.
    QJsonObject body;
    {
        QByteArray text;
        text.reserve((data.size() + 2) / 3 * 4 + 16);
        text.append("{\"data\":\"");
        appendBase64(text, data);
        text.append("\"}");
        body = QJsonDocument::fromJson(text).object();
    }
    body.insert(QStringLiteral("upload_id"), upload_id);
    body.insert(QStringLiteral("chunk_number"), chunk_number);
    return body;
}
