/*
 * Renumbers heading levels so that no number is skipped, and tells whether a document gives each
 * level its own kind of numeral. Both work on the caller's vectors alone and keep nothing between
 * calls.
 */
#include "headinglevels.h"

#include "textutil.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace aiservice {

namespace {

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

// The map holds each level in use once, in ascending order, so {1, 4, 0, 4, 6} becomes {1, 2, 0,
// 2, 3}; zero and negative entries stay as they are.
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
        // Two single numbers among four numbered headings are enough for a level; two among five
        // are not.
        if (uses.single < 2 || uses.single * 2 < uses.numbered)
            continue;
        ++levelsOfSingles;
        kinds.insert(TextUtil::mostFrequent(uses.kinds));
    }
    // The set drops repeats, so I, A and 1 on three levels give three kinds and pass, while two
    // levels both numbered 1, 2, 3 give one kind and fail.
    return levelsOfSingles >= 2 && kinds.size() == levelsOfSingles;
}

} // namespace aiservice
