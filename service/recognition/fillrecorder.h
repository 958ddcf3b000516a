#pragma once

#include "documentmodel.h"

#include <mupdf/fitz.h>

#include <vector>

namespace aiservice {

// Reads a page's structured text through a MuPDF device of its own that hands everything on
// to the structured-text device, which keeps no vector graphics, and notes on the way the
// rectangles filled in one colour, the shaded boxes and bars that headings are set on, and
// where images are drawn.
class FillRecorder {
public:
    // Filled rectangles (and images) kept per page at most; a drawing of thousands of shapes
    // has no heading bars in it that matter.
    static const size_t kMaxFills = 2000;

    // The page's structured text, or null where the page cannot be read (fills and images then
    // stay as far as they came). Fills and images' boxes are given in points from the top-left
    // corner of `bounds` (the page's displayed bounds), clipped to them; rectangles narrower or
    // lower than a line of small type and nearly transparent fills are left out.
    static fz_stext_page* readText(fz_context* ctx, fz_page* page, const fz_stext_options* options,
                                   const Rect& bounds, std::vector<Fill>* fills, std::vector<Rect>* images);
};

} // namespace aiservice
