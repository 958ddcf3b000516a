#include "headingconsistency.h"

#include "pagelayout.h"
#include "textutil.h"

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

} // namespace

void HeadingConsistency::headRepeatedTitles(const DocumentText& document, const std::vector<bool>& running,
                                            std::vector<int>* levels)
{
    const std::vector<Block>& blocks = document.blocks;
    using Key = std::tuple<std::string, long, bool>; // text, size in half points, bold
    auto keyOf = [&](const Block& block) {
        return Key(TextUtil::trimmed(block.text()), std::lround(block.fontSize * 2), block.bold);
    };
    auto repeated = [&](size_t i) {
        const Block& block = blocks[i];
        return running[i] && (*levels)[i] == 0 && block.lineCount <= kMaxTitleLines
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
    std::vector<std::pair<int, int>> parents; // level found, level given
    for (int& level : *levels) {
        if (level == 0)
            continue;
        while (!parents.empty() && parents.back().first >= level)
            parents.pop_back();
        const int given = parents.empty() ? 1 : parents.back().second + 1;
        parents.emplace_back(level, given);
        level = given;
    }
}

} // namespace aiservice
