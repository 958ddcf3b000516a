#pragma once

#include "documentmodel.h"
#include "tableofcontents.h"

#include <map>
#include <string>
#include <vector>

namespace aiservice {

// The numbers the heading classifier sees for each block of a document: its style against
// the body text, its weight and faces, its text (length, capitals, numbering, how it ends),
// where it sits and how much space surrounds it, how often its style occurs and on how many
// pages, its colour against the body text's, whether it repeats, whether the printed table of contents or the tagged structure
// names it, and what the rule steps make of it. Training and recognition both compute them
// here, so the model always sees the features it was trained on.
class HeadingFeatures {
public:
    struct Input {
        const DocumentText* document = nullptr;
        std::vector<bool> running;    // running heads, feet and page numbers
        std::vector<bool> candidates; // the rule step's candidates
        double bodyFontSize = 0;
        std::map<size_t, int> tagged; // tagged-structure levels by block index
        // The printed table of contents as the levels read it; read here where null.
        const TableOfContents::Reading* contents = nullptr;
    };

    // The names of the columns, in order; the model file is trained on these.
    static const std::vector<std::string>& names();
    static size_t count() { return names().size(); }

    // One row of count() values per block, row after row.
    static std::vector<float> compute(const Input& input);
};

} // namespace aiservice
