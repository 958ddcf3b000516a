#include "base64.h"

#include <array>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define AISERVICE_BASE64_SSSE3 1
#endif

namespace aiservice {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::array<signed char, 256> makeTable()
{
    std::array<signed char, 256> table;
    table.fill(-1);
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    return table;
}

#ifdef AISERVICE_BASE64_SSSE3
// Sixteen letters become twelve bytes at a time. A letter is in the alphabet when the bit
// of its high nibble is set in the mask of its low nibble; its value is the letter plus the
// offset of its high nibble's range ('/' shares its nibble with '+' and has its own). Two
// multiply-adds pack the four 6-bit values of each group into three bytes. Writes sixteen
// bytes for every twelve, so out needs four bytes of room past the last block. False when a
// block holds a letter outside the alphabet ('=' included).
__attribute__((target("ssse3"))) bool decodeBlocks(const unsigned char* in, size_t blocks, char* out)
{
    const __m128i offsets = _mm_setr_epi8(0, 0, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i masks = _mm_setr_epi8(char(0xa8), char(0xf8), char(0xf8), char(0xf8), char(0xf8), char(0xf8),
                                        char(0xf8), char(0xf8), char(0xf8), char(0xf8), char(0xf0), 0x54, 0x50, 0x50,
                                        0x50, 0x54);
    const __m128i bits = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, char(0x80), 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    __m128i outside = _mm_setzero_si128();
    for (size_t b = 0; b < blocks; ++b, in += 16, out += 12) {
        const __m128i letters = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i high = _mm_and_si128(_mm_srli_epi32(letters, 4), _mm_set1_epi8(0x0f));
        const __m128i low = _mm_and_si128(letters, _mm_set1_epi8(0x0f));
        const __m128i known = _mm_and_si128(_mm_shuffle_epi8(masks, low), _mm_shuffle_epi8(bits, high));
        outside = _mm_or_si128(outside, _mm_cmpeq_epi8(known, _mm_setzero_si128()));
        const __m128i slash = _mm_and_si128(_mm_cmpeq_epi8(letters, _mm_set1_epi8('/')), _mm_set1_epi8(-3));
        const __m128i values = _mm_add_epi8(letters, _mm_add_epi8(_mm_shuffle_epi8(offsets, high), slash));
        const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(groups, pack));
    }
    return _mm_movemask_epi8(outside) == 0;
}

bool hasSsse3()
{
    static const bool supported = __builtin_cpu_supports("ssse3");
    return supported;
}
#endif

} // namespace

bool Base64::decode(const std::string& text, std::string* bytes)
{
    return decode(text.data(), text.size(), bytes);
}

bool Base64::decode(const char* text, size_t size, std::string* bytes)
{
    static const std::array<signed char, 256> table = makeTable();
    bytes->clear();
    const int64_t decoded = decodedSize(text, size);
    if (decoded < 0)
        return false;
    if (size == 0)
        return true;
    const size_t padding = size / 4 * 3 - size_t(decoded);
    // The whole output is sized once and written through a pointer: a decoded part is a
    // megabyte, and growing a string byte by byte cost more than the decoding itself.
    bytes->resize(size_t(decoded));
    char* out = &(*bytes)[0];
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    size_t whole = (size - (padding ? 4 : 0)) / 4;
#ifdef AISERVICE_BASE64_SSSE3
    // Blocks of four groups, leaving at least two groups behind them, so that the last
    // block's four bytes of overshoot land inside the output.
    if (hasSsse3() && whole >= 6) {
        const size_t blocks = (whole - 2) / 4;
        if (!decodeBlocks(in, blocks, out)) {
            bytes->clear();
            return false;
        }
        in += blocks * 16;
        out += blocks * 12;
        whole -= blocks * 4;
    }
#endif
    // Letters outside the alphabet (also '=') read as -1: or-ing the four values of a group
    // sets the sign of the result, so each group needs one test.
    for (size_t g = 0; g < whole; ++g, in += 4, out += 3) {
        const int a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
        if ((a | b | c | d) < 0) {
            bytes->clear();
            return false;
        }
        const unsigned group = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6 | unsigned(d);
        out[0] = char(group >> 16);
        out[1] = char(group >> 8);
        out[2] = char(group);
    }
    if (padding) {
        const int a = table[in[0]], b = table[in[1]];
        const int c = padding == 1 ? table[in[2]] : 0;
        const unsigned group = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6;
        // Non-canonical: bits that the padding says are unused.
        if ((a | b | c) < 0 || (padding == 1 && (group & 0xFF)) || (padding == 2 && (group & 0xFFFF))) {
            bytes->clear();
            return false;
        }
        out[0] = char(group >> 16);
        if (padding == 1)
            out[1] = char(group >> 8);
    }
    return true;
}

int64_t Base64::decodedSize(const char* text, size_t size)
{
    if (size % 4 != 0)
        return -1;
    if (size == 0)
        return 0;
    size_t padding = 0;
    if (text[size - 1] == '=')
        padding = text[size - 2] == '=' ? 2 : 1;
    return int64_t(size / 4 * 3 - padding);
}

std::string Base64::encode(const std::string& bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            group |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
    }
    return out;
}

} // namespace aiservice
