/*
 * Assembles a PDF in memory with qpdf and writes it out for tests. Pages, text and /Dests entries
 * go into the document at once, while outline items and name-tree entries are gathered in members
 * until write() calls link(). Items sit in one flat vector and refer to their children by index,
 * so a parent has to be added before its children. Pages come first as well, since text and
 * destinations look them up by index.
 */
#include "testoutlinepdf.h"

#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <QFile>

TestOutlinePdf::TestOutlinePdf()
{
    m_pdf.emptyPDF();
}

int TestOutlinePdf::addPage(double width, double height, int rotate, const QRectF& cropBox)
{
    QPDFObjectHandle font = QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
                                                    "/Encoding /WinAnsiEncoding >>");
    QPDFObjectHandle page = QPDFObjectHandle::newDictionary();
    page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
    page.replaceKey("/MediaBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, width, height)));
    // A null rectangle means the page gets no /CropBox, so readers fall back to the MediaBox.
    if (!cropBox.isNull()) {
        page.replaceKey("/CropBox",
            QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(
                cropBox.left(), cropBox.top(), cropBox.left() + cropBox.width(), cropBox.top() + cropBox.height())));
    }
    // A zero rotation is left out, which lets a test set /Rotate on the page tree and have the
    // page inherit it.
    if (rotate)
        page.replaceKey("/Rotate", QPDFObjectHandle::newInteger(rotate));
    QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary();
    fonts.replaceKey("/F1", m_pdf.makeIndirectObject(font));
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/Font", fonts);
    page.replaceKey("/Resources", resources);
    // The empty stream gives addText() an object whose data it can replace later.
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&m_pdf, ""));
    page = m_pdf.makeIndirectObject(page);
    QPDFPageDocumentHelper(m_pdf).addPage(QPDFPageObjectHelper(page), false);
    // m_pages is a copy of qpdf's page list, so it is taken anew after the append; the new page is
    // its last entry.
    m_pages = m_pdf.getAllPages();
    return int(m_pages.size()) - 1;
}

void TestOutlinePdf::addText(int pageIndex, double x, double y, double size, const QString& text)
{
    QByteArray escaped = text.toLatin1();
    // Backslashes are doubled first; done last, this step would double the ones just put before
    // parentheses. The text a(b becomes a\(b.
    escaped.replace('\\', "\\\\").replace('(', "\\(").replace(')', "\\)");
    m_content[size_t(pageIndex)] += QStringLiteral("BT /F1 %1 Tf %2 %3 Td (").arg(size).arg(x).arg(y).toStdString()
        + escaped.toStdString() + ") Tj ET\n";
    // Stream data is replaced as a whole, so the text of earlier calls is kept in m_content and
    // written again with the new line.
    page(pageIndex).getKey("/Contents").replaceStreamData(m_content[size_t(pageIndex)],
        QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
}

QPDFObjectHandle TestOutlinePdf::addItem(QPDFObjectHandle parent, const QString& title,
    QPDFObjectHandle destination, bool asAction, bool open)
{
    QPDFObjectHandle item = QPDFObjectHandle::newDictionary();
    item.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(title.toStdString()));
    if (asAction) {
        QPDFObjectHandle action = QPDFObjectHandle::newDictionary();
        action.replaceKey("/S", QPDFObjectHandle::newName("/GoTo"));
        action.replaceKey("/D", destination);
        item.replaceKey("/A", action);
    } else if (destination.isInitialized() && !destination.isNull()) {
        item.replaceKey("/Dest", destination);
    }
    item = m_pdf.makeIndirectObject(item);
    m_items.push_back({ item, open, {} });
    const size_t index = m_items.size() - 1;
    if (!parent.isInitialized() || parent.isNull()) {
        m_topLevel.push_back(index);
    } else {
        // The parent is found by object number and generation, so it has to be a handle that
        // addItem() returned.
        for (Item& candidate : m_items) {
            if (candidate.object.getObjGen() == parent.getObjGen())
                candidate.children.push_back(index);
        }
    }
    return item;
}

QPDFObjectHandle TestOutlinePdf::xyz(int pageIndex, double x, double y)
{
    QPDFObjectHandle dest = QPDFObjectHandle::newArray();
    dest.appendItem(page(pageIndex));
    dest.appendItem(QPDFObjectHandle::newName("/XYZ"));
    dest.appendItem(QPDFObjectHandle::newReal(x, 2, true));
    dest.appendItem(QPDFObjectHandle::newReal(y, 2, true));
    dest.appendItem(QPDFObjectHandle::newNull());
    return dest;
}

void TestOutlinePdf::addDestsEntry(const std::string& name, QPDFObjectHandle value)
{
    QPDFObjectHandle root = m_pdf.getRoot();
    // getKey() gives a null object for a missing key, so the first entry creates the dictionary.
    if (!root.getKey("/Dests").isDictionary())
        root.replaceKey("/Dests", m_pdf.makeIndirectObject(QPDFObjectHandle::newDictionary()));
    root.getKey("/Dests").replaceKey("/" + name, value);
}

void TestOutlinePdf::addNameTreeEntry(const std::string& name, QPDFObjectHandle value)
{
    // The map keeps names sorted, as a name tree requires; a repeated name replaces the earlier
    // value.
    m_nameTree[name] = value;
}

// Links one level of siblings and recurses, returning how many rows show below the parent when it
// is open. A child counts 1, plus its own visible rows if it is open. Cover, an open chapter with
// one child and a closed chapter with one child give 1 + 2 + 1 = 4; the closed chapter gets /Count
// -1.
int TestOutlinePdf::linkChildren(QPDFObjectHandle parent, const std::vector<size_t>& children)
{
    int visible = 0;
    for (size_t i = 0; i < children.size(); ++i) {
        Item& item = m_items[children[i]];
        item.object.replaceKey("/Parent", parent);
        if (i > 0)
            item.object.replaceKey("/Prev", m_items[children[i - 1]].object);
        if (i + 1 < children.size())
            item.object.replaceKey("/Next", m_items[children[i + 1]].object);
        const int below = linkChildren(item.object, item.children);
        if (below > 0)
            item.object.replaceKey("/Count", QPDFObjectHandle::newInteger(item.open ? below : -below));
        visible += 1 + (item.open ? below : 0);
    }
    if (!children.empty()) {
        parent.replaceKey("/First", m_items[children.front()].object);
        parent.replaceKey("/Last", m_items[children.back()].object);
    }
    return visible;
}

void TestOutlinePdf::link()
{
    QPDFObjectHandle root = m_pdf.getRoot();
    if (!m_topLevel.empty()) {
        QPDFObjectHandle outlines = m_pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Outlines >>"));
        root.replaceKey("/Outlines", outlines);
        outlines.replaceKey("/Count", QPDFObjectHandle::newInteger(linkChildren(outlines, m_topLevel)));
    }
    if (m_nameTree.empty())
        return;
    // Two leaves under /Kids, as producers write larger trees.
    std::vector<std::pair<std::string, QPDFObjectHandle>> entries(m_nameTree.begin(), m_nameTree.end());
    // With one entry half is 0 and a single leaf is written; three entries split into one and two.
    // makeLeaf() reads entries[to - 1], so it must not get an empty range.
    const size_t half = entries.size() / 2;
    QPDFObjectHandle kids = QPDFObjectHandle::newArray();
    auto makeLeaf = [&](size_t from, size_t to) {
        QPDFObjectHandle names = QPDFObjectHandle::newArray();
        for (size_t i = from; i < to; ++i) {
            names.appendItem(QPDFObjectHandle::newString(entries[i].first));
            names.appendItem(entries[i].second);
        }
        QPDFObjectHandle limits = QPDFObjectHandle::newArray();
        limits.appendItem(QPDFObjectHandle::newString(entries[from].first));
        limits.appendItem(QPDFObjectHandle::newString(entries[to - 1].first));
        QPDFObjectHandle leaf = QPDFObjectHandle::newDictionary();
        leaf.replaceKey("/Names", names);
        leaf.replaceKey("/Limits", limits);
        kids.appendItem(m_pdf.makeIndirectObject(leaf));
    };
    if (half > 0)
        makeLeaf(0, half);
    makeLeaf(half, entries.size());
    QPDFObjectHandle tree = QPDFObjectHandle::newDictionary();
    tree.replaceKey("/Kids", kids);
    QPDFObjectHandle names = QPDFObjectHandle::newDictionary();
    names.replaceKey("/Dests", m_pdf.makeIndirectObject(tree));
    root.replaceKey("/Names", names);
}

bool TestOutlinePdf::write(const QString& path)
{
    try {
        link();
        // QPDFWriter keeps the name's pointer until it has written.
        const QByteArray name = QFile::encodeName(path);
        QPDFWriter writer(m_pdf, name.constData());
        // A fixed /ID keeps that part of the output the same from run to run.
        writer.setStaticID(true);
        writer.write();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}
