#ifndef TESTOUTLINEPDF_H
#define TESTOUTLINEPDF_H

#include <QRectF>
#include <QString>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <map>
#include <vector>

// Builds small PDFs with qpdf for the command-line host's tests: pages with a
// MediaBox, /Rotate and CropBox, Helvetica text at user-space positions, and an
// outline whose items may use every kind of destination.
class TestOutlinePdf {
public:
    TestOutlinePdf();

    // Returns the 0-based page index.
    int addPage(double width = 612, double height = 792, int rotate = 0, const QRectF& cropBox = QRectF());
    // Text with its baseline starting at (x, y) in default user space.
    void addText(int pageIndex, double x, double y, double size, const QString& text);
    QPDFObjectHandle page(int index) { return m_pages.at(size_t(index)); }

    // A top-level item when parent is null. The destination goes into /Dest, or
    // into a GoTo action's /D when asAction is set.
    QPDFObjectHandle addItem(QPDFObjectHandle parent, const QString& title, QPDFObjectHandle destination,
        bool asAction = false, bool open = false);
    // [page /XYZ x y null]
    QPDFObjectHandle xyz(int pageIndex, double x, double y);
    // Named destinations: a /Dests dictionary entry, or an entry of the /Dests name
    // tree (split into two leaves under /Kids once it has two or more names).
    void addDestsEntry(const std::string& name, QPDFObjectHandle value);
    void addNameTreeEntry(const std::string& name, QPDFObjectHandle value);

    QPDF& pdf() { return m_pdf; }
    bool write(const QString& path);

private:
    struct Item {
        QPDFObjectHandle object;
        bool open = false;
        std::vector<size_t> children;
    };
    void link();
    int linkChildren(QPDFObjectHandle parent, const std::vector<size_t>& children);

    QPDF m_pdf;
    std::vector<QPDFObjectHandle> m_pages;
    std::map<size_t, std::string> m_content;
    std::vector<Item> m_items;
    std::vector<size_t> m_topLevel;
    std::map<std::string, QPDFObjectHandle> m_nameTree;
};

#endif
