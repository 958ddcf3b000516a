#ifndef RECORDINGOUTLINEMANAGER_H
#define RECORDINGOUTLINEMANAGER_H

#include "inpdfoutlinemanager.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

// An outline held in memory that records what the module writes into it. The
// root item exists only once the first top-level item was inserted, as with a
// document that has no outline yet; items can also be refused, as a host does
// when it cannot create them.
class RecordingOutlineManager : public INPdfOutlineManager {
public:
    struct Node {
        QString title;
        int pageIndex = -1;
        bool hasDestination = false;
        OutlineDestination destination;
        bool finished = false;
        Node* parent = nullptr;
        std::vector<std::unique_ptr<Node>> children;
    };

    RecordingOutlineManager();
    ~RecordingOutlineManager();

    long QueryInterface(const char* interfaceId, void** object) override;
    unsigned long AddRef() override;
    unsigned long Release() override;
    OutlineItem insertItemAfter(OutlineItem sibling, const NWString& title, int pageIndex) override;
    OutlineItem insertChildItem(OutlineItem parent, const NWString& title, const OutlineDestination* destination,
        int position) override;
    void finishItem(OutlineItem item) override;
    int childCount(OutlineItem parent) override;
    OutlineItem lastChild(OutlineItem parent) override;
    OutlineItem rootItem() override;
    int isValidItem(OutlineItem item) override;
    void setItemDestination(OutlineItem item, const OutlineDestination* destination) override;

    // Adds an item that was there before the module ran.
    void addExistingTopLevelItem(const QString& title, int pageIndex);
    // Every later insertion fails (returns a null item).
    void setRefuseItems(bool refuse) { m_refuseItems = refuse; }

    // One line per item, depth first: "<depth> <title> p<page> (<left>, <top>)", the
    // point with one decimal, "-" when the item got no destination.
    QStringList lines() const;
    int itemCount() const;
    int unfinishedItemCount() const;
    int references() const { return m_references; }
    int maxReferences() const { return m_maxReferences; }

private:
    Node* ensureRoot();
    Node* nodeOf(OutlineItem item) const;
    Node* insertNode(Node* parent, int position, const NWString& title, int pageIndex);

    std::unique_ptr<Node> m_root;
    QList<Node*> m_nodes;
    bool m_refuseItems = false;
    int m_references = 0;
    int m_maxReferences = 0;
};

#endif
