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
};

} // namespace aiservice
