/*
 * Builds the nested heading catalog of an ndc document from its page properties, its blocks and
 * the tag entries that list block ids. generateCatalog() runs the steps in order and stops with a
 * log message at the first one that yields nothing. Nesting works on ids alone; a second walk then
 * adds titles and page data to the finished tree. The functions share no state: index and output
 * array are passed by reference and filled in place.
 */
#ifndef REFERENCECATALOG_H
#define REFERENCECATALOG_H

// A literal transcription of the catalog algorithm the module's generator must agree
// with: every heading walks the whole next-level list and ids are converted to
// integers on every comparison. Quadratic on purpose; the tests compare against it and
// the benchmark measures it.

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <QStringList>

#include <algorithm>

namespace referencecatalog {

using BlockIndex = QHash<QString, QJsonObject>;
using TagIdMap = QMap<QString, QStringList>;

// The version must equal "1.0.0" exactly; anything else, a number or a missing value included,
// takes the plain layout. Wrong types turn into empty objects or arrays on the way, so they end
// like missing data.
inline QJsonArray parsePageProps(const QJsonObject& ndc)
{
    if (ndc.value("version").toString() == "1.0.0") {
        QJsonObject doc = ndc.value("doc").toObject();
        if (doc.isEmpty())
            return QJsonArray();
        QJsonObject prop = doc.value("prop").toObject();
        if (prop.isEmpty())
            return QJsonArray();
        return prop.value("page_props").toArray();
    }
    QJsonObject prop = ndc.value("prop").toObject();
    if (prop.isEmpty())
        return QJsonArray();
    return prop.value("page_props").toArray();
}

// A numeric id reads as an empty string and the block is skipped. When an id comes twice, insert()
// replaces the record, so the later block wins.
inline void parseFlatBlocks(const QJsonArray& blocks, const QString& version, BlockIndex& index)
{
    for (int i = 0; i < blocks.size(); ++i) {
        QJsonObject block = blocks.at(i).toObject();
        QString id = block.value("id").toString();
        if (id.isEmpty())
            continue;
        QJsonObject record;
        record.insert("bounding_box", block.value("bounding_box"));
        record.insert("page_index", block.value("page_index"));
        QJsonArray runs;
        if (version == "1.0.0")
            runs = block.value("runs").toArray();
        else
            runs = block.value("para").toObject().value("runs").toArray();
        QString title;
        for (int r = 0; r < runs.size(); ++r)
            title += runs.at(r).toObject().value("text").toString();
        record.insert("title", title);
        index.insert(id, record);
    }
}

// The last text box block names the record, while the title joins the runs of all of them: ids 4,
// 5, 6 with texts a, b, c give id 6 and title abc. An empty id is stored too, unlike in the flat
// layout. Children come after the node's own blocks, so on equal ids the deeper block wins.
inline void parseTreeNodes(const QJsonArray& nodes, BlockIndex& index)
{
    for (int n = 0; n < nodes.size(); ++n) {
        QJsonObject node = nodes.at(n).toObject();
        QJsonArray blocks = node.value("blocks").toArray();
        for (int b = 0; b < blocks.size(); ++b) {
            QJsonObject block = blocks.at(b).toObject();
            QString id;
            QString title;
            QJsonObject record;
            record.insert("bounding_box", block.value("bounding_box"));
            record.insert("page_index", block.value("page_index"));
            QJsonArray textBlocks = block.value("textbox").toObject().value("blocks").toArray();
            for (int t = 0; t < textBlocks.size(); ++t) {
                QJsonObject textBlock = textBlocks.at(t).toObject();
                id = textBlock.value("id").toString();
                QJsonArray runs = textBlock.value("para").toObject().value("runs").toArray();
                for (int r = 0; r < runs.size(); ++r)
                    title += runs.at(r).toObject().value("text").toString();
            }
            record.insert("title", title);
            index.insert(id, record);
        }
        QJsonArray children = node.value("children").toArray();
        if (!children.isEmpty())
            parseTreeNodes(children, index);
    }
}

inline BlockIndex parseBlocks(const QJsonObject& ndc)
{
    BlockIndex index;
    QString version = ndc.value("version").toString();
    QJsonObject tree;
    if (version == "1.0.0") {
        QJsonObject doc = ndc.value("doc").toObject();
        if (doc.isEmpty())
            return index;
        tree = doc.value("tree").toObject();
    } else {
        tree = ndc.value("tree").toObject();
    }
    if (tree.isEmpty())
        return index;
    QJsonArray blocks = tree.value("blocks").toArray();
    // Flat blocks, if there are any, hide the children altogether.
    if (!blocks.isEmpty())
        parseFlatBlocks(blocks, version, index);
    else
        parseTreeNodes(tree.value("children").toArray(), index);
    return index;
}

inline bool isCatalogTag(const QJsonObject& entry)
{
    static const QStringList tags = { "catalog_h1", "catalog_h2", "catalog_h3", "catalog_h4", "catalog_h5" };
    QString tag = entry.value("tag_code").toString();
    if (tag.isEmpty())
        return false;
    return tags.contains(tag);
}

inline QJsonArray filterCatalogFormats(const QJsonArray& formattingData)
{
    QJsonArray out;
    for (int i = 0; i < formattingData.size(); ++i) {
        QJsonObject entry = formattingData.at(i).toObject();
        if (isCatalogTag(entry))
            out.append(formattingData.at(i));
    }
    return out;
}

inline TagIdMap buildTagIdMap(const QJsonArray& entries)
{
    TagIdMap map;
    for (int e = 0; e < entries.size(); ++e) {
        QJsonObject entry = entries.at(e).toObject();
        QJsonArray ids = entry.value("ids").toArray();
        if (ids.isEmpty())
            continue;
        QStringList list;
        for (int i = 0; i < ids.size(); ++i)
            list.append(ids.at(i).toString());
        // toInt() gives 0 for text that is no number or does not fit an int, so abc and 0 are
        // equal here. The stable sort keeps such ids in input order, which shows in the output.
        std::stable_sort(list.begin(), list.end(),
            [](const QString& a, const QString& b) { return a.toInt() < b.toInt(); });
        QString tag = entry.value("tag_code").toString();
        if (!map.contains(tag) || map.value(tag).isEmpty()) {
            map.insert(tag, list);
            continue;
        }
        QStringList stored = map.value(tag);
        QStringList merged;
        int s = 0;
        int n = 0;
        while (s < stored.size() && n < list.size()) {
            // Strictly less, so on equal values the stored id goes first: stored 007, 8 merged
            // with 7, +7 gives 007, 7, +7, 8.
            if (list.at(n).toInt() < stored.at(s).toInt())
                merged.append(list.at(n++));
            else
                merged.append(stored.at(s++));
        }
        while (s < stored.size())
            merged.append(stored.at(s++));
        while (n < list.size())
            merged.append(list.at(n++));
        map.insert(tag, merged);
    }
    return map;
}

// Makes an item for each id of this level within lower and upper, both inclusive, and recurses
// with that id and its successor as the new bounds. An empty bound is open. The recursion ends at
// the first level without a list, so level 3 is not reached when level 2 is missing.
inline void buildCatalogLevel(const QString& lower, const QString& upper, QJsonArray& output, const TagIdMap& map,
    int level)
{
    QString key = QString("catalog_h%1").arg(level);
    if (!map.contains(key))
        return;
    QStringList ids = map.value(key);
    int n = ids.size();
    for (int i = 0; i < n; ++i) {
        QString id = ids.at(i);
        if (id.isEmpty())
            continue;
        if (!lower.isEmpty() && id.toInt() < lower.toInt())
            continue;
        if (!upper.isEmpty() && id.toInt() > upper.toInt())
            continue;
        QJsonObject item;
        item.insert("id", id);
        item.insert("level", level);
        // The successor may lie past this call's upper bound. With level 1 at 10, 20 and level 2
        // at 12, 30, heading 12 covers 12 to 30, so a level 3 id 25 goes under it although 10 ends
        // at 20. The last id has no successor and its range stays open.
        QString next = i + 1 < n ? ids.at(i + 1) : QString();
        QJsonArray children;
        buildCatalogLevel(id, next, children, map, level + 1);
        item.insert("children", children);
        output.append(item);
    }
}

inline void fillCatalogItems(QJsonArray& items, const QJsonArray& pageProps, const BlockIndex& blocks)
{
    for (int i = 0; i < items.size(); ++i) {
        QJsonObject item = items.at(i).toObject();
        QJsonObject record = blocks.value(item.value("id").toString());
        // Inserting an undefined value leaves the key out, so an id without a block record gets no
        // title, bounding_box or page_index.
        item.insert("bounding_box", record.value("bounding_box"));
        item.insert("page_index", record.value("page_index"));
        item.insert("title", record.value("title"));
        // A missing or fractional index falls back to page 0, so even an item without a record
        // gets rotate and size of the first page.
        int page = record.value("page_index").toInt(0);
        if (page >= 0 && page < pageProps.size()) {
            QJsonObject prop = pageProps.at(page).toObject();
            item.insert("rotate", prop.value("rotate"));
            item.insert("size", prop.value("size"));
        }
        QJsonArray children = item.value("children").toArray();
        fillCatalogItems(children, pageProps, blocks);
        // item and children are copies; without writing them back the caller's array would stay
        // unfilled.
        item.insert("children", children);
        items.replace(i, item);
    }
}

// The whole generation; log receives the failure line, if any.
inline QJsonObject generateCatalog(const QJsonObject& ndc, const QJsonArray& formattingData, QString* log = nullptr)
{
    auto fail = [log](const char* message) {
        if (log)
            *log = QString::fromLatin1(message);
        return QJsonObject();
    };
    QJsonArray pageProps = parsePageProps(ndc);
    if (pageProps.isEmpty())
        return fail("ndc page props is emprty");
    BlockIndex blocks = parseBlocks(ndc);
    if (blocks.isEmpty())
        return fail("ndc blocks is emprty");
    QJsonArray entries = filterCatalogFormats(formattingData);
    if (entries.isEmpty())
        return fail("catalog tag is emprty");
    TagIdMap map = buildTagIdMap(entries);
    if (map.isEmpty())
        return fail("catalog id is emprty");
    QJsonArray catalog;
    buildCatalogLevel(QString(), QString(), catalog, map, 1);
    fillCatalogItems(catalog, pageProps, blocks);
    // The catalog key is set even for an empty array, so an empty object means failure and nothing
    // else.
    QJsonObject result;
    result.insert("catalog", catalog);
    return result;
}

} // namespace referencecatalog

#endif
