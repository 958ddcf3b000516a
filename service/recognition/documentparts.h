#pragma once

#include "documentmodel.h"
#include "headingdetector.h"

#include <functional>
#include <utility>
#include <vector>

namespace aiservice {

// Several documents bound into one PDF (manuals concatenated, a report with its appendices
// made elsewhere): each part has its own body size and its own heading styles, and a heading
// size of one part can be the body size of the next. The parts are found where the body
// size and the page size change together for good, and each is recognised on its own.
class DocumentParts {
public:
    using Range = std::pair<int, int>; // pages [first, end)
    using Detect = std::function<std::vector<int>(const DocumentText&, const HeadingDetector::TaggedLevels&)>;

    // One range for a document of one part. A new part starts at a page from which on the
    // pages have another size and the body is set at least 10% larger or smaller, for three
    // pages of text or more, the first of them with a title that stands out of the new body.
    // A change of the body alone (an index, a code listing, a chapter in small print) or of
    // the page size alone (a landscape table) starts none, nor does one that does not last.
    static std::vector<Range> split(const DocumentText& document);

    // The levels of the whole document, each part recognised by detect on its own.
    static std::vector<int> detectEach(const DocumentText& document, const HeadingDetector::TaggedLevels& tagged,
                                       const std::vector<Range>& parts, const Detect& detect);
};

} // namespace aiservice
