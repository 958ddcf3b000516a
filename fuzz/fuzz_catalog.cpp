// Fuzz target: bytes -> ndc document and formatting data -> catalog generator -> result
// saver writing into a recording outline manager.
//
// Input: the ndc document's JSON text, a NUL byte, the formatting data's JSON text, and
// optionally a NUL byte and one flag byte (bit 0: the outline already has an item; bit 1:
// the outline manager refuses new items). The seeds are the catalog golden fixtures.

#include "catalog/npdfaibmcataloggenerator.h"
#include "catalog/npdfaibmcatalogresultsaver.h"
#include "recordingpdfdocument.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>

namespace {
int countItems(const QJsonArray& items)
{
    int count = 0;
    for (const QJsonValue& value : items)
        count += 1 + countItems(value.toObject().value(QLatin1String("children")).toArray());
    return count;
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    const int firstNul = input.indexOf('\0');
    const QByteArray ndcText = firstNul < 0 ? input : input.left(firstNul);
    QByteArray formattingText = firstNul < 0 ? QByteArray() : input.mid(firstNul + 1);
    uint8_t flags = 0;
    const int secondNul = formattingText.indexOf('\0');
    if (secondNul >= 0) {
        flags = secondNul + 1 < formattingText.size() ? uint8_t(formattingText.at(secondNul + 1)) : 0;
        formattingText.truncate(secondNul);
    }

    const QJsonObject ndc = QJsonDocument::fromJson(ndcText).object();
    const QJsonArray formatting = QJsonDocument::fromJson(formattingText).array();

    NPdfAIBMCatalogGenerator generator;
    const QJsonObject result = generator.generateCatalog(ndc, formatting);

    RecordingPdfDocument document(QStringLiteral("fuzz.pdf"));
    RecordingOutlineManager& outline = document.outline();
    if (flags & 1)
        outline.addExistingTopLevelItem(QStringLiteral("Existing"), 0);
    outline.setRefuseItems(flags & 2);
    const int before = outline.itemCount();

    NPdfAIBMCatalogResultSaver saver;
    int reports = 0;
    QObject::connect(&saver, &NPdfAIBMCatalogResultSaver::saveFinished, [&reports](bool, const QString&) { ++reports; });
    saver.saveCatalog(&document, result);

    // The saver answers once, returns every reference it took, finishes every item it
    // made, and makes at most one item per catalog item.
    if (reports != 1 || outline.references() != 0 || outline.unfinishedItemCount() != 0)
        std::abort();
    const int written = outline.itemCount() - before;
    if (written < 0 || written > countItems(result.value(QLatin1String("catalog")).toArray()))
        std::abort();
    if ((flags & 2) && written != 0)
        std::abort();
    return 0;
}
