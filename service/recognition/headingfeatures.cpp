/*
 * Turns the blocks of a document into a flat table of floats, one row per block and one column per
 * feature name, as input for a heading classifier. The work goes in passes: texts are measured in
 * parallel, then one serial loop gathers totals by style, text, size and colour, then table of
 * contents matches and page neighbours are worked out. A second parallel pass writes the rows from
 * those totals, so it must come last. Lengths are mostly divided by the body size or the page
 * size, which makes documents of different scale comparable.
 */
#include "headingfeatures.h"

#include "extractionthreadpool.h"
#include "headingdetector.h"
#include "headingnumbering.h"
#include "tableofcontents.h"
#include "textcolor.h"
#include "textutil.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <set>
#include <unordered_map>

namespace aiservice {

namespace {

// The position of a name here is its column in a row. compute() fills the columns by counting up,
// so a name added, removed or moved here needs the same change at the same place there.
const std::vector<std::string> kNames = {
    "rel_size",      "size_rank",        "bold",           "bold_share",         "italic_share",
    "monospace_share", "sans_share",     "doc_sans_share", "lines",              "chars",
    "words",         "upper_share",      "digit_share",    "cjk_share",          "numbering_depth",
    "ends_period",   "ends_colon",       "sentence_like",  "has_letter",         "x0",
    "x1",            "y0",               "y1",             "centre_offset",      "width_share",
    "indent",        "gap_above",        "gap_below",      "prev_rel_size",      "next_rel_size",
    "prev_bold",     "next_bold",        "first_on_page",  "last_on_page",       "page_blocks",
    "style_blocks",  "style_share",      "style_pages_share", "style_mean_chars", "style_numbered_share",
    "style_candidate_share", "text_repeats", "running",    "rule_candidate",     "toc_level",
    "toc_page",      "toc_matched",      "tagged_level",   "doc_tagged",         "pages_log",
    "color_distance", "color_share",     "lightness",      "saturation",
};

using StyleKey = std::pair<double, bool>;

// Rounds the size to the nearest half point, so that small differences in extracted sizes do not
// split a style: 11.8 becomes 23.6, then 24, then 12. Bold and regular text of one size stay
// separate styles.
StyleKey styleKey(const Block& block)
{
    return {std::round(block.fontSize * 2) / 2, block.bold};
}

// Totals over the blocks that share a StyleKey. The pages are a set, so a style used ten times on
// one page still counts one page.
struct StyleStats {
    size_t blocks = 0;
    size_t chars = 0;
    size_t numbered = 0;
    size_t candidates = 0;
    std::set<int> pages;
};

struct TextStats {
    size_t chars = 0, words = 1, asciiLetters = 0, upper = 0, digits = 0, cjk = 0;
};

// Counts in code points, not bytes. Words are the spaces plus one: "3.2 Scope of Work" has three
// spaces and gives 4, and an empty text still gives 1.
TextStats textStats(const std::string& text)
{
    TextStats stats;
    stats.chars = TextUtil::codePointCount(text);
    for (size_t i = 0; i < text.size();) {
        const char32_t c = TextUtil::decode(text, &i);
        stats.words += c == ' ';
        stats.asciiLetters += TextUtil::isAlpha(c);
        stats.upper += TextUtil::isUpper(c);
        stats.digits += TextUtil::isDigit(c);
        stats.cjk += c >= 0x80 && TextUtil::isCjk(c);
    }
    return stats;
}

// Blocks one thread takes at a time.
const size_t kBlocksPerSlice = 1024;

// Gives 0 for an empty whole, so blocks without text need no check at the call.
float share(size_t part, size_t whole)
{
    return whole ? float(double(part) / double(whole)) : 0.f;
}

// Compresses counts so that large ones do not dwarf the rest, and keeps zero at zero: 0 gives 0, 1
// gives 1, 3 gives 2, 7 gives 3.
float logCount(size_t n)
{
    return float(std::log2(1.0 + double(n)));
}

} // namespace

const std::vector<std::string>& HeadingFeatures::names()
{
    return kNames;
}

// Returns the rows one after another: column c of block i is at i * columns + c. Running text gets
// rows too, so the row index is always the block index. No blocks give an empty vector.
std::vector<float> HeadingFeatures::compute(const Input& input)
{
    const DocumentText& document = *input.document;
    const std::vector<Block>& blocks = document.blocks;
    const size_t columns = kNames.size();
    std::vector<float> rows(blocks.size() * columns, 0.f);
    if (blocks.empty())
        return rows;
    // The body size is a divisor below, so an unknown one (zero or less) is replaced by 10.
    const double body = input.bodyFontSize > 0 ? input.bodyFontSize : 10;
    const size_t pageCount = std::max<size_t>(1, document.pages.size());

    std::vector<std::string> texts(blocks.size());
    std::vector<TextStats> stats(blocks.size());
    std::vector<int> numbering(blocks.size(), 0);
    std::map<StyleKey, StyleStats> styles;
    std::unordered_map<std::string, size_t> repeats;
    size_t allChars = 0, sansChars = 0;
    std::set<double> sizes;
    std::map<unsigned, size_t> colorChars;
    // The vectors are sized beforehand and each slice writes only its own indexes, so no lock is
    // needed. The shared maps are filled in the serial loop that follows.
    ExtractionThreadPool::shared().forEach(blocks.size(), kBlocksPerSlice, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            texts[i] = TextUtil::trimmed(blocks[i].text());
            stats[i] = textStats(texts[i]);
            numbering[i] = HeadingNumbering::depth(texts[i]);
        }
    });
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block& block = blocks[i];
        StyleStats& style = styles[styleKey(block)];
        ++style.blocks;
        style.chars += stats[i].chars;
        style.numbered += numbering[i] > 0;
        // The flags may be shorter than the block list, or empty; blocks past their end count as
        // no candidate.
        style.candidates += i < input.candidates.size() && input.candidates[i];
        style.pages.insert(block.page);
        ++repeats[texts[i]];
        allChars += stats[i].chars;
        sansChars += block.sansChars;
        sizes.insert(styleKey(block).first);
        colorChars[block.color] += stats[i].chars;
    }
    // The body text's colour: that of most characters.
    unsigned bodyColor = 0;
    size_t bodyColorChars = 0;
    // The map is ordered and the comparison strict, so on a tie the smallest colour value wins,
    // whatever the order of the blocks.
    for (const auto& color : colorChars)
        if (color.second > bodyColorChars) {
            bodyColor = color.first;
            bodyColorChars = color.second;
        }

    // The printed table of contents: which blocks its entries name, at which level.
    TableOfContents::Reading ownContents;
    // Reads the contents only when the caller has not passed a reading. The local one is declared
    // outside the condition because the reference below uses it until the end.
    if (!input.contents)
        ownContents = TableOfContents::read(document, input.running);
    const TableOfContents::Reading& contents = input.contents ? *input.contents : ownContents;
    std::vector<int> tocLevels(blocks.size(), 0);
    size_t tocMatched = 0;
    // found runs parallel to entries: it holds the block index an entry was matched to, or a
    // negative number for none.
    for (size_t e = 0; e < contents.found.size(); ++e)
        if (contents.found[e] >= 0) {
            tocLevels[size_t(contents.found[e])] = contents.entries[e].level;
            ++tocMatched;
        }

    // Neighbours on the same page, running text left out.
    std::vector<long> previous(blocks.size(), -1), next(blocks.size(), -1), onPage(blocks.size(), 0);
    std::map<int, double> pageLeft;
    std::map<int, std::vector<size_t>> byPage;
    // Links each block to the last one listed on its page, which relies on the order of the
    // blocks. If block 5 is running text between 4 and 6, then 4 and 6 become neighbours.
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (i < input.running.size() && input.running[i])
            continue;
        std::vector<size_t>& list = byPage[blocks[i].page];
        if (!list.empty()) {
            previous[i] = long(list.back());
            next[list.back()] = long(i);
        }
        onPage[i] = long(list.size());
        list.push_back(i);
        auto left = pageLeft.find(blocks[i].page);
        if (left == pageLeft.end())
            pageLeft[blocks[i].page] = blocks[i].box.x0;
        else
            left->second = std::min(left->second, blocks[i].box.x0);
    }

    // Each row reads only what the loops above made.
    ExtractionThreadPool::shared().forEach(blocks.size(), kBlocksPerSlice, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const Block& block = blocks[i];
            const TextStats& text = stats[i];
            const size_t page = size_t(block.page);
            // A page that is not listed or has no size gets a default size, which keeps the
            // divisions below defined.
            const double width = page < document.pages.size() && document.pages[page].width > 0 ? document.pages[page].width : 612;
            const double height = page < document.pages.size() && document.pages[page].height > 0 ? document.pages[page].height : 792;
            // Lookups here use at() and find(), since operator[] could insert into a map that
            // other threads are reading.
            const StyleStats& style = styles.at(styleKey(block));
            size_t boldChars = 0;
            for (const Run& run : block.runs)
                boldChars += run.bold ? TextUtil::codePointCount(run.text) : 0;
            const std::vector<size_t>* pageBlocks = nullptr;
            const auto listed = byPage.find(block.page);
            if (listed != byPage.end())
                pageBlocks = &listed->second;
            const bool running = i < input.running.size() && input.running[i];
            const auto left = pageLeft.find(block.page);
            const auto tagged = input.tagged.find(i);
            // Counts the distinct sizes above this block's own that also exceed the body by more
            // than 2%. With body 10 and sizes 10, 12, 14 and 18, a block at 12 gets 2 and a body
            // block 3; the column stops at 10.
            size_t larger = 0;
            for (auto size = sizes.rbegin(); size != sizes.rend() && *size > styleKey(block).first; ++size)
                larger += *size > body * 1.02;
            const char last = texts[i].empty() ? 0 : texts[i].back();

            float* row = &rows[i * columns];
            size_t c = 0; // the columns in the order of kNames
            row[c++] = float(block.fontSize / body);
            row[c++] = float(std::min<size_t>(larger, 10));
            row[c++] = block.bold;
            row[c++] = share(boldChars, text.chars);
            // The faces are counted per word, so the spaces between words count against them.
            row[c++] = share(block.italicChars, text.chars);
            row[c++] = share(block.monospaceChars, text.chars);
            row[c++] = share(block.sansChars, text.chars);
            row[c++] = share(sansChars, allChars);
            row[c++] = float(block.lineCount);
            row[c++] = float(text.chars);
            row[c++] = float(text.words);
            // -1 tells a text without letters, such as "12", from one whose letters are all lower
            // case, which gives 0.
            row[c++] = text.asciiLetters ? share(text.upper, text.asciiLetters) : -1.f;
            row[c++] = share(text.digits, text.chars);
            row[c++] = share(text.cjk, text.chars);
            row[c++] = float(numbering[i]);
            row[c++] = last == '.';
            row[c++] = last == ':';
            row[c++] = HeadingDetector::isSentenceLike(texts[i]);
            row[c++] = TextUtil::hasLetter(texts[i]);
            row[c++] = float(block.box.x0 / width);
            row[c++] = float(block.box.x1 / width);
            row[c++] = float(block.box.y0 / height);
            row[c++] = float(block.box.y1 / height);
            row[c++] = float(std::fabs((block.box.x0 + block.box.x1) / 2 - width / 2) / width);
            row[c++] = float(block.box.width() / width);
            // Measured from the leftmost block that is not running text, so running text further
            // left gets a negative indent.
            row[c++] = left != pageLeft.end() ? float((block.box.x0 - left->second) / body) : 0.f;
            // Vertical space in units of the body size: a block starting at 224 after one ending
            // at 200, with body 12, gives 2. Without a neighbour the value is -1, as 0 would mean
            // touching boxes.
            row[c++] = previous[i] >= 0 ? float((block.box.y0 - blocks[size_t(previous[i])].box.y1) / body) : -1.f;
            row[c++] = next[i] >= 0 ? float((blocks[size_t(next[i])].box.y0 - block.box.y1) / body) : -1.f;
            row[c++] = previous[i] >= 0 ? float(blocks[size_t(previous[i])].fontSize / body) : 0.f;
            row[c++] = next[i] >= 0 ? float(blocks[size_t(next[i])].fontSize / body) : 0.f;
            row[c++] = previous[i] >= 0 && blocks[size_t(previous[i])].bold;
            row[c++] = next[i] >= 0 && blocks[size_t(next[i])].bold;
            // Running text was skipped when neighbours were linked and still has the initial 0 and
            // -1, so without this check it would pass for both first and last on its page.
            row[c++] = !running && onPage[i] == 0;
            row[c++] = !running && next[i] < 0;
            row[c++] = float(pageBlocks ? pageBlocks->size() : 0);
            row[c++] = logCount(style.blocks);
            row[c++] = share(style.blocks, blocks.size());
            row[c++] = share(style.pages.size(), pageCount);
            row[c++] = float(double(style.chars) / double(std::max<size_t>(1, style.blocks)));
            row[c++] = share(style.numbered, style.blocks);
            row[c++] = share(style.candidates, style.blocks);
            // Takes off the block's own occurrence: a text found once gives 0, one found four
            // times log2(4) = 2.
            row[c++] = logCount(repeats.at(texts[i]) - 1);
            row[c++] = running;
            row[c++] = i < input.candidates.size() && input.candidates[i];
            row[c++] = float(tocLevels[i]);
            row[c++] = page < contents.pages.size() && contents.pages[page];
            row[c++] = logCount(tocMatched);
            row[c++] = tagged != input.tagged.end() ? float(tagged->second) : 0.f;
            row[c++] = !input.tagged.empty();
            row[c++] = logCount(pageCount);
            row[c++] = float(TextColor::distance(block.color, bodyColor));
            row[c++] = share(colorChars.at(block.color), allChars);
            row[c++] = float(TextColor::lightness(block.color));
            row[c++] = float(TextColor::saturation(block.color));
            // Checks the number of columns written, not their order; two swapped lines above would
            // pass.
            assert(c == columns);
        }
    });
    return rows;
}

} // namespace aiservice
