#ifndef NPDFAIBMCATALOGRESULTSAVER_H
#define NPDFAIBMCATALOGRESULTSAVER_H

#include "inpdfdocument.h"
#include "inpdfoutlinemanager.h"
#include "outlinedestination.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

// Writes a catalog result into the bookmark outline of a host document: one outline
// item per catalog item, depth first, behind the items the outline already has.
class NPdfAIBMCatalogResultSaver : public QObject {
    Q_OBJECT
public:
    explicit NPdfAIBMCatalogResultSaver(QObject* parent = nullptr);
    ~NPdfAIBMCatalogResultSaver() override;

    // Synchronous. Ends with exactly one saveFinished: false with the reason when the
    // save cannot start or when the walk created no outline item, true otherwise.
    void saveCatalog(INPdfDocument* document, const QJsonObject& catalogResult);

    // Returns the number of outline items created for items and their subtrees.
    int writeOutlineItems(INPdfOutlineManager* manager, OutlineItem parent, const QJsonArray& items, bool rootMissing);
    // The destination of a heading: its top-left point in PDF points, y counted from
    // the bottom page edge; (1, 1) when the box or the page size is unknown.
    OutlineDestination makeDestination(int pageIndex, int rotate, const QJsonObject& box, const QJsonObject& size) const;

signals:
    void saveFinished(bool success, const QString& message);
};

#endif
