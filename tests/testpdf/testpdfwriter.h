#pragma once

// Writes small PDFs for tests: text lines in standard fonts at chosen places, pages with
// /Rotate and CropBox offsets, an optional outline, and CJK text that text extractors can
// read back (a Type0 font with Identity-H encoding and a ToUnicode CMap, no font program).
//
// Positions are given as the page is displayed: in points, from the top-left corner of the
// page's CropBox after its /Rotate, y pointing down to the baseline of the line. The writer
// turns them into the page's default user space and draws the text upright on the display.
//
//     testpdf::TestPdfWriter pdf;
//     testpdf::Page& page = pdf.addPage();          // US Letter, no rotation
//     page.lines.push_back({72, 90, 24, testpdf::Font::HelveticaBold, "1 Introduction"});
//     pdf.addOutlineItem("Intro", 0);
//     std::string error;
//     if (!pdf.write("/tmp/x.pdf", &error)) ...

#include <string>
#include <vector>

namespace testpdf {

enum class Font {
    Helvetica,
    HelveticaBold,
    Times,
    TimesBold,
    Cjk, // any text, UTF-8; drawn with a CID font whose ToUnicode maps each glyph back
    CjkGothic, // the same, with a sans-serif (gothic) face's name
    Symbol, // the standard symbol font: "abc" reads back as Greek letters
    Courier,
    CourierBold,
    TimesBoldItalic,
};

struct TextLine {
    double x = 72; // displayed x of the line start, points from the left edge
    double y = 72; // displayed y of the baseline, points from the top edge
    double size = 10;
    Font font = Font::Helvetica;
    std::string text; // UTF-8; the standard fonts take Latin-1 characters only
    double gray = 0; // fill colour, 0 black to 1 white
    bool vertical = false; // runs top to bottom on the display, turned a quarter clockwise
    // A replacement text (/ActualText, Latin-1) around the line; the line's font is then set
    // inside q ... Q, so that no font is current where the sequence ends.
    std::string actualText = {};
    double charSpacing = 0; // extra space after each character (Tc), in points: letter-spaced text
    unsigned rgb = 0; // fill colour 0xRRGGBB where not 0 (gray then does not count)
};

struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0; // default user space, x0 < x1, y0 < y1
};

// How a fill's outline is drawn.
enum class FillShape {
    Rectangle, // re
    Lines,     // moveto, three linetos, closepath
    Rounded,   // sides as lines, corners as curves of a quarter of the shorter side
    Diamond,   // the box's side midpoints joined: a shape, no box
};

// An area filled in grey or a colour, drawn before the page's text (a shaded box, a heading
// bar).
struct Fill {
    Box box; // default user space
    double gray = 0; // 0 black to 1 white
    unsigned rgb = 0; // fill colour 0xRRGGBB where not 0 (gray then does not count)
    FillShape shape = FillShape::Rectangle;
};

struct Page {
    double width = 612; // MediaBox [0 0 width height]
    double height = 792;
    int rotate = 0; // /Rotate: 0, 90, 180 or 270
    // The text is drawn upright in the page's own space, as on a page that was turned later:
    // the display shows it turned by /Rotate, and line positions are taken on the page
    // without its rotation.
    bool turnedText = false;
    bool hasCropBox = false;
    Box cropBox;
    std::vector<TextLine> lines;
    std::vector<Fill> fills;
    std::vector<Box> images; // grey pictures, drawn after the fills, before the text
    // Tagged lines name their marked-content dictionary in the page's /Properties instead of
    // writing it inline.
    bool namedMarkedContent = false;
    // Each tagged line's marked content starts with a small inline image whose data reads
    // like content operators ("EMC BT").
    bool inlineImageInMarks = false;

    // The page as displayed, in points: CropBox (or MediaBox) size, swapped for 90 and 270.
    double displayedWidth() const;
    double displayedHeight() const;
};

class TestPdfWriter {
public:
    // The returned reference stays valid until the next addPage.
    Page& addPage(double width = 612, double height = 792);
    Page& page(int index) { return m_pages.at(index); }
    int pageCount() const { return int(m_pages.size()); }

    // A top-level outline item that jumps to the top of the page (0-based index).
    void addOutlineItem(const std::string& title, int pageIndex);

    // Marks the document as tagged, with a structure element of the given type (for example
    // "H1" or "P") around the line; the line must already be on the page.
    void tagLine(int pageIndex, int lineIndex, const std::string& structureType);

    bool write(const std::string& path, std::string* error = nullptr) const;
    std::string toBytes() const;
    // The same document encrypted (AES-256, user password "user-secret"), for readers that
    // must refuse it.
    std::string toEncryptedBytes() const;

    // A ready-made document of `pages` pages, each with a heading and a few body lines;
    // handy where only the size of the file matters.
    static TestPdfWriter sample(int pages);

private:
    struct OutlineItem {
        std::string title;
        int page;
    };
    struct Tag {
        int page;
        int line;
        std::string type;
    };
    std::vector<Page> m_pages;
    std::vector<OutlineItem> m_outline;
    std::vector<Tag> m_tags;
};

} // namespace testpdf
