#pragma once

#include "documentmodel.h"

#include <string>
#include <vector>

namespace aiservice {

// Right-to-left scripts (Hebrew, Arabic, Syriac, Thaana, N'Ko) as a page gives them.
//
// PDF producers draw a line's glyphs from left to right whatever the script, and MuPDF reads
// characters in the order they are drawn: an Arabic word comes out backwards, and a line of
// Arabic words last word first. Some producers (LibreOffice) also draw a line's runs in their
// reading order, so the words of one line arrive out of place. The page's words are first
// put in their order on the line, left to right; the text of each line is then turned from
// that order into the order it is read in.
class BidiText {
public:
    static bool isRightToLeft(char32_t cp);
    static bool hasRightToLeft(const std::string& utf8);

    // The words of each line that holds right-to-left text put left to right: words one after
    // the other on one baseline, in the order the page drew them, sorted by their left edges.
    // Lines without right-to-left text keep their order.
    static void arrangeLines(std::vector<Word>* words);

    // The reading order of text given left to right as it is displayed on one line: the line
    // reads right to left where most of its strong characters do, runs of the other direction
    // (Latin words, numbers) keep theirs, combining marks stay after their letters, and
    // brackets in right-to-left runs are mirrored back; Arabic presentation forms become the
    // letters they shape. `order`, if given, receives for each
    // character of the result the index of the displayed character it comes from.
    // `pageBase`, 1 for a page that reads right to left, 0 for one that reads left to right
    // (-1: not known), decides the line's direction where neither kind of letter has twice
    // as many as the other.
    static std::u32string readingOrder(const std::u32string& displayed, std::vector<size_t>* order = nullptr,
                                       int pageBase = -1);
    // 1 where most letters of the lines read right to left, else 0.
    static int baseOf(const std::vector<std::string>& lines);
};

} // namespace aiservice
