/*
 * Handles UTF-8 text one code point at a time. The decoder in the unnamed namespace turns the
 * bytes at an index into a code point and a step length, and the loops that use it end because
 * that length is at least 1. A byte that cannot lead a sequence, or a sequence cut off by the end
 * of the text, becomes U+FFFD instead of an error. The key and trimming functions work on single
 * bytes instead, classified by the C locale in force.
 */
#include "textutil.h"

#include <cctype>

namespace aiservice {

namespace {

// The index must lie inside the text; callers check for empty input first.
char32_t decodeAt(const std::string& text, size_t i, size_t* length)
{
    const auto c = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the number of bytes that follow: 0xE4 >> 4 is 14, so two
    // more. A stray continuation byte gives -1.
    const int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + size_t(extra) >= text.size()) {
        *length = 1;
        return 0xFFFD;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
    // further bytes. C3 A9 becomes (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + size_t(k)]) & 0x3F);
    *length = size_t(extra) + 1;
    return cp;
}

bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

} // namespace

bool TextUtil::hasLetter(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        size_t length = 0;
        const char32_t cp = decodeAt(text, i, &length);
        i += length;
        if (cp < 0x80) {
            if (std::isalpha(static_cast<int>(cp)))
                return true;
            continue;
        }
        // Not punctuation, symbols, arrows, dashes, box drawing or private-use icons.
        const bool symbol = (cp >= 0xA0 && cp <= 0xBF) || cp == 0xD7 || cp == 0xF7 || (cp >= 0x2000 && cp <= 0x2BFF)
            || (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xFE30 && cp <= 0xFE4F)
            || (cp >= 0xFF00 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20) || cp == 0xFFFD || cp >= 0xF0000;
        // There is no table of letters: what falls outside the ranges above counts as one, for
        // example U+4E2D.
        if (!symbol)
            return true;
    }
    return false;
}

std::u32string TextUtil::codePoints(const std::string& text)
{
    std::u32string out;
    // A code point takes at least one byte, so the byte count is an upper bound.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t length = 0;
        out += decodeAt(text, i, &length);
        i += length;
    }
    return out;
}

std::string TextUtil::toUtf8(const std::u32string& codePoints)
{
    std::string out;
    out.reserve(codePoints.size());
    for (char32_t cp : codePoints) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            // U+20AC takes this branch and becomes E2 82 AC.
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

char32_t TextUtil::firstCodePoint(const std::string& text)
{
    if (text.empty())
        return 0;
    size_t length = 0;
    return decodeAt(text, 0, &length);
}

char32_t TextUtil::lastCodePoint(const std::string& text)
{
    if (text.empty())
        return 0;
    size_t i = text.size() - 1;
    // Steps back to the lead byte of the last sequence, stopping at index 0 at the latest.
    while (i > 0 && isContinuation(static_cast<unsigned char>(text[i])))
        --i;
    size_t length = 0;
    return decodeAt(text, i, &length);
}

// Counts the bytes that start a sequence, without decoding. On a cut-off sequence this differs
// from codePoints(): E4 BD counts as 1 here but decodes to two U+FFFD.
size_t TextUtil::codePointCount(const std::string& text)
{
    size_t count = 0;
    for (unsigned char c : text)
        if (!isContinuation(c))
            ++count;
    return count;
}

bool TextUtil::isCjk(char32_t cp)
{
    return (cp >= 0x2E80 && cp <= 0x9FFF)      // radicals, kana, CJK punctuation, unified ideographs
        || (cp >= 0xAC00 && cp <= 0xD7AF)      // Hangul syllables
        || (cp >= 0x1100 && cp <= 0x11FF)      // Hangul jamo
        || (cp >= 0xF900 && cp <= 0xFAFF)      // compatibility ideographs
        || (cp >= 0xFF00 && cp <= 0xFFEF)      // full-width forms
        || (cp >= 0x20000 && cp <= 0x3FFFF);   // extension planes
}

bool TextUtil::needsSpaceBetween(const std::string& before, const std::string& after)
{
    if (before.empty() || after.empty())
        return false;
    const char32_t last = lastCodePoint(before);
    const char32_t first = firstCodePoint(after);
    // After a hyphen, U+2010 or a soft hyphen the two pieces join directly, as halves of a divided
    // word do.
    if (last == ' ' || first == ' ' || last == '-' || last == 0x2010 || last == 0xAD)
        return false;
    return !(isCjk(last) || isCjk(first));
}

// Drops digits, lower-cases and collapses white space, so that "Page 12 of 30" and "Page 13 of 30"
// both give "page of".
std::string TextUtil::runningKey(const std::string& text)
{
    std::string key;
    bool space = false;
    for (unsigned char c : text) {
        if (std::isdigit(c))
            continue;
        if (std::isspace(c)) {
            // A space is only remembered here and written before the next kept character, so none
            // appears at either end of the key.
            space = !key.empty();
            continue;
        }
        if (space)
            key += ' ';
        space = false;
        key += char(std::tolower(c));
    }
    return key;
}

std::string TextUtil::trimmed(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

} // namespace aiservice
