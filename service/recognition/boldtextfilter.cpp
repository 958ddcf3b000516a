#include "boldtextfilter.h"

#include "headingnumbering.h"
#include "pagelayout.h"
#include "textutil.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace aiservice {

namespace {

const double kLargerThanBody = 1.15; // from this size on a line stands out by its size alone
const size_t kMinCodeChars = 100; // typewriter text that makes the code's own size
const double kTermSize = 1.05; // of the body size, at most: a definition list's term

bool samePage(const std::vector<Block>& blocks, size_t a, size_t b)
{
    return a < blocks.size() && b < blocks.size() && blocks[a].page == blocks[b].page;
}

bool sameRow(const Block& a, const Block& b)
{
    const double overlap = std::min(a.box.y1, b.box.y1) - std::max(a.box.y0, b.box.y0);
    return overlap >= 0.5 * std::min(a.box.height(), b.box.height());
}

bool sameStyle(const Block& a, const Block& b)
{
    return a.bold == b.bold && std::fabs(a.fontSize - b.fontSize) < 0.25;
}

// The [first, end) range of the blocks on the block's page.
std::pair<size_t, size_t> pageSpan(const std::vector<Block>& blocks, size_t index)
{
    size_t first = index, end = index + 1;
    while (first > 0 && blocks[first - 1].page == blocks[index].page)
        --first;
    while (end < blocks.size() && blocks[end].page == blocks[index].page)
        ++end;
    return {first, end};
}

// Where most text of the block's page starts, weighed by characters.
double textLeft(const std::vector<Block>& blocks, size_t index)
{
    std::map<long, size_t> starts;
    const auto span = pageSpan(blocks, index);
    for (size_t i = span.first; i < span.second; ++i)
        starts[std::lround(blocks[i].box.x0)] += blocks[i].text().size();
    return double(TextUtil::mostFrequent(starts));
}

// The block after a term that reads as its description: close below it or beside it on its
// row, indented right of the term's start, at the body size, not bold.
bool describes(const std::vector<Block>& blocks, size_t term, size_t next, double body)
{
    if (!samePage(blocks, term, next))
        return false;
    const Block& a = blocks[term];
    const Block& b = blocks[next];
    const double size = std::max(1.0, a.fontSize);
    const bool beside = sameRow(a, b) && b.box.x0 > a.box.x1;
    const bool below = b.box.y0 >= a.box.y0 + 0.5 * a.box.height() && b.box.y0 - a.box.y1 <= size;
    return (beside || below) && !b.bold && std::fabs(b.fontSize - body) <= 0.1 * body && b.box.x0 >= a.box.x0 + 1.5 * body;
}

bool termShaped(const std::vector<Block>& blocks, size_t index, double body)
{
    // Terms are set at the body size; a line a size step above it over indented text is the
    // heading of a manual page's section ("NAME", "SYNOPSIS").
    const Block& block = blocks[index];
    return block.bold && block.fontSize <= body * kTermSize && describes(blocks, index, index + 1, body);
}

// A title that opens with a dotted section number in a text face ("1.1.2. debconf"): the
// name after it may be set in typewriter, as command and package names are, but code does
// not start so.
bool isNumberedTitle(const Block& block)
{
    if (block.runs.empty() || block.runs.front().monospace)
        return false;
    const std::string text = TextUtil::trimmed(block.text());
    const std::string number = text.substr(0, text.find(' '));
    return number.find('.') != std::string::npos && HeadingNumbering::depth(text) > 0;
}

} // namespace

bool BoldTextFilter::isCodeLine(const std::vector<Block>& blocks, size_t index)
{
    const Block& block = blocks[index];
    if (!block.monospace || isNumberedTitle(block))
        return false;
    for (const size_t other : {index - 1, index + 1}) {
        if (!samePage(blocks, index, other) || !blocks[other].monospace)
            continue;
        const Block& neighbour = blocks[other];
        const double gap = std::max(neighbour.box.y0 - block.box.y1, block.box.y0 - neighbour.box.y1);
        if (gap <= 0.8 * std::max(block.fontSize, neighbour.fontSize))
            return true;
    }
    return false;
}

bool BoldTextFilter::isTableCell(const std::vector<Block>& blocks, size_t index)
{
    const Block& block = blocks[index];
    // "第 1 节" or "4.1" set apart from its title is a heading's label, not a cell.
    auto label = [](const Block& b) {
        const std::string text = TextUtil::trimmed(b.text());
        return TextUtil::codePointCount(text) <= 12
            && std::any_of(text.begin(), text.end(), [](unsigned char c) { return TextUtil::isDigit(c); });
    };
    size_t others = 0, cellsLikeIt = 0;
    const auto span = pageSpan(blocks, index);
    for (size_t i = span.first; i < span.second; ++i) {
        if (i == index || !sameRow(block, blocks[i]))
            continue;
        const Block& other = blocks[i];
        if (other.box.x1 > block.box.x0 && other.box.x0 < block.box.x1)
            continue; // overlapping, not beside it
        ++others;
        cellsLikeIt += sameStyle(block, other) && !label(other) ? 1 : 0;
    }
    return others >= 2 || (cellsLikeIt == 1 && others == 1 && !label(block));
}

bool BoldTextFilter::isOptionTag(const Block& block)
{
    const std::string text = TextUtil::trimmed(block.text());
    return text.size() >= 2 && text[0] == '-' && (TextUtil::isAlnum(static_cast<unsigned char>(text[1])) || text[1] == '-');
}

bool BoldTextFilter::isDefinitionTerm(const std::vector<Block>& blocks, size_t index, double body)
{
    if (!termShaped(blocks, index, body))
        return false;
    const Block& term = blocks[index];
    const Block& description = blocks[index + 1];
    if (description.lineCount >= 2 && term.box.x0 >= textLeft(blocks, index) - 2)
        return true;
    // Another term in the same style at the same place, after this description or before this term.
    auto sibling = [&](size_t other) {
        return samePage(blocks, index, other) && sameStyle(term, blocks[other])
            && std::fabs(blocks[other].box.x0 - term.box.x0) <= 2 && termShaped(blocks, other, body);
    };
    return sibling(index + 2) || (index >= 2 && sibling(index - 2));
}

double BoldTextFilter::codeFontSize(const std::vector<Block>& blocks)
{
    std::map<double, size_t> counts;
    size_t all = 0;
    for (const Block& block : blocks)
        for (const Run& run : block.runs)
            if (run.monospace) {
                const size_t count = TextUtil::codePointCount(run.text);
                counts[std::round(run.fontSize * 2) / 2] += count;
                all += count;
            }
    return all >= kMinCodeChars ? TextUtil::mostFrequent(counts) : 0;
}

void BoldTextFilter::dropNonHeadings(const std::vector<Block>& blocks, double body, std::vector<int>* levels)
{
    if (body <= 0)
        return;
    const double code = codeFontSize(blocks);
    std::vector<bool> drop(blocks.size(), false);
    for (size_t i = 0; i < blocks.size(); ++i) {
        if ((*levels)[i] == 0)
            continue;
        const Block& block = blocks[i];
        // Code set a little larger than the text, as typewriter faces often are, stands out
        // by its size without heading anything.
        if (block.monospace && code > 0 && block.fontSize < code * kLargerThanBody && !isNumberedTitle(block)) {
            drop[i] = true;
            continue;
        }
        if (block.fontSize >= body * kLargerThanBody)
            continue;
        drop[i] = isCodeLine(blocks, i) || isOptionTag(block) || isTableCell(blocks, i)
            || isDefinitionTerm(blocks, i, body);
    }
    for (size_t i = 0; i < blocks.size(); ++i)
        if (drop[i])
            (*levels)[i] = 0;
}

} // namespace aiservice
