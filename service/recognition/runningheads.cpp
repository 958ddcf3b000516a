/*
 * Recognises running lines by their place and style, then confirms them by their texts.
 * Single-line blocks at the outer edge of a page are reduced to slots, the slots are counted over
 * distinct pages, and the blocks of those that pass are marked. Marks are added to the ones
 * already in the vector, which must have an element for every block of the document.
 */
#include "runningheads.h"

#include "pagelayout.h"
#include "textutil.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <tuple>

namespace aiservice {

namespace {

const double kBandShare = 0.12; // the top and bottom share of the page a running line keeps to
const double kMinPageShare = 0.3; // of the document's pages that carry the slot

// Rounded so that small differences in setting still give equal keys: a top at 40 on a page 792
// high is place 5, and 9.6 points is size 19, as 9.5 is.
struct Slot {
    bool top = true;
    long place = 0; // hundredths of the page height: the top of a head, the bottom of a foot
    long size = 0;  // half points
    bool bold = false;
    bool operator<(const Slot& other) const
    {
        return std::tie(top, place, size, bold) < std::tie(other.top, other.place, other.size, other.bold);
    }
};

} // namespace

void RunningHeads::markRepeatedSlots(const DocumentText& document, std::vector<bool>* running)
{
    const std::vector<Block>& blocks = document.blocks;
    std::vector<std::pair<size_t, Slot>> slotted;
    for (const auto& range : pageRanges(blocks)) {
        // Taken over all blocks, those of several lines too, so a single line below a taller
        // paragraph at the top does not pass as outermost.
        double top = 1e9, bottom = -1e9;
        for (size_t i = range.first; i < range.second; ++i) {
            top = std::min(top, blocks[i].box.y0);
            bottom = std::max(bottom, blocks[i].box.y1);
        }
        for (size_t i = range.first; i < range.second; ++i) {
            const Block& block = blocks[i];
            if (block.lineCount != 1)
                continue;
            const double height = pageHeight(document, block);
            const double tolerance = 0.5 * block.box.height();
            Slot slot;
            slot.size = std::lround(block.fontSize * 2);
            slot.bold = block.bold;
            if (block.box.y1 < kBandShare * height && block.box.y0 <= top + tolerance) {
                slot.top = true;
                slot.place = std::lround(block.box.y0 / height * 100);
            } else if (block.box.y0 > (1 - kBandShare) * height && block.box.y1 >= bottom - tolerance) {
                slot.top = false;
                slot.place = std::lround(block.box.y1 / height * 100);
            } else {
                continue;
            }
            slotted.emplace_back(i, slot);
        }
    }
    // Sets of pages, so that two blocks in one slot on the same page count once.
    std::map<Slot, std::set<int>> pagesBySlot;
    std::map<Slot, std::map<std::string, std::set<int>>> pagesByText;
    for (const auto& entry : slotted) {
        const Block& block = blocks[entry.first];
        pagesBySlot[entry.second].insert(block.page);
        // The very text: chapter openers at the top of their pages differ in their numbers.
        pagesByText[entry.second][TextUtil::trimmed(block.text())].insert(block.page);
    }
    // A document of 25 pages needs 8 (7.5 rounded up); one of 6 would need 2, which the floor
    // raises to 3.
    const size_t minPages = std::max<size_t>(3, size_t(std::ceil(kMinPageShare * double(document.pages.size()))));
    std::set<Slot> runningSlots;
    for (const auto& entry : pagesBySlot) {
        if (entry.second.size() < minPages)
            continue;
        size_t repeated = 0;
        for (const auto& text : pagesByText[entry.first])
            repeated += text.second.size() >= 2 ? text.second.size() : 0;
        // On 10 pages, texts that come on 4 and 3 of them and three that come once give 7, and 14
        // >= 10 passes. Openers that all differ give 0 and fail.
        if (repeated * 2 >= entry.second.size())
            runningSlots.insert(entry.first);
    }
    for (const auto& entry : slotted)
        if (runningSlots.count(entry.second))
            (*running)[entry.first] = true;
}

} // namespace aiservice
