#pragma once

#include "documentmodel.h"

#include <vector>

namespace aiservice {

// Headings set in the body's own face and size that only a box or bar under them sets apart
// from the text: a word processor's shaded heading paragraph, a style sheet's heading on a
// light background. Nothing in their type tells them, so the box does: a line at the body's
// size alone on a box of its own, little taller than the line; the block after it a paragraph
// below the box on the page itself (not a box's title over the box's text, nor the next cell of
// a table's row), no wider than the box (not the text beside an indented quotation), not
// indented from the line (not a term's description), filling its lines (not a table's short
// cell); the line further from what is above it, text or an image, than from the block after
// it, by more than twice (a box of results or an example sits close under the text that leads
// to it, or is spaced alike above and below; a caption close under its figure); and a box of
// the same shape, left edge, width and height, under another such line. A line with nothing
// above it on its page is one where the lines of its shape that have something above them
// mostly stand apart from it; the rest of a box that ends the page before is none. Code,
// sentences (a one-line note), smaller lines and running text are no such headings.
class BoxedHeadings {
public:
    // A box may be this many times as tall as its line.
    static constexpr double kMaxBoxToLine = 2.5;
    // Points by which the left edges, the widths or the heights of two boxes of one shape
    // may differ.
    static constexpr double kSameShape = 2;

    static std::vector<bool> find(const DocumentText& document, const std::vector<bool>& running,
                                  double bodyFontSize);
    // A line at the body's size, weight and colour on a box that `find` did not take (`boxed`):
    // nothing but the box tells it from the text, so it is no heading, whatever else said so
    // (a one-line note on a box of its own stands apart just as a heading on a bar does).
    static void dropOthersOnBoxes(const DocumentText& document, const std::vector<bool>& boxed,
                                  double bodyFontSize, std::vector<int>* levels);
};

} // namespace aiservice
