#pragma once

#include "documentmodel.h"
#include "headingdetector.h"

#include <string>

namespace aiservice {

// Reads the heading marks (H, H1..H6) of a tagged PDF's structure tree and finds the text
// block each one marks: the structure element names marked content on a page, and the first
// text drawn inside that content lies in the block. Untagged files give no marks.
class TaggedStructureReader {
public:
    static HeadingDetector::TaggedLevels read(const std::string& pdfPath, const DocumentText& document);

    // Tag levels say how headings nest, not where they stand: a page printed from HTML may tag
    // its title and chapters alike as H2, start at H3 or skip a level. Each heading becomes
    // one below the nearest shallower-tagged heading before it, so H3 H4 H4 H3 reads as
    // 1 2 2 1 and H1 H3 H3 as 1 2 2.
    static void makeRelative(HeadingDetector::TaggedLevels* levels);
};

} // namespace aiservice
