#pragma once

#include "documentmodel.h"

#include <vector>

namespace aiservice {

// Joins a page's words into lines and lines into blocks: a paragraph of body text, or a
// heading with all the lines it wraps over. Lines join when they share a style, follow each
// other closely and overlap horizontally; a line that starts with section numbering after a
// heading-like line starts a block of its own.
class BlockBuilder {
public:
    explicit BlockBuilder(double bodyFontSize);

    std::vector<Block> build(const PageText& page) const;

    // The font size most characters of the document are set in, rounded to half a point.
    static double bodyFontSize(const std::vector<PageText>& pages);

private:
    struct Line;
    std::vector<Line> buildLines(const PageText& page) const;
    bool continuesBlock(const Block& block, const Line& previous, const Line& next) const;

    double m_bodyFontSize;
};

} // namespace aiservice
