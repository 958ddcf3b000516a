#include "headingconsistency.h"

#include "headingnumbering.h"
#include "pagelayout.h"
#include "textutil.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <utility>

namespace aiservice {

namespace {

const double kMarginShare = 0.09; // as running text keeps to, where only its digits change
const int kMaxTitleLines = 3;
const size_t kMinHeadingUses = 2;
const double kEdgeSlack = 1; // points

} // namespace

void HeadingConsistency::headRepeatedTitles(const DocumentText& document, const std::vector<bool>& running,
                                            std::vector<int>* levels)
{
    const std::vector<Block>& blocks = document.blocks;
    using Key = std::tuple<std::string, long, bool>; // text, size in half points, bold
    auto keyOf = [&](const Block& block) {
        return Key(TextUtil::trimmed(block.text()), std::lround(block.fontSize * 2), block.bold);
    };
    // The top and bottom lines of a page are its running head and foot, wherever the
    // margins end: a head that names the current section repeats that section's title on
    // every page the section fills, and must not outvote the heading itself.
    std::vector<bool> pageEdge(blocks.size(), false);
    for (const auto& range : pageRanges(blocks)) {
        if (range.first == range.second)
            continue;
        double top = blocks[range.first].box.y0, bottom = blocks[range.first].box.y1;
        for (size_t i = range.first; i < range.second; ++i) {
            top = std::min(top, blocks[i].box.y0);
            bottom = std::max(bottom, blocks[i].box.y1);
        }
        for (size_t i = range.first; i < range.second; ++i)
            pageEdge[i] = blocks[i].box.y1 <= top + blocks[i].box.height() + kEdgeSlack
                || blocks[i].box.y0 >= bottom - blocks[i].box.height() - kEdgeSlack;
    }
    auto repeated = [&](size_t i) {
        const Block& block = blocks[i];
        return running[i] && (*levels)[i] == 0 && block.lineCount <= kMaxTitleLines && !pageEdge[i]
            && !inMargin(document, block, kMarginShare);
    };
    std::map<Key, std::map<int, size_t>> headingLevels;
    std::map<Key, size_t> repeats;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if ((*levels)[i] > 0 && !running[i])
            ++headingLevels[keyOf(blocks[i])][(*levels)[i]];
        else if (repeated(i))
            ++repeats[keyOf(blocks[i])];
    }
    // Where the title heads sections at least as often as it repeats at one place, it is a
    // heading everywhere; where it mostly repeats (the labels of a form printed on every
    // page), it is a heading nowhere.
    std::vector<int> result = *levels;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const bool heading = (*levels)[i] > 0 && !running[i];
        if (!heading && !repeated(i))
            continue;
        const Key key = keyOf(blocks[i]);
        const auto found = headingLevels.find(key);
        const auto repeat = repeats.find(key);
        if (found == headingLevels.end() || repeat == repeats.end())
            continue;
        size_t uses = 0;
        for (const auto& entry : found->second)
            uses += entry.second;
        if (uses < repeat->second)
            result[i] = 0;
        else if (!heading && uses >= kMinHeadingUses)
            result[i] = TextUtil::mostFrequent(found->second);
    }
    *levels = std::move(result);
}

void HeadingConsistency::enforceNesting(std::vector<int>* levels)
{
    int previous = 0;
    for (int& level : *levels) {
        if (level == 0)
            continue;
        level = std::min(level, previous + 1);
        previous = level;
    }
}

void HeadingConsistency::alignNumberedSiblings(const std::vector<Block>& blocks, std::vector<int>* levels)
{
    // "11.3.2.1.1" and "11.3.2.1.3" share the parent "11.3.2.1": the shallowest level one of
    // them was given is theirs. Nesting is enforced again after.
    std::map<std::string, int> siblingLevels; // parent number: level
    std::vector<std::pair<size_t, std::string>> numbered;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if ((*levels)[i] == 0)
            continue;
        const std::string text = TextUtil::trimmed(blocks[i].text());
        if (HeadingNumbering::depth(text) < 2 || HeadingNumbering::labelLength(text) > 0)
            continue;
        const std::string number = text.substr(0, text.find(' '));
        const size_t dot = number.find_last_of('.', number.size() > 1 ? number.size() - 2 : 0);
        if (dot == std::string::npos || dot == 0)
            continue;
        const std::string parent = number.substr(0, dot);
        numbered.emplace_back(i, parent);
        auto found = siblingLevels.emplace(parent, (*levels)[i]).first;
        found->second = std::min(found->second, (*levels)[i]);
    }
    for (const auto& entry : numbered)
        (*levels)[entry.first] = siblingLevels[entry.second];
    enforceNesting(levels);
}

} // namespace aiservice
