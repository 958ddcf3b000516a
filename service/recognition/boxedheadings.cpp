#include "boxedheadings.h"

#include "blockbuilder.h"
#include "headingdetector.h"
#include "pagelayout.h"
#include "textcolor.h"
#include "textutil.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace aiservice {

namespace {

// Larger lines are the heading model's to judge; smaller ones are a listing's or a note's.
const double kLargerThanBody = 1.15;
const double kSmallerThanBody = 0.95;
// The block after the heading may reach this share of its font size into the box.
const double kIntoBox = 0.3;
// The block after the heading starts no further right of the heading than this share of its
// font size, and is as wide as this share of the box at least where it is a single line.
const double kIndent = 1;
const double kParagraphWidth = 0.5;
// A shape's lines that stand apart from the text above them outnumber those set close under it
// by this much.
const double kApartShare = 2;

const Fill* fillOf(const DocumentText& document, const Block& block)
{
    if (block.fill < 0 || size_t(block.page) >= document.pages.size())
        return nullptr;
    const std::vector<Fill>& fills = document.pages[size_t(block.page)].fills;
    return size_t(block.fill) < fills.size() ? &fills[size_t(block.fill)] : nullptr;
}

bool sameShape(const Rect& a, const Rect& b)
{
    return std::fabs(a.x0 - b.x0) <= BoxedHeadings::kSameShape
        && std::fabs(a.width() - b.width()) <= BoxedHeadings::kSameShape
        && std::fabs(a.height() - b.height()) <= BoxedHeadings::kSameShape;
}

// How a line on a box is spaced against the text above it.
enum class Spacing {
    Apart,     // further from what is above than from the block after it, as a heading is
    Close,     // as close to what is above or closer: a box of results, an example, a caption
    Unknown,   // nothing above it on its page, or only text beside it
    Continued, // at the top of a page, the rest of a box as wide that ends the page before
};

// `below`: the space from the box down to the block after it.
Spacing spacingAbove(const DocumentText& document, const std::vector<bool>& running, size_t index, const Rect& box,
                     double below)
{
    // A word processor's heading styles keep less than half the space below them that they
    // keep above, counted with the space below the paragraph before; a box spaced alike above
    // and below keeps about half.
    const double kCloser = 0.45;
    const double kFootMargin = 0.1; // of the page's height
    const std::vector<Block>& blocks = document.blocks;
    const Block& block = blocks[index];
    const double reach = 0.5 * block.box.height(); // how far what is above may reach down into the box
    const auto across = [&](const Rect& r) { return std::min(r.x1, box.x1) - std::max(r.x0, box.x0) > 0; };
    // The foot of what stands above the box: the block before it on its page, or an image drawn
    // lower down than that block (a figure over its caption).
    bool hasFoot = false, beside = false;
    double foot = 0;
    if (index > 0 && blocks[index - 1].page == block.page) {
        const Block& above = blocks[index - 1];
        hasFoot = across(above.box) && above.box.y1 <= box.y0 + reach;
        beside = !hasFoot; // in another column
        foot = above.box.y1;
    }
    if (size_t(block.page) < document.pages.size())
        for (const Rect& image : document.pages[size_t(block.page)].images)
            if (across(image) && image.y1 <= box.y0 + reach && (!hasFoot || image.y1 > foot)) {
                hasFoot = true;
                foot = image.y1;
            }
    if (hasFoot)
        return std::max(0.0, below) <= kCloser * (box.y0 - foot) ? Spacing::Apart : Spacing::Close;
    if (beside || index == 0)
        return Spacing::Unknown;
    // The last block of the page before, running feet aside.
    size_t last = index;
    while (last > 0 && running[last - 1] && blocks[last - 1].page + 1 == block.page
           && inMargin(document, blocks[last - 1], kFootMargin))
        --last;
    const Block* end = last > 0 && blocks[last - 1].page + 1 == block.page ? &blocks[last - 1] : nullptr;
    const Fill* fill = end ? fillOf(document, *end) : nullptr;
    const bool continued = fill && fill->box.y1 >= end->box.y1 - kIntoBox * end->fontSize
        && std::fabs(fill->box.x0 - box.x0) <= BoxedHeadings::kSameShape
        && std::fabs(fill->box.width() - box.width()) <= BoxedHeadings::kSameShape;
    return continued ? Spacing::Continued : Spacing::Unknown;
}

} // namespace

std::vector<bool> BoxedHeadings::find(const DocumentText& document, const std::vector<bool>& running, double body)
{
    const std::vector<Block>& blocks = document.blocks;
    std::vector<bool> out(blocks.size(), false);
    if (body <= 0)
        return out;
    // Blocks on each fill: a box that holds more than one is a table row, a note with its
    // title, a listing.
    std::map<std::pair<int, int>, size_t> onFill;
    for (const Block& block : blocks)
        if (block.fill >= 0)
            ++onFill[{block.page, block.fill}];
    struct Boxed {
        const Rect* box;
        size_t block;
        Spacing spacing;
    };
    std::vector<Boxed> boxed;
    for (size_t i = 0; i + 1 < blocks.size(); ++i) {
        const Block& block = blocks[i];
        const Fill* fill = fillOf(document, block);
        if (!fill || running[i] || block.lineCount != 1 || block.fontSize >= body * kLargerThanBody
            || block.fontSize < body * kSmallerThanBody || onFill[{block.page, block.fill}] != 1)
            continue;
        const std::string text = TextUtil::trimmed(block.text());
        if (block.monospaceChars * 2 >= TextUtil::codePointCount(text) || !TextUtil::hasLetter(text)
            || HeadingDetector::isSentenceLike(text))
            continue;
        const Rect& box = fill->box;
        const double slack = kIntoBox * block.fontSize;
        if (box.height() > kMaxBoxToLine * block.box.height() || block.box.x0 < box.x0 - slack
            || block.box.x1 > box.x1 + slack)
            continue;
        // The text it heads is a paragraph under the box, as wide as it or narrower (not text
        // that runs out beside an indented quotation's box), that starts where the heading does
        // or left of it (not indented as a term's description is) and fills its lines (not a
        // short cell of a table under its header).
        const Block& next = blocks[i + 1];
        if (next.page != block.page || next.fill >= 0 || next.box.y0 < box.y1 - slack
            || next.box.x0 < box.x0 - slack || next.box.x1 > box.x1 + slack
            || next.box.x0 > block.box.x0 + kIndent * block.fontSize
            || (next.lineCount < 2 && next.box.width() < kParagraphWidth * box.width()))
            continue;
        const Spacing spacing = spacingAbove(document, running, i, box, next.box.y0 - box.y1);
        if (spacing != Spacing::Continued)
            boxed.push_back({&box, i, spacing});
    }
    // The boxes' shapes: sorted by left edge, boxes of one shape lie close together.
    std::sort(boxed.begin(), boxed.end(), [](const Boxed& a, const Boxed& b) { return a.box->x0 < b.box->x0; });
    // Boxes of one shape are grouped where any two of them have the same shape: each group is
    // named by one of its boxes, the root its boxes lead to.
    std::vector<size_t> parent(boxed.size());
    for (size_t a = 0; a < parent.size(); ++a)
        parent[a] = a;
    const auto groupOf = [&](size_t a) {
        while (parent[a] != a)
            a = parent[a] = parent[parent[a]];
        return a;
    };
    for (size_t a = 0; a < boxed.size(); ++a)
        for (size_t b = a + 1; b < boxed.size() && boxed[b].box->x0 - boxed[a].box->x0 <= kSameShape; ++b)
            if (sameShape(*boxed[a].box, *boxed[b].box))
                parent[groupOf(a)] = groupOf(b);
    // A shape is a heading style where it comes again: a line that stands apart from the text
    // above it is a heading where another line of its shape is one too; a line with no text
    // above it where the lines of its shape that have stand apart clearly more often than they
    // are set close under it. Lines set close under the text above are none.
    std::map<size_t, std::map<Spacing, size_t>> spacings;
    for (size_t a = 0; a < boxed.size(); ++a)
        ++spacings[groupOf(a)][boxed[a].spacing];
    for (size_t a = 0; a < boxed.size(); ++a) {
        std::map<Spacing, size_t>& seen = spacings[groupOf(a)];
        const size_t apart = seen[Spacing::Apart], close = seen[Spacing::Close], unknown = seen[Spacing::Unknown];
        const bool again = apart + unknown >= 2;
        out[boxed[a].block] = boxed[a].spacing == Spacing::Apart
            ? again
            : boxed[a].spacing == Spacing::Unknown && again && apart >= 1 && double(apart) >= kApartShare * double(close);
    }
    return out;
}

void BoxedHeadings::dropOthersOnBoxes(const DocumentText& document, const std::vector<bool>& boxed,
                                      double bodyFontSize, std::vector<int>* levels)
{
    const std::vector<Block>& blocks = document.blocks;
    const unsigned bodyColor = BlockBuilder::bodyColor(document.pages);
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block& block = blocks[i];
        if ((*levels)[i] == 0 || boxed[i] || !fillOf(document, block) || block.bold
            || block.fontSize < kSmallerThanBody * bodyFontSize || block.fontSize > kLargerThanBody * bodyFontSize
            || TextColor::distance(block.color, bodyColor) > 0.1)
            continue;
        (*levels)[i] = 0;
    }
}

} // namespace aiservice
