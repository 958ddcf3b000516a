#include "blockbuilder.h"

#include "biditext.h"
#include "extractionthreadpool.h"
#include "headingnumbering.h"
#include "pagefills.h"
#include "textcolor.h"
#include "textutil.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace aiservice {

struct BlockBuilder::Line {
    Rect box;
    std::vector<Run> runs;
    std::string text;
    double fontSize = 0;
    bool bold = false;
    size_t italicChars = 0;
    size_t monospaceChars = 0;
    size_t sansChars = 0;
    TextColor::Tally colors;
    int fill = -1;              // PageFills::under
    unsigned ground = 0xffffff; // the colour it stands on
    const Fill* under = nullptr; // the fill it is set on
    bool partlyOnFill = false;   // PageFills::under

    void addFaces(const Line& other)
    {
        italicChars += other.italicChars;
        monospaceChars += other.monospaceChars;
        sansChars += other.sansChars;
        colors.add(other.colors);
    }
};

namespace {

double roundedSize(double size)
{
    return std::round(size * 2) / 2;
}

bool sameSize(double a, double b)
{
    return std::fabs(a - b) <= 0.05 * std::max(a, b) + 1e-6;
}

void appendToRuns(std::vector<Run>* runs, const std::string& text, const Run& style)
{
    if (!runs->empty() && runs->back().bold == style.bold && runs->back().symbol == style.symbol
        && runs->back().monospace == style.monospace && std::fabs(runs->back().fontSize - style.fontSize) < 0.01) {
        runs->back().text += text;
        return;
    }
    runs->push_back(Run{text, style.fontSize, style.bold, style.symbol, style.monospace});
}

// A line's text, given as displayed, in its reading order where it holds right-to-left
// script; each character keeps the style of its run.
void toReadingOrder(std::string* text, std::vector<Run>* runs, int pageBase)
{
    if (!BidiText::hasRightToLeft(*text))
        return;
    std::u32string displayed;
    std::vector<size_t> runOf;
    for (size_t r = 0; r < runs->size(); ++r)
        for (char32_t cp : TextUtil::codePoints((*runs)[r].text)) {
            displayed += cp;
            runOf.push_back(r);
        }
    std::vector<size_t> order;
    const std::u32string reading = BidiText::readingOrder(displayed, &order, pageBase);
    std::vector<Run> reordered;
    for (size_t i = 0; i < reading.size(); ++i)
        appendToRuns(&reordered, TextUtil::toUtf8(reading.substr(i, 1)), (*runs)[runOf[order[i]]]);
    *text = TextUtil::toUtf8(reading);
    *runs = std::move(reordered);
}

// Whether most characters of the runs are set in a typewriter face.
bool mostlyMonospace(const std::vector<Run>& runs)
{
    size_t all = 0, monospace = 0;
    for (const Run& run : runs) {
        const size_t count = TextUtil::codePointCount(run.text);
        all += count;
        monospace += run.monospace ? count : 0;
    }
    return monospace * 2 > all;
}

// The style that most characters are set in.
template <typename Item, typename Weight>
void dominantStyle(const std::vector<Item>& items, Weight weight, double* fontSize, bool* bold)
{
    std::map<std::pair<double, bool>, size_t> counts;
    for (const Item& item : items)
        counts[{roundedSize(item.fontSize), item.bold}] += weight(item);
    size_t best = 0;
    for (const auto& entry : counts) {
        if (entry.second > best || (entry.second == best && entry.first.first > *fontSize)) {
            best = entry.second;
            *fontSize = entry.first.first;
            *bold = entry.first.second;
        }
    }
}

// "4.8", "A.1", "12", "IV.": nothing but a section number.
bool isNumberLabel(const std::string& raw)
{
    // Asked of a line as it grows, word by word: its length tells first, before a copy.
    size_t begin = 0, end = raw.size();
    while (begin < end && TextUtil::isSpace(static_cast<unsigned char>(raw[begin])))
        ++begin;
    while (end > begin && TextUtil::isSpace(static_cast<unsigned char>(raw[end - 1])))
        --end;
    if (begin == end || end - begin > 12)
        return false;
    const std::string text = raw.substr(begin, end - begin);
    bool digit = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (TextUtil::isDigit(c))
            digit = true;
        else if (!(c == '.' || (TextUtil::isUpper(c) && (i + 1 == text.size() || text[i + 1] == '.' || TextUtil::isUpper(static_cast<unsigned char>(text[i + 1]))))))
            return false;
    }
    return digit || text.back() == '.';
}

bool isWord(const std::string& text)
{
    return !text.empty() && text.size() <= 12
        && std::all_of(text.begin(), text.end(), [](unsigned char c) { return TextUtil::isAlpha(c); });
}

// A word, or a word and a number: "Package", "File 282", "Section 3", "§ 12".
bool isNamedLabel(const std::string& raw)
{
    const std::string text = TextUtil::trimmed(raw);
    const size_t space = text.find(' ');
    if (space == std::string::npos)
        return isWord(text) && TextUtil::isUpper(static_cast<unsigned char>(text[0]));
    if (text.find(' ', space + 1) != std::string::npos)
        return false;
    const std::string word = text.substr(0, space);
    return (word == "\xC2\xA7" || isWord(word)) && isNumberLabel(text.substr(space + 1));
}

} // namespace

BlockBuilder::BlockBuilder(double bodyFontSize, unsigned bodyColor)
    : m_bodyFontSize(bodyFontSize)
    , m_bodyColor(bodyColor)
{
}

unsigned BlockBuilder::bodyColor(const std::vector<PageText>& pages)
{
    TextColor::Tally colors;
    for (const PageText& page : pages)
        for (const Word& word : page.words)
            colors.add(word.color, TextUtil::codePointCount(word.text));
    return colors.dominant();
}

double BlockBuilder::bodyFontSize(const std::vector<PageText>& pages)
{
    const std::map<double, size_t> counts = ExtractionThreadPool::shared().sumCounts<double>(
        pages.size(), 64, [&](size_t begin, size_t end, std::map<double, size_t>* slice) {
            for (size_t p = begin; p < end; ++p)
                for (const Word& word : pages[p].words)
                    (*slice)[roundedSize(word.fontSize)] += TextUtil::codePointCount(word.text);
        });
    return TextUtil::mostFrequent(counts);
}

long BlockBuilder::textLeft(const std::vector<Line>& lines)
{
    // Where most text of the page starts.
    std::map<long, size_t> starts;
    for (const Line& line : lines)
        starts[std::lround(line.box.x0)] += line.text.size();
    return TextUtil::mostFrequent(starts);
}

void BlockBuilder::weighGothicAsBold(std::vector<PageText>* pages)
{
    // Only CJK words count: a Latin text borrows a CJK face for a symbol now and then.
    auto cjk = [](const Word& word) { return TextUtil::isCjk(TextUtil::firstCodePoint(word.text)); };
    size_t all = 0, gothic = 0;
    for (const PageText& page : *pages)
        for (const Word& word : page.words) {
            if (!cjk(word))
                continue;
            const size_t count = TextUtil::codePointCount(word.text);
            all += count;
            gothic += word.gothic ? count : 0;
        }
    // A document set in gothic throughout has no emphasis in it.
    if (gothic == 0 || gothic * 10 >= all * 3)
        return;
    for (PageText& page : *pages)
        for (Word& word : page.words)
            word.bold = word.bold || (word.gothic && cjk(word));
}

std::vector<BlockBuilder::Line> BlockBuilder::buildLines(const PageText& page, long textLeft) const
{
    std::vector<Line> lines;
    const Word* previous = nullptr;
    for (const Word& word : page.words) {
        bool sameLine = false;
        if (previous && !lines.empty()) {
            const Rect& a = previous->box;
            const Rect& b = word.box;
            const double overlap = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
            const double smaller = std::max(0.1, std::min(a.height(), b.height()));
            const double size = std::max(previous->fontSize, word.fontSize);
            const double gap = b.x0 - a.x1;
            // A gap of two spaces' widths parts columns, or a name from its description;
            // only a section number may stand further from its title.
            const double widest = isNumberLabel(lines.back().text) ? 4 : 2;
            sameLine = overlap >= 0.5 * smaller && gap > -0.5 * size && gap < widest * size;
            // A named label that hangs in the margin ("File 12", "Package") before a title
            // that starts at or inside the text's left edge, in a style of its own, stays
            // apart: the heading starts with its title. (A bare number there stays with its
            // title, where authors anchor their headings.)
            if (sameLine && textLeft > 0 && lines.back().box.x1 < double(textLeft) - 1
                && word.box.x0 >= double(textLeft) - 1.5 && isNamedLabel(lines.back().text)) {
                const Run& label = lines.back().runs.back();
                sameLine = label.bold == word.bold && sameSize(label.fontSize, word.fontSize);
            }
        }
        if (!sameLine)
            lines.emplace_back();
        Line& line = lines.back();
        std::string text = word.text;
        // A gap as wide as a space separates words in any script; a narrower one only
        // where the script puts spaces between words.
        const double gap = sameLine ? word.box.x0 - previous->box.x1 : 0;
        // A section number is set apart from its title even by a narrow gap ("4.2.2. 言語").
        if (sameLine
            && (previous->spaceAfter || gap > 0.4 * word.fontSize
                || (gap > 0.2 * word.fontSize && TextUtil::needsSpaceBetween(line.text, text))
                || (gap > 0.05 * word.fontSize && isNumberLabel(line.text))))
            text = " " + text;
        line.text += text;
        appendToRuns(&line.runs, text, Run{std::string(), roundedSize(word.fontSize), word.bold, word.symbol, word.monospace});
        const size_t chars = TextUtil::codePointCount(word.text);
        line.italicChars += word.italic ? chars : 0;
        line.monospaceChars += word.monospace ? chars : 0;
        line.sansChars += word.sans ? chars : 0;
        line.colors.add(word.color, chars);
        line.box.unite(word.box);
        previous = &word;
    }
    int pageBase = -1; // counted once a line needs it
    for (Line& line : lines) {
        if (pageBase < 0 && BidiText::hasRightToLeft(line.text)) {
            std::vector<std::string> texts;
            for (const Line& each : lines)
                texts.push_back(each.text);
            pageBase = BidiText::baseOf(texts);
        }
        toReadingOrder(&line.text, &line.runs, pageBase);
        dominantStyle(line.runs, [](const Run& run) { return TextUtil::codePointCount(run.text); }, &line.fontSize,
                      &line.bold);
    }
    return lines;
}


void BlockBuilder::joinNumberLabels(std::vector<Line>* lines, long textLeft)
{
    // A number set wholly left of where the text starts hangs in the margin, and the
    // heading (and its destination) starts with the title.
    std::vector<bool> gone(lines->size(), false);
    for (size_t i = 0; i < lines->size(); ++i) {
        Line& label = (*lines)[i];
        if (!isNumberLabel(label.text) || label.box.x1 < double(textLeft) - 1)
            continue;
        const double size = std::max(1.0, label.fontSize);
        size_t best = lines->size();
        double bestGap = 4 * size;
        for (size_t j = 0; j < lines->size(); ++j) {
            const Line& title = (*lines)[j];
            if (j == i || gone[j] || isNumberLabel(title.text))
                continue;
            const double overlap = std::min(label.box.y1, title.box.y1) - std::max(label.box.y0, title.box.y0);
            const double smaller = std::max(0.1, std::min(label.box.height(), title.box.height()));
            const double gap = title.box.x0 - label.box.x1;
            if (overlap >= 0.5 * smaller && gap > -0.5 * size && gap < bestGap && title.box.height() < 2.5 * size) {
                best = j;
                bestGap = gap;
            }
        }
        if (best == lines->size())
            continue;
        Line& title = (*lines)[best];
        std::vector<Run> runs = label.runs;
        runs.push_back(Run{" ", label.fontSize, label.bold, false, !label.runs.empty() && label.runs.back().monospace});
        runs.insert(runs.end(), title.runs.begin(), title.runs.end());
        title.runs = std::move(runs);
        title.text = TextUtil::trimmed(label.text) + " " + title.text;
        title.box.unite(label.box);
        title.addFaces(label);
        gone[i] = true;
    }
    size_t kept = 0;
    for (size_t i = 0; i < lines->size(); ++i) {
        if (gone[i])
            continue;
        if (kept != i)
            (*lines)[kept] = std::move((*lines)[i]);
        ++kept;
    }
    lines->resize(kept);
}

// About how wide the line's first word is set.
double BlockBuilder::firstWordWidth(const Line& line)
{
    const std::string first = line.text.substr(0, line.text.find(' '));
    return line.box.width() * double(first.size()) / double(std::max<size_t>(1, line.text.size()));
}

bool BlockBuilder::continuesBlock(const Block& block, const Line& previous, const Line& next, double textRight) const
{
    if (previous.bold != next.bold || !sameSize(previous.fontSize, next.fontSize))
        return false;
    // A box or bar the text is set on ends a block at its edge, as the text's own style would;
    // stripes that shade a table line by line in turn make one box. Code is left as it reads:
    // its listings are shaded, striped and numbered in the margin in every way.
    const auto code = [](const Line& line) { return line.monospaceChars * 2 >= TextUtil::codePointCount(line.text); };
    if (TextColor::distance(previous.ground, next.ground) > PageFills::kVisible && !previous.partlyOnFill
        && !next.partlyOnFill && !(previous.under && next.under && PageFills::adjoin(*previous.under, *next.under))
        && !code(previous) && !code(next))
        return false;
    const double size = std::max(previous.fontSize, 1.0);
    const double gap = next.box.y0 - previous.box.y1;
    if (next.box.y0 <= previous.box.y0 || gap > 0.7 * size)
        return false;
    const double overlap = std::min(previous.box.x1, next.box.x1) - std::max(previous.box.x0, next.box.x0);
    if (overlap <= 0)
        return false;
    const bool headingLike = previous.fontSize > m_bodyFontSize * 1.1 || (previous.bold && m_bodyFontSize > 0);
    if (headingLike) {
        // Two headings in a row ("3 Results" over "3.1 Setup") stay two blocks, and a heading
        // wraps over three lines at most. A line that starts with a number continues a
        // heading whose line before it ran out of room ("Upgrading from release" over
        // "12 to 13"): the number did not fit at the end of that line.
        if (block.lineCount >= 3)
            return false;
        // A bold line at the body size that starts further in, under a line that ended short
        // of where its first word would still have fitted, without being centred under it, is
        // not the line before wrapping on: a manual page's subsection ("Main porcelain
        // commands") over the first of its option tags, indented as the text is.
        if (sameSize(previous.fontSize, m_bodyFontSize) && next.box.x0 > previous.box.x0 + size) {
            const double centreShift = std::fabs((next.box.x0 + next.box.x1) - (previous.box.x0 + previous.box.x1)) / 2;
            if (centreShift > 0.25 * size && previous.box.x1 + 0.3 * size + firstWordWidth(next) < textRight - size)
                return false;
        }
        if (HeadingNumbering::depth(next.text) > 0) {
            // A line that ends with a number is a row of a table of contents, full or not.
            const std::string ending = TextUtil::trimmed(previous.text);
            if (!ending.empty() && TextUtil::isDigit(static_cast<unsigned char>(ending.back())))
                return false;
            return previous.box.x1 + 0.3 * size + firstWordWidth(next) >= textRight - size;
        }
    }
    return true;
}

bool BlockBuilder::endsShort(const Line& line, double textRight)
{
    return line.box.x1 < textRight - 4 * std::max(1.0, line.fontSize);
}

bool BlockBuilder::endsColouredLead(const TextColor::Tally& blockColors, const Line& previous, const Line& next,
                                    double textRight) const
{
    const double kSameColour = 0.02;
    const size_t chars = TextUtil::codePointCount(previous.text);
    if (!endsShort(previous, textRight) || previous.monospaceChars * 2 >= chars)
        return false;
    const unsigned lead = blockColors.dominant();
    return TextColor::distance(lead, m_bodyColor) > 0.1 && blockColors.share(lead, kSameColour) >= 0.95
        && next.colors.share(m_bodyColor, kSameColour) >= 0.5;
}

bool BlockBuilder::isSansLine(const Line& line) const
{
    // Command names in a title ("Provide \\ActivateGenericHook") are set in a typewriter face.
    const size_t chars = TextUtil::codePointCount(line.text) - size_t(std::count(line.text.begin(), line.text.end(), ' '));
    return chars > 0 && !line.bold && sameSize(line.fontSize, m_bodyFontSize)
        && line.sansChars + line.monospaceChars >= chars && line.sansChars >= 3;
}

bool BlockBuilder::isSerifBodyLine(const Line& line) const
{
    return !line.bold && sameSize(line.fontSize, m_bodyFontSize) && line.sansChars == 0
        && line.monospaceChars * 2 < TextUtil::codePointCount(line.text);
}

bool BlockBuilder::startsSansLead(const std::vector<const Line*>& lines, size_t at, double textRight) const
{
    if (at == 0 || !isSansLine(*lines[at]) || !isSerifBodyLine(*lines[at - 1]))
        return false;
    for (size_t k = at; k < lines.size() && k < at + 2 && isSansLine(*lines[k]); ++k)
        if (endsShort(*lines[k], textRight))
            return k + 1 < lines.size() && isSerifBodyLine(*lines[k + 1]);
    return false;
}

bool BlockBuilder::endsSansLead(const std::vector<const Line*>& lines, size_t at, double textRight) const
{
    // The lead's last line, ending short, over serif text.
    if (at == 0 || !isSerifBodyLine(*lines[at]) || !isSansLine(*lines[at - 1])
        || !endsShort(*lines[at - 1], textRight))
        return false;
    // At most two lines, after serif text or at the top.
    const size_t first = at >= 2 && isSansLine(*lines[at - 2]) ? at - 2 : at - 1;
    return first == 0 || !isSansLine(*lines[first - 1]);
}

double BlockBuilder::textRight(const std::vector<Line>& lines) const
{
    // The widest reach of lines in the body style; none on the page: no line is full.
    double right = -1;
    for (const Line& line : lines)
        if (!line.bold && sameSize(line.fontSize, m_bodyFontSize))
            right = std::max(right, line.box.x1);
    return right < 0 ? 1e9 : right;
}

std::vector<Block> BlockBuilder::build(const PageText& page) const
{
    std::vector<Block> blocks;
    std::vector<Line> lines = buildLines(page, -1);
    const long left = textLeft(lines);
    const bool hanging = std::any_of(lines.begin(), lines.end(), [&](const Line& line) {
        return line.box.x0 < double(left) - 1 && line.box.x1 > double(left);
    });
    if (hanging && left > 0)
        lines = buildLines(page, left);
    joinNumberLabels(&lines, left);
    const unsigned background = PageFills::background(page);
    for (Line& line : lines) {
        line.fill = PageFills::under(page, line.box, background, &line.partlyOnFill);
        line.ground = PageFills::groundOf(page, line.fill, background);
        line.under = line.fill >= 0 ? &page.fills[size_t(line.fill)] : nullptr;
    }
    const double right = textRight(lines);
    std::vector<const Line*> written; // the lines with text, in their order
    for (const Line& line : lines)
        if (line.text.find_first_not_of(' ') != std::string::npos)
            written.push_back(&line);
    const Line* previous = nullptr;
    std::vector<TextColor::Tally> colors; // one per block
    for (size_t at = 0; at < written.size(); ++at) {
        const Line& line = *written[at];
        if (!previous || !continuesBlock(blocks.back(), *previous, line, right)
            || endsColouredLead(colors.back(), *previous, line, right) || startsSansLead(written, at, right)
            || endsSansLead(written, at, right)) {
            colors.push_back(line.colors);
            Block block;
            block.page = page.index;
            block.fill = line.fill;
            block.box = line.box;
            block.runs = line.runs;
            block.lineCount = 1;
            block.italicChars = line.italicChars;
            block.monospaceChars = line.monospaceChars;
            block.sansChars = line.sansChars;
            blocks.push_back(std::move(block));
        } else {
            Block& block = blocks.back();
            const std::string joined = block.runs.empty() ? std::string() : block.runs.back().text;
            bool first = true;
            for (const Run& run : line.runs) {
                std::string text = run.text;
                if (first && TextUtil::needsSpaceBetween(joined, text))
                    text = " " + text;
                first = false;
                appendToRuns(&block.runs, text, run);
            }
            block.box.unite(line.box);
            block.italicChars += line.italicChars;
            block.monospaceChars += line.monospaceChars;
            block.sansChars += line.sansChars;
            colors.back().add(line.colors);
            ++block.lineCount;
        }
        previous = &line;
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        Block& block = blocks[i];
        dominantStyle(block.runs, [](const Run& run) { return TextUtil::codePointCount(run.text); },
                      &block.fontSize, &block.bold);
        block.monospace = mostlyMonospace(block.runs);
        block.color = colors[i].dominant();
    }
    return blocks;
}

} // namespace aiservice
