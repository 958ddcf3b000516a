/*
 * Walks a PDF's outline through its /First and /Next links and turns it into a tree of entries,
 * with a page and a position for each target that resolves. read() starts at the catalog's
 * /Outlines and readChildren() recurses; for each item, itemDestination() picks the target and
 * resolve() follows names and dictionaries until it reaches an array, which explicitDestination()
 * decodes. Damage is contained step by step: qpdf exceptions are caught close to where they arise,
 * so a bad item costs its own data and not the whole outline. The page index is built on first use
 * and then kept for the reader's lifetime.
 */
#include "npdfoutlinereader.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFNameTreeObjectHelper.hh>

#include <exception>

namespace {
// A named destination may name a dictionary whose /D is again a name; real files
// need one or two steps, loops need a stop.
constexpr int maxResolveHops = 8;

// NaN stands for a value left open, such as a null or missing coordinate; 0 would be a real
// position.
double numberOrNan(QPDFObjectHandle value)
{
    double number = 0;
    if (value.getValueAsNumber(number))
        return number;
    return std::nan("");
}
}

NPdfOutlineReader::NPdfOutlineReader(QPDF& pdf)
    : m_pdf(pdf)
{
}

QPDFObjectHandle NPdfOutlineReader::outlineRoot()
{
    try {
        QPDFObjectHandle outlines = m_pdf.getRoot().getKey("/Outlines");
        if (outlines.isDictionary())
            return outlines;
    } catch (const std::exception&) {
    }
    return QPDFObjectHandle();
}

std::vector<NPdfOutlineReader::Entry> NPdfOutlineReader::read()
{
    std::vector<Entry> items;
    // Cleared for each run, or a second read() would take every indirect item for a loop.
    m_seen.clear();
    QPDFObjectHandle root = outlineRoot();
    if (root.isInitialized()) {
        // The root is marked too, so a link leading back to it ends the list.
        if (root.isIndirect())
            m_seen[root.getObjGen()] = true;
        readChildren(root, 1, items);
    }
    return items;
}

// Siblings are followed in a loop and only children recurse, so a long flat list does not use up
// the stack. Top-level items have depth 1.
void NPdfOutlineReader::readChildren(QPDFObjectHandle parent, int depth, std::vector<Entry>& out)
{
    if (depth > maxDepth)
        return;
    QPDFObjectHandle item;
    try {
        item = parent.getKey("/First");
    } catch (const std::exception&) {
        return;
    }
    while (item.isDictionary()) {
        // An item reached twice means the /Next or /First links loop (or two
        // parents share it); it is listed once.
        if (item.isIndirect()) {
            if (m_seen.count(item.getObjGen()))
                break;
            // Marked before descending, so that an item below cannot list its own ancestor again.
            m_seen[item.getObjGen()] = true;
        }
        Entry entry;
        entry.object = item;
        // If reading a field throws, the entry stays in the list with what was read up to then,
        // and its children are still visited.
        try {
            QPDFObjectHandle title = item.getKey("/Title");
            if (title.isString())
                entry.title = QString::fromStdString(title.getUTF8Value());
            QPDFObjectHandle count = item.getKey("/Count");
            // Clamped before narrowing, since a /Count in the file may exceed an int: 5000000000
            // becomes 1000000000.
            if (count.isInteger())
                entry.count = int(qBound<long long>(-1000000000LL, count.getIntValue(), 1000000000LL));
            if (m_resolveDestinations)
                entry.destination = itemDestination(item);
        } catch (const std::exception&) {
        }
        readChildren(item, depth + 1, entry.children);
        out.push_back(std::move(entry));
        // Without a readable /Next the rest of this level is lost, but the entries gathered so far
        // remain.
        try {
            item = item.getKey("/Next");
        } catch (const std::exception&) {
            break;
        }
    }
}

// /Dest wins over /A. Actions other than GoTo, a web link for example, give an empty destination.
NPdfOutlineReader::Destination NPdfOutlineReader::itemDestination(QPDFObjectHandle item)
{
    try {
        QPDFObjectHandle dest = item.getKey("/Dest");
        if (!dest.isNull())
            return resolve(dest);
        QPDFObjectHandle action = item.getKey("/A");
        if (action.isDictionary() && action.getKey("/S").isNameAndEquals("/GoTo"))
            return resolve(action.getKey("/D"));
    } catch (const std::exception&) {
    }
    return Destination();
}

// Starts the hop count at 0 and turns any qpdf error on the way into an empty destination.
NPdfOutlineReader::Destination NPdfOutlineReader::resolve(QPDFObjectHandle value)
{
    try {
        return resolve(value, 0);
    } catch (const std::exception&) {
        return Destination();
    }
}

// Each name, string or dictionary costs one hop. A string whose entry is << /D [...] >> takes two:
// the lookup leads to the dictionary at hop 1 and its /D to the array at hop 2. A name that leads
// back to itself ends once hops reaches 9.
NPdfOutlineReader::Destination NPdfOutlineReader::resolve(QPDFObjectHandle value, int hops)
{
    if (hops > maxResolveHops)
        return Destination();
    if (value.isArray())
        return explicitDestination(value);
    if (value.isDictionary())
        return resolve(value.getKey("/D"), hops + 1);
    // getName() includes the leading slash, which lookupName() adds back only for the dictionary.
    if (value.isName())
        return resolve(lookupName(value.getName().substr(1), true), hops + 1);
    if (value.isString())
        return resolve(lookupName(value.getUTF8Value(), false), hops + 1);
    return Destination();
}

// PDF 1.1 files name destinations with names in the catalog's /Dests dictionary,
// later ones with strings in the /Dests name tree; producers mix them up, so both
// places are tried for either kind, the expected one first.
QPDFObjectHandle NPdfOutlineReader::lookupName(const std::string& utf8, bool isName)
{
    QPDFObjectHandle root = m_pdf.getRoot();
    auto fromDictionary = [&]() {
        QPDFObjectHandle dests = root.getKey("/Dests");
        if (dests.isDictionary())
            return dests.getKey("/" + utf8);
        return QPDFObjectHandle::newNull();
    };
    auto fromNameTree = [&]() {
        QPDFObjectHandle names = root.getKey("/Names");
        if (names.isDictionary()) {
            QPDFObjectHandle tree = names.getKey("/Dests");
            if (tree.isDictionary()) {
                // The false turns off qpdf's automatic repair, so a mere lookup does not alter a
                // damaged tree in the document.
                QPDFNameTreeObjectHelper helper(tree, m_pdf, false);
                QPDFObjectHandle found;
                if (helper.findObject(utf8, found))
                    return found;
            }
        }
        return QPDFObjectHandle::newNull();
    };
    QPDFObjectHandle found = isName ? fromDictionary() : fromNameTree();
    if (found.isNull())
        found = isName ? fromNameTree() : fromDictionary();
    return found;
}

// Gives the 0-based index of a page, or -1 when the value names no page of this document.
int NPdfOutlineReader::pageIndexOf(QPDFObjectHandle page)
{
    if (!m_pagesIndexed) {
        // Set before the attempt, so a page tree that cannot be read is not tried again for each
        // item; the index then stays empty and lookups give -1.
        m_pagesIndexed = true;
        try {
            const std::vector<QPDFObjectHandle>& pages = m_pdf.getAllPages();
            for (size_t i = 0; i < pages.size(); ++i)
                m_pageIndex.emplace(pages[i].getObjGen(), int(i));
        } catch (const std::exception&) {
        }
    }
    if (page.isIndirect()) {
        auto found = m_pageIndex.find(page.getObjGen());
        return found == m_pageIndex.end() ? -1 : found->second;
    }
    // Destinations into other files give page numbers; some producers write them
    // for local pages too.
    if (page.isInteger()) {
        // The number is already 0-based: in a document of 10 pages 9 is the last one and 10 gives
        // -1. The check is made on the long long, before narrowing.
        const long long number = page.getIntValue();
        if (number >= 0 && number < (long long)m_pageIndex.size())
            return int(number);
    }
    return -1;
}

// Reads [page /Fit-type arguments...]. The type and the coordinates are filled in even when the
// page does not resolve, so a caller has to check pageIndex as well.
NPdfOutlineReader::Destination NPdfOutlineReader::explicitDestination(QPDFObjectHandle array)
{
    Destination destination;
    const int size = array.getArrayNItems();
    if (size < 1)
        return destination;
    destination.pageIndex = pageIndexOf(array.getArrayItem(0));
    if (size < 2 || !array.getArrayItem(1).isName())
        return destination;
    const std::string fit = array.getArrayItem(1).getName();
    destination.fit = QString::fromStdString(fit.substr(1));
    // Arguments start at index 2. A short array such as [page /XYZ 72] gives x 72 and leaves y as
    // NaN.
    auto argument = [&](int index) { return index < size ? numberOrNan(array.getArrayItem(index)) : std::nan(""); };
    if (fit == "/XYZ") {
        destination.x = argument(2);
        destination.y = argument(3);
    } else if (fit == "/FitH" || fit == "/FitBH") {
        destination.y = argument(2);
    } else if (fit == "/FitV" || fit == "/FitBV") {
        // The vertical kinds fix only the left edge, so y stays NaN; types not listed here, /Fit
        // among them, leave both open.
        destination.x = argument(2);
    } else if (fit == "/FitR") {
        // The order is left, bottom, right, top at indices 2 to 5, so the upper left corner takes
        // the first and the last.
        destination.x = argument(2); // left
        destination.y = argument(5); // top
    }
    return destination;
}
