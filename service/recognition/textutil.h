#pragma once

#include <map>
#include <string>

namespace aiservice {

// Small UTF-8 helpers the recognition steps share.
class TextUtil {
public:
    // The code point at *i, advancing *i past it. Only well-formed UTF-8 counts: an overlong
    // form, a surrogate, a value past U+10FFFF, a lone continuation byte or a cut-off sequence
    // gives U+FFFD and advances by one byte.
    static char32_t decode(const std::string& text, size_t* i);
    // The text with every malformed byte replaced by U+FFFD, so that any JSON parser takes it.
    static std::string validUtf8(const std::string& text);

    // ASCII classes, the same in every locale (the <cctype> functions follow the C locale,
    // which the host process may have set to anything).
    static bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }
    static bool isUpper(char32_t c) { return c >= 'A' && c <= 'Z'; }
    static bool isLower(char32_t c) { return c >= 'a' && c <= 'z'; }
    static bool isAlpha(char32_t c) { return isUpper(c) || isLower(c); }
    static bool isAlnum(char32_t c) { return isAlpha(c) || isDigit(c); }
    static bool isSpace(char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    static char toLower(char c) { return isUpper(static_cast<unsigned char>(c)) ? char(c - 'A' + 'a') : c; }

    static char32_t firstCodePoint(const std::string& text);
    static char32_t lastCodePoint(const std::string& text);
    // Inline: the recognition counts the characters of every word, run and block.
    static size_t codePointCount(const std::string& text)
    {
        size_t count = 0;
        for (const char c : text)
            count += (static_cast<unsigned char>(c) & 0xC0) != 0x80; // not a continuation byte
        return count;
    }
    static bool isCjk(char32_t cp);
    // Whether the text holds a letter of any script (not only punctuation, symbols, digits).
    static bool hasLetter(const std::string& text);
    // Whether two pieces of text written one after the other need a space between them:
    // not after a hyphen, not next to CJK characters, not next to existing spaces.
    static bool needsSpaceBetween(const std::string& before, const std::string& after);
    // Lower-case ASCII, digits removed, runs of white space squeezed: how a running header
    // looks the same on every page ("Chapter 3 - page 12" and "Chapter 3 - page 13").
    static std::string runningKey(const std::string& text);
    static std::string trimmed(const std::string& text);
    // The character's compatibility form (Unicode NFKC): the unified ideograph of a radical,
    // the letters an Arabic presentation form shapes; the character itself where it has none.
    static std::u32string compatibilityForm(char32_t cp);
    // The code points of UTF-8 text (U+FFFD for a broken sequence) and back.
    static std::u32string codePoints(const std::string& text);
    static std::string toUtf8(const std::u32string& codePoints);

    // The key counted most often, the smallest of equally frequent ones; Key() when empty.
    template <typename Key>
    static Key mostFrequent(const std::map<Key, size_t>& counts)
    {
        Key found {};
        size_t best = 0;
        for (const auto& entry : counts)
            if (entry.second > best) {
                best = entry.second;
                found = entry.first;
            }
        return found;
    }
};

} // namespace aiservice
