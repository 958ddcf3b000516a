#ifndef NPDFAIBMCATALOGGENERATOR_H
#define NPDFAIBMCATALOGGENERATOR_H

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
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

    // Which blocks a parse keeps. With wanted, only the blocks whose ids are keys of
    // wanted, each stored there under its id: a flat block as it stands (it shares the
    // document's data), a nested one as its record. The catalog reads the blocks of its
    // headings only, and most blocks are body text. With firstOnly the parse stops at the
    // first block; anyBlock tells whether parseBlocks(ndc) would be non-empty. flat and
    // wrapped tell which form and layout the parse read.
    struct BlockFilter {
        BlockIndex* wanted = nullptr;
        bool firstOnly = false;
        bool anyBlock = false;
        bool flat = false;
        bool wrapped = false;
    };
    BlockIndex parseBlocks(const QJsonObject& ndc, BlockFilter& filter) const;
    void parseFlatBlocks(const QJsonArray& blocks, const QString& version, BlockIndex& index, BlockFilter& filter) const;
    void parseTreeNodes(const QJsonArray& nodes, BlockIndex& index, BlockFilter& filter) const;
    // A flat block's record, and its runs' texts joined.
    static QJsonObject recordOf(const QJsonObject& block, bool wrapped);
    static QString titleOf(const QJsonObject& block, bool wrapped);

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

    // What a heading's item takes from its block's record (box, page index, the title
    // given) and from its page's properties (rotation and size, when onPage).
    struct HeadingData {
        QJsonValue box;
        QJsonValue page;
        QJsonValue title;
        bool onPage = false;
        QJsonValue rotate = QJsonValue(QJsonValue::Undefined);
        QJsonValue size = QJsonValue(QJsonValue::Undefined);
    };
    static HeadingData headingData(const QJsonObject& record, const QJsonValue& title, const QJsonArray& pageProps);

    // "catalog_h1" ... "catalog_h5".
    static const QStringList& headingTags();
    // The ids of the blocks that formatting data makes headings: all that the catalog
    // reads of the ndc document's blocks.
    static QSet<QString> headingIds(const QJsonArray& formattingData);
};

#endif
