/*
 * Measures blocks against the height of their page and cuts the block list wherever the page
 * number changes.
 */
#include "pagelayout.h"

namespace aiservice {

double pageHeight(const DocumentText& document, const Block& block)
{
    // A negative page number becomes a huge size_t, so the one bounds test catches it too.
    const size_t page = size_t(block.page);
    return page < document.pages.size() && document.pages[page].height > 0 ? document.pages[page].height : 792;
}

bool inMargin(const DocumentText& document, const Block& block, double share)
{
    const double height = pageHeight(document, block);
    return block.box.y1 < share * height || block.box.y0 > (1 - share) * height;
}

std::vector<std::pair<size_t, size_t>> pageRanges(const std::vector<Block>& blocks)
{
    std::vector<std::pair<size_t, size_t>> ranges;
    for (size_t start = 0; start < blocks.size();) {
        size_t end = start;
        // Blocks of one page must stand together: pages 0, 0, 1, 0 give three ranges, not two.
        while (end < blocks.size() && blocks[end].page == blocks[start].page)
            ++end;
        ranges.emplace_back(start, end);
        start = end;
    }
    return ranges;
}

} // namespace aiservice
