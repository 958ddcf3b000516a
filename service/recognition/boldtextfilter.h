#pragma once

#include "documentmodel.h"

#include <vector>

namespace aiservice {

// Lines at about the body size that are no headings, by the shapes documents give them:
// a line of a code listing, a cell of a table row, an option tag of a manual page ("-v,
// --verbose"), the term of a definition list with its description indented after it.
class BoldTextFilter {
public:
    // Also drops typewriter lines at the size most typewriter text of the document is set in,
    // whatever the body size: code set larger than the text is no heading either.
    static void dropNonHeadings(const std::vector<Block>& blocks, double bodyFontSize, std::vector<int>* levels);

    // The size most typewriter text is set in; 0 where the document has little of it.
    static double codeFontSize(const std::vector<Block>& blocks);

    // A typewriter line next to other typewriter lines, as close as the lines of a listing.
    static bool isCodeLine(const std::vector<Block>& blocks, size_t index);
    // A block that shares its row with two others, or with one other cell in its own style.
    static bool isTableCell(const std::vector<Block>& blocks, size_t index);
    static bool isOptionTag(const Block& block);
    // A term whose description follows it closely, indented right of it, where the term
    // starts at the page's text edge and the description runs over lines, or where another
    // term like it follows the description.
    static bool isDefinitionTerm(const std::vector<Block>& blocks, size_t index, double bodyFontSize);
};

} // namespace aiservice
