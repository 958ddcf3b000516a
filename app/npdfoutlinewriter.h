#ifndef NPDFOUTLINEWRITER_H
#define NPDFOUTLINEWRITER_H

#include "npdfoutlinemanager.h"

#include <QString>

#include <map>

class QPDF;

// Puts an outline manager's new items into a PDF's object graph and writes the
// document to a file. Existing items stay as they are; only the sibling links
// around new items and the /Count of their ancestors change. Destinations are
// [page /XYZ left top null] in the page's default user space, the manager's
// displayed-page point mapped back through /Rotate and the visible box.
class NPdfOutlineWriter {
public:
    explicit NPdfOutlineWriter(QPDF& pdf);

    // False with a message when qpdf refuses (a damaged file, for example).
    bool applyOutline(const NPdfOutlineManager& manager, QString* error);
    // Writes through a temporary file in the target's folder that replaces the
    // target only when complete; on failure no file is left behind.
    bool writeFile(const QString& path, QString* error);

private:
    using Node = NPdfOutlineManager::Node;

    void createObjects(const Node* node);
    QPDFObjectHandle objectOf(const Node* node) const;
    QPDFObjectHandle destinationFor(const Node* node);
    void update(const Node* node);
    void linkChildren(const Node* parent);
    bool hasNewBelow(const Node* node) const;
    long long visibleBelow(const Node* node) const;

    QPDF& m_pdf;
    std::map<const Node*, QPDFObjectHandle> m_created;
    std::map<const Node*, bool> m_hasNewBelow;
};

#endif
