#include "base64.h"

#include <array>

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

} // namespace

bool Base64::decode(const std::string& text, std::string* bytes)
{
    return decode(text.data(), text.size(), bytes);
}

bool Base64::decode(const char* text, size_t size, std::string* bytes)
{
    static const std::array<signed char, 256> table = makeTable();
    bytes->clear();
    if (size % 4 != 0)
        return false;
    if (size == 0)
        return true;
    size_t padding = 0;
    if (text[size - 1] == '=')
        padding = text[size - 2] == '=' ? 2 : 1;
    // The whole output is sized once and written through a pointer: a decoded part is a
    // megabyte, and growing a string byte by byte cost more than the decoding itself.
    bytes->resize(size / 4 * 3 - padding);
    char* out = &(*bytes)[0];
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    const size_t whole = (size - (padding ? 4 : 0)) / 4;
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
