#pragma once

#include "documentmodel.h"

#include <vector>

namespace aiservice {

// Running heads and feet that name the current chapter or section. Their text changes from
// chapter to chapter, so that no one text comes again on many pages, but their place and
// style stay: bold ones and ones without a page number too.
class RunningHeads {
public:
    // Marks the outermost lines of the pages, at the top or at the bottom, where a line of
    // one style stands at one height on many pages and its texts mostly come again on other
    // pages there. Headings that open pages keep to one place too, but their texts differ.
    static void markRepeatedSlots(const DocumentText& document, std::vector<bool>* running);
};

} // namespace aiservice
