/*
 * Turns the heading tags of a PDF's structure tree into heading levels for blocks of text that
 * were recognised before. Inside read, StructureWalker first collects page, MCID and level of the
 * content under headings; MarkedTextLocator then follows each such page's content stream to the
 * point where a marked sequence starts drawing; last, that point is converted to the coordinates
 * of the block boxes and given to the nearest block. Page numbers are 0-based and index both the
 * QPDF pages and the DocumentText, so the two must come from the same file.
 */
#include "taggedstructurereader.h"

#include "textorientation.h"

#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QUtil.hh>

#include <array>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace aiservice {

namespace {

// Files up to this size are read into memory for the structure's parse.
constexpr std::uintmax_t kMaxBytesInMemory = std::uintmax_t(64) << 20;

using Matrix = std::array<double, 6>; // a b c d e f, as PDF writes them

// PDF multiplies row vectors, so the order of the arguments matters: moving by (10, 20) and then
// doubling gives the offset (20, 40), while doubling first gives (10, 20).
Matrix multiply(const Matrix& m, const Matrix& n) // m then n
{
    return {m[0] * n[0] + m[1] * n[2],        m[0] * n[1] + m[1] * n[3],
            m[2] * n[0] + m[3] * n[2],        m[2] * n[1] + m[3] * n[3],
            m[4] * n[0] + m[5] * n[2] + n[4], m[4] * n[1] + m[5] * n[3] + n[5]};
}

const Matrix kIdentity = {1, 0, 0, 1, 0, 0};

// "/H" counts as level 1 and "/H3" as 3; "/H7", "/H10" and "/P" give 0, which the walker takes as
// "not a heading".
int headingLevel(const std::string& type)
{
    if (type == "/H")
        return 1;
    if (type.size() == 3 && type[0] == '/' && type[1] == 'H' && type[2] >= '1' && type[2] <= '6')
        return type[2] - '0';
    return 0;
}

// An MCID is unique only within its page, so a mark needs both numbers to name its content.
struct Mark {
    int page;
    int mcid;
    int level;
};

// Collects the marks depth first, in the order of the tree. The page map is held by reference and
// must outlive the walker.
class StructureWalker {
public:
    StructureWalker(const std::map<QPDFObjGen, int>& pages, QPDFObjectHandle roleMap)
        : m_pages(pages)
        , m_roleMap(roleMap)
    {
    }

    // Page and level are passed by value, so what an element sets holds for its descendants and
    // does not leak to its siblings. A Span inside an H2 still records level 2, because its own
    // type changes nothing.
    void walk(QPDFObjectHandle node, int page, int level, int depth)
    {
        // Bounds the recursion and the memory that a very deep or very large tree can take; the
        // marks gathered so far are still used.
        if (depth > 64 || m_marks.size() > 100000)
            return;
        // Each indirect object is entered once, which ends reference cycles and keeps a shared
        // element from being marked twice.
        if (node.isIndirect() && !m_visited.insert(node.getObjGen()).second)
            return;
        if (node.isArray()) {
            for (int i = 0; i < node.getArrayNItems(); ++i)
                walk(node.getArrayItem(i), page, level, depth + 1);
            return;
        }
        // A bare integer among the children is an MCID. It is kept only below a heading, and only
        // when a /Pg on the way down named a known page.
        if (node.isInteger()) {
            if (level > 0 && page >= 0)
                m_marks.push_back({page, node.getIntValueAsInt(), level});
            return;
        }
        if (!node.isDictionary())
            return;
        // This has to come before the /MCR branch, since a marked-content reference can name a
        // page of its own. A /Pg that is not in the map leaves the inherited page in force.
        QPDFObjectHandle pg = node.getKey("/Pg");
        if (pg.isIndirect()) {
            const auto found = m_pages.find(pg.getObjGen());
            if (found != m_pages.end())
                page = found->second;
        }
        if (node.getKey("/Type").isNameAndEquals("/MCR")) {
            // The integer branch above records the id; a missing /MCID arrives as null and records
            // nothing.
            walk(node.getKey("/MCID"), page, level, depth + 1);
            return;
        }
        QPDFObjectHandle type = node.getKey("/S");
        if (type.isName()) {
            std::string name = type.getName();
            // A custom type is translated by one lookup: if the role map sends "/Chapter" to
            // "/H1", the element gets level 1. A type that is already a heading keeps its own
            // level, whatever the map says.
            QPDFObjectHandle mapped = m_roleMap.isDictionary() ? m_roleMap.getKey(name) : QPDFObjectHandle();
            if (headingLevel(name) == 0 && mapped.isName())
                name = mapped.getName();
            if (headingLevel(name) > 0)
                level = headingLevel(name);
        }
        walk(node.getKey("/K"), page, level, depth + 1);
    }

    const std::vector<Mark>& marks() const { return m_marks; }

private:
    const std::map<QPDFObjGen, int>& m_pages;
    QPDFObjectHandle m_roleMap;
    std::set<QPDFObjGen> m_visited;
    std::vector<Mark> m_marks;
};

// One operand of a content stream operator, as far as the locator needs it: numbers keep
// their value, names their text, and a dictionary where it lies in the content.
struct Operand {
    enum Kind { Number, Name, Dictionary, Other };
    Kind kind = Other;
    double value = 0;
    std::string name;
    size_t begin = 0;
    size_t end = 0;
};

// Follows the graphics and text state of a content stream far enough to know where the
// first text of each wanted marked-content sequence is drawn, in default user space. It
// reads the stream token by token and builds no objects: only a marked-content dictionary
// written inline is parsed, when its BDC comes.
class MarkedTextLocator {
public:
    MarkedTextLocator(const std::set<int>& wanted, QPDFObjectHandle properties)
        : m_wanted(wanted)
        , m_properties(properties)
    {
    }

    // Operands come before their operator in PDF, so they are queued until a word arrives: "1 0 0
    // 1 72 700 cm" queues six numbers, which operate then uses. The local buffer owns the bytes
    // behind m_content, so the offsets kept in operands are usable only during this call.
    void locate(QPDFPageObjectHelper& page)
    {
        Pl_Buffer buffer("page contents");
        page.pipeContents(&buffer);
        std::shared_ptr<Buffer> content = buffer.getBufferSharedPointer();
        m_content = reinterpret_cast<const char*>(content->getBuffer());
        auto input = std::make_shared<BufferInputSource>("page contents", content.get());
        QPDFTokenizer tokenizer;
        tokenizer.allowEOF();
        std::vector<QPDFTokenizer::token_type_e> open; // arrays and dictionaries not yet closed
        size_t begin = 0;
        const size_t size = content->getSize();
        // Only wanted ids enter found, so equal sizes mean that every one is located and the rest
        // of the page can be skipped.
        while (size_t(input->tell()) < size && found.size() < m_wanted.size()) {
            // The last argument makes a malformed token come back as tt_bad instead of throwing,
            // so one damaged spot does not end the scan.
            const QPDFTokenizer::Token token = tokenizer.readToken(input, "page contents", true);
            const QPDFTokenizer::token_type_e type = token.getType();
            if (type == QPDFTokenizer::tt_eof)
                break;
            // Only the offset of the outermost bracket is kept. Everything inside is passed over,
            // so the numbers in a TJ array do not become operands of their own.
            if (type == QPDFTokenizer::tt_array_open || type == QPDFTokenizer::tt_dict_open) {
                if (open.empty())
                    begin = size_t(input->getLastOffset());
                open.push_back(type);
                continue;
            }
            if (!open.empty()) {
                if (type == QPDFTokenizer::tt_array_close || type == QPDFTokenizer::tt_dict_close) {
                    open.pop_back();
                    // A whole array or dictionary becomes a single operand, which keeps the
                    // operand counts that operate tests correct.
                    if (open.empty()) {
                        Operand operand;
                        if (type == QPDFTokenizer::tt_dict_close) {
                            operand.kind = Operand::Dictionary;
                            operand.begin = begin;
                            operand.end = size_t(input->tell());
                        }
                        push(std::move(operand));
                    }
                }
                continue;
            }
            if (type == QPDFTokenizer::tt_word) {
                operate(token.getValue());
                m_operands.clear();
                if (token.getValue() == "ID") {
                    // The inline image's data follows the one white-space character after ID.
                    char ch;
                    input->read(&ch, 1);
                    // Makes the tokenizer take the image bytes as one token; otherwise binary data
                    // could be read as operators.
                    tokenizer.expectInlineImage(input);
                    if (tokenizer.readToken(input, "page contents", true).getType() != QPDFTokenizer::tt_bad)
                        push(Operand());
                }
                continue;
            }
            // Strings, booleans and null stay Other: their value is not needed, but their place in
            // the operand count is.
            Operand operand;
            if (type == QPDFTokenizer::tt_integer) {
                operand.kind = Operand::Number;
                operand.value = double(QUtil::string_to_ll(token.getValue().c_str()));
            } else if (type == QPDFTokenizer::tt_real) {
                operand.kind = Operand::Number;
                operand.value = std::atof(token.getValue().c_str());
            } else if (type == QPDFTokenizer::tt_name) {
                operand.kind = Operand::Name;
                operand.name = token.getValue();
            }
            push(std::move(operand));
        }
    }

    std::map<int, std::pair<double, double>> found;

private:
    void push(Operand&& operand)
    {
        // No operator handled here takes more than six operands; the cap bounds the queue when
        // operands pile up without an operator.
        if (m_operands.size() < 16)
            m_operands.push_back(std::move(operand));
    }

    double number(size_t i) const
    {
        return i < m_operands.size() && m_operands[i].kind == Operand::Number ? m_operands[i].value : 0;
    }

    // The offset is multiplied in front of the line matrix, so it is measured in the line's own
    // scale: with 12 0 0 12 72 700, a move by (0, -1.2) leads to (72, 685.6).
    void translateLine(double tx, double ty)
    {
        m_lineMatrix = multiply({1, 0, 0, 1, tx, ty}, m_lineMatrix);
        m_textMatrix = m_lineMatrix;
    }

    // BDC takes a tag and a property list, which is either a name to look up in the page's
    // /Properties or an inline dictionary. -1 stands for a sequence without an id.
    int markedContentId()
    {
        if (m_operands.size() != 2)
            return -1;
        const Operand& operand = m_operands[1];
        QPDFObjectHandle dict;
        if (operand.kind == Operand::Name && m_properties.isDictionary())
            dict = m_properties.getKey(operand.name);
        else if (operand.kind == Operand::Dictionary)
            dict = QPDFObjectHandle::parse(std::string(m_content + operand.begin, operand.end - operand.begin), "marked content");
        if (dict.isDictionary() && dict.getKey("/MCID").isInteger())
            return dict.getKey("/MCID").getIntValueAsInt();
        return -1;
    }

    void operate(const std::string& op)
    {
        if (op == "q") {
            m_stack.push_back(m_ctm);
        } else if (op == "Q") {
            // A Q without a matching q is ignored and leaves the matrix as it is.
            if (!m_stack.empty()) {
                m_ctm = m_stack.back();
                m_stack.pop_back();
            }
        } else if (op == "cm" && m_operands.size() == 6) {
            m_ctm = multiply({number(0), number(1), number(2), number(3), number(4), number(5)}, m_ctm);
        } else if (op == "BT") {
            m_textMatrix = m_lineMatrix = kIdentity;
        } else if (op == "Tm" && m_operands.size() == 6) {
            m_textMatrix = m_lineMatrix = {number(0), number(1), number(2), number(3), number(4), number(5)};
        } else if (op == "Td" && m_operands.size() == 2) {
            translateLine(number(0), number(1));
        } else if (op == "TD" && m_operands.size() == 2) {
            // "0 -14 TD" moves down by 14 and also sets the leading to 14, so a later T* repeats
            // the same step.
            m_leading = -number(1);
            translateLine(number(0), number(1));
        } else if (op == "TL" && m_operands.size() == 1) {
            m_leading = number(0);
        } else if (op == "T*") {
            translateLine(0, -m_leading);
        } else if (op == "BDC" || op == "BMC") {
            // Sequences without an id are pushed too, so that each EMC closes the sequence it
            // belongs to.
            m_marked.push_back(op == "BDC" ? markedContentId() : -1);
        } else if (op == "EMC") {
            if (!m_marked.empty())
                m_marked.pop_back();
        } else if (op == "Tj" || op == "TJ" || op == "'" || op == "\"") {
            // Both quote operators go to the next line before they draw, so the move has to
            // precede the recording of the position.
            if (op == "'" || op == "\"")
                translateLine(0, -m_leading);
            // Marked sequences nest, so the text counts for each open one; an id that already has
            // a point keeps it.
            for (int mcid : m_marked) {
                if (mcid >= 0 && m_wanted.count(mcid) && !found.count(mcid)) {
                    const Matrix m = multiply(m_textMatrix, m_ctm);
                    found[mcid] = {m[4], m[5]};
                }
            }
        }
    }

    // Held by reference: the set must outlive the locator.
    const std::set<int>& m_wanted;
    QPDFObjectHandle m_properties;
    const char* m_content = nullptr;
    std::vector<Operand> m_operands;
    Matrix m_ctm = kIdentity;
    std::vector<Matrix> m_stack;
    Matrix m_textMatrix = kIdentity;
    Matrix m_lineMatrix = kIdentity;
    double m_leading = 0;
    std::vector<int> m_marked;
};

// Default user space to the displayed page (CropBox corner at the origin, after /Rotate).
std::pair<double, double> toDisplayed(QPDFPageObjectHelper& page, int rotate, double ux, double uy)
{
    QPDFObjectHandle box = page.getCropBox(true);
    double x0 = 0, y0 = 0, x1 = 612, y1 = 792;
    if (box.isRectangle()) {
        const QPDFObjectHandle::Rectangle r = box.getArrayAsRectangle();
        // A PDF rectangle may name any two opposite corners, so they are sorted first.
        x0 = std::min(r.llx, r.urx), y0 = std::min(r.lly, r.ury), x1 = std::max(r.llx, r.urx), y1 = std::max(r.lly, r.ury);
    }
    // The displayed y runs down from the top. On a 612 by 792 page, (72, 700) is shown at (72, 92)
    // without rotation and at (700, 72) with a rotation of 90.
    switch (rotate) {
    case 90:
        return {uy - y0, ux - x0};
    case 180:
        return {x1 - ux, uy - y0};
    case 270:
        return {y1 - uy, x1 - ux};
    default:
        return {ux - x0, y1 - uy};
    }
}

} // namespace

HeadingDetector::TaggedLevels TaggedStructureReader::read(const std::string& pdfPath, const DocumentText& document)
{
    HeadingDetector::TaggedLevels levels;
    try {
        // The tree's objects lie all over the file; read from memory, each one costs no seek
        // and read call of its own. A large file is read where it lies, so that its size is
        // not held a second time beside the recognition.
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        std::string bytes;
        std::error_code sizeError;
        const std::uintmax_t size = std::filesystem::file_size(pdfPath, sizeError);
        // If the size cannot be read, the file goes to processFile, whose failure ends in the
        // catch below.
        if (!sizeError && size <= kMaxBytesInMemory) {
            std::ifstream file(pdfPath, std::ios::binary);
            bytes.resize(size_t(size));
            if (!file.read(bytes.data(), std::streamsize(bytes.size())))
                return levels;
            // QPDF fetches objects on demand from this memory, so bytes must not change while the
            // tree and the pages are being read.
            pdf.processMemoryFile(pdfPath.c_str(), bytes.data(), bytes.size());
        } else {
            pdf.processFile(pdfPath.c_str());
        }
        QPDFObjectHandle root = pdf.getRoot().getKey("/StructTreeRoot");
        if (!root.isDictionary())
            return levels;
        std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
        std::map<QPDFObjGen, int> pageIndex;
        for (size_t i = 0; i < pages.size(); ++i)
            pageIndex[pages[i].getObjectHandle().getObjGen()] = int(i);
        StructureWalker walker(pageIndex, root.getKey("/RoleMap"));
        // Starting with page -1 and level 0 means that nothing is recorded until both a page and a
        // heading have been met.
        walker.walk(root.getKey("/K"), -1, 0, 0);

        std::map<int, std::map<int, int>> wantedByPage; // page -> mcid -> level
        // emplace keeps the first level when the tree names the same content twice.
        for (const Mark& mark : walker.marks())
            wantedByPage[mark.page].emplace(mark.mcid, mark.level);
        std::map<int, std::vector<size_t>> blocksByPage;
        for (size_t i = 0; i < document.blocks.size(); ++i)
            blocksByPage[document.blocks[i].page].push_back(i);

        for (const auto& entry : wantedByPage) {
            const int pageNumber = entry.first;
            // The recognised document may hold fewer pages than the PDF; marks beyond it have no
            // blocks to match.
            if (pageNumber < 0 || size_t(pageNumber) >= pages.size() || size_t(pageNumber) >= document.pages.size())
                continue;
            std::set<int> wanted;
            for (const auto& mcid : entry.second)
                wanted.insert(mcid.first);
            QPDFPageObjectHelper& page = pages[size_t(pageNumber)];
            MarkedTextLocator locator(wanted, page.getAttribute("/Resources", false).getKey("/Properties"));
            locator.locate(page);
            for (const auto& point : locator.found) {
                const PageText& text = document.pages[size_t(pageNumber)];
                const auto shown = toDisplayed(page, text.rotate, point.second.first, point.second.second);
                const Rect upright = TextOrientation::toUpright(text, Rect{shown.first, shown.second, shown.first, shown.second});

                // The block whose box lies nearest to the start of the marked text.
                size_t best = std::numeric_limits<size_t>::max();
                // The distance is 0 inside a box and must stay below 6. A point 3 to the left of a
                // box and 4 below it is 5 away and still matches; at equal distances the earlier
                // block wins.
                double bestDistance = 6; // points
                for (size_t index : blocksByPage[pageNumber]) {
                    const Rect& box = document.blocks[index].box;
                    const double dx = std::max({box.x0 - upright.x0, 0.0, upright.x0 - box.x1});
                    const double dy = std::max({box.y0 - upright.y0, 0.0, upright.y0 - box.y1});
                    const double distance = std::hypot(dx, dy);
                    if (distance < bestDistance) {
                        bestDistance = distance;
                        best = index;
                    }
                }
                // Points come in order of MCID, so when several fall on one block, the lowest id
                // sets its level.
                if (best != std::numeric_limits<size_t>::max())
                    levels.emplace(best, entry.second.at(point.first));
            }
        }
    } catch (const std::exception&) {
        // A structure tree that cannot be read is as good as none: the text decides.
        levels.clear();
    }
    // Needs the complete set of levels, since each one depends on those before it.
    makeRelative(&levels);
    return levels;
}

void TaggedStructureReader::makeRelative(HeadingDetector::TaggedLevels* levels)
{
    std::vector<int> open; // the tag levels of the headings still open, shallowest first
    for (auto& entry : *levels) {
        // Tags 2 4 3 become 1 2 2: the 3 closes the 4 but not the 2, so it stands at depth two.
        // Equal tags close each other and become siblings.
        while (!open.empty() && open.back() >= entry.second)
            open.pop_back();
        open.push_back(entry.second);
        entry.second = int(open.size());
    }
}

} // namespace aiservice
