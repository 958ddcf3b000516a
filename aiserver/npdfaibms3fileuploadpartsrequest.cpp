#include "aiserver/npdfaibms3fileuploadpartsrequest.h"

#include <QJsonDocument>

#include <array>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define NPDFAIBM_BASE64_SSSE3 1
#endif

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

#ifdef NPDFAIBM_BASE64_SSSE3
// Twelve bytes become sixteen characters at a time: each 32-bit lane gets the three bytes
// of one group, its four 6-bit values are moved into bytes of their own with two
// multiplications, and each value is turned into its letter by adding the offset of its
// range of the alphabet. Starts at byte i (a multiple of three), writes from out on; reads
// sixteen bytes for every twelve it encodes, so it stops while sixteen remain; returns the
// byte it stopped at.
__attribute__((target("ssse3"))) int encodeBlocks(const uchar* in, int size, int i, char* out)
{
    const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    for (; i + 16 <= size; i += 12, out += 16) {
        const __m128i lanes = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), spread);
        const __m128i high = _mm_mulhi_epu16(_mm_and_si128(lanes, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
        const __m128i low = _mm_mullo_epi16(_mm_and_si128(lanes, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
        const __m128i values = _mm_or_si128(high, low);
        // 0..25 -> 13, 26..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12: the index of the offset.
        __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
        range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
        const __m128i letters = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), values);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), letters);
    }
    return i;
}

// The same, twenty-four bytes to thirty-two characters a step, each half of the register
// doing what the SSSE3 step does. A load starts four bytes before the twenty-four it
// encodes, so that the low half's twelve bytes sit at its bytes 4..15 and the high half's
// at its bytes 0..11; i must be at least 4. Stops while twenty-eight bytes remain.
__attribute__((target("avx2"))) int encodeBlocksAvx2(const uchar* in, int size, int i, char* out)
{
    const __m256i spread = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 14, 15, 13, 14, 11,
        12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5);
    const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52,
        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    for (; i + 28 <= size; i += 24, out += 32) {
        const __m256i loaded = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i - 4));
        const __m256i lanes = _mm256_shuffle_epi8(loaded, spread);
        const __m256i high
            = _mm256_mulhi_epu16(_mm256_and_si256(lanes, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
        const __m256i low
            = _mm256_mullo_epi16(_mm256_and_si256(lanes, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
        const __m256i values = _mm256_or_si256(high, low);
        __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
        range = _mm256_or_si256(
            range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), values), _mm256_set1_epi8(13)));
        const __m256i letters = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), values);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), letters);
    }
    return i;
}

bool hasSsse3()
{
    static const bool supported = __builtin_cpu_supports("ssse3");
    return supported;
}

bool hasAvx2()
{
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}
#endif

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
#ifdef NPDFAIBM_BASE64_SSSE3
    if (hasSsse3()) {
        // The first twelve bytes by SSSE3, so that the AVX2 loads may start four bytes early.
        if (hasAvx2() && size >= 40) {
            i = encodeBlocks(in, 16, 0, p);
            i = encodeBlocksAvx2(in, size, i, p + i / 3 * 4);
        }
        i = encodeBlocks(in, size, i, p + i / 3 * 4);
        p += i / 3 * 4;
    }
#endif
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
