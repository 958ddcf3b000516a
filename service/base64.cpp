/*
 * Converts between raw bytes and padded Base64 text, three bytes to four characters. Both
 * directions pack a group into 24 bits and cut it up again, and they share one alphabet, which
 * decoding inverts into a lookup table. Decoding is strict: missing padding, whitespace and
 * non-canonical endings are refused.
 */
#include "base64.h"

#include <array>

namespace aiservice {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::array<signed char, 256> makeTable()
{
    std::array<signed char, 256> table;
    // Valid entries are 0 to 63, so a negative value marks a byte outside the alphabet.
    table.fill(-1);
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    return table;
}

} // namespace

// After a failure bytes may still hold the groups before the bad one. The two strings must be
// distinct, as bytes is cleared before text is read.
bool Base64::decode(const std::string& text, std::string* bytes)
{
    static const std::array<signed char, 256> table = makeTable();
    bytes->clear();
    if (text.size() % 4 != 0)
        return false;
    bytes->reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (c == '=' && last && k >= 2) {
                values[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0 || table[c] < 0)
                return false; // a letter after '=', or outside the alphabet
            values[k] = table[c];
        }
        const unsigned group = unsigned(values[0]) << 18 | unsigned(values[1]) << 12 | unsigned(values[2]) << 6
            | unsigned(values[3]);
        // "QQ==" gives 0x410000 and decodes to "A"; "QR==" gives 0x411000, whose low 16 bits are
        // not zero, and is refused.
        if ((padding == 1 && (group & 0xFF)) || (padding == 2 && (group & 0xFFFF)))
            return false; // non-canonical: bits that the padding says are unused
        bytes->push_back(char(group >> 16));
        if (padding < 2)
            bytes->push_back(char((group >> 8) & 0xFF));
        if (padding < 1)
            bytes->push_back(char(group & 0xFF));
    }
    return true;
}

std::string Base64::encode(const std::string& bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Without the unsigned cast, a byte from 0x80 up could sign-extend over the other bits.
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
