#pragma once

#include "documentmodel.h"

#include <vector>

namespace aiservice {

// Headings of one kind treated alike throughout a document.
class HeadingConsistency {
public:
    // A text in one style that is a heading at some places and at others stands at one place
    // on many pages, which alone reads as running text, is treated alike everywhere: where it
    // heads sections at least as often as it repeats ("Description" under every function),
    // it is a heading at the level its other uses have most often; where it mostly repeats
    // (the labels of a form printed on every page), it is none. Lines in the top and bottom
    // margins, and the first and last line of a page, stay running text.
    static void headRepeatedTitles(const DocumentText& document, const std::vector<bool>& running,
                                   std::vector<int>* levels);

    // No heading deeper than one below the heading before it, so that every heading is
    // reachable in the catalog.
    static void enforceNesting(std::vector<int>* levels);

    // Numbered headings with one parent number ("11.3.2.1.1" and "11.3.2.1.3") at one level,
    // the shallowest either was given, where nesting put them apart for a parent ("11.3.2.1")
    // the document does not print or the detection missed.
    static void alignNumberedSiblings(const std::vector<Block>& blocks, std::vector<int>* levels);
};

} // namespace aiservice
