#include "headingdetector.h"

#include "boldtextfilter.h"
#include "boxedheadings.h"
#include "documentparts.h"
#include "extractionthreadpool.h"
#include "frontmatter.h"
#include "headingconsistency.h"
#include "headingclassifier.h"
#include "headinglevels.h"
#include "headingnumbering.h"
#include "manualpagelayout.h"
#include "pagelayout.h"
#include "runningheads.h"
#include "slidedeck.h"
#include "tableofcontents.h"
#include "textcolor.h"
#include "textutil.h"
#include "unlistedstyles.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <unordered_map>

namespace aiservice {

namespace {

const size_t kMaxHeadingChars = 200;
const int kMaxHeadingLines = 3;
const size_t kMinContentsRows = 5;
// Text between two rows of a contents list: a row or two left out, not a section.
const size_t kMaxContentsGapChars = 300;
const size_t kMaxContentsLineChars = 60;
const size_t kManyHeadings = 20;

bool isPageNumber(const std::string& raw)
{
    // "12", "- 12 -", "Page 12", "12 / 40", "iv": nothing but a page's number.
    std::string text = TextUtil::trimmed(raw);
    std::string lower;
    for (unsigned char c : text)
        lower += TextUtil::toLower(char(c));
    if (lower.compare(0, 5, "page ") == 0)
        lower = lower.substr(5);
    bool digit = false;
    for (unsigned char c : lower) {
        if (TextUtil::isDigit(c))
            digit = true;
        else if (!(c == ' ' || c == '-' || c == '/' || c == '.' || c == '|'))
            return std::all_of(lower.begin(), lower.end(), [](unsigned char r) { return std::strchr("ivxlc", r); })
                && !lower.empty();
    }
    return digit;
}

// The rows of a table of contents without page numbers that shares its page with other
// headings (the document's title, "Contents", the first section): a run of headings, each of
// which heads exactly one more place after the run, in the same order, with nothing between
// two of them but a row or two the detection left out (a long title wrapped) or the numbered
// rows of their sections.
void dropContentsRuns(const std::vector<Block>& blocks, std::vector<int>* levels)
{
    std::unordered_map<std::string, std::vector<size_t>> places;
    std::vector<size_t> headings;
    for (size_t i = 0; i < blocks.size(); ++i)
        if ((*levels)[i] > 0) {
            headings.push_back(i);
            places[TextUtil::trimmed(blocks[i].text())].push_back(i);
        }
    auto partner = [&](size_t i) -> size_t {
        const std::vector<size_t>& at = places[TextUtil::trimmed(blocks[i].text())];
        return at.size() == 2 && at[0] == i ? at[1] : 0;
    };
    // The width of each page's text, for lines that are short on it.
    std::unordered_map<int, std::pair<double, double>> extents;
    for (const Block& block : blocks) {
        auto found = extents.emplace(block.page, std::make_pair(block.box.x0, block.box.x1));
        found.first->second.first = std::min(found.first->second.first, block.box.x0);
        found.first->second.second = std::max(found.first->second.second, block.box.x1);
    }
    auto shortLine = [&](const Block& block, const std::string& text) {
        const auto& extent = extents[block.page];
        return block.lineCount <= 1 && TextUtil::codePointCount(text) <= kMaxContentsLineChars
            && block.box.width() <= 0.5 * (extent.second - extent.first);
    };
    auto rowsBetween = [&](size_t a, size_t b) {
        size_t chars = 0;
        bool rowsOnly = true;
        for (size_t i = a + 1; i < b; ++i) {
            const std::string text = TextUtil::trimmed(blocks[i].text());
            chars += TextUtil::codePointCount(text);
            // A row of a section, or a short line such as the running head of the next page
            // (not a line of body text, which spans the text's width however few its characters).
            rowsOnly = rowsOnly && (HeadingNumbering::depth(text) > 0 || shortLine(blocks[i], text));
        }
        return rowsOnly || chars <= kMaxContentsGapChars;
    };
    std::vector<size_t> rows;
    for (size_t k = 0; k < headings.size(); ++k) {
        rows.clear();
        for (size_t m = k; m < headings.size(); ++m) {
            const size_t i = headings[m];
            const size_t later = partner(i);
            if (later == 0 || (!rows.empty() && (later <= partner(rows.back()) || i >= partner(rows.front())
                                                 || !rowsBetween(rows.back(), i))))
                break;
            rows.push_back(i);
        }
        if (rows.size() >= kMinContentsRows) {
            for (size_t i : rows)
                (*levels)[i] = 0;
            k += rows.size() - 1;
        }
    }
}

struct PlaceHash {
    size_t operator()(const std::pair<unsigned, long>& place) const
    {
        return std::hash<unsigned long long>()((static_cast<unsigned long long>(place.first) << 32)
                                               ^ static_cast<unsigned long long>(place.second));
    }
};

} // namespace

HeadingDetector::HeadingDetector(const HeadingClassifier* classifier)
    : m_classifier(classifier)
{
}

HeadingDetector::Style HeadingDetector::styleOf(const Block& block, bool boxed)
{
    const std::string text = block.text();
    const size_t letters = TextUtil::codePointCount(text) - size_t(std::count(text.begin(), text.end(), ' '));
    return Style{block.fontSize, block.bold, block.italicChars * 2 > letters, boxed};
}

double HeadingDetector::bodyFontSize(const std::vector<Block>& blocks)
{
    const std::map<double, size_t> counts = ExtractionThreadPool::shared().sumCounts<double>(
        blocks.size(), 2048, [&](size_t begin, size_t end, std::map<double, size_t>* slice) {
            for (size_t i = begin; i < end; ++i)
                for (const Run& run : blocks[i].runs)
                    (*slice)[std::round(run.fontSize * 2) / 2] += TextUtil::codePointCount(run.text);
        });
    return TextUtil::mostFrequent(counts);
}

std::vector<bool> HeadingDetector::markRunningText(const DocumentText& document)
{
    const std::vector<Block>& blocks = document.blocks;
    std::vector<bool> running(blocks.size(), false);
    // Where a block sits, in steps of 1/50 of the page height, for its top and its bottom:
    // headers keep their top, footers their bottom, whatever the length of the text. In the
    // top and bottom margins the digits of a text do not count ("Page 3", "Chapter 2 - 17");
    // elsewhere only the very same text does, so chapter openers at one place stay headings.
    struct Place {
        std::string text;
        long top = 0;
        long bottom = 0;
        bool pageNumber = false; // a page's number alone, where one would be
    };
    std::vector<Place> placeOf(blocks.size());
    ExtractionThreadPool::shared().forEach(blocks.size(), 1024, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const Block& block = blocks[i];
            const std::string text = block.text();
            const double height = pageHeight(document, block);
            Place& place = placeOf[i];
            place.text = inMargin(document, block, 0.09) ? TextUtil::runningKey(text) : "=" + TextUtil::trimmed(text);
            place.top = std::lround(block.box.y0 / height * 50);
            place.bottom = -1 - std::lround(block.box.y1 / height * 50);
            place.pageNumber = isPageNumber(text) && (inMargin(document, block, 0.1) || block.lineCount == 1);
        }
    });
    // Each text is numbered once; a place is a text's number and a step.
    std::unordered_map<std::string, unsigned> textNumbers;
    std::vector<unsigned> textOf(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i)
        textOf[i] = textNumbers.emplace(std::move(placeOf[i].text), unsigned(textNumbers.size())).first->second;
    // The pages of a place are counted as they change, block by block in page order.
    struct Pages {
        int last = -1;
        size_t count = 0;
    };
    std::unordered_map<std::pair<unsigned, long>, Pages, PlaceHash> pagesAt;
    std::vector<size_t> order(blocks.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    auto byPage = [&](size_t a, size_t b) { return blocks[a].page < blocks[b].page; };
    if (!std::is_sorted(order.begin(), order.end(), byPage))
        std::stable_sort(order.begin(), order.end(), byPage);
    for (const size_t i : order)
        for (const long step : {placeOf[i].top, placeOf[i].bottom}) {
            Pages& pages = pagesAt[{textOf[i], step}];
            if (pages.last != blocks[i].page) {
                pages.last = blocks[i].page;
                ++pages.count;
            }
        }
    const size_t pageCount = document.pages.size();
    const size_t repeats = std::max<size_t>(3, pageCount / 20);
    for (size_t i = 0; i < blocks.size(); ++i)
        running[i] = pagesAt.at({textOf[i], placeOf[i].top}).count >= repeats
            || pagesAt.at({textOf[i], placeOf[i].bottom}).count >= repeats || placeOf[i].pageNumber;
    markPageNumberedLines(document, &running);
    markHeaderLines(document, &running);
    RunningHeads::markRepeatedSlots(document, &running);
    return running;
}

void HeadingDetector::markPageNumberedLines(const DocumentText& document, std::vector<bool>* running)
{
    // A line at one place in the top or bottom margin that holds the page's own number,
    // printed page numbers running with the page index ("Page 12 Paths", "Chapter 3 - 17"):
    // the title beside the number changes from section to section, the number's offset
    // from the page index does not.
    const std::vector<Block>& blocks = document.blocks;
    const size_t repeats = std::max<size_t>(5, document.pages.size() / 10);
    auto keys = [&](const Block& block) {
        std::vector<std::pair<long, long>> out; // place, printed number minus page index
        const double height = pageHeight(document, block);
        const bool top = block.box.y1 < 0.12 * height, bottom = block.box.y0 > 0.88 * height;
        if (block.lineCount != 1 || !(top || bottom))
            return out;
        const long place = top ? std::lround(block.box.y0 / height * 50) : -1 - std::lround(block.box.y1 / height * 50);
        const std::string text = block.text();
        for (size_t i = 0; i < text.size();) {
            if (!TextUtil::isDigit(static_cast<unsigned char>(text[i]))) {
                ++i;
                continue;
            }
            size_t end = i;
            while (end < text.size() && TextUtil::isDigit(static_cast<unsigned char>(text[end])))
                ++end;
            // Not a part of "1.2": one section a page at the top would run with the pages too.
            const bool dotted = (i > 0 && text[i - 1] == '.') || (end < text.size() && text[end] == '.'
                                                                  && end + 1 < text.size()
                                                                  && TextUtil::isDigit(static_cast<unsigned char>(text[end + 1])));
            if (end - i <= 5 && !dotted)
                out.emplace_back(place, std::stol(text.substr(i, end - i)) - block.page);
            i = end;
        }
        return out;
    };
    std::map<std::pair<long, long>, std::set<int>> pagesByKey;
    for (const Block& block : blocks)
        for (const auto& key : keys(block))
            pagesByKey[key].insert(block.page);
    for (size_t i = 0; i < blocks.size(); ++i)
        for (const auto& key : keys(blocks[i]))
            if (pagesByKey[key].size() >= repeats)
                (*running)[i] = true;
}

void HeadingDetector::markHeaderLines(const DocumentText& document, std::vector<bool>* running)
{
    // A header or footer line that carries the page number ("12    3.1 Setup", ".Platform
    // ... 6") repeats the current title at one place on every page: the whole line is
    // running text, not only its number.
    const std::vector<Block>& blocks = document.blocks;
    // Books set their heads over a tall top margin, lower than most running text stands.
    auto inBand = [&](const Block& block) { return inMargin(document, block, 0.15); };
    for (const auto& range : pageRanges(blocks)) {
        const size_t start = range.first, end = range.second;
        double top = 1e9, bottom = -1e9;
        for (size_t i = start; i < end; ++i) {
            top = std::min(top, blocks[i].box.y0);
            bottom = std::max(bottom, blocks[i].box.y1);
        }
        for (size_t n = start; n < end; ++n) {
            const Block& number = blocks[n];
            // The number is on the page's first or last line: a contents row at the foot of
            // the page ends with a number too, above the page's own.
            const double tolerance = 0.5 * number.box.height();
            const bool outermost = number.box.y0 <= top + tolerance || number.box.y1 >= bottom - tolerance;
            if (!(*running)[n] || number.lineCount != 1 || !outermost || !inBand(number) || !isPageNumber(number.text()))
                continue;
            for (size_t i = start; i < end; ++i) {
                const Block& block = blocks[i];
                if ((*running)[i] || block.lineCount != 1 || !inBand(block))
                    continue;
                const double overlap = std::min(block.box.y1, number.box.y1) - std::max(block.box.y0, number.box.y0);
                if (overlap >= 0.5 * std::min(block.box.height(), number.box.height()))
                    (*running)[i] = true;
            }
        }
    }
}

bool HeadingDetector::isSentenceLike(const std::string& raw)
{
    const std::string text = TextUtil::trimmed(raw);
    if (text.empty())
        return true;
    const char last = text.back();
    if (last == ',' || last == ';')
        return true;
    // The full stop, comma and semicolon of CJK text: headings do not end with them.
    const char32_t cjkLast = TextUtil::lastCodePoint(text);
    if (cjkLast == 0x3002 || cjkLast == 0x3001 || cjkLast == 0xFF0C || cjkLast == 0xFF1B || cjkLast == 0xFF0E)
        return true;
    if (last == '.') {
        // "1." or "Introduction." is fine; a sentence has several words before its full stop.
        if (text.size() >= 3 && text.compare(text.size() - 3, 3, "...") == 0)
            return true;
        size_t words = 1;
        for (char c : text)
            words += c == ' ';
        return words > 4;
    }
    return false;
}

std::vector<bool> HeadingDetector::findCandidates(const std::vector<Block>& blocks, const std::vector<bool>& running,
                                                  double body)
{
    std::vector<bool> candidates(blocks.size(), false);
    if (body <= 0)
        return candidates;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block& block = blocks[i];
        if (running[i] || block.lineCount > kMaxHeadingLines)
            continue;
        const std::string text = TextUtil::trimmed(block.text());
        if (text.empty() || TextUtil::codePointCount(text) > kMaxHeadingChars || isSentenceLike(text))
            continue;
        if (!TextUtil::hasLetter(text))
            continue;
        const bool larger = block.fontSize >= body * 1.15;
        // A line of body text with a few long bold words in it is still body text.
        size_t boldChars = 0, allChars = 0;
        for (const Run& run : block.runs) {
            const size_t count = TextUtil::codePointCount(run.text);
            allChars += count;
            boldChars += run.bold ? count : 0;
        }
        const bool bolder = block.bold && block.fontSize >= body * 0.95 && boldChars * 4 >= allChars * 3;
        // A bold style that carries most of the body text would make everything a heading.
        candidates[i] = larger || bolder;
    }
    return candidates;
}

HeadingFeatures::Input HeadingDetector::featureInput(const DocumentText& document, const TaggedLevels& tagged)
{
    HeadingFeatures::Input input;
    input.document = &document;
    input.bodyFontSize = bodyFontSize(document.blocks);
    input.running = markRunningText(document);
    input.candidates = findCandidates(document.blocks, input.running, input.bodyFontSize);
    input.tagged = tagged;
    return input;
}

std::vector<bool> HeadingDetector::classifyCandidates(const DocumentText& document, const std::vector<bool>& running,
                                                     const std::vector<bool>& candidates, double body,
                                                     const TaggedLevels& tagged,
                                                     const TableOfContents::Reading& contents) const
{
    if (!m_classifier || !m_classifier->isReady() || document.blocks.empty())
        return candidates;
    HeadingFeatures::Input input{&document, running, candidates, body, tagged, &contents};
    const std::vector<float> probabilities
        = m_classifier->predict(HeadingFeatures::compute(input), HeadingFeatures::count());
    std::vector<bool> out(document.blocks.size(), false);
    if (probabilities.size() != out.size())
        return candidates;
    // The rule's candidates need less to stay than other blocks need to join them.
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = !running[i]
            && probabilities[i] >= (candidates[i] ? m_classifier->candidateThreshold() : m_classifier->threshold());
    return out;
}

std::map<HeadingDetector::Style, int> HeadingDetector::rankStyles(const std::vector<Block>& blocks,
                                                                  const std::vector<bool>& candidates,
                                                                  const std::vector<bool>& boxed)
{
    std::map<Style, size_t> uses;
    for (size_t i = 0; i < blocks.size(); ++i)
        if (candidates[i])
            ++uses[styleOf(blocks[i], i < boxed.size() && boxed[i])];
    // Largest first; a size within 5% of the group's largest joins the group, and within a
    // group bold ranks above regular. Where there are more groups than levels, or headings
    // enough that one set once is an accident of its text (a word in a larger typewriter face),
    // a style set once, below the largest, takes no level of its own (a cover line, a lone
    // emphasis): it shares the level above it, and the levels are left to the styles headings
    // repeat.
    size_t headings = 0;
    for (const auto& entry : uses)
        headings += entry.second;
    std::map<Style, int> levels;
    std::vector<std::vector<Style>> groups;
    std::vector<std::pair<Style, size_t>> once; // style, the groups before it
    for (const bool skipOnce : {headings >= kManyHeadings, true}) {
        groups.clear();
        once.clear();
        for (auto entry = uses.begin(); entry != uses.end(); ++entry) {
            const Style& style = entry->first;
            // The largest style too, where a repeated one is within 5 % of it.
            const auto next = std::next(entry);
            const bool opensGroup = groups.empty() && next != uses.end() && next->second > 1
                && next->first.fontSize >= style.fontSize * 0.95;
            if (skipOnce && entry->second == 1 && (!groups.empty() || opensGroup)) {
                once.emplace_back(style, std::max<size_t>(1, groups.size()));
                continue;
            }
            if (groups.empty() || style.fontSize < groups.back().front().fontSize * 0.95)
                groups.push_back({});
            groups.back().push_back(style);
        }
        if (groups.size() <= size_t(kMaxHeadingLevel))
            break;
    }
    // Within a group: on a box of its own before without one (a bar stands out more than a
    // weight), then bold upright, bold italic, regular upright, regular italic, each of them
    // the group uses a level below the one before.
    int level = 0;
    std::vector<int> groupLevels;
    for (const auto& group : groups) {
        std::set<int> faces;
        auto faceOf = [](const Style& style) {
            return (style.boxed ? 0 : 4) + (style.bold ? 0 : 2) + (style.italic ? 1 : 0);
        };
        for (const Style& style : group)
            faces.insert(faceOf(style));
        for (const Style& style : group)
            levels[style]
                = std::min(kMaxHeadingLevel, level + 1 + int(std::distance(faces.begin(), faces.find(faceOf(style)))));
        groupLevels.push_back(std::min(kMaxHeadingLevel, level + 1));
        level = std::min(kMaxHeadingLevel, level + int(faces.size()));
    }
    for (const auto& entry : once)
        levels[entry.first] = groupLevels[entry.second - 1];
    return levels;
}

void HeadingDetector::applyNumbering(const std::vector<Block>& blocks, std::vector<int>* levels)
{
    std::vector<int> depths(blocks.size(), 0);
    std::vector<std::vector<std::string>> numbers(blocks.size());
    size_t headings = 0, numbered = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if ((*levels)[i] == 0)
            continue;
        ++headings;
        const std::string text = TextUtil::trimmed(blocks[i].text());
        depths[i] = HeadingNumbering::depth(text);
        if (depths[i] > 0)
            numbers[i] = HeadingNumbering::dottedNumber(text);
        numbered += depths[i] > 0;
    }
    // Numbering speaks for the document only where it is used by a fair share of headings.
    if (numbered < 3 || numbered * 10 < headings * 3)
        return;

    // The depth that each style's numbered headings mostly have; unnumbered headings of a
    // style ("Preface", "References") take it too.
    std::map<int, std::map<int, size_t>> depthsByLevel;
    for (size_t i = 0; i < blocks.size(); ++i)
        if (depths[i] > 0)
            ++depthsByLevel[(*levels)[i]][depths[i]];
    if (HeadingLevels::numeralsByStyle(*levels, numbers))
        return;
    std::map<int, int> levelForStyleLevel;
    int previous = 0;
    for (int styleLevel = 1; styleLevel <= kMaxHeadingLevel; ++styleLevel) {
        const auto found = depthsByLevel.find(styleLevel);
        int mapped = std::min(kMaxHeadingLevel, previous + 1);
        if (found != depthsByLevel.end()) {
            size_t best = 0;
            for (const auto& entry : found->second)
                if (entry.second > best) {
                    best = entry.second;
                    mapped = std::min(kMaxHeadingLevel, entry.first);
                }
        }
        levelForStyleLevel[styleLevel] = mapped;
        previous = std::max(previous, mapped);
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        if ((*levels)[i] == 0)
            continue;
        (*levels)[i] = depths[i] > 0 ? std::min(kMaxHeadingLevel, depths[i]) : levelForStyleLevel[(*levels)[i]];
    }
}

void HeadingDetector::applyTableOfContents(const DocumentText& document, const std::vector<bool>& running,
                                           const TableOfContents::Reading& contents, std::vector<int>* levels)
{
    const std::vector<Block>& blocks = document.blocks;
    const std::vector<TableOfContents::Entry>& entries = contents.entries;
    std::vector<bool> excluded(blocks.size(), false);
    for (size_t i = 0; i < blocks.size(); ++i) {
        excluded[i] = running[i] || contents.holds(blocks[i]);
        if (excluded[i] && !running[i])
            (*levels)[i] = 0; // the table's own rows are not headings
    }
    if (entries.empty())
        return;
    const std::vector<long>& found = contents.found;
    size_t matched = 0;
    int deepestStyle = 0, deepestEntry = 0;
    for (size_t e = 0; e < entries.size(); ++e) {
        if (found[e] < 0)
            continue;
        ++matched;
        deepestStyle = std::max(deepestStyle, (*levels)[size_t(found[e])]);
        deepestEntry = std::max(deepestEntry, entries[e].level);
    }
    // A table that names few of the document's blocks is some other list.
    if (matched < 5 || matched * 10 < entries.size() * 4)
        return;
    std::vector<int> result(blocks.size(), 0);
    for (size_t e = 0; e < entries.size(); ++e)
        if (found[e] >= 0)
            result[size_t(found[e])] = entries[e].level;
    std::set<std::string> matchedKeys;
    for (size_t e = 0; e < entries.size(); ++e)
        if (found[e] >= 0)
            matchedKeys.insert(TableOfContents::titleKey(entries[e].title));
    // The level the table gives each style of heading it names, and each depth of numbering.
    std::map<Style, std::map<int, size_t>> tableLevels;
    std::map<int, std::map<int, size_t>> levelsByDepth;
    for (size_t e = 0; e < entries.size(); ++e) {
        if (found[e] < 0)
            continue;
        ++tableLevels[styleOf(blocks[size_t(found[e])])][entries[e].level];
        const int depth = HeadingNumbering::depth(TextUtil::trimmed(entries[e].title));
        if (depth > 0)
            ++levelsByDepth[depth][entries[e].level];
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (result[i] != 0 || excluded[i] || (*levels)[i] == 0)
            continue;
        // Headings of styles smaller than any the table lists: the levels it leaves out.
        if (deepestStyle > 0 && (*levels)[i] > deepestStyle) {
            result[i] = std::min(kMaxHeadingLevel, deepestEntry + (*levels)[i] - deepestStyle);
            continue;
        }
        // A numbered heading in a style of the table's headings is one whose row the
        // table's reading missed.
        // Not a running header that repeats a title, nor a line in the page's margins.
        const Block& block = blocks[i];
        const auto style = tableLevels.find(styleOf(block));
        const std::string key = TableOfContents::titleKey(block.text()); // empty for "Chapter 4" alone
        if (style != tableLevels.end() && !inMargin(document, block, 0.09) && !key.empty() && !matchedKeys.count(key)
            && HeadingNumbering::depth(TextUtil::trimmed(block.text())) > 0) {
            // Its level: what the table's entries of its numbering depth have, or else of its style.
            const auto depth = levelsByDepth.find(HeadingNumbering::depth(TextUtil::trimmed(block.text())));
            const std::map<int, size_t>& votes = depth != levelsByDepth.end() ? depth->second : style->second;
            size_t best = 0;
            for (const auto& level : votes)
                if (level.second > best) {
                    best = level.second;
                    result[i] = level.first;
                }
        }
    }
    std::vector<bool> listed(blocks.size(), false);
    for (size_t e = 0; e < entries.size(); ++e)
        if (found[e] >= 0)
            listed[size_t(found[e])] = true;
    UnlistedStyles::keep(document, running, excluded, listed, *levels, &result);
    *levels = std::move(result);
}

void HeadingDetector::dropUnnumberedContents(const std::vector<Block>& blocks, std::vector<int>* levels)
{
    // A table of contents without page numbers (a manual made from web pages) reads as a page
    // of headings, each of which comes again, word for word, where its section starts. On a
    // page where nearly all the headings come again later, they are the table's rows. Only
    // texts, numbers and all, that head exactly two places count: "Parameters" under every
    // function is no row, nor "Docstring Features" in two chapters alike.
    std::unordered_map<std::string, std::pair<int, int>> uses; // heading key: count, last page
    for (size_t i = 0; i < blocks.size(); ++i)
        if ((*levels)[i] > 0) {
            const std::string key = TextUtil::trimmed(blocks[i].text());
            if (!key.empty()) {
                auto& use = uses[key];
                ++use.first;
                use.second = std::max(use.second, blocks[i].page);
            }
        }
    for (const auto& range : pageRanges(blocks)) {
        std::vector<size_t> again;
        size_t headings = 0;
        for (size_t i = range.first; i < range.second; ++i) {
            if ((*levels)[i] == 0)
                continue;
            ++headings;
            const auto found = uses.find(TextUtil::trimmed(blocks[i].text()));
            if (found != uses.end() && found->second.first == 2 && found->second.second > blocks[i].page)
                again.push_back(i);
        }
        if (again.size() >= kMinContentsRows && again.size() * 10 >= headings * 8)
            for (size_t i : again)
                (*levels)[i] = 0;
    }
    dropContentsRuns(blocks, levels);
}

void HeadingDetector::applyIndexGroups(const std::vector<Block>& blocks, std::vector<int>* levels)
{
    for (size_t start = 0; start < blocks.size(); ++start) {
        const int indexLevel = (*levels)[start];
        if (indexLevel == 0 || indexLevel >= kMaxHeadingLevel || TableOfContents::titleKey(blocks[start].text()) != "index")
            continue;
        // The index runs to the next heading of its level or above. Its groups open with a
        // capital letter on a line of its own, set in bold apart from the entries,
        // in alphabetical order; a few such letters in order say the index has groups.
        std::vector<size_t> letters;
        char last = 0;
        size_t end = start + 1;
        for (; end < blocks.size(); ++end) {
            if ((*levels)[end] > 0 && (*levels)[end] <= indexLevel)
                break;
            const Block& block = blocks[end];
            const std::string text = TextUtil::trimmed(block.text());
            // Not left out when taken for running text: a lone "C" or "I" reads as a roman page number.
            if (block.lineCount != 1 || text.size() != 1 || !TextUtil::isUpper(static_cast<unsigned char>(text[0]))
                || !block.bold || text[0] <= last)
                continue;
            letters.push_back(end);
            last = text[0];
        }
        if (letters.size() >= 3)
            for (size_t index : letters)
                (*levels)[index] = indexLevel + 1;
        start = end - 1;
    }
}

void HeadingDetector::applyTaggedLevels(const TaggedLevels& tagged, std::vector<int>* levels)
{
    if (tagged.empty())
        return;
    // A tagged document says which blocks are headings: its marks replace the guesses.
    std::fill(levels->begin(), levels->end(), 0);
    for (const auto& entry : tagged)
        if (entry.first < levels->size())
            (*levels)[entry.first] = std::clamp(entry.second, 1, kMaxHeadingLevel);
}

void HeadingDetector::enforceNesting(std::vector<int>* levels)
{
    HeadingConsistency::enforceNesting(levels);
}

std::vector<int> HeadingDetector::detect(const DocumentText& document, const TaggedLevels& tagged) const
{
    const std::vector<DocumentParts::Range> parts = DocumentParts::split(document);
    if (parts.size() > 1)
        return DocumentParts::detectEach(document, tagged, parts,
                                         [this](const DocumentText& part, const TaggedLevels& partTags) {
                                             return detectPart(part, partTags);
                                         });
    return detectPart(document, tagged);
}

std::vector<int> HeadingDetector::detectPart(const DocumentText& document, const TaggedLevels& tagged) const
{
    const std::vector<Block>& blocks = document.blocks;
    const double body = bodyFontSize(blocks);
    const std::vector<bool> running = markRunningText(document);
    const TableOfContents::Reading contents = TableOfContents::read(document, running);
    const std::vector<bool> candidates
        = classifyCandidates(document, running, findCandidates(blocks, running, body), body, tagged, contents);
    std::vector<int> levels(candidates.begin(), candidates.end());
    const std::vector<bool> boxed = BoxedHeadings::find(document, running, body);
    BoxedHeadings::dropOthersOnBoxes(document, boxed, body, &levels);
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (boxed[i])
            levels[i] = 1;
        if (TextColor::isFaint(blocks[i].color))
            levels[i] = 0;
    }
    BoldTextFilter::dropNonHeadings(blocks, body, &levels);
    const bool manualPage = ManualPageLayout::markSubsections(blocks, body, &levels);
    // The styles are ranked among the lines left: code and table cells take no level.
    std::vector<bool> kept(blocks.size(), false);
    for (size_t i = 0; i < blocks.size(); ++i)
        kept[i] = levels[i] > 0;
    const std::map<Style, int> styleLevels = rankStyles(blocks, kept, boxed);
    for (size_t i = 0; i < blocks.size(); ++i)
        if (kept[i])
            levels[i] = styleLevels.at(styleOf(blocks[i], boxed[i]));
    // A manual page tells its two levels of headings by size and indent; the space above them
    // follows whatever comes before (a paragraph, an example, a list).
    if (!manualPage)
        HeadingLevels::splitBySpacing(blocks, body, &levels);
    applyNumbering(blocks, &levels);
    applyTableOfContents(document, running, contents, &levels);
    dropUnnumberedContents(blocks, &levels);
    HeadingConsistency::headRepeatedTitles(document, running, &levels);
    FrontMatter::dropTitle(blocks, &levels);
    applyIndexGroups(blocks, &levels);
    if (SlideDeck::isDeck(document))
        SlideDeck::applyFrameTitles(document, &levels);
    applyTaggedLevels(tagged, &levels);
    HeadingLevels::closeGaps(&levels);
    enforceNesting(&levels);
    HeadingConsistency::alignNumberedSiblings(blocks, &levels);
    return levels;
}

} // namespace aiservice
