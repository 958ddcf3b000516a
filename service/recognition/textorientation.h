#pragma once

#include "documentmodel.h"

#include <vector>

namespace aiservice {

// Text that reads turned on the display: a page given a /Rotate after its text was set
// upright, or a table printed sideways. Such a page is read in the frame in which its main
// text stands upright, so that lines, blocks and margins come out as on any other page, and
// its blocks are turned back to the display before the document is written.
class TextOrientation {
public:
    // Keeps the words that run in the page's main direction (by characters; quarter turns
    // clockwise, 0 for upright), in the frame where they read upright, and notes the
    // turn and that frame's size in the page; the page's fills are taken into that frame too.
    // Words of other directions (a vertical line in the margin) are dropped.
    static void keepMainDirection(std::vector<Word> words, const std::vector<int>& turns, PageText* page);

    // A box given on the display, in the page's upright frame.
    static Rect toUpright(const PageText& page, const Rect& displayed);
    // Turns the blocks, words, fills and sizes of every turned page back to the display.
    static void toDisplay(DocumentText* document);
};

} // namespace aiservice
