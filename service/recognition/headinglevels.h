#pragma once

#include "documentmodel.h"

#include <string>
#include <vector>

namespace aiservice {

// Heading levels are relative to the document: what counts is the order of its styles and
// numbers, not where a scale of levels happens to start.
class HeadingLevels {
public:
    // The levels the headings have, renumbered 1, 2, 3 ... in their order. A level no heading
    // keeps (a style whose lines later steps found to be no headings, a tag level the document
    // skips) leaves no gap, which nesting would close for the first heading below it alone,
    // setting its siblings a level deeper.
    static void closeGaps(std::vector<int>* levels);

    // Whether headings of several levels (by style) are numbered with single numbers of
    // different kinds, the scheme of an outline ("I.", then "A.", then "1."): their numbers say
    // one depth for all, their styles tell the levels. `numbers` holds each heading's dotted
    // number (HeadingNumbering::dottedNumber), empty for the others.
    // Headings of one level by style whose space above falls clearly in two groups (a word
    // processor's heading styles told apart by their spacing alone): the more widely spaced
    // ones stay, the others go a level below them, and the levels below go one further down.
    // Only space above a heading under text of its own column counts; headings without it
    // join the larger group.
    static void splitBySpacing(const std::vector<Block>& blocks, double bodyFontSize, std::vector<int>* levels);

    static bool numeralsByStyle(const std::vector<int>& levels, const std::vector<std::vector<std::string>>& numbers);
};

} // namespace aiservice
