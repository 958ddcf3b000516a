#include "textcleaner.h"

#include "textutil.h"

#include <algorithm>

namespace aiservice {

namespace {

bool isControl(char32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

bool isPrivateUse(char32_t cp)
{
    return (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000;
}

bool isRadicalOrCompatibilityIdeograph(char32_t cp)
{
    return (cp >= 0x2F00 && cp <= 0x2FDF) || (cp >= 0xF900 && cp <= 0xFAFF);
}

// How many leader dots a character stands for.
int dotsIn(char32_t cp)
{
    switch (cp) {
    case U'.':
    case 0x00B7: // middle dot
    case 0x2219: // bullet operator
    case 0x30FB: // katakana middle dot
    case 0xFF0E: // full-width full stop
        return 1;
    case 0x2025: // two-dot leader
        return 2;
    case 0x2026: // ellipsis
    case 0x22EF: // midline ellipsis
        return 3;
    default:
        return 0;
    }
}

bool isSpace(char32_t cp)
{
    return cp == U' ' || cp == 0x00A0 || cp == 0x3000 || (cp >= 0x2000 && cp <= 0x200B);
}

// "12", "iv", "A-3": what a contents row prints after its leader.
bool isPageReference(const std::u32string& text)
{
    bool any = false;
    for (char32_t cp : text) {
        if (isSpace(cp))
            continue;
        const bool digit = cp >= U'0' && cp <= U'9';
        const bool roman = std::u32string(U"ivxlcdmIVXLCDM").find(cp) != std::u32string::npos;
        if (!(digit || roman || cp == U'-'))
            return false;
        any = true;
    }
    return any;
}

} // namespace

void TextCleaner::normaliseWord(std::string* text)
{
    // Most words are printable ASCII, which stays as it is.
    if (std::all_of(text->begin(), text->end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
        return;
    std::u32string out;
    for (char32_t cp : TextUtil::codePoints(*text)) {
        if (isControl(cp))
            continue;
        if (isRadicalOrCompatibilityIdeograph(cp)) {
            out += TextUtil::compatibilityForm(cp);
            continue;
        }
        out += cp;
    }
    *text = TextUtil::toUtf8(out);
}

std::string TextCleaner::cleanTitle(const std::string& text)
{
    std::u32string in;
    for (char32_t cp : TextUtil::codePoints(text))
        if (!isControl(cp) && !isPrivateUse(cp))
            in += cp;
    // Leaders: four dots or more, or three set apart by spaces; a page number after them goes too.
    std::u32string out;
    for (size_t i = 0; i < in.size();) {
        size_t end = i; // past the last dot of the run
        int dots = 0;
        bool spaced = false; // a space between two of its dots
        for (size_t k = i; k < in.size() && (dotsIn(in[k]) || (isSpace(in[k]) && dots > 0)); ++k) {
            if (!dotsIn(in[k]))
                continue;
            spaced = spaced || k > end;
            dots += dotsIn(in[k]);
            end = k + 1;
        }
        if (dots >= 4 || (dots == 3 && spaced)) {
            if (isPageReference(in.substr(end)))
                break;
            while (!out.empty() && isSpace(out.back()))
                out.pop_back();
            out += U' ';
            i = end;
            while (i < in.size() && isSpace(in[i]))
                ++i;
            continue;
        }
        if (end == i)
            ++end;
        out.append(in, i, end - i);
        i = end;
    }
    return TextUtil::trimmed(TextUtil::toUtf8(out));
}

void TextCleaner::cleanHeadings(std::vector<Block>* blocks, std::vector<int>* levels)
{
    for (size_t i = 0; i < blocks->size() && i < levels->size(); ++i) {
        if ((*levels)[i] == 0)
            continue;
        Block& block = (*blocks)[i];
        bool symbolsOnly = true;
        for (const Run& run : block.runs)
            symbolsOnly = symbolsOnly && (run.symbol || TextUtil::trimmed(run.text).empty());
        // The runs keep their styles; the title's cleaning is judged on the whole text, so
        // that a leader split over runs still goes as one.
        const std::string title = cleanTitle(block.text());
        if (symbolsOnly || !TextUtil::hasLetter(title)) {
            (*levels)[i] = 0;
            continue;
        }
        if (title == block.text())
            continue;
        Run run = block.runs.empty() ? Run{} : block.runs.front();
        run.text = title;
        run.symbol = false;
        block.runs.assign(1, run);
    }
}

} // namespace aiservice
