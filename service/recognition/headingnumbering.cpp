#include "headingnumbering.h"

#include "textutil.h"

#include <cstring>

namespace aiservice {

namespace {

bool isRomanLetter(char c)
{
    return std::strchr("IVXLC", c) != nullptr;
}

// A component of a dotted number: 1 to 3 digits, one capital letter, or a roman numeral.
size_t component(const std::string& s, size_t i, bool first, bool* roman)
{
    *roman = false;
    size_t j = i;
    while (j < s.size() && TextUtil::isDigit(static_cast<unsigned char>(s[j])) && j - i < 4)
        ++j;
    if (j > i)
        return (j - i <= 3) ? j : i;
    if (j < s.size() && TextUtil::isUpper(static_cast<unsigned char>(s[j]))) {
        if (first) {
            size_t k = j;
            while (k < s.size() && isRomanLetter(s[k]) && k - j < 6)
                ++k;
            if (k > j + 1) {
                *roman = true;
                return k;
            }
        }
        return j + 1;
    }
    return i;
}

bool startsWithWord(const std::string& text, const char* word, size_t* after)
{
    const size_t n = std::strlen(word);
    if (text.size() <= n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (TextUtil::toLower(text[i]) != word[i])
            return false;
    if (text[n] != ' ')
        return false;
    *after = n + 1;
    return true;
}

// Where the title starts with Arabic-Indic or Persian digits, the title with its leading
// number in Western digits, the dots between them (often set apart: "۱ . ۲") closed up.
bool withWesternNumber(const std::string& title, std::string* out)
{
    const auto lead = title.empty() ? 0 : static_cast<unsigned char>(title[0]);
    if (lead != 0xD9 && lead != 0xDB)
        return false;
    auto western = [](char32_t cp) -> char32_t {
        if (cp >= 0x0660 && cp <= 0x0669)
            return U'0' + (cp - 0x0660);
        if (cp >= 0x06F0 && cp <= 0x06F9)
            return U'0' + (cp - 0x06F0);
        return cp;
    };
    const auto isEastern = [&](char32_t cp) { return western(cp) != cp; };
    const auto skipSpaces = [](const std::u32string& text, size_t i) {
        while (i < text.size() && text[i] == U' ')
            ++i;
        return i;
    };
    const std::u32string text = TextUtil::codePoints(title);
    if (!isEastern(text[0]))
        return false;
    std::u32string number;
    size_t i = 0;
    while (i < text.size()) {
        if (isEastern(text[i])) {
            number += western(text[i++]);
            continue;
        }
        // A dot, spaced or not, between two digits.
        const size_t dot = skipSpaces(text, i);
        const size_t next = dot < text.size() && text[dot] == U'.' ? skipSpaces(text, dot + 1) : text.size();
        if (next >= text.size() || !isEastern(text[next]))
            break;
        number += U'.';
        i = next;
    }
    *out = TextUtil::toUtf8(number + text.substr(i));
    return true;
}

} // namespace

size_t HeadingNumbering::labelLength(const std::string& title)
{
    // Documents in other languages name their chapters, parts and appendices in their own
    // words. Letters outside ASCII do not fold, so those words are listed as printed.
    static const char* const kLabels[] = {
        "chapter", "part", "appendix", "section", "book", "lecture", "unit",
        "cap\xC3\xADtulo", "parte", "ap\xC3\xAAndice", "ap\xC3\xA9ndice", "anexo", "secci\xC3\xB3n", "se\xC3\xA7\xC3\xA3o",
        "chapitre", "partie", "annexe", "capitolo", "appendice", "kapitel", "teil", "anhang", "abschnitt",
        "hoofdstuk", "bijlage", "deel",
        "\xD0\x93\xD0\xBB\xD0\xB0\xD0\xB2\xD0\xB0", "\xD0\xB3\xD0\xBB\xD0\xB0\xD0\xB2\xD0\xB0",                                 // Глава
        "\xD0\xA7\xD0\xB0\xD1\x81\xD1\x82\xD1\x8C", "\xD1\x87\xD0\xB0\xD1\x81\xD1\x82\xD1\x8C",                                 // Часть
        "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xBB\xD0\xBE\xD0\xB6\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB5",
        "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBB\xD0\xBE\xD0\xB6\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB5", // Приложение
        // Chinese and Japanese labels written before the number: "章 5.", "附錄 A.", "付録 B".
        "\xE7\xAB\xA0", "\xE9\x99\x84\xE9\x8C\x84", "\xE9\x99\x84\xE5\xBD\x95", "\xE4\xBB\x98\xE9\x8C\xB2",
    };
    size_t after = 0;
    for (const char* word : kLabels) {
        if (startsWithWord(title, word, &after)) {
            bool roman = false;
            const size_t end = component(title, after, true, &roman);
            if (end > after && (end == title.size() || !TextUtil::isAlnum(static_cast<unsigned char>(title[end]))))
                return after;
        }
    }
    return 0;
}

size_t HeadingNumbering::ordinalLength(const std::string& title)
{
    // "第3章", "第三章", "第 I 部", "第2編": 第, a number in digits, roman or CJK numerals
    // (spaces around it), then the word for the division: chapter, part or volume.
    if (title.compare(0, 3, "\xE7\xAC\xAC") != 0) // 第
        return 0;
    static const char* const kDivisions[] = {"\xE7\xAB\xA0", "\xE9\x83\xA8", "\xE7\xB7\xA8", "\xE7\xAF\x87",
                                             "\xE5\xB7\xBB"}; // 章 部 編 篇 巻
    static const char* const kNumerals = "\xE3\x80\x87\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B"
                                         "\xE4\xBA\x94\xE5\x85\xAD\xE4\xB8\x83\xE5\x85\xAB\xE4\xB9\x9D"
                                         "\xE5\x8D\x81\xE7\x99\xBE"; // 〇一二三四五六七八九十百
    size_t i = 3, numberChars = 0;
    while (i < title.size() && numberChars <= 8) {
        const unsigned char c = static_cast<unsigned char>(title[i]);
        if (c == ' ') {
            ++i;
            continue;
        }
        if (TextUtil::isDigit(c) || isRomanLetter(char(c))) {
            ++i;
            ++numberChars;
            continue;
        }
        if (i + 3 <= title.size() && c >= 0xE0) {
            bool numeral = false;
            for (const char* n = kNumerals; *n && !numeral; n += 3)
                numeral = title.compare(i, 3, n, 3) == 0;
            if (numeral) {
                i += 3;
                ++numberChars;
                continue;
            }
        }
        break;
    }
    if (numberChars == 0)
        return 0;
    for (const char* division : kDivisions)
        if (title.compare(i, 3, division) == 0)
            return i + 3;
    return 0;
}

int HeadingNumbering::depth(const std::string& title)
{
    if (labelLength(title) > 0 || ordinalLength(title) > 0)
        return 1;
    return int(dottedNumber(title).size());
}

std::vector<std::string> HeadingNumbering::dottedNumber(const std::string& title)
{
    // Arabic-Indic and Persian digits ("١.٢", "۳") number as their Western forms do.
    std::string western;
    if (withWesternNumber(title, &western))
        return dottedNumber(western);
    std::vector<std::string> parts;
    size_t i = 0;
    bool anyDigit = false;
    bool lastRoman = false;
    while (true) {
        bool roman = false;
        const size_t end = component(title, i, parts.empty(), &roman);
        if (end == i)
            break;
        anyDigit = anyDigit || TextUtil::isDigit(static_cast<unsigned char>(title[i]));
        lastRoman = roman;
        parts.push_back(title.substr(i, end - i));
        i = end;
        if (i < title.size() && title[i] == '.' && i + 1 < title.size()
            && TextUtil::isAlnum(static_cast<unsigned char>(title[i + 1])) && parts.size() < 6) {
            ++i;
            continue;
        }
        break;
    }
    if (parts.empty())
        return parts;
    // A trailing dot or ')' may close the number ("1." "IV."), then a space and the title.
    if (i < title.size() && (title[i] == '.' || title[i] == ')'))
        ++i;
    if (i >= title.size() || title[i] != ' ')
        return {};
    // A lone capital letter ("A Tour of ...") is a word, not a number; "A.1" is a number.
    if (parts.size() == 1 && !anyDigit && !lastRoman && title[i - 1] != '.')
        return {};
    if (parts.size() == 1 && lastRoman && title[i - 1] != '.')
        return {}; // "IV Title" is too easily a word; "IV. Title" is a number
    return parts;
}

} // namespace aiservice
