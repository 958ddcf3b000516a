/*
 * Walks the catalog's JSON tree and creates an outline item for each usable entry through the
 * host's outline manager. saveCatalog checks its input and starts the walk, writeOutlineItems
 * calls itself for the children, and makeDestination turns a heading's box into a point on its
 * page. The number of items created is summed up through the recursion and decides which result
 * saveFinished reports.
 */
#include "catalog/npdfaibmcatalogresultsaver.h"

#include "nwidestring.h"

#include <QJsonValue>

#include <cstdint>

NPdfAIBMCatalogResultSaver::NPdfAIBMCatalogResultSaver(QObject* parent)
    : QObject(parent)
{
}

NPdfAIBMCatalogResultSaver::~NPdfAIBMCatalogResultSaver() = default;

void NPdfAIBMCatalogResultSaver::saveCatalog(INPdfDocument* document, const QJsonObject& catalogResult)
{
    const QJsonArray catalog = catalogResult.value(QLatin1String("catalog")).toArray();
    if (catalog.isEmpty()) {
        emit saveFinished(false, QStringLiteral("catalog result is empty"));
        return;
    }
    if (!document) {
        emit saveFinished(false, QStringLiteral("pdf document is null"));
        return;
    }
    INPdfOutlineManager* manager = document->outlineManager();
    if (!manager) {
        emit saveFinished(false, QStringLiteral("outline mgr is null"));
        return;
    }
    // Held for the whole walk and given back before saveFinished is emitted; the returns above
    // come before it and so owe no Release.
    manager->AddRef();
    const OutlineItem root = manager->rootItem();
    const int written = writeOutlineItems(manager, root, catalog, root == nullptr);
    manager->Release();

    // A walk that skipped or had refused every item leaves the outline as it was;
    // the caller must not take that for a saved catalog.
    if (written > 0)
        emit saveFinished(true, QString());
    else
        emit saveFinished(false, QStringLiteral("no outline item written"));
}

int NPdfAIBMCatalogResultSaver::writeOutlineItems(
    INPdfOutlineManager* manager, OutlineItem parent, const QJsonArray& items, bool rootMissing)
{
    int written = 0;
    for (const QJsonValue& value : items) {
        const QJsonObject item = value.toObject();
        if (item.isEmpty())
            continue;
        // A missing or non-integer page index reads as -1. The entry is then skipped together with
        // its children, which are reached only further down.
        const int page = item.value(QLatin1String("page_index")).toInt(-1);
        if (page == -1)
            continue;
        const NWString title = toWideString(item.value(QLatin1String("title")).toString());

        OutlineItem newItem = nullptr;
        const OutlineItem last = manager->lastChild(parent);
        // Asked afresh for each entry, because the item inserted last is the one the next must
        // follow to keep catalog order.
        if (manager->isValidItem(last)) {
            newItem = manager->insertItemAfter(last, title, page);
        } else {
            const int position = manager->childCount(parent);
            // Only fills the argument; the real destination is set below for items from either
            // branch.
            const OutlineDestination placeholder;
            newItem = manager->insertChildItem(parent, title, &placeholder, position);
        }
        if (!manager->isValidItem(newItem))
            continue;
        ++written;

        // The first insertion into a document without an outline brought the root
        // into being; the following siblings go under it.
        if (!parent && rootMissing) {
            parent = manager->rootItem();
            rootMissing = manager->rootItem() == nullptr;
        }

        const OutlineDestination destination = makeDestination(page,
            item.value(QLatin1String("rotate")).toInt(0), item.value(QLatin1String("bounding_box")).toObject(),
            item.value(QLatin1String("size")).toObject());
        manager->setItemDestination(newItem, &destination);

        const QJsonArray children = item.value(QLatin1String("children")).toArray();
        // The parent is now an item that exists, so the search for a missing root ends at the top
        // level.
        if (!children.isEmpty())
            written += writeOutlineItems(manager, newItem, children, false);
        manager->finishItem(newItem);
    }
    return written;
}

OutlineDestination NPdfAIBMCatalogResultSaver::makeDestination(
    int pageIndex, int rotate, const QJsonObject& box, const QJsonObject& size) const
{
    // The host maps the point to the page's own coordinates; the rotation is its business.
    Q_UNUSED(rotate)
    OutlineDestination destination = OutlineDestination::forPage(pageIndex);
    if (box.isEmpty() || size.isEmpty())
        return destination;
    const int x1 = box.value(QLatin1String("x1")).toInt(0);
    const int y1 = box.value(QLatin1String("y1")).toInt(0);
    const int height = size.value(QLatin1String("height")).toInt(0);
    // A 32-bit difference, wrapped instead of overflowing on absurd coordinates.
    const int32_t fromBottom = int32_t(uint32_t(height) - uint32_t(y1));
    // With height 15840, y1 1440 and x1 1800, fromBottom is 14400, which gives left 90 and top
    // 720.
    destination.left = float(x1 / 20.0);
    destination.top = float(fromBottom / 20.0);
    return destination;
}
