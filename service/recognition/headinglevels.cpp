#include "headinglevels.h"

#include "textutil.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace aiservice {

namespace {

const size_t kMinSpacedHeadings = 3;  // on each side of a split by spacing
const double kSpacingRatio = 1.8;     // between the tightest wide gap and the widest tight one

enum class Numeral { Arabic, Roman, Letter };

Numeral numeralOf(const std::string& component)
{
    if (!component.empty() && TextUtil::isDigit(static_cast<unsigned char>(component[0])))
        return Numeral::Arabic;
    // "I" alone reads as a letter like "A"; "II", "IV" only as roman numerals.
    const bool roman = component.size() > 1
        && std::all_of(component.begin(), component.end(), [](char c) { return std::strchr("IVXLC", c) != nullptr; });
    return roman ? Numeral::Roman : Numeral::Letter;
}

} // namespace

void HeadingLevels::closeGaps(std::vector<int>* levels)
{
    std::map<int, int> renumbered;
    for (int level : *levels)
        if (level > 0)
            renumbered[level] = 0;
    int next = 0;
    for (auto& entry : renumbered)
        entry.second = ++next;
    for (int& level : *levels)
        if (level > 0)
            level = renumbered[level];
}

void HeadingLevels::splitBySpacing(const std::vector<Block>& blocks, double body, std::vector<int>* levels)
{
    if (body <= 0)
        return;
    // The gap above each heading that follows a line of text in its own column.
    std::map<int, std::vector<std::pair<double, size_t>>> gapsByLevel;
    for (size_t i = 1; i < blocks.size() && i < levels->size(); ++i) {
        const Block& block = blocks[i];
        const Block& above = blocks[i - 1];
        if ((*levels)[i] == 0 || (*levels)[i - 1] != 0 || above.page != block.page)
            continue;
        const double overlap = std::min(block.box.x1, above.box.x1) - std::max(block.box.x0, above.box.x0);
        const double gap = (block.box.y0 - above.box.y1) / body;
        if (overlap > 0 && gap > 0)
            gapsByLevel[(*levels)[i]].emplace_back(gap, i);
    }
    std::vector<int> result = *levels;
    int shift = 0; // levels added above the one at hand
    for (int level = 1; level <= 5; ++level) {
        for (size_t i = 0; i < levels->size(); ++i)
            if ((*levels)[i] == level)
                result[i] = level + shift;
        auto found = gapsByLevel.find(level);
        if (found == gapsByLevel.end() || found->second.size() < 2 * kMinSpacedHeadings)
            continue;
        std::vector<std::pair<double, size_t>>& gaps = found->second;
        std::sort(gaps.begin(), gaps.end());
        size_t split = 0;
        double best = 0;
        for (size_t k = kMinSpacedHeadings; k + kMinSpacedHeadings <= gaps.size(); ++k) {
            const double ratio = gaps[k].first / gaps[k - 1].first;
            if (ratio > best) {
                best = ratio;
                split = k;
            }
        }
        if (best < kSpacingRatio)
            continue;
        // Below the split: tight; the headings without a gap measured join the larger group.
        const bool tightLarger = split * 2 >= gaps.size();
        std::vector<bool> wide(levels->size(), !tightLarger);
        for (size_t k = 0; k < gaps.size(); ++k)
            wide[gaps[k].second] = k >= split;
        for (size_t i = 0; i < levels->size(); ++i)
            if ((*levels)[i] == level && !wide[i])
                result[i] = level + shift + 1;
        ++shift;
    }
    for (int& level : result)
        level = std::min(level, kMaxHeadingLevel);
    *levels = std::move(result);
}

bool HeadingLevels::numeralsByStyle(const std::vector<int>& levels,
                                    const std::vector<std::vector<std::string>>& numbers)
{
    struct Uses {
        size_t numbered = 0, single = 0;
        std::map<Numeral, size_t> kinds;
    };
    std::map<int, Uses> byLevel;
    for (size_t i = 0; i < levels.size() && i < numbers.size(); ++i) {
        if (levels[i] == 0 || numbers[i].empty())
            continue;
        Uses& uses = byLevel[levels[i]];
        ++uses.numbered;
        if (numbers[i].size() == 1) {
            ++uses.single;
            ++uses.kinds[numeralOf(numbers[i].front())];
        }
    }
    // Levels whose numbered headings are mostly single numbers, by their usual kind of numeral.
    std::set<Numeral> kinds;
    size_t levelsOfSingles = 0;
    for (const auto& entry : byLevel) {
        const Uses& uses = entry.second;
        if (uses.single < 2 || uses.single * 2 < uses.numbered)
            continue;
        ++levelsOfSingles;
        kinds.insert(TextUtil::mostFrequent(uses.kinds));
    }
    return levelsOfSingles >= 2 && kinds.size() == levelsOfSingles;
}

} // namespace aiservice
