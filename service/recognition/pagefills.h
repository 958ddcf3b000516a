#pragma once

#include "documentmodel.h"

namespace aiservice {

// What a page's fills show under its text: the page's own colour, and the shaded box or bar
// a line or block is set on.
class PageFills {
public:
    // Fills that differ from the page's colour by no more than this are not seen.
    static constexpr double kVisible = 0.03;

    // The colour of the last fill that covers nearly the whole page; white without one.
    static unsigned background(const PageText& page);
    // The last drawn of the fills that cover at least half of `box` and stand out from the page's
    // colour `background`; -1 where the box lies on the page itself. `partly`, where given, tells
    // whether a fill that stands out covers a tenth of the box or more without covering half
    // (a line numbered in the margin beside a shaded listing): such a box is on neither.
    static int under(const PageText& page, const Rect& box, unsigned background, bool* partly = nullptr);
    // Whether two fills are stripes of one box: as wide as each other and touching, one
    // over the other.
    static bool adjoin(const Fill& a, const Fill& b);
    // The colour text on `fill` (an index from under()) stands on: the fill's, or the page's.
    static unsigned groundOf(const PageText& page, int fill, unsigned background);
};

} // namespace aiservice
