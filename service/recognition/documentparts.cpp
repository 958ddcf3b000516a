#include "documentparts.h"

#include "textutil.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace aiservice {

namespace {

const size_t kCharactersToTell = 400; // a page with fewer says nothing about its body size
const int kPagesThatLast = 3;
const int kShortestPart = 8;          // pages: a part is a document of its own, not a table
const double kChange = 0.10;

bool differs(double a, double b)
{
    return a > 0 && b > 0 && std::fabs(a - b) > kChange * std::max(a, b);
}

// Pages of one size as displayed (A4 and letter differ; a landscape page differs from a
// portrait one), whichever way their text turns.
bool sameSheet(const PageText& a, const PageText& b)
{
    const bool aTurned = a.turn % 2 == 1, bTurned = b.turn % 2 == 1;
    const double aw = aTurned ? a.height : a.width, ah = aTurned ? a.width : a.height;
    const double bw = bTurned ? b.height : b.width, bh = bTurned ? b.width : b.height;
    return std::fabs(aw - bw) <= 0.02 * std::max(aw, bw) && std::fabs(ah - bh) <= 0.02 * std::max(ah, bh);
}

// The body size of each page (0 for a page with too little text to tell).
std::vector<double> pageBodySizes(const DocumentText& document)
{
    std::vector<std::map<double, size_t>> counts(document.pages.size());
    for (const Block& block : document.blocks)
        if (block.page >= 0 && size_t(block.page) < counts.size())
            for (const Run& run : block.runs)
                counts[size_t(block.page)][std::round(run.fontSize * 2) / 2] += TextUtil::codePointCount(run.text);
    std::vector<double> sizes(counts.size(), 0);
    for (size_t p = 0; p < counts.size(); ++p) {
        size_t total = 0;
        for (const auto& entry : counts[p])
            total += entry.second;
        if (total >= kCharactersToTell)
            sizes[p] = TextUtil::mostFrequent(counts[p]);
    }
    return sizes;
}

} // namespace

std::vector<DocumentParts::Range> DocumentParts::split(const DocumentText& document)
{
    const int pageCount = int(document.pages.size());
    const std::vector<double> sizes = pageBodySizes(document);
    // The largest text of each page, for the title a part opens with.
    std::vector<double> largest(document.pages.size(), 0);
    for (const Block& block : document.blocks)
        if (block.page >= 0 && block.page < pageCount)
            largest[size_t(block.page)] = std::max(largest[size_t(block.page)], block.fontSize);

    std::vector<Range> parts;
    int start = 0;
    double body = 0; // the current part's body size, as its first pages of text set it
    int lastText = -1; // the last page of text before p
    for (int p = 0; p < pageCount; ++p) {
        if (sizes[size_t(p)] <= 0)
            continue;
        const int before = lastText;
        lastText = p;
        if (body <= 0) {
            body = sizes[size_t(p)];
            continue;
        }
        if (!differs(sizes[size_t(p)], body) || sameSheet(document.pages[size_t(p)], document.pages[size_t(before)]))
            continue;
        // Three pages of text on from p share the new body size and the new page size.
        const double next = sizes[size_t(p)];
        int lasting = 0, q = p;
        for (; q < pageCount && lasting < kPagesThatLast; ++q) {
            if (!sameSheet(document.pages[size_t(q)], document.pages[size_t(p)]))
                break;
            if (sizes[size_t(q)] <= 0)
                continue;
            if (differs(sizes[size_t(q)], next))
                break;
            ++lasting;
        }
        if (lasting < kPagesThatLast)
            continue;
        // The part opens with the page size: a title page of the new size before p has too
        // little text to tell its body.
        int open = p;
        while (open > start + 1 && sizes[size_t(open - 1)] <= 0
               && sameSheet(document.pages[size_t(open - 1)], document.pages[size_t(p)]))
            --open;
        bool titled = false;
        for (int t = open; t <= p; ++t)
            titled = titled || largest[size_t(t)] >= 1.4 * next;
        if (!titled || open - start < kShortestPart || pageCount - open < kShortestPart)
            continue;
        parts.emplace_back(start, open);
        start = open;
        body = next;
    }
    parts.emplace_back(start, pageCount);
    return parts;
}

std::vector<int> DocumentParts::detectEach(const DocumentText& document, const HeadingDetector::TaggedLevels& tagged,
                                           const std::vector<Range>& parts, const Detect& detect)
{
    std::vector<int> levels(document.blocks.size(), 0);
    size_t block = 0;
    for (const Range& range : parts) {
        DocumentText part;
        part.pages.assign(document.pages.begin() + range.first, document.pages.begin() + range.second);
        for (PageText& page : part.pages)
            page.index -= range.first;
        const size_t first = block;
        while (block < document.blocks.size() && document.blocks[block].page < range.second) {
            part.blocks.push_back(document.blocks[block]);
            part.blocks.back().page -= range.first;
            ++block;
        }
        HeadingDetector::TaggedLevels partTags;
        for (auto it = tagged.lower_bound(first); it != tagged.end() && it->first < block; ++it)
            partTags.emplace(it->first - first, it->second);
        const std::vector<int> found = detect(part, partTags);
        std::copy(found.begin(), found.end(), levels.begin() + long(first));
    }
    return levels;
}

} // namespace aiservice
