#ifndef NPDFAIBMCATALOGGENERATOR_H
#define NPDFAIBMCATALOGGENERATOR_H

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

// Turns an ndc document and the formatting data of format recognition into the
// catalog: the headings of levels 1 to 5, nested by level and block id order, each
// filled with its title, page, box, page rotation and page size.
//
// The operations below generateCatalog are public so that tests can reach them; the
// shipped module exports no symbol anyway.
class NPdfAIBMCatalogGenerator : public QObject {
    Q_OBJECT
public:
    // Block id -> {"bounding_box", "page_index", "title"}, exact string keys.
    using BlockIndex = QHash<QString, QJsonObject>;
    // Tag code -> block ids in ascending order of their integer values.
    using TagIdMap = QMap<QString, QStringList>;

    // The most items (headings at every level, repeated ones counted each time) that
    // generateCatalog makes; a larger catalog fails with a log line of its own.
    static const quint64 kMaxCatalogItems = 100000;

    explicit NPdfAIBMCatalogGenerator(QObject* parent = nullptr);
    ~NPdfAIBMCatalogGenerator() override;

    // {"catalog": [level-1 items]}, or an empty object (after one log line) when the
    // document has no page properties or no blocks, the formatting data names no
    // heading or no heading id, or the catalog would hold more than kMaxCatalogItems.
    QJsonObject generateCatalog(const QJsonObject& ndc, const QJsonArray& formattingData);

    QJsonArray parsePageProps(const QJsonObject& ndc) const;
    BlockIndex parseBlocks(const QJsonObject& ndc) const;
    void parseFlatBlocks(const QJsonArray& blocks, const QString& version, BlockIndex& index) const;
    void parseTreeNodes(const QJsonArray& nodes, BlockIndex& index) const;

    // Which blocks the parse keeps: the records of the ids in wanted only (all of them
    // when wanted is null), and whether the document has any block at all, which is what
    // parseBlocks(ndc).isEmpty() tells. The catalog needs the records of its headings
    // only, and most blocks of a document are body text.
    // With flatBlocks, the flat form's wanted blocks are kept there as they stand (they
    // share the document's data) instead of being made into records in the index;
    // recordOf makes a record of one when it is needed.
    struct BlockFilter {
        const QSet<QString>* wanted = nullptr;
        bool anyBlock = false;
        BlockIndex* flatBlocks = nullptr;
        bool wrapped = false;
    };
    static QJsonObject recordOf(const QJsonObject& block, bool wrapped);
    BlockIndex parseBlocks(const QJsonObject& ndc, BlockFilter& filter) const;
    void parseFlatBlocks(const QJsonArray& blocks, const QString& version, BlockIndex& index, BlockFilter& filter) const;
    void parseTreeNodes(const QJsonArray& nodes, BlockIndex& index, BlockFilter& filter) const;

    QJsonArray filterCatalogFormats(const QJsonArray& formattingData) const;
    bool isCatalogTag(const QJsonObject& entry) const;
    TagIdMap buildTagIdMap(const QJsonArray& headingEntries) const;

    // Appends to output the headings of the given level whose ids lie within the
    // inclusive bounds (an empty bound is open), each with the headings of the next
    // levels nested under it. A heading's children are bounded by its own id and by
    // the id that follows it in its level's list.
    void buildCatalogLevel(const QString& lowerBound, const QString& upperBound, QJsonArray& output,
        const TagIdMap& tagIdMap, int level) const;
    // The number of items buildCatalogLevel makes from level 1 without bounds, or
    // limit + 1 for any number above limit; nothing is built.
    quint64 catalogItemCount(const TagIdMap& tagIdMap, quint64 limit) const;
    void fillCatalogItems(QJsonArray& items, const QJsonArray& pageProps, const BlockIndex& blockIndex) const;

    template <typename RecordOf>
    void fillItems(QJsonArray& items, const QJsonArray& pageProps, const RecordOf& recordOf) const;

    // "catalog_h1" ... "catalog_h5".
    static const QStringList& headingTags();
    // The ids of the blocks that formatting data makes headings: all that the catalog
    // reads of the ndc document's blocks.
    static QSet<QString> headingIds(const QJsonArray& formattingData);
};

#endif
