#pragma once

#include "documentmodel.h"

#include <string>
#include <vector>

namespace aiservice {

// The title block over the first section of a document: the title of a word processor's
// "Title" paragraph or a web page's banner, with the subtitle, author and date lines under it. It names the document and heads no section: taken as level 1, it pushes every
// chapter a level down.
class FrontMatter {
public:
    // Where the first heading in a style that headings use more than once is on one of the
    // first two pages, drops the headings before it whose own style serves no heading after
    // them, and the date and author lines there; the remaining levels then start at 1 again.
    // The first heading of a cover page before it stays: a title alone on a cover page is
    // often the root of the authors' own outline, with the chapters beneath it. So does a
    // numbered title ("Chapter 7. Basics"): a chapter printed on its own.
    // A title printed over its own first heading is dropped first, numbered or not, and
    // that heading stays.
    static void dropTitle(const std::vector<Block>& blocks, std::vector<int>* levels);
    // Drops a heading on the first pages that the next heading repeats, word for word
    // (numbering aside) or as its start, in a smaller size; returns the headings that repeat one.
    static std::vector<size_t> dropRepeatedTitle(const std::vector<Block>& blocks, std::vector<int>* levels);

    // "12 March 2024", "2024-03-12", "March 2024", "by Jane Doe", "jane@example.org".
    static bool isDateOrAuthorLine(const std::string& text);
};

} // namespace aiservice
