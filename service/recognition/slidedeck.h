#pragma once

#include "documentmodel.h"

#include <vector>

namespace aiservice {

// A slide deck (beamer, Impress): landscape pages with little text each, in type that is
// large for the page. Its headings are the
// frames' titles, one a frame: the largest text near the top of each page (on a page without
// text near the top, such as the deck's title page, its largest text where that stands out
// of the deck's body). Pages that repeat the title before them build up one frame and give
// it once. Bold phrases among a frame's bullets are no headings.
class SlideDeck {
public:
    static bool isDeck(const DocumentText& document);
    // Replaces the levels of a deck with its frames' titles, each at level 1.
    static void applyFrameTitles(const DocumentText& document, std::vector<int>* levels);
};

} // namespace aiservice
