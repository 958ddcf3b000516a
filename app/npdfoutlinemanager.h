#ifndef NPDFOUTLINEMANAGER_H
#define NPDFOUTLINEMANAGER_H

#include "inpdfoutlinemanager.h"
#include "npdfoutlinereader.h"

#include <QString>

#include <memory>
#include <unordered_set>
#include <vector>

// The outline manager the command-line host offers over a PDF: an in-memory tree
// that starts from the document's existing outline and only ever grows. Handles
// are the addresses of its nodes; a handle counts as valid only once this manager
// has handed it out. NPdfOutlineWriter puts the new items into the PDF.
class NPdfOutlineManager : public INPdfOutlineManager {
public:
    struct Node {
        Node* parent = nullptr;
        std::vector<Node*> children;
        QString title;
        bool isNew = false;
        bool handedOut = false;
        bool finished = false;
        // Existing items: their dictionary, and whether the file shows them open.
        QPDFObjectHandle object;
        bool open = false;
        int count = 0;
        // New items: where they jump to; pageIndex -1 for no destination.
        bool hasPoint = false;
        int pageIndex = -1;
        double left = 0;
        double top = 0;
    };

    NPdfOutlineManager();
    ~NPdfOutlineManager();
    NPdfOutlineManager(const NPdfOutlineManager&) = delete;
    NPdfOutlineManager& operator=(const NPdfOutlineManager&) = delete;

    // Starts from an outline read from the file; a null root means the document has
    // no outline (rootItem() stays null until the first insertion creates one).
    void load(QPDFObjectHandle root, const std::vector<NPdfOutlineReader::Entry>& items);
    // With a page count, insertItemAfter refuses pages the document does not have
    // and setItemDestination leaves such items without a target. -1: not known.
    void setPageCount(int pageCount) { m_pageCount = pageCount; }

    long QueryInterface(const char* interfaceId, void** object) override;
    unsigned long AddRef() override;
    unsigned long Release() override;

    OutlineItem insertItemAfter(OutlineItem sibling, const NWString& title, int pageIndex) override;
    OutlineItem insertChildItem(OutlineItem parent, const NWString& title,
        const OutlineDestination* destination, int position) override;
    void finishItem(OutlineItem item) override;
    int childCount(OutlineItem parent) override;
    OutlineItem lastChild(OutlineItem parent) override;
    OutlineItem rootItem() override;
    int isValidItem(OutlineItem item) override;
    void setItemDestination(OutlineItem item, const OutlineDestination* destination) override;

    // References taken through AddRef and not yet given back. The document owns the
    // manager, so reaching zero does not delete it.
    unsigned long referenceCount() const { return m_references; }
    const Node* root() const { return m_root; }
    // Items added through this interface, in creation order.
    std::vector<const Node*> newItems() const;
    bool hasNewItems() const { return m_newCount > 0; }
    bool isPageInRange(int pageIndex) const { return pageIndex >= 0 && (m_pageCount < 0 || pageIndex < m_pageCount); }
    static int depthOf(const Node* node);
    // Takes the new items nested deeper than maxDepth (1: the top level) out of
    // the tree; returns how many went.
    int dropNewItemsDeeperThan(int maxDepth);

private:
    Node* createNode(Node* parent);
    Node* validNode(OutlineItem item) const;
    // A null parent stands for the top level, that is the root.
    Node* parentNode(OutlineItem parent) const;
    OutlineItem handOut(Node* node);
    void loadChildren(Node* parent, const std::vector<NPdfOutlineReader::Entry>& items);

    std::vector<std::unique_ptr<Node>> m_nodes;
    // Nodes are never freed while the manager lives, so an address found here is a
    // live node.
    std::unordered_set<const void*> m_handedOut;
    Node* m_root = nullptr;
    unsigned long m_references = 0;
    int m_newCount = 0;
    int m_pageCount = -1;
};

#endif
