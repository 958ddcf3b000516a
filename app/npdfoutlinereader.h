#ifndef NPDFOUTLINEREADER_H
#define NPDFOUTLINEREADER_H

#include <QString>

#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cmath>
#include <map>
#include <vector>

class QPDF;

// Reads a PDF's bookmark outline and resolves where each item jumps to: explicit
// destination arrays, named destinations (the catalog's /Dests dictionary and the
// /Dests name tree), << /D [...] >> dictionaries and GoTo actions. Broken or
// cyclic outlines are read as far as they make sense; nothing throws.
class NPdfOutlineReader {
public:
    struct Destination {
        int pageIndex = -1; // 0-based; -1 when it does not resolve to a page here
        QString fit; // "XYZ", "Fit", "FitH", ... empty when unresolved
        double x = std::nan(""); // default user space; NaN when the destination leaves it open
        double y = std::nan("");
    };

    struct Entry {
        QString title;
        Destination destination;
        QPDFObjectHandle object; // the outline item dictionary
        int count = 0; // its /Count as written (positive: shown open)
        std::vector<Entry> children;
    };

    // Items nested deeper than this are not followed.
    static constexpr int maxDepth = 256;

    explicit NPdfOutlineReader(QPDF& pdf);

    // Whether read() resolves each item's destination (default: yes). Without, entries
    // carry their titles, counts and objects only, which is all an outline that only
    // grows needs, and named destinations are never looked up.
    void setResolveDestinations(bool resolve) { m_resolveDestinations = resolve; }

    // The /Outlines dictionary of the catalog; a null handle when there is none.
    QPDFObjectHandle outlineRoot();
    std::vector<Entry> read();

    // The destination of an outline item (its /Dest, else its /A GoTo action).
    Destination itemDestination(QPDFObjectHandle item);
    // Any destination value: array, name, string or << /D ... >> dictionary.
    Destination resolve(QPDFObjectHandle value);
    int pageIndexOf(QPDFObjectHandle page);

private:
    Destination resolve(QPDFObjectHandle value, int hops);
    Destination explicitDestination(QPDFObjectHandle array);
    QPDFObjectHandle lookupName(const std::string& utf8, bool isName);
    void readChildren(QPDFObjectHandle parent, int depth, std::vector<Entry>& out);

    QPDF& m_pdf;
    std::map<QPDFObjGen, int> m_pageIndex;
    bool m_pagesIndexed = false;
    bool m_resolveDestinations = true;
    std::map<QPDFObjGen, bool> m_seen;
};

#endif
