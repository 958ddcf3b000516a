#ifndef INPDFOUTLINEMANAGER_H
#define INPDFOUTLINEMANAGER_H

#include "nwidestring.h"
#include "outlinedestination.h"

// Opaque handle of one outline item, owned by the host; null means "none".
typedef void* OutlineItem;

// The outline of a host document, reference counted in the COM manner.
class INPdfOutlineManager {
public:
    virtual long QueryInterface(const char* interfaceId, void** object) = 0;
    virtual unsigned long AddRef() = 0;
    virtual unsigned long Release() = 0;

    // The new item, right after sibling.
    virtual OutlineItem insertItemAfter(OutlineItem sibling, const NWString& title, int pageIndex) = 0;
    // The new item, a child of parent at position; a null parent creates the root
    // when the document has no outline yet.
    virtual OutlineItem insertChildItem(OutlineItem parent, const NWString& title,
        const OutlineDestination* destination, int position)
        = 0;
    // Called once per created item after all its children were written.
    virtual void finishItem(OutlineItem item) = 0;
    virtual int childCount(OutlineItem parent) = 0;
    // The item after which the next child of parent goes; an invalid item when
    // parent has no children.
    virtual OutlineItem lastChild(OutlineItem parent) = 0;
    // Null while the document has no outline.
    virtual OutlineItem rootItem() = 0;
    // Nonzero for items this manager handed out and still holds.
    virtual int isValidItem(OutlineItem item) = 0;
    virtual void setItemDestination(OutlineItem item, const OutlineDestination* destination) = 0;

protected:
    ~INPdfOutlineManager() = default;
};

#endif
