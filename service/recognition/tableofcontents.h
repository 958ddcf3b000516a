#pragma once

#include "documentmodel.h"

#include <string>
#include <vector>

namespace aiservice {

// A table of contents printed in the document: rows of a title, leader dots (or a wide gap)
// and a page number, on pages where such rows make up most of the text, with page numbers
// that do not decrease. Its entries name the headings, their order and their pages; the
// indentation of an entry says its level.
class TableOfContents {
public:
    struct Entry {
        std::string title;
        int printedPage = 0;
        bool roman = false; // front matter: "vii"
        int tocPage = 0;    // the page the entry is printed on
        double bottom = 0;  // the foot of its row there
        double left = 0, right = 0; // the row's edges there
        double x = 0;       // where the entry starts
        double fontSize = 0;
        bool bold = false;
        int level = 1;
    };

    // A row of words on one page, left to right, however far apart its words are.
    struct Row {
        Rect box;
        std::string text;
        std::vector<const Word*> words;
        double fontSize = 0;
        bool bold = false;
        double columnShift = 0; // a right column's start against the left one's
    };

    static std::vector<Row> rows(const PageText& page);
    // The entry a row prints, if it is one; the title is left empty otherwise.
    // aligned: the row's page number ends where those of three entries of its page do, which
    // makes it an entry without leaders or a wide gap before it.
    static Entry parseRow(const Row& row, bool aligned = false);
    static std::vector<Entry> find(const DocumentText& document, std::vector<bool>* tocPages);
    static void assignLevels(std::vector<Entry>* entries);

    // For each entry the index of the block that is its heading, -1 where none is found:
    // blocks with the same title near the entry's page, taken in the order of the entries.
    static std::vector<long> match(const DocumentText& document, const std::vector<Entry>& entries,
                                   const std::vector<bool>& excluded);

    // The table a document prints and the block each of its entries names, running text
    // and the table's own pages left out of the match: read once, for the heading features
    // and for the levels alike.
    struct Reading {
        std::vector<Entry> entries;
        std::vector<bool> pages; // by page index: the table is printed there
        // By page index: the columns of the table's rows there (left and right edge, the
        // foot of the column's last row); none where the table takes in the whole page.
        struct Column {
            double left = 0, right = 0, bottom = 0;
        };
        std::vector<std::vector<Column>> columns;
        std::vector<long> found; // by entry, as match() gives it; empty without entries

        // Whether the block is part of the printed table: on one of its pages, in a column of
        // its rows and above the foot of that column's last row (the first section may start
        // below it on the same page, under its last rows, or in a column beside it).
        bool holds(const Block& block) const;
    };
    static Reading read(const DocumentText& document, const std::vector<bool>& running);

    // How titles compare: numbering, case, spaces and punctuation left out.
    static std::string titleKey(const std::string& text);
    static int romanValue(const std::string& text);
};

} // namespace aiservice
