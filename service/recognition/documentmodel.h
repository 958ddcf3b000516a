#pragma once

// The text of a PDF as the recognition sees it. All coordinates are points on the page as
// displayed: origin at the top-left corner of the CropBox after /Rotate, y pointing down.

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace aiservice {

// Headings are given levels 1 to this; deeper ones share the last.
constexpr int kMaxHeadingLevel = 5;

struct Rect {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double width() const { return x1 - x0; }
    double height() const { return y1 - y0; }
    void unite(const Rect& other)
    {
        if (x1 <= x0 && y1 <= y0) {
            *this = other;
            return;
        }
        x0 = std::min(x0, other.x0);
        y0 = std::min(y0, other.y0);
        x1 = std::max(x1, other.x1);
        y1 = std::max(y1, other.y1);
    }
};

struct Word {
    std::string text; // UTF-8
    Rect box;
    double fontSize = 0;
    bool bold = false;
    bool gothic = false; // a CJK sans-serif face (Hei, Gothic), the bold of CJK typesetting
    bool symbol = false; // a symbol font's glyphs (dingbats, music), not letters
    bool monospace = false; // a typewriter face (Courier, DejaVu Sans Mono, cmtt)
    bool italic = false;
    bool sans = false; // a sans-serif face
    bool spaceAfter = false;
    unsigned color = 0; // sRGB 0xRRGGBB of its first character
};

// A rectangle filled in one colour: a shaded box, a heading bar, the page's background.
struct Fill {
    Rect box;
    unsigned color = 0xffffff; // sRGB 0xRRGGBB, translucent fills blended onto white
};

struct PageText {
    int index = 0;
    double width = 0;  // displayed
    double height = 0;
    int rotate = 0;    // the page's /Rotate, 0, 90, 180 or 270
    // Quarter turns clockwise of the page's text on the display (TextOrientation); while it is
    // not 0, width, height and the word and block boxes are taken in the frame where the text
    // reads upright.
    int turn = 0;
    std::vector<Word> words; // in the reading order of the text engine
    std::vector<Fill> fills; // in drawing order, later ones over earlier ones
    std::vector<Rect> images; // where images are drawn: figures, pictures
};

struct Run {
    std::string text;
    double fontSize = 0;
    bool bold = false;
    bool symbol = false;
    bool monospace = false;
};

// One paragraph (or one heading, however many lines it wraps over).
struct Block {
    int page = 0;
    Rect box;
    std::vector<Run> runs;
    int lineCount = 0;
    double fontSize = 0; // the style of most of its characters
    bool bold = false;
    bool monospace = false; // most of its characters are in a typewriter face
    // Characters set in italic, monospace and sans-serif faces.
    size_t italicChars = 0;
    size_t monospaceChars = 0;
    size_t sansChars = 0;
    unsigned color = 0; // sRGB 0xRRGGBB of most of its characters
    int fill = -1; // the visible fill it is set on (PageFills): an index into its page's fills

    std::string text() const
    {
        std::string out;
        for (const Run& run : runs)
            out += run.text;
        return out;
    }
};

struct DocumentText {
    std::vector<PageText> pages;
    std::vector<Block> blocks; // reading order: page by page
};

} // namespace aiservice
