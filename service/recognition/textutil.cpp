/*
 * Converts between UTF-8 bytes and code points and answers small questions about characters, such
 * as whether two pieces of text need a space between them. decode is the base: the validating
 * copy, the letter test, the conversion to code points and the lookups of a text's first and last
 * character go through it, so they agree on what is malformed. It moves on by at least one byte
 * per call, which is what ends the loops built on it. Running keys and trimming work on single
 * bytes instead, since they change or drop only ASCII. No state is kept between calls.
 */
#include "textutil.h"

#include <QString>

namespace aiservice {

namespace {

bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

} // namespace

// *i must lie inside the text: the lead byte is read without a check, so callers test for the end
// or for empty text first.
char32_t TextUtil::decode(const std::string& text, size_t* i)
{
    const auto c = static_cast<unsigned char>(text[*i]);
    if (c < 0x80) {
        ++*i;
        return c;
    }
    // Lead bytes C0, C1 and F5..FF never start a well-formed sequence.
    const int extra = c >= 0xC2 && c <= 0xDF ? 1 : (c & 0xF0) == 0xE0 ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
    // The bytes left include the lead byte, so there must be more of them than extra. E4 BD at the
    // end of the text leaves 2 with extra 2, which is a cut-off sequence.
    if (extra < 0 || text.size() - *i <= size_t(extra)) {
        ++*i;
        return 0xFFFD;
    }
    // The mask keeps the lead byte's payload: 5, 4 or 3 bits for 1, 2 or 3 further bytes. For C3
    // A9 that is 0x03, and the loop makes (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(text[*i + size_t(k)]);
        if (!isContinuation(next)) {
            // Only the lead byte is given up, so a good character after it is still read: E4 41
            // gives U+FFFD and then "A".
            ++*i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    // The smallest value that needs each length, indexed by extra. E0 80 AF would give 0x2F, which
    // is below 0x800 and so an overlong form.
    static const char32_t kSmallest[] = { 0, 0x80, 0x800, 0x10000 };
    if (cp < kSmallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++*i;
        return 0xFFFD;
    }
    *i += size_t(extra) + 1;
    return cp;
}

std::string TextUtil::validUtf8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        decode(text, &i);
        // Only a malformed byte is passed over alone: every longer sequence is whole.
        if (i - start == 1 && static_cast<unsigned char>(text[start]) >= 0x80)
            out.append("\xEF\xBF\xBD");
        else
            out.append(text, start, i - start);
    }
    return out;
}

bool TextUtil::hasLetter(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        const char32_t cp = decode(text, &i);
        if (cp < 0x80) {
            if (isAlpha(cp))
                return true;
            continue;
        }
        // Not punctuation, symbols, arrows, dashes, box drawing or private-use icons.
        const bool symbol = (cp >= 0xA0 && cp <= 0xBF) || cp == 0xD7 || cp == 0xF7 || (cp >= 0x2000 && cp <= 0x2BFF)
            || (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xFE30 && cp <= 0xFE4F)
            || (cp >= 0xFF00 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20) || cp == 0xFFFD || cp >= 0xF0000;
        if (!symbol)
            return true;
    }
    return false;
}

std::u32string TextUtil::codePoints(const std::string& text)
{
    std::u32string out;
    // A code point takes at least one byte, so the byte count is an upper bound and the string
    // does not grow again.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();)
        out += decode(text, &i);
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
            // U+4F60 takes this branch and becomes E4 BD A0: the top 4 bits, then two groups of 6.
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
    size_t i = 0;
    return decode(text, &i);
}

char32_t TextUtil::lastCodePoint(const std::string& text)
{
    if (text.empty())
        return 0;
    // Steps back from the last byte over continuation bytes to the lead byte: for C3 A9 from A9 to
    // C3, where decode can start.
    size_t i = text.size() - 1;
    while (i > 0 && isContinuation(static_cast<unsigned char>(text[i])))
        --i;
    return decode(text, &i);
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
    // The hyphen, U+2010 and the soft hyphen U+00AD count only at the end of the first piece,
    // where a word may be broken across lines.
    if (last == ' ' || first == ' ' || last == '-' || last == 0x2010 || last == 0xAD)
        return false;
    return !(isCjk(last) || isCjk(first));
}

std::string TextUtil::runningKey(const std::string& text)
{
    std::string key;
    bool space = false;
    for (unsigned char c : text) {
        if (isDigit(c))
            continue;
        if (isSpace(c)) {
            // A space is only noted here and written before the next kept character, so leading
            // and trailing ones vanish. Digits leave the note alone: "Chapter 3 - page 12" becomes
            // "chapter - page".
            space = !key.empty();
            continue;
        }
        if (space)
            key += ' ';
        space = false;
        key += toLower(char(c));
    }
    return key;
}

std::string TextUtil::trimmed(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isSpace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && isSpace(static_cast<unsigned char>(text[end - 1])))
        --end;
    // For text of white space alone begin has reached end, and the result is empty.
    return text.substr(begin, end - begin);
}

std::u32string TextUtil::compatibilityForm(char32_t cp)
{
    const char32_t one[] = {cp};
    const std::u32string form = QString::fromUcs4(one, 1).normalized(QString::NormalizationForm_KC).toStdU32String();
    // Falls back to the character itself, so callers get at least one code point.
    return form.empty() ? std::u32string(1, cp) : form;
}

} // namespace aiservice
