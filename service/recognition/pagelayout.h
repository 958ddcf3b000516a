#pragma once

#include "documentmodel.h"

#include <utility>
#include <vector>

// Where blocks sit on their pages, for the detection steps.
namespace aiservice {

// The displayed height of a block's page; a letter page's where the page has none.
double pageHeight(const DocumentText& document, const Block& block);

// Whether a block lies wholly in the top or the bottom share of its page.
bool inMargin(const DocumentText& document, const Block& block, double share);

// The blocks of each page, as [first, end) ranges in reading order.
std::vector<std::pair<size_t, size_t>> pageRanges(const std::vector<Block>& blocks);

} // namespace aiservice
