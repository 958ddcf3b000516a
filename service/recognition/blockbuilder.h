#pragma once

#include "documentmodel.h"
#include "textcolor.h"

#include <vector>

namespace aiservice {

// Joins a page's words into lines and lines into blocks: a paragraph of body text, or a
// heading with all the lines it wraps over. Lines join when they share a style, follow each
// other closely and overlap horizontally; a line that starts with section numbering after a
// heading-like line starts a block of its own, and so does a line set on another fill than the
// line before it (a heading's shaded bar, a box). A section number that the text flow reads apart
// from its title joins it; a named label hung in the margin ("File 12") stays apart from it.
class BlockBuilder {
public:
    explicit BlockBuilder(double bodyFontSize, unsigned bodyColor = 0);

    std::vector<Block> build(const PageText& page) const;

    // The font size most characters of the document are set in, rounded to half a point.
    static double bodyFontSize(const std::vector<PageText>& pages);
    // The colour most characters of the document are set in.
    static unsigned bodyColor(const std::vector<PageText>& pages);
    // Where the body is set in a serif (Song, Mincho) face, words in a CJK gothic face stand
    // out as bold words do in Latin text, and count as bold.
    static void weighGothicAsBold(std::vector<PageText>* pages);

private:
    struct Line;
    // Lines of words in the text flow's order. With the text's left edge known, a named
    // label ("File 12") hung in the margin before a title that starts at or inside that
    // edge is a line of its own.
    std::vector<Line> buildLines(const PageText& page, long textLeft) const;
    // Where most text of the page starts.
    static long textLeft(const std::vector<Line>& lines);
    // A section number that the text flow sets apart from its title ("4.8" in the margin
    // before "Debugging support") joins the title on the same baseline to its right, unless
    // it hangs left of the text's left edge.
    static void joinNumberLabels(std::vector<Line>* lines, long textLeft);
    // Where the text of the page ends on the right: the end of its widest lines of body text.
    double textRight(const std::vector<Line>& lines) const;
    bool continuesBlock(const Block& block, const Line& previous, const Line& next, double textRight) const;
    static double firstWordWidth(const Line& line);
    // Whether the line ends well short of where the page's body text ends: a lead, not a
    // line that wrapped.
    static bool endsShort(const Line& line, double textRight);
    // Whether `next`, set mostly in the body's colour, starts a block of its own after lines
    // wholly in another colour, the last of them ending short of the text's right edge: a word
    // processor's heading in the body's face and size, told by its colour alone. A line that
    // only holds a link in colour wraps on to the next and runs to that edge; code, coloured
    // line by line, is left alone.
    bool endsColouredLead(const TextColor::Tally& blockColors, const Line& previous, const Line& next,
                          double textRight) const;
    // A heading set in the body's size in a sans face among serif text: one or two lines wholly
    // sans, the last ending short, between lines of serif text (a newsletter's "Standardized
    // names for the generic hooks" in sans italic over its paragraph) is a block of its own.
    // `lines`: the page's lines with text; `at`: the line that may start or follow the lead.
    bool isSansLine(const Line& line) const;
    bool isSerifBodyLine(const Line& line) const;
    bool startsSansLead(const std::vector<const Line*>& lines, size_t at, double textRight) const;
    bool endsSansLead(const std::vector<const Line*>& lines, size_t at, double textRight) const;

    double m_bodyFontSize;
    unsigned m_bodyColor;
};

} // namespace aiservice
