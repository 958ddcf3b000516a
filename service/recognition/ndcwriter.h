#pragma once

#include "documentmodel.h"
#include "ndclayout.h"

#include <string>
#include <vector>

namespace aiservice {

// Writes the ndc document: page properties and every text block, in twentieths of a point
// on the displayed page. Block ids are "1", "2", ... in reading order.
class NdcWriter {
public:
    static std::string write(const DocumentText& document, NdcLayout layout);
    // The formatting data: one entry {"tag_code": "catalog_hN", "ids": [...]} per level used.
    static std::string formattingData(const std::vector<int>& levels);
    static std::string blockId(size_t index) { return std::to_string(index + 1); }
    static long twips(double points);
};

} // namespace aiservice
