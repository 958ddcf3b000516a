#include "unlistedstyles.h"

#include "headingdetector.h"
#include "pagelayout.h"
#include "tableofcontents.h"
#include "textutil.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace aiservice {

namespace {

// The pattern repeats as a document's sections do: this many times at least, on as many pages.
const size_t kMinUses = 5;
// How many blocks may stand between the listed heading and the one under it.
const size_t kMaxBetween = 2;
// First-level entries that make a style the table's own.
const size_t kMinTopEntries = 3;

// A label beside a heading ("Package", "§ 12"): one short line.
bool isShortLabel(const Block& block)
{
    return block.lineCount == 1 && TextUtil::codePointCount(TextUtil::trimmed(block.text())) <= 12;
}

// The style most of the table's first-level entries are set in, where it is theirs alone,
// keeps the headings the table leaves out.
void keepTopLevelStyle(const DocumentText& document, const std::vector<bool>& excluded,
                       const std::vector<bool>& listed, const std::vector<int>& before, std::vector<int>* levels)
{
    const std::vector<Block>& blocks = document.blocks;
    int top = 0;
    for (size_t i = 0; i < blocks.size(); ++i)
        if (listed[i] && (*levels)[i] > 0)
            top = top == 0 ? (*levels)[i] : std::min(top, (*levels)[i]);
    std::map<HeadingDetector::Style, std::pair<size_t, size_t>> uses; // listed at the top level, others listed
    std::set<std::string> keys;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (!listed[i] || (*levels)[i] <= 0)
            continue;
        auto& use = uses[HeadingDetector::styleOf(blocks[i])];
        ((*levels)[i] == top ? use.first : use.second) += 1;
        keys.insert(TableOfContents::titleKey(blocks[i].text()));
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (before[i] <= 0 || (*levels)[i] > 0 || excluded[i] || listed[i] || inMargin(document, blocks[i], 0.09))
            continue;
        const auto use = uses.find(HeadingDetector::styleOf(blocks[i]));
        const std::string key = TableOfContents::titleKey(blocks[i].text());
        if (use != uses.end() && use->second.first >= kMinTopEntries && use->second.second == 0 && !key.empty()
            && !keys.count(key))
            (*levels)[i] = top;
    }
}

} // namespace

void UnlistedStyles::keep(const DocumentText& document, const std::vector<bool>& running,
                          const std::vector<bool>& excluded, const std::vector<bool>& listed,
                          const std::vector<int>& before, std::vector<int>* levels)
{
    const std::vector<Block>& blocks = document.blocks;
    keepTopLevelStyle(document, excluded, listed, before, levels);
    const double body = HeadingDetector::bodyFontSize(blocks);
    const std::vector<bool> candidates = HeadingDetector::findCandidates(blocks, running, body);
    std::vector<std::pair<size_t, int>> found; // block, level
    std::set<int> pages;
    std::set<std::string> texts; // digits aside: "Chapter 3" labels all read alike
    for (size_t h = 0; h < blocks.size(); ++h) {
        if (!listed[h] || (*levels)[h] <= 0)
            continue;
        size_t between = 0;
        for (size_t i = h + 1; i < blocks.size() && blocks[i].page == blocks[h].page; ++i) {
            if (running[i])
                continue;
            const Block& block = blocks[i];
            if (candidates[i] && !excluded[i] && (*levels)[i] == 0 && !listed[i]
                && block.fontSize > blocks[h].fontSize * 1.05 && !inMargin(document, block, 0.09)) {
                found.emplace_back(i, std::min(kMaxHeadingLevel, (*levels)[h] + 1));
                pages.insert(block.page);
                texts.insert(TextUtil::runningKey(block.text()));
                break;
            }
            if (!isShortLabel(block) || ++between > kMaxBetween)
                break;
        }
    }
    if (found.size() < kMinUses || pages.size() < kMinUses || texts.size() * 5 < found.size() * 4)
        return;
    for (const auto& entry : found)
        (*levels)[entry.first] = entry.second;
}

} // namespace aiservice
