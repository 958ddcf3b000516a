/*
 * Builds small PDF documents in memory from a description of pages, filled shapes, images, text
 * lines, outline entries and structure tags. Callers first collect pages, outline items and tags
 * in the writer's member lists; toBytes() then turns these into PDF objects through qpdf and
 * serialises them. Within it, the characters used by CJK lines are numbered before the fonts are
 * made, because both the fonts' Unicode maps and the page content depend on those numbers. The
 * helpers produce fragments of content-stream syntax, so their spacing and operator order matter.
 * write() and toEncryptedBytes() both start from the bytes of toBytes().
 */
#include "testpdfwriter.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <locale>
#include <sstream>

namespace testpdf {

namespace {

// Decodes UTF-8 leniently: a broken sequence yields U+FFFD and the decoder moves on.
std::vector<char32_t> decodeUtf8(const std::string& text)
{
    std::vector<char32_t> out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the number of continuation bytes: 110 means 1, 1110 means
        // 2, 11110 means 3. A stray continuation byte or another invalid lead gives -1.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // The test for -1 must come first, since adding a negative extra to the unsigned index
        // would wrap. The second half catches a sequence cut off by the end of the text; only one
        // byte is skipped, so decoding resumes at the very next one.
        if (extra < 0 || i + extra >= text.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 1, 2 or 3
        // continuation bytes. For C3 A9 the lead leaves 3, and 3 << 6 | 0x29 gives U+00E9.
        char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(cp);
        i += extra + 1;
    }
    return out;
}

// Sets the fill colour: rgb where it is not 0, else the grey.
void writeFillColour(std::ostream& content, double gray, unsigned rgb)
{
    // Zero stands for "no colour given", so black is reached through the grey value instead.
    // Components are scaled from 0..255 to the 0..1 that rg expects.
    if (rgb != 0)
        content << double((rgb >> 16) & 0xffu) / 255 << ' ' << double((rgb >> 8) & 0xffu) / 255 << ' '
                << double(rgb & 0xffu) / 255 << " rg ";
    else
        content << gray << " g ";
}

// Emits one closed path in page space (origin at the bottom left, y upwards) and fills it. Unlike
// text lines, the box is not adjusted for page rotation or the crop box.
void writeFill(std::ostream& content, const Fill& fill)
{
    writeFillColour(content, fill.gray, fill.rgb);
    const Box& b = fill.box;
    const double midX = (b.x0 + b.x1) / 2, midY = (b.y0 + b.y1) / 2;
    switch (fill.shape) {
    case FillShape::Rectangle:
        content << b.x0 << ' ' << b.y0 << ' ' << b.x1 - b.x0 << ' ' << b.y1 - b.y0 << " re";
        break;
    // Covers the same area as the re operator but spelled out as separate line segments, so a
    // reader meets a rectangle that is not declared as one.
    case FillShape::Lines:
        content << b.x0 << ' ' << b.y0 << " m " << b.x1 << ' ' << b.y0 << " l " << b.x1 << ' ' << b.y1 << " l "
                << b.x0 << ' ' << b.y1 << " l h";
        break;
    case FillShape::Rounded: {
        // The corner radius is a quarter of the shorter side, so a 40 by 20 box gets corners of 5
        // and straight edges remain on all sides.
        const double r = std::min(b.x1 - b.x0, b.y1 - b.y0) / 4;
        // The path runs anticlockwise from the bottom edge. The v operator takes the current point
        // as its first control point, so its operands are the second control point, here the box's
        // corner, and the end point on the next edge.
        content << b.x0 + r << ' ' << b.y0 << " m " << b.x1 - r << ' ' << b.y0 << " l " << b.x1 << ' ' << b.y0 << ' '
                << b.x1 << ' ' << b.y0 + r << " v " << b.x1 << ' ' << b.y1 - r << " l " << b.x1 << ' ' << b.y1 << ' '
                << b.x1 - r << ' ' << b.y1 << " v " << b.x0 + r << ' ' << b.y1 << " l " << b.x0 << ' ' << b.y1 << ' '
                << b.x0 << ' ' << b.y1 - r << " v " << b.x0 << ' ' << b.y0 + r << " l " << b.x0 << ' ' << b.y0 << ' '
                << b.x0 + r << ' ' << b.y0 << " v h";
        break;
    }
    case FillShape::Diamond:
        content << midX << ' ' << b.y0 << " m " << b.x1 << ' ' << midY << " l " << midX << ' ' << b.y1 << " l " << b.x0
                << ' ' << midY << " l h";
        break;
    }
    // Resetting the fill to black keeps this colour from leaking into later text, which sets no
    // colour of its own when it is plain black.
    content << " f 0 g\n";
}

// Writes a parenthesised PDF string with one byte per code point. Code points above 255 cannot be
// represented and become a question mark, as do the U+FFFD marks left by decodeUtf8().
std::string literalString(const std::string& utf8)
{
    std::string out = "(";
    for (char32_t cp : decodeUtf8(utf8)) {
        const unsigned char byte = cp < 256 ? static_cast<unsigned char>(cp) : '?';
        // Unescaped parentheses or backslashes would change where the string ends or how it is
        // read.
        if (byte == '(' || byte == ')' || byte == '\\') {
            out += '\\';
            out += char(byte);
        } else if (byte < 32 || byte > 126) {
            char octal[8];
            // Always three octal digits, so a digit that follows in the text is not taken as part
            // of the escape: U+00E9 becomes \351.
            std::snprintf(octal, sizeof octal, "\\%03o", byte);
            out += octal;
        } else {
            out += char(byte);
        }
    }
    return out + ")";
}

// Four uppercase hex digits, the width of one two-byte character code; higher bits are dropped.
std::string hex4(unsigned value)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04X", value & 0xFFFF);
    return buffer;
}

// Gives UTF-16BE hex as a ToUnicode map needs it. Code points beyond U+FFFF become a surrogate
// pair: U+1F600 leaves 0xF600 after the subtraction, which splits into D83D and DE00.
std::string utf16Hex(char32_t cp)
{
    if (cp < 0x10000)
        return hex4(unsigned(cp));
    cp -= 0x10000;
    return hex4(0xD800 + unsigned(cp >> 10)) + hex4(0xDC00 + unsigned(cp & 0x3FF));
}

// These names must match the keys of the font dictionary built in toBytes(). /F5 and /F6 are
// present there only if some CJK line has text.
const char* fontResource(Font font)
{
    switch (font) {
    case Font::Helvetica:
        return "/F1";
    case Font::HelveticaBold:
        return "/F2";
    case Font::Times:
        return "/F3";
    case Font::TimesBold:
        return "/F4";
    case Font::Cjk:
        return "/F5";
    case Font::CjkGothic:
        return "/F6";
    case Font::Symbol:
        return "/F7";
    case Font::Courier:
        return "/F8";
    case Font::CourierBold:
        return "/F9";
    case Font::TimesBoldItalic:
        return "/F10";
    }
    return "/F1";
}

// Lower-left and upper-right corners in the page's own unrotated space.
struct PageBox {
    double x0, y0, x1, y1;
};

// The crop box wins over the full page; displayed sizes and text positions are measured against
// this box.
PageBox visibleBox(const Page& page)
{
    if (page.hasCropBox)
        return {page.cropBox.x0, page.cropBox.y0, page.cropBox.x1, page.cropBox.y1};
    return {0, 0, page.width, page.height};
}

// The remainder of a negative number is negative in C++, hence the added 360: -90 becomes 270, and
// 450 becomes 90.
int normalisedRotation(int rotate)
{
    return ((rotate % 360) + 360) % 360;
}

// Text matrix that puts the line's baseline start at the displayed point and keeps the
// glyphs upright as the page is shown.
std::string textMatrix(const Page& page, const TextLine& line)
{
    // The line's x and y count from the top left corner of the visible box as displayed, with y
    // downwards. Each case finds which corner of the unrotated box that is: bottom left for 90,
    // bottom right for 180, top right for 270.
    const PageBox box = visibleBox(page);
    const double dx = line.x;
    const double dy = line.y;
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    // With turnedText the rotation is ignored, so the text is laid out for the unrotated page and
    // turns along with it when shown.
    switch (page.turnedText ? 0 : normalisedRotation(page.rotate)) {
    case 90:
        a = 0, b = 1, c = -1, d = 0, e = box.x0 + dy, f = box.y0 + dx;
        break;
    case 180:
        a = -1, b = 0, c = 0, d = -1, e = box.x1 - dx, f = box.y0 + dy;
        break;
    case 270:
        a = 0, b = -1, c = 1, d = 0, e = box.x1 - dy, f = box.y1 - dx;
        break;
    default:
        // On an unrotated 612 by 792 page, a line at (72, 90) starts at (72, 702).
        e = box.x0 + dx, f = box.y1 - dy;
        break;
    }
    if (line.vertical) {
        // A quarter turn clockwise, (x, y) to (y, -x) in the page's space, which the display
        // shows as a quarter turn clockwise too; the line keeps its starting point.
        const double ta = b, tb = -a, tc = d, td = -c;
        // The new values go through temporaries because they depend on the old ones. Upright text
        // (1 0 0 1) becomes (0 -1 1 0) and reads downwards; e and f stay untouched.
        a = ta, b = tb, c = tc, d = td;
    }
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << a << ' ' << b << ' ' << c << ' ' << d << ' ' << e << ' ' << f << " Tm";
    return out.str();
}

// Coordinates are written with at most three decimals, in the lower-left, upper-right order of PDF
// rectangles.
QPDFObjectHandle rectangle(double x0, double y0, double x1, double y1)
{
    auto array = QPDFObjectHandle::newArray();
    array.appendItem(QPDFObjectHandle::newReal(x0, 3));
    array.appendItem(QPDFObjectHandle::newReal(y0, 3));
    array.appendItem(QPDFObjectHandle::newReal(x1, 3));
    array.appendItem(QPDFObjectHandle::newReal(y1, 3));
    return array;
}

// Refers to a standard Type 1 font by name, with no font file embedded. The WinAnsi encoding
// agrees with the bytes of literalString() for printable ASCII and for U+00A0 to U+00FF.
QPDFObjectHandle standardFont(QPDF& pdf, const char* baseFont)
{
    auto font = QPDFObjectHandle::newDictionary();
    font.replaceKey("/Type", QPDFObjectHandle::newName("/Font"));
    font.replaceKey("/Subtype", QPDFObjectHandle::newName("/Type1"));
    font.replaceKey("/BaseFont", QPDFObjectHandle::newName(baseFont));
    font.replaceKey("/Encoding", QPDFObjectHandle::newName("/WinAnsiEncoding"));
    return pdf.makeIndirectObject(font);
}

// Decides both which lines contribute to the CID table and which are written as hex codes, so the
// two uses cannot drift apart.
bool isCjk(Font font)
{
    return font == Font::Cjk || font == Font::CjkGothic;
}

// Builds a composite font whose two-byte codes are the CIDs themselves, through Identity-H. No
// font program is embedded, so the ToUnicode map is what leads from a code back to its character.
// The name in baseFont must carry its leading slash, as it is spliced into PDF syntax.
QPDFObjectHandle cjkFont(QPDF& pdf, const std::map<char32_t, unsigned>& cids, const std::string& baseFont)
{
    std::ostringstream cmap;
    cmap << "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
            "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
            "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
            "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    auto it = cids.begin();
    while (it != cids.end()) {
        std::ostringstream chunk;
        int count = 0;
        // A bfchar block may hold at most 100 entries, so 250 characters give blocks of 100, 100
        // and 50. The entries are gathered separately because the count has to precede them.
        for (; it != cids.end() && count < 100; ++it, ++count)
            chunk << '<' << hex4(it->second) << "> <" << utf16Hex(it->first) << ">\n";
        cmap << count << " beginbfchar\n" << chunk.str() << "endbfchar\n";
    }
    cmap << "endcmap\nCMapName currentdict /CIDInit /ProcSet findresource exch defineresource pop\n"
            "end\nend\n";

    auto descriptor = QPDFObjectHandle::parse("<< /Type /FontDescriptor /FontName " + baseFont
                                              + " /Flags 4 /FontBBox [0 -120 1000 880] /ItalicAngle 0"
                                              " /Ascent 880 /Descent -120 /CapHeight 700 /StemV 80 >>");
    // With /DW 1000 and no width array, every glyph advances by one full em.
    auto cidFont = QPDFObjectHandle::parse("<< /Type /Font /Subtype /CIDFontType2 /BaseFont " + baseFont
                                           + " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity)"
                                           " /Supplement 0 >> /DW 1000 /CIDToGIDMap /Identity >>");
    cidFont.replaceKey("/FontDescriptor", pdf.makeIndirectObject(descriptor));
    auto descendants = QPDFObjectHandle::newArray();
    descendants.appendItem(pdf.makeIndirectObject(cidFont));

    auto font = QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type0 /BaseFont " + baseFont
                                        + " /Encoding /Identity-H >>");
    font.replaceKey("/DescendantFonts", descendants);
    font.replaceKey("/ToUnicode", QPDFObjectHandle::newStream(&pdf, cmap.str()));
    return pdf.makeIndirectObject(font);
}

} // namespace

// A quarter turn swaps the sides: a 612 by 792 page with rotation 90 or 270 is 792 wide as
// displayed.
double Page::displayedWidth() const
{
    const PageBox box = visibleBox(*this);
    const int r = normalisedRotation(rotate);
    return (r == 90 || r == 270) ? box.y1 - box.y0 : box.x1 - box.x0;
}

// Counterpart of displayedWidth(), swapping the sides under the same condition.
double Page::displayedHeight() const
{
    const PageBox box = visibleBox(*this);
    const int r = normalisedRotation(rotate);
    return (r == 90 || r == 270) ? box.x1 - box.x0 : box.y1 - box.y0;
}

// The returned reference is to the stored page, so lines, fills and flags set through it end up in
// the document.
Page& TestPdfWriter::addPage(double width, double height)
{
    Page page;
    page.width = width;
    page.height = height;
    m_pages.push_back(page);
    return m_pages.back();
}

// The index counts from 0 and is not checked here; an entry whose index matches no page is still
// written by toBytes(), but without a destination.
void TestPdfWriter::addOutlineItem(const std::string& title, int pageIndex)
{
    m_outline.push_back({title, pageIndex});
}

// Both indices count from 0. A tag that matches no line marks no content, and if a line is tagged
// twice the later type wins.
void TestPdfWriter::tagLine(int pageIndex, int lineIndex, const std::string& structureType)
{
    m_tags.push_back({pageIndex, lineIndex, structureType});
}

// Encrypts by reading the finished plain document back in and writing it again. The permission
// flags are all granted, and the final true also encrypts the metadata.
std::string TestPdfWriter::toEncryptedBytes() const
{
    const std::string plain = toBytes();
    QPDF pdf;
    // qpdf reads from this memory without copying it, so the string must outlive the QPDF object;
    // declaring it first ensures that.
    pdf.processMemoryFile("plain", plain.data(), plain.size());
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.setR6EncryptionParameters("user-secret", "owner-secret", true, true, true, true, true, true,
        qpdf_r3p_full, true);
    writer.write();
    std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

// Serialises everything collected so far. The member lists are only read, so the call can be
// repeated and pages may be added in between.
std::string TestPdfWriter::toBytes() const
{
    QPDF pdf;
    pdf.emptyPDF();

    // First pass: gather the distinct code points of the CJK lines, with 0 as a placeholder
    // number.
    std::map<char32_t, unsigned> cids;
    for (const Page& page : m_pages)
        for (const TextLine& line : page.lines)
            if (isCjk(line.font))
                for (char32_t cp : decodeUtf8(line.text))
                    cids.emplace(cp, 0);
    // CIDs follow code point order and start at 1, since CID 0 is the glyph for undefined
    // characters. If the text uses only U+4E00 and U+4E8C, they become 1 and 2.
    unsigned nextCid = 1;
    for (auto& entry : cids)
        entry.second = nextCid++;

    auto fonts = QPDFObjectHandle::newDictionary();
    fonts.replaceKey("/F1", standardFont(pdf, "/Helvetica"));
    fonts.replaceKey("/F2", standardFont(pdf, "/Helvetica-Bold"));
    fonts.replaceKey("/F3", standardFont(pdf, "/Times-Roman"));
    fonts.replaceKey("/F4", standardFont(pdf, "/Times-Bold"));
    // Symbol has its own built-in encoding, so it is made without the WinAnsi entry that
    // standardFont() would add.
    auto symbol = QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Symbol >>");
    fonts.replaceKey("/F7", pdf.makeIndirectObject(symbol));
    fonts.replaceKey("/F8", standardFont(pdf, "/Courier"));
    fonts.replaceKey("/F9", standardFont(pdf, "/Courier-Bold"));
    fonts.replaceKey("/F10", standardFont(pdf, "/Times-BoldItalic"));
    if (!cids.empty()) {
        fonts.replaceKey("/F5", cjkFont(pdf, cids, "/TestCJK-Regular"));
        fonts.replaceKey("/F6", cjkFont(pdf, cids, "/TestCJKGothic-Regular"));
    }
    auto resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/Font", fonts);
    // Marked-content ids count from 0 on every page, so one /MCn per id serves all pages.
    auto properties = QPDFObjectHandle::newDictionary();
    // Ids are handed out only to tagged lines, so the number of lines on a page is an upper bound
    // for the names it needs.
    for (const Page& page : m_pages)
        for (size_t i = 0; page.namedMarkedContent && i < page.lines.size(); ++i)
            properties.replaceKey("/MC" + std::to_string(i), QPDFObjectHandle::parse("<< /MCID " + std::to_string(i) + " >>"));
    if (properties.getDictAsMap().size() > 0)
        resources.replaceKey("/Properties", properties);

    // One tag anywhere makes the whole document tagged; every page then gets an entry in the
    // parent tree, even if its array is empty.
    const bool tagged = !m_tags.empty();
    auto structRoot = QPDFObjectHandle::newNull();
    auto structKids = QPDFObjectHandle::newArray();
    auto parentNums = QPDFObjectHandle::newArray();
    if (tagged) {
        // The root must be an indirect object before the pages are built, because the structure
        // elements refer to it as their parent. Its children are attached after the loop.
        structRoot = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /StructTreeRoot >>"));
        pdf.getRoot().replaceKey("/MarkInfo", QPDFObjectHandle::parse("<< /Marked true >>"));
    }

    QPDFPageDocumentHelper pages(pdf);
    std::vector<QPDFObjectHandle> pageObjects;
    for (size_t p = 0; p < m_pages.size(); ++p) {
        const Page& page = m_pages[p];
        auto pageDict = QPDFObjectHandle::newDictionary();
        pageDict.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
        pageDict.replaceKey("/MediaBox", rectangle(0, 0, page.width, page.height));
        if (page.hasCropBox)
            pageDict.replaceKey("/CropBox",
                                rectangle(page.cropBox.x0, page.cropBox.y0, page.cropBox.x1, page.cropBox.y1));
        if (normalisedRotation(page.rotate) != 0)
            pageDict.replaceKey("/Rotate", QPDFObjectHandle::newInteger(normalisedRotation(page.rotate)));
        pageDict.replaceKey("/Resources", resources);
        auto pageObject = pdf.makeIndirectObject(pageDict);

        // Collects this page's tags by line index, so the loop over the lines can look them up
        // directly.
        std::map<size_t, std::string> lineTags;
        for (const Tag& tag : m_tags)
            if (tag.page == int(p))
                lineTags[size_t(tag.line)] = tag.type;
        auto pageParents = QPDFObjectHandle::newArray();

        // PDF numbers have a decimal point, whatever the program's global locale says.
        std::ostringstream content;
        content.imbue(std::locale::classic());
        // Shapes and images come before the text, so the text is painted on top of them.
        for (const Fill& fill : page.fills)
            writeFill(content, fill);
        for (const Box& image : page.images)
            content << "q " << image.x1 - image.x0 << " 0 0 " << image.y1 - image.y0 << ' ' << image.x0 << ' '
                    << image.y0 << " cm BI /W 2 /H 2 /BPC 8 /CS /G ID 0p@P EI Q\n";
        // Counts tagged lines only. It has to advance in step with pageParents, because a reader
        // finds the structure element for an id by using that id as the index into the array.
        int mcid = 0;
        for (size_t l = 0; l < page.lines.size(); ++l) {
            const TextLine& line = page.lines[l];
            const auto tag = lineTags.find(l);
            if (tag != lineTags.end()) {
                if (page.namedMarkedContent)
                    content << '/' << tag->second << " /MC" << mcid << " BDC\n";
                else
                    content << '/' << tag->second << " <</MCID " << mcid << ">> BDC\n";
                // The six bytes of image data spell the operators EMC and BT. A reader that does
                // not skip inline image data would close the marked content too early.
                if (page.inlineImageInMarks)
                    content << "q 6 0 0 1 0 0 cm BI /W 6 /H 1 /BPC 8 /CS /G ID EMC BT EI Q\n";
                // Links the structure tree to the page: /Pg names the page and the integer /K
                // names the marked-content id on it.
                auto element = QPDFObjectHandle::newDictionary();
                element.replaceKey("/Type", QPDFObjectHandle::newName("/StructElem"));
                element.replaceKey("/S", QPDFObjectHandle::newName("/" + tag->second));
                element.replaceKey("/P", structRoot);
                element.replaceKey("/Pg", pageObject);
                element.replaceKey("/K", QPDFObjectHandle::newInteger(mcid));
                element = pdf.makeIndirectObject(element);
                structKids.appendItem(element);
                pageParents.appendItem(element);
            }
            // Opens a second marked-content level inside the tag, if there is one. The q here is
            // matched by the Q before the inner EMC, so the nesting closes in reverse order.
            if (!line.actualText.empty())
                content << "/Span << /ActualText " << literalString(line.actualText) << " >> BDC q ";
            // Black text relies on the current fill already being black, which holds because each
            // colour change is followed by 0 g.
            const bool filled = line.gray > 0 || line.rgb != 0;
            if (filled)
                writeFillColour(content, line.gray, line.rgb);
            content << "BT " << fontResource(line.font) << ' ' << line.size << " Tf " << textMatrix(page, line) << ' ';
            if (line.charSpacing != 0)
                content << line.charSpacing << " Tc ";
            // CJK text is written as four hex digits per character. Each lookup finds a number,
            // since the first pass decoded the same lines.
            if (isCjk(line.font)) {
                content << '<';
                for (char32_t cp : decodeUtf8(line.text))
                    content << hex4(cids[cp]);
                content << "> Tj";
            } else {
                content << literalString(line.text) << " Tj";
            }
            // Character spacing outlives the text object, so without this reset it would also
            // spread the lines that follow.
            if (line.charSpacing != 0)
                content << " 0 Tc";
            content << " ET\n";
            if (filled)
                content << "0 g\n";
            if (!line.actualText.empty())
                content << "Q EMC\n";
            if (tag != lineTags.end()) {
                content << "EMC\n";
                ++mcid;
            }
        }
        // The parent tree is a number tree, a flat list of key and value pairs with ascending
        // keys. The page index serves as key and must equal the page's /StructParents.
        if (tagged) {
            pageObject.replaceKey("/StructParents", QPDFObjectHandle::newInteger(int(p)));
            parentNums.appendItem(QPDFObjectHandle::newInteger(int(p)));
            parentNums.appendItem(pdf.makeIndirectObject(pageParents));
        }
        pageObject.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content.str()));
        // The false argument appends the page at the end, which keeps the page order and the
        // 0-based indices valid.
        pages.addPage(QPDFPageObjectHelper(pageObject), false);
        // Keeps the page as it now stands in the document, for the outline destinations below.
        pageObjects.push_back(pdf.getAllPages().back());
    }

    if (tagged) {
        structRoot.replaceKey("/K", structKids);
        auto parentTree = QPDFObjectHandle::newDictionary();
        parentTree.replaceKey("/Nums", parentNums);
        structRoot.replaceKey("/ParentTree", pdf.makeIndirectObject(parentTree));
        // The keys in use run from 0 to the page count minus 1, so the count is the next free one.
        structRoot.replaceKey("/ParentTreeNextKey", QPDFObjectHandle::newInteger(int(m_pages.size())));
        pdf.getRoot().replaceKey("/StructTreeRoot", structRoot);
    }

    if (!m_outline.empty()) {
        auto outlines = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Outlines >>"));
        std::vector<QPDFObjectHandle> items;
        for (const OutlineItem& entry : m_outline) {
            auto item = QPDFObjectHandle::newDictionary();
            item.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(entry.title));
            item.replaceKey("/Parent", outlines);
            // The sign is tested before the cast, as a negative index would turn into a huge
            // unsigned number.
            if (entry.page >= 0 && size_t(entry.page) < pageObjects.size()) {
                auto dest = QPDFObjectHandle::newArray();
                dest.appendItem(pageObjects[size_t(entry.page)]);
                dest.appendItem(QPDFObjectHandle::newName("/XYZ"));
                // Nulls for left, top and zoom tell the viewer to keep its current values when it
                // jumps to the page.
                dest.appendItem(QPDFObjectHandle::newNull());
                dest.appendItem(QPDFObjectHandle::newNull());
                dest.appendItem(QPDFObjectHandle::newNull());
                item.replaceKey("/Dest", dest);
            }
            items.push_back(pdf.makeIndirectObject(item));
        }
        // The siblings are linked in a second pass because /Next needs the indirect object of an
        // item that comes later. The outline is a single flat level.
        for (size_t i = 0; i < items.size(); ++i) {
            if (i > 0)
                items[i].replaceKey("/Prev", items[i - 1]);
            if (i + 1 < items.size())
                items[i].replaceKey("/Next", items[i + 1]);
        }
        outlines.replaceKey("/First", items.front());
        outlines.replaceKey("/Last", items.back());
        outlines.replaceKey("/Count", QPDFObjectHandle::newInteger(int(items.size())));
        pdf.getRoot().replaceKey("/Outlines", outlines);
    }

    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    // A fixed document ID instead of a generated one, so the ID does not differ between runs.
    writer.setStaticID(true);
    writer.write();
    // getBuffer() hands over ownership of the buffer, so it is held in a unique_ptr and freed
    // after the copy.
    std::unique_ptr<Buffer> buffer(writer.getBuffer());
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

// Reports failure through the return value, including exceptions derived from std::exception. The
// error pointer may be null, and the string is left alone on success.
bool TestPdfWriter::write(const std::string& path, std::string* error) const
{
    try {
        // The bytes are built before the file is opened, so a failure while building does not
        // truncate an existing file.
        const std::string bytes = toBytes();
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (!file) {
            if (error)
                *error = "cannot create " + path;
            return false;
        }
        const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        // The file is closed even after a short write, and the result counts: buffered data may
        // reach the disk only now, so a full disk can show up here first.
        const bool closed = std::fclose(file) == 0;
        if (!(ok && closed) && error)
            *error = "cannot write " + path;
        return ok && closed;
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        return false;
    }
}

TestPdfWriter TestPdfWriter::sample(int pages)
{
    TestPdfWriter pdf;
    for (int p = 0; p < pages; ++p) {
        Page& page = pdf.addPage();
        page.lines.push_back({72, 90, 18, Font::HelveticaBold, std::to_string(p + 1) + " Section " + std::to_string(p + 1)});
        for (int l = 0; l < 12; ++l)
            page.lines.push_back({72, 130 + 14.0 * l, 10, Font::Times,
                                  "Body text of the sample document, line " + std::to_string(l + 1) + "."});
    }
    return pdf;
}

} // namespace testpdf
