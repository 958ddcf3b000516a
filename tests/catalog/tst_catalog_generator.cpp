/*
 * Checks NPdfAIBMCatalogGenerator in three ways: step by step against small tables, as a whole
 * against golden files, and on seeded random input against the reference functions. JSON text from
 * the tables goes through json(), the generator step runs, and compact() turns both sides into
 * text for the comparison. LogRecorder catches the failure lines, which are part of the expected
 * result. The random test gives one input to both generator and reference, so a change in
 * behaviour has to be made in both.
 */
#include "catalog/npdfaibmcataloggenerator.h"

#include "nxloggerlite.h"
#include "referencecatalog.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QtTest>

namespace {

// QJsonDocument holds an object or an array, so the text is wrapped in brackets and the first
// element taken out; that lets a table hold any kind of value. A typo in a table aborts the whole
// program through qFatal() instead of comparing as an empty value.
QJsonValue json(const QByteArray& text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson("[" + text + "]", &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad JSON in test table: %s (%s)", text.constData(), qPrintable(error.errorString()));
    return document.array().at(0);
}

// QJsonObject keeps its keys sorted, so equal objects give equal text whatever order the keys were
// inserted in. A value that is neither object nor array comes out as [].
QByteArray compact(const QJsonValue& value)
{
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
}

QJsonObject indexToJson(const NPdfAIBMCatalogGenerator::BlockIndex& index)
{
    QJsonObject object;
    for (auto it = index.constBegin(); it != index.constEnd(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

// The lists go in as written, with no sorting, so a table can hand buildCatalogLevel() ids that
// are out of order. An id that is not a string becomes an empty one.
NPdfAIBMCatalogGenerator::TagIdMap tagIdMapFromJson(const QJsonObject& object)
{
    NPdfAIBMCatalogGenerator::TagIdMap map;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        QStringList ids;
        for (const QJsonValue& id : it.value().toArray())
            ids.append(id.toString());
        map.insert(it.key(), ids);
    }
    return map;
}

QJsonObject tagIdMapToJson(const NPdfAIBMCatalogGenerator::TagIdMap& map)
{
    QJsonObject object;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        object.insert(it.key(), QJsonArray::fromStringList(it.value()));
    return object;
}

// Keeps only "id" and "children" of catalog items, which is all that nesting decides.
QJsonArray idTree(const QJsonArray& items)
{
    QJsonArray out;
    for (const QJsonValue& value : items) {
        const QJsonObject item = value.toObject();
        QJsonObject slim;
        slim.insert("id", item.value("id"));
        const QJsonArray children = idTree(item.value("children").toArray());
        // Left out when empty, so a table writes a leaf as just its id.
        if (!children.isEmpty())
            slim.insert("children", children);
        out.append(slim);
    }
    return out;
}

// Records the log lines written while it lives.
class LogRecorder {
public:
    // The handler captures this, so it must not outlive the object; the destructor removes it by
    // the id kept here. Each line is stored as module, colon, message, the form the expected lines
    // use.
    LogRecorder()
    {
        m_id = NxLoggerLite::addHandler(
            [this](const QString& module, const QString& message) { lines.append(module + ": " + message); });
    }
    ~LogRecorder() { NxLoggerLite::removeHandler(m_id); }
    QStringList lines;

private:
    int m_id = 0;
};

QString goldenDir()
{
    return QStringLiteral(CATALOG_GOLDEN_DIR);
}

QJsonValue readJsonFile(const QString& path)
{
    QFile file(path);
    // A null value is neither object nor array, so a file that cannot be opened fails the type
    // check in golden().
    if (!file.open(QIODevice::ReadOnly))
        return QJsonValue();
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

// Random ndc documents and formatting data over a small id range, so that
// duplicates, equal bounds and ids of equal integer value are common.
class RandomInput {
public:
    // The seed fixes the whole sequence of draws, so the seed number alone brings a failing case
    // back. Adding, removing or reordering draws changes which documents a seed stands for.
    explicit RandomInput(quint32 seed)
        : m_random(seed)
    {
    }

    // Rolls 0 to 79 give a plain number from -2 to 39, 80 to 94 an odd spelling and 95 to 99 a
    // JSON number. The odd ones aim at toInt(): 007 equals 7, while abc, 12a and 99999999999 read
    // as 0, the last because it does not fit an int.
    QJsonValue id()
    {
        const int roll = int(m_random.bounded(100));
        if (roll < 80)
            return QString::number(m_random.bounded(-2, 40));
        static const char* const odd[] = { "007", "abc", "", " 5", "+3", "99999999999", "-0", "12a" };
        if (roll < 95)
            return QString::fromLatin1(odd[m_random.bounded(int(sizeof odd / sizeof *odd))]);
        return QJsonValue(int(m_random.bounded(40))); // not a string: reads as an empty id
    }

    // The run with the number 7 must add nothing to the title, as toString() of a number is empty.
    // Text t3 gives t3·t3 with or without that run.
    QJsonObject runsHolder(const QString& text)
    {
        QJsonArray runs;
        runs.append(QJsonObject { { "text", text } });
        if (m_random.bounded(4) == 0)
            runs.append(QJsonObject { { "text", 7 } });
        runs.append(QJsonObject { { "text", "·" + text } });
        return QJsonObject { { "runs", runs } };
    }

    QJsonObject blockBody(int pages)
    {
        QJsonObject block;
        if (m_random.bounded(6) != 0)
            block.insert("bounding_box",
                QJsonObject { { "x1", int(m_random.bounded(12000)) }, { "y1", int(m_random.bounded(16000)) } });
        // The exclusive bound pages + 1 lets the index reach one page too far: with 3 pages it
        // runs from 0 to 3, and 3 has no properties. Rolls 7 and 8 give a fractional and a
        // negative index, and roll 9 leaves it out.
        const int roll = int(m_random.bounded(10));
        if (roll < 7)
            // Without page properties (pages < 0) the index is 0.
            block.insert("page_index", int(m_random.bounded(qMax(pages + 1, 1))));
        else if (roll == 7)
            block.insert("page_index", 1.5);
        else if (roll == 8)
            block.insert("page_index", -1);
        return block;
    }

    // Draws one of four shapes: wrapped or plain, each flat or nested. Some documents have to
    // fail: pages of -1 gives no page_props, 0 gives an empty list, and a blockCount of 0 leaves
    // no blocks. The failure paths are thus compared with the reference as well.
    QJsonObject ndc()
    {
        const bool wrapped = m_random.bounded(2) == 0;
        const bool nested = m_random.bounded(3) == 0;
        const int pages = int(m_random.bounded(-1, 5)); // negative: no page properties at all
        QJsonArray pageProps;
        for (int p = 0; p < pages; ++p)
            pageProps.append(QJsonObject {
                { "rotate", int(m_random.bounded(4)) * 90 },
                { "size", QJsonObject { { "width", 11906 }, { "height", int(m_random.bounded(10000, 17000)) } } } });
        const int blockCount = int(m_random.bounded(45));
        QJsonArray blocks;
        QJsonArray nodes;
        for (int b = 0; b < blockCount; ++b) {
            const QJsonValue blockId = id();
            const QString text = QStringLiteral("t%1").arg(b);
            QJsonObject block = blockBody(pages);
            if (nested) {
                QJsonArray textBlocks;
                // Zero parts leaves a block without an id, which the nested layout files under the
                // empty id. Otherwise the last part gets blockId, and an earlier one gets an id
                // half of the time, which the last must override.
                const int parts = int(m_random.bounded(3));
                for (int t = 0; t < parts; ++t) {
                    QJsonObject textBlock { { "para", runsHolder(text + QString::number(t)) } };
                    if (t + 1 == parts || m_random.bounded(2) == 0)
                        textBlock.insert("id", t + 1 == parts ? blockId : id());
                    textBlocks.append(textBlock);
                }
                block.insert("textbox", QJsonObject { { "blocks", textBlocks } });
                QJsonObject node { { "blocks", QJsonArray { block } } };
                // Once there is a node, one in three goes under the last top-level node instead of
                // beside it. The parent is a copy taken out of the array, so it has to be put back
                // with replace().
                if (!nodes.isEmpty() && m_random.bounded(3) == 0) {
                    QJsonObject parent = nodes.last().toObject();
                    QJsonArray children = parent.value("children").toArray();
                    children.append(node);
                    parent.insert("children", children);
                    nodes.replace(nodes.size() - 1, parent);
                } else {
                    nodes.append(node);
                }
            } else {
                block.insert("id", blockId);
                // Now and then the runs sit where the other layout keeps them.
                const bool swap = m_random.bounded(8) == 0;
                // Without a swap, wrapped documents get direct runs and plain ones get para. With
                // a swap it is the other way round, and the title must come out empty.
                if (wrapped != swap)
                    block.insert("runs", runsHolder(text).value("runs"));
                else
                    block.insert("para", runsHolder(text));
                blocks.append(block);
            }
        }
        QJsonObject tree;
        // The empty blocks list is what sends the parser on to the children.
        if (nested)
            tree = QJsonObject { { "blocks", QJsonArray() }, { "children", nodes } };
        else
            tree = QJsonObject { { "blocks", blocks } };
        QJsonObject prop;
        if (pages >= 0)
            prop.insert("page_props", pageProps);
        if (wrapped)
            return QJsonObject { { "version", "1.0.0" }, { "doc", QJsonObject { { "prop", prop }, { "tree", tree } } } };
        QJsonObject plain { { "prop", prop }, { "tree", tree } };
        if (m_random.bounded(2) == 0)
            plain.insert("version", "2.0");
        return plain;
    }

    QJsonArray formattingData()
    {
        static const char* const tags[]
            = { "catalog_h1", "catalog_h2", "catalog_h3", "catalog_h4", "catalog_h5", "Catalog_h1", "body", "" };
        QJsonArray data;
        // At most 7 entries of at most 6 ids keep the catalogs small. The worst case, two entries
        // on levels 1 and 2 and one on each of the others, nests into 12 + 144 + 864 + 5184 +
        // 31104 = 37308 items. This has to stay below the generator's limit of 100000: the
        // reference has no limit and would disagree above it.
        const int entries = int(m_random.bounded(8));
        for (int e = 0; e < entries; ++e) {
            QJsonObject entry;
            // Level 1 most often, deeper levels less, so nesting reaches down.
            const int roll = int(m_random.bounded(20));
            // Rolls 0 to 4 give level 1; the next 4, 3, 2 and 2 rolls go to levels 2 to 5. The
            // rest are no headings: 16 gives 5 + 1, body, 17 the empty tag and 18 Catalog_h1. Roll
            // 19 would be body again, but its tag_code is left out.
            const int tag = roll < 5 ? 0 : roll < 9 ? 1 : roll < 12 ? 2 : roll < 14 ? 3 : roll < 16 ? 4 : 5 + roll % 3;
            if (roll != 19)
                entry.insert("tag_code", tags[tag]);
            QJsonArray ids;
            const int count = int(m_random.bounded(7));
            for (int i = 0; i < count; ++i)
                ids.append(id());
            entry.insert("ids", ids);
            data.append(entry);
        }
        return data;
    }

private:
    QRandomGenerator m_random;
};

// Items at every depth of a catalog.
quint64 itemsIn(const QJsonArray& items)
{
    quint64 count = 0;
    // Each item adds itself and its subtree, so two headings with one child each make 4.
    for (const QJsonValue& item : items)
        count += 1 + itemsIn(item.toObject().value("children").toArray());
    return count;
}

} // namespace

// Qt Test runs the private slots in the order declared and calls the matching _data slot first for
// its rows. The test functions make their own generator on each run, so no generator state carries
// over between rows.
class TestCatalogGenerator : public QObject {
    Q_OBJECT
private slots:
    void parsePageProps_data();
    void parsePageProps();
    void parseBlocks_data();
    void parseBlocks();
    void isCatalogTag_data();
    void isCatalogTag();
    void filterKeepsHeadingEntriesInOrder();
    void buildTagIdMap_data();
    void buildTagIdMap();
    void buildCatalogLevel_data();
    void buildCatalogLevel();
    void fillCatalogItems_data();
    void fillCatalogItems();
    void generateCatalogFailures_data();
    void generateCatalogFailures();
    void successWritesNoLogLine();
    void catalogAboveTheItemLimitFails_data();
    void catalogAboveTheItemLimitFails();
    void golden_data();
    void golden();
    void agreesWithQuadraticTranscription_data();
    void agreesWithQuadraticTranscription();
    void manyEntriesOfOneTag();
};

void TestCatalogGenerator::parsePageProps_data()
{
    QTest::addColumn<QByteArray>("ndc");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("wrapped") << QByteArray(R"({"version": "1.0.0", "doc": {"prop": {"page_props": [{"rotate": 90}]}}})")
                             << QByteArray(R"([{"rotate": 90}])");
    QTest::newRow("plain") << QByteArray(R"({"prop": {"page_props": [{"rotate": 0}, {"rotate": 180}]}})")
                           << QByteArray(R"([{"rotate": 0}, {"rotate": 180}])");
    // The version alone decides where to look: with 1.0.0 the content at the top level is ignored,
    // and the missing doc gives an empty array.
    QTest::newRow("wrapped version, content at top level")
        << QByteArray(R"({"version": "1.0.0", "prop": {"page_props": [{"rotate": 0}]}})") << QByteArray("[]");
    QTest::newRow("wrapped, doc without prop") << QByteArray(R"({"version": "1.0.0", "doc": {"tree": {}}})")
                                               << QByteArray("[]");
    QTest::newRow("short version reads plain")
        << QByteArray(R"({"version": "1.0", "prop": {"page_props": [{"rotate": 270}]}, "doc": {"prop": {"page_props": [1]}}})")
        << QByteArray(R"([{"rotate": 270}])");
    QTest::newRow("version with trailing blank reads plain")
        << QByteArray(R"({"version": "1.0.0 ", "prop": {"page_props": [{"rotate": 0}]}})")
        << QByteArray(R"([{"rotate": 0}])");
    // toString() of a number is empty, so the version does not match and the plain layout is read.
    QTest::newRow("numeric version reads plain")
        << QByteArray(R"({"version": 1.0, "prop": {"page_props": [{"rotate": 0}]}})") << QByteArray(R"([{"rotate": 0}])");
    QTest::newRow("page_props not an array") << QByteArray(R"({"prop": {"page_props": {"rotate": 0}}})")
                                             << QByteArray("[]");
    // Elements are not filtered at this step: a number or a string keeps its place, so the page
    // numbers behind it do not shift.
    QTest::newRow("elements kept unchanged") << QByteArray(R"({"prop": {"page_props": [3, "x", {"size": {"height": 7}}]}})")
                                             << QByteArray(R"([3, "x", {"size": {"height": 7}}])");
}

void TestCatalogGenerator::parsePageProps()
{
    QFETCH(QByteArray, ndc);
    QFETCH(QByteArray, expected);
    NPdfAIBMCatalogGenerator generator;
    QCOMPARE(compact(generator.parsePageProps(json(ndc).toObject())), compact(json(expected)));
}

void TestCatalogGenerator::parseBlocks_data()
{
    QTest::addColumn<QByteArray>("ndc");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("flat, wrapped")
        << QByteArray(R"({"version": "1.0.0", "doc": {"tree": {"blocks": [
               {"id": "3", "page_index": 1, "bounding_box": {"x1": 5, "y1": 6}, "runs": [{"text": "Intro"}, {"text": "duction"}]}]}}})")
        << QByteArray(R"({"3": {"page_index": 1, "bounding_box": {"x1": 5, "y1": 6}, "title": "Introduction"}})");
    QTest::newRow("flat, plain")
        << QByteArray(R"({"tree": {"blocks": [{"id": "3", "page_index": 0, "para": {"runs": [{"text": "A"}, {"text": "B"}]}}]}})")
        << QByteArray(R"({"3": {"page_index": 0, "title": "AB"}})");
    QTest::newRow("wrapped layout ignores para runs")
        << QByteArray(R"({"version": "1.0.0", "doc": {"tree": {"blocks": [{"id": "1", "para": {"runs": [{"text": "A"}]}}]}}})")
        << QByteArray(R"({"1": {"title": ""}})");
    QTest::newRow("plain layout ignores direct runs")
        << QByteArray(R"({"tree": {"blocks": [{"id": "1", "runs": [{"text": "A"}]}]}})")
        << QByteArray(R"({"1": {"title": ""}})");
    QTest::newRow("wrapped version, tree at top level")
        << QByteArray(R"({"version": "1.0.0", "tree": {"blocks": [{"id": "1"}]}})") << QByteArray("{}");
    // The later record replaces the earlier one whole; fields are not merged.
    QTest::newRow("same id twice, second wins")
        << QByteArray(R"({"tree": {"blocks": [{"id": "4", "page_index": 0, "para": {"runs": [{"text": "first"}]}},
                                           {"id": "4", "page_index": 2, "para": {"runs": [{"text": "second"}]}}]}})")
        << QByteArray(R"({"4": {"page_index": 2, "title": "second"}})");
    QTest::newRow("numeric or empty id ignored")
        << QByteArray(R"({"tree": {"blocks": [{"id": 12}, {"id": ""}, {}, {"id": "13"}]}})")
        << QByteArray(R"({"13": {"title": ""}})");
    QTest::newRow("runs without usable text")
        << QByteArray(R"({"tree": {"blocks": [{"id": "1", "para": {"runs": [{}, {"text": 5}, {"text": "ok"}, "x"]}}]}})")
        << QByteArray(R"({"1": {"title": "ok"}})");
    QTest::newRow("blocks win over children")
        << QByteArray(R"({"tree": {"blocks": [{"id": "1"}], "children": [{"blocks": [{"textbox": {"blocks": [{"id": "2"}]}}]}]}})")
        << QByteArray(R"({"1": {"title": ""}})");
    QTest::newRow("empty blocks read children")
        << QByteArray(R"({"tree": {"blocks": [], "children": [{"blocks": [{"page_index": 3, "textbox": {"blocks": [{"id": "2", "para": {"runs": [{"text": "x"}]}}]}}]}]}})")
        << QByteArray(R"({"2": {"page_index": 3, "title": "x"}})");
    QTest::newRow("nested, last text box block names the block")
        << QByteArray(R"({"tree": {"children": [{"blocks": [{"bounding_box": {"x1": 1}, "textbox": {"blocks": [
               {"id": "4", "para": {"runs": [{"text": "a"}]}},
               {"id": "5", "para": {"runs": [{"text": "b"}]}},
               {"id": "6", "para": {"runs": [{"text": "c"}]}}]}}]}]}})")
        << QByteArray(R"({"6": {"bounding_box": {"x1": 1}, "title": "abc"}})");
    // Only flat blocks keep their runs in a place that depends on the version; nested ones have
    // them in para under either.
    QTest::newRow("nested, wrapped layout reads para runs too")
        << QByteArray(R"({"version": "1.0.0", "doc": {"tree": {"children": [{"blocks": [{"textbox": {"blocks": [
               {"id": "8", "runs": [{"text": "no"}], "para": {"runs": [{"text": "yes"}]}}]}}]}]}}})")
        << QByteArray(R"({"8": {"title": "yes"}})");
    // The second text box block has no id and so clears the 4 before it, and the record with title
    // z is stored under the empty id. The empty block after it has the same empty id and replaces
    // that record, hence the empty title.
    QTest::newRow("nested, last text box block without id")
        << QByteArray(R"({"tree": {"children": [{"blocks": [{"textbox": {"blocks": [{"id": "4"}, {"para": {"runs": [{"text": "z"}]}}]}}, {}]}]}})")
        << QByteArray(R"({"": {"title": ""}})");
    // Both blocks have id 1. The outer one is stored first, although children stands first in the
    // text, and then the inner one replaces it.
    QTest::newRow("nested, depth first, blocks before children")
        << QByteArray(R"({"tree": {"children": [
               {"children": [{"blocks": [{"page_index": 2, "textbox": {"blocks": [{"id": "1", "para": {"runs": [{"text": "inner"}]}}]}}]}],
                "blocks": [{"page_index": 1, "textbox": {"blocks": [{"id": "1", "para": {"runs": [{"text": "outer"}]}}]}}]},
               {"blocks": [{"page_index": 0, "textbox": {"blocks": [{"id": "9"}]}}]}]}})")
        << QByteArray(R"({"1": {"page_index": 2, "title": "inner"}, "9": {"page_index": 0, "title": ""}})");
    QTest::newRow("no tree") << QByteArray(R"({"prop": {}})") << QByteArray("{}");
}

void TestCatalogGenerator::parseBlocks()
{
    QFETCH(QByteArray, ndc);
    QFETCH(QByteArray, expected);
    NPdfAIBMCatalogGenerator generator;
    QCOMPARE(compact(indexToJson(generator.parseBlocks(json(ndc).toObject()))), compact(json(expected)));
}

void TestCatalogGenerator::isCatalogTag_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<bool>("expected");
    for (int level = 1; level <= 5; ++level)
        QTest::addRow("catalog_h%d", level) << QByteArray(R"({"tag_code": "catalog_h)" + QByteArray::number(level) + "\"}")
                                            << true;
    // The match is exact: another letter case, a trailing blank or a level above 5 is enough to
    // refuse a tag.
    QTest::newRow("level six") << QByteArray(R"({"tag_code": "catalog_h6"})") << false;
    QTest::newRow("other letter case") << QByteArray(R"({"tag_code": "Catalog_H1"})") << false;
    QTest::newRow("trailing blank") << QByteArray(R"({"tag_code": "catalog_h1 "})") << false;
    QTest::newRow("empty tag") << QByteArray(R"({"tag_code": ""})") << false;
    QTest::newRow("no tag") << QByteArray(R"({"ids": ["1"]})") << false;
    QTest::newRow("numeric tag") << QByteArray(R"({"tag_code": 1})") << false;
}

void TestCatalogGenerator::isCatalogTag()
{
    QFETCH(QByteArray, entry);
    QFETCH(bool, expected);
    NPdfAIBMCatalogGenerator generator;
    QCOMPARE(generator.isCatalogTag(json(entry).toObject()), expected);
}

void TestCatalogGenerator::filterKeepsHeadingEntriesInOrder()
{
    NPdfAIBMCatalogGenerator generator;
    // The 7 reads as an empty object and drops out for lack of a tag. Entries that stay are passed
    // on whole, extra included, in input order and not by level.
    const QJsonArray data = json(R"([{"tag_code": "catalog_h2", "ids": ["1"]}, {"tag_code": "title"}, 7,
        {"tag_code": "catalog_h1", "extra": true}, {"tag_code": "CATALOG_H1"}])")
                                .toArray();
    QCOMPARE(compact(generator.filterCatalogFormats(data)),
        compact(json(R"([{"tag_code": "catalog_h2", "ids": ["1"]}, {"tag_code": "catalog_h1", "extra": true}])")));
}

void TestCatalogGenerator::buildTagIdMap_data()
{
    QTest::addColumn<QByteArray>("entries");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("integer order, not text order")
        << QByteArray(R"([{"tag_code": "catalog_h1", "ids": ["10", "9", "100", "2"]}])")
        << QByteArray(R"({"catalog_h1": ["2", "9", "10", "100"]})");
    QTest::newRow("two entries merged, duplicates kept")
        << QByteArray(R"([{"tag_code": "catalog_h1", "ids": ["30", "4"]}, {"tag_code": "catalog_h1", "ids": ["4", "12"]}])")
        << QByteArray(R"({"catalog_h1": ["4", "4", "12", "30"]})");
    // Merging 7, +7 into 007, 8: 7 is not less than 007, so the stored 007 goes first; 7 and +7
    // are less than 8, which comes last. Taking the new id on ties would put 7 in front.
    QTest::newRow("equal values: stored ids first")
        << QByteArray(R"([{"tag_code": "catalog_h1", "ids": ["007", "8"]}, {"tag_code": "catalog_h1", "ids": ["7", "+7"]}])")
        << QByteArray(R"({"catalog_h1": ["007", "7", "+7", "8"]})");
    // abc, the number 4 (read as an empty id) and 0 all count as 0 and keep their input order
    // between -3 and 5.
    QTest::newRow("non-numbers count as 0")
        << QByteArray(R"([{"tag_code": "catalog_h2", "ids": ["5", "abc", "-3", 4, "0"]}])")
        << QByteArray(R"({"catalog_h2": ["-3", "abc", "", "0", "5"]})");
    // The ids of the third entry are a string, not an array, which counts as having none.
    QTest::newRow("entries without ids leave no list")
        << QByteArray(R"([{"tag_code": "catalog_h1", "ids": []}, {"tag_code": "catalog_h2"}, {"tag_code": "catalog_h3", "ids": "1"}])")
        << QByteArray("{}");
    QTest::newRow("tags kept apart")
        << QByteArray(R"([{"tag_code": "catalog_h2", "ids": ["3"]}, {"tag_code": "catalog_h1", "ids": ["2", "1"]}])")
        << QByteArray(R"({"catalog_h1": ["1", "2"], "catalog_h2": ["3"]})");
}

void TestCatalogGenerator::buildTagIdMap()
{
    QFETCH(QByteArray, entries);
    QFETCH(QByteArray, expected);
    NPdfAIBMCatalogGenerator generator;
    const NPdfAIBMCatalogGenerator::TagIdMap map = generator.buildTagIdMap(json(entries).toArray());
    QCOMPARE(compact(tagIdMapToJson(map)), compact(json(expected)));
    // The reference gets the same rows, so the tables check it too before the random test relies
    // on it.
    QCOMPARE(map, referencecatalog::buildTagIdMap(json(entries).toArray()));
}

void TestCatalogGenerator::buildCatalogLevel_data()
{
    QTest::addColumn<QByteArray>("map");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("only level two") << QByteArray(R"({"catalog_h2": ["1", "2"]})") << QByteArray("[]");
    // 10 covers 10 to 20 and takes 15; 20 is last, so its range is open and takes 25. The 5 lies
    // before the first heading and drops out.
    QTest::newRow("children between own id and the next")
        << QByteArray(R"({"catalog_h1": ["10", "20"], "catalog_h2": ["5", "15", "25"]})")
        << QByteArray(R"([{"id": "10", "children": [{"id": "15"}]}, {"id": "20", "children": [{"id": "25"}]}])");
    // 12 ends at the next level-2 id, 30, and not where its parent 10 ends, so 25 goes under 12
    // although it lies past 20. Clipping the range to the parent's would lose 25.
    QTest::newRow("range of the level-2 heading, not of level 1")
        << QByteArray(R"({"catalog_h1": ["1", "10", "20"], "catalog_h2": ["5", "12", "30"], "catalog_h3": ["25"]})")
        << QByteArray(R"([{"id": "1", "children": [{"id": "5"}]},
                          {"id": "10", "children": [{"id": "12", "children": [{"id": "25"}]}]},
                          {"id": "20", "children": [{"id": "30"}]}])");
    QTest::newRow("level three without level two")
        << QByteArray(R"({"catalog_h1": ["1"], "catalog_h3": ["2"]})") << QByteArray(R"([{"id": "1"}])");
    // 10 covers 10 to 20 with both ends, so 20 is its child as well as the child of heading 20.
    // One id can thus make several items in a catalog.
    QTest::newRow("inclusive bounds place a child under both")
        << QByteArray(R"({"catalog_h1": ["10", "20"], "catalog_h2": ["10", "20"]})")
        << QByteArray(R"([{"id": "10", "children": [{"id": "10"}, {"id": "20"}]}, {"id": "20", "children": [{"id": "20"}]}])");
    // The first 4 covers 4 to 4 and takes only 4; the second covers 4 to 12 and takes 4 and 5.
    // Nothing lies from 12 on.
    QTest::newRow("duplicate heading twice")
        << QByteArray(R"({"catalog_h1": ["4", "4", "12"], "catalog_h2": ["4", "5"]})")
        << QByteArray(R"([{"id": "4", "children": [{"id": "4"}]}, {"id": "4", "children": [{"id": "4"}, {"id": "5"}]},
                          {"id": "12"}])");
    // The successor of -1 is the empty id, which means no upper bound, so -1 takes even 9. The
    // range of 0 ends at 3 and takes 0 and 2.
    QTest::newRow("empty ids skipped, an empty next id opens the range")
        << QByteArray(R"({"catalog_h1": ["-1", "", "0", "3"], "catalog_h2": ["-1", "", "0", "2", "9"]})")
        << QByteArray(R"([{"id": "-1", "children": [{"id": "-1"}, {"id": "0"}, {"id": "2"}, {"id": "9"}]},
                          {"id": "0", "children": [{"id": "0"}, {"id": "2"}]}, {"id": "3", "children": [{"id": "9"}]}])");
    // abc covers 0 to 2, and x counts as 0 too, so it lies inside that range.
    QTest::newRow("non-numbers bound as 0")
        << QByteArray(R"({"catalog_h1": ["abc", "2"], "catalog_h2": ["0", "x", "1", "2", "3"]})")
        << QByteArray(R"([{"id": "abc", "children": [{"id": "0"}, {"id": "x"}, {"id": "1"}, {"id": "2"}]},
                          {"id": "2", "children": [{"id": "2"}, {"id": "3"}]}])");
    // The range 1 to 10 picks 7, 2 and 5 from around the 30, in list order. Stopping at the first
    // id above the bound would lose the 5, so any shortcut that relies on sorted lists needs a
    // full walk for the others.
    QTest::newRow("list out of order is still walked in full")
        << QByteArray(R"({"catalog_h1": ["1", "10"], "catalog_h2": ["7", "2", "30", "5"]})")
        << QByteArray(R"([{"id": "1", "children": [{"id": "7"}, {"id": "2"}, {"id": "5"}]},
                          {"id": "10", "children": [{"id": "30"}]}])");
    QTest::newRow("five levels deep")
        << QByteArray(R"({"catalog_h1": ["1"], "catalog_h2": ["2"], "catalog_h3": ["3"], "catalog_h4": ["4"], "catalog_h5": ["5"]})")
        << QByteArray(R"([{"id": "1", "children": [{"id": "2", "children": [{"id": "3", "children": [{"id": "4", "children": [{"id": "5"}]}]}]}]}])");
}

void TestCatalogGenerator::buildCatalogLevel()
{
    QFETCH(QByteArray, map);
    QFETCH(QByteArray, expected);
    const NPdfAIBMCatalogGenerator::TagIdMap tagIdMap = tagIdMapFromJson(json(map).toObject());
    NPdfAIBMCatalogGenerator generator;
    QJsonArray catalog;
    generator.buildCatalogLevel(QString(), QString(), catalog, tagIdMap, 1);
    QCOMPARE(compact(idTree(catalog)), compact(json(expected)));

    // idTree() drops level and empty children, so the full items are compared here as well.
    QJsonArray reference;
    referencecatalog::buildCatalogLevel(QString(), QString(), reference, tagIdMap, 1);
    QCOMPARE(compact(catalog), compact(reference));
}

void TestCatalogGenerator::fillCatalogItems_data()
{
    QTest::addColumn<QByteArray>("blocks");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("block found")
        << QByteArray(R"({"7": {"title": "T", "page_index": 1, "bounding_box": {"x1": 1}}})")
        << QByteArray(R"({"id": "7", "level": 1, "children": [], "title": "T", "page_index": 1, "bounding_box": {"x1": 1},
                          "rotate": 0, "size": {"height": 200}})");
    // The fields of a missing record are not inserted. The page index then counts as 0, so rotate
    // 90 and height 100 of the first page still appear.
    QTest::newRow("block missing: page 0 data only")
        << QByteArray(R"({"8": {"title": "other"}})")
        << QByteArray(R"({"id": "7", "level": 1, "children": [], "rotate": 90, "size": {"height": 100}})");
    // fillCatalogItems() passes five pages, so 7 is past the end: the index itself is kept, but
    // rotate and size are left out.
    QTest::newRow("page beyond the page properties")
        << QByteArray(R"({"7": {"title": "T", "page_index": 7}})")
        << QByteArray(R"({"id": "7", "level": 1, "children": [], "title": "T", "page_index": 7})");
    QTest::newRow("negative page")
        << QByteArray(R"({"7": {"title": "T", "page_index": -1}})")
        << QByteArray(R"({"id": "7", "level": 1, "children": [], "title": "T", "page_index": -1})");
    // 1.5 stays in the item as it is but selects page 0 for rotate and size: QJsonValue::toInt()
    // does not round, it returns its default for a number that is not whole.
    QTest::newRow("fractional page reads as page 0")
        << QByteArray(R"({"7": {"title": "T", "page_index": 1.5}})")
        << QByteArray(R"({"id": "7", "level": 1, "children": [], "title": "T", "page_index": 1.5, "rotate": 90,
                          "size": {"height": 100}})");
    QTest::newRow("page without rotate")
        << QByteArray(R"({"7": {"title": "T", "page_index": 2}})")
        << QByteArray(R"({"id": "7", "level": 1, "children": [], "title": "T", "page_index": 2, "size": {"height": 300}})");
}

void TestCatalogGenerator::fillCatalogItems()
{
    QFETCH(QByteArray, blocks);
    QFETCH(QByteArray, expected);
    const QJsonArray pages = json(R"([{"rotate": 90, "size": {"height": 100}}, {"rotate": 0, "size": {"height": 200}},
        {"size": {"height": 300}}, {}, {}])")
                                 .toArray();
    NPdfAIBMCatalogGenerator::BlockIndex index;
    const QJsonObject blockObject = json(blocks).toObject();
    for (auto it = blockObject.constBegin(); it != blockObject.constEnd(); ++it)
        index.insert(it.key(), it.value().toObject());

    // The same item at the top and nested: both are filled.
    QJsonObject bare { { "id", "7" }, { "level", 1 }, { "children", QJsonArray() } };
    QJsonObject parent { { "id", "7" }, { "level", 1 }, { "children", QJsonArray { bare } } };
    QJsonArray items { parent };
    NPdfAIBMCatalogGenerator generator;
    generator.fillCatalogItems(items, pages, index);

    // The child is taken out and the parent given an empty children array, which makes the two
    // equal and lets one expected value serve both.
    QJsonObject filledParent = items.at(0).toObject();
    const QJsonArray children = filledParent.take("children").toArray();
    QCOMPARE(children.size(), 1);
    filledParent.insert("children", QJsonArray());
    QCOMPARE(compact(filledParent), compact(json(expected)));
    QCOMPARE(compact(children.at(0)), compact(json(expected)));
}

void TestCatalogGenerator::generateCatalogFailures_data()
{
    QTest::addColumn<QByteArray>("ndc");
    QTest::addColumn<QByteArray>("formatting");
    QTest::addColumn<QString>("logLine");

    // Each row passes the checks that come before the one it aims at. The empty document fails all
    // of them at once and must report only the first, the page properties.
    const QByteArray heading = R"([{"tag_code": "catalog_h1", "ids": ["1"]}])";
    QTest::newRow("no page properties") << QByteArray(R"({"tree": {"blocks": [{"id": "1"}]}})") << heading
                                        << "npdfaibookmark: ndc page props is emprty";
    QTest::newRow("empty document") << QByteArray("{}") << QByteArray("[]") << "npdfaibookmark: ndc page props is emprty";
    // One empty object in page_props counts as a page and gets past the first check; the block is
    // dropped because its id is a number.
    QTest::newRow("no usable block") << QByteArray(R"({"prop": {"page_props": [{}]}, "tree": {"blocks": [{"id": 1}]}})")
                                     << heading << "npdfaibookmark: ndc blocks is emprty";
    QTest::newRow("no heading tag")
        << QByteArray(R"({"prop": {"page_props": [{}]}, "tree": {"blocks": [{"id": "1"}]}})")
        << QByteArray(R"([{"tag_code": "catalog_H1", "ids": ["1"]}, {"tag_code": "body", "ids": ["1"]}])")
        << "npdfaibookmark: catalog tag is emprty";
    QTest::newRow("heading tags without ids")
        << QByteArray(R"({"prop": {"page_props": [{}]}, "tree": {"blocks": [{"id": "1"}]}})")
        << QByteArray(R"([{"tag_code": "catalog_h1", "ids": []}, {"tag_code": "catalog_h2"}])")
        << "npdfaibookmark: catalog id is emprty";
}

void TestCatalogGenerator::generateCatalogFailures()
{
    QFETCH(QByteArray, ndc);
    QFETCH(QByteArray, formatting);
    QFETCH(QString, logLine);
    LogRecorder log;
    NPdfAIBMCatalogGenerator generator;
    const QJsonObject result = generator.generateCatalog(json(ndc).toObject(), json(formatting).toArray());
    QVERIFY(result.isEmpty());
    // Exactly one line, module name included. The text is compared character for character, so a
    // new wording has to be entered here, in the reference and in the generator together.
    QCOMPARE(log.lines, QStringList { logLine });
}

void TestCatalogGenerator::successWritesNoLogLine()
{
    LogRecorder log;
    NPdfAIBMCatalogGenerator generator;
    // The walk starts at catalog_h1, which has no list here, and ends at once.
    const QJsonObject result = generator.generateCatalog(
        json(R"({"prop": {"page_props": [{}]}, "tree": {"blocks": [{"id": "1"}]}})").toObject(),
        json(R"([{"tag_code": "catalog_h2", "ids": ["1"]}])").toArray());
    // Headings that no chain of lower levels reaches still make a (non-empty) result.
    QCOMPARE(compact(result), QByteArray(R"({"catalog":[]})"));
    QVERIFY(log.lines.isEmpty());
}

void TestCatalogGenerator::catalogAboveTheItemLimitFails_data()
{
    QTest::addColumn<QJsonArray>("formatting");
    QTest::addColumn<int>("items"); // 0: the catalog is refused
    const auto repeated = [](const char* tag, int times) {
        QJsonArray ids;
        for (int i = 0; i < times; ++i)
            ids.append("1");
        return QJsonObject { { "tag_code", tag }, { "ids", ids } };
    };
    const quint64 limit = NPdfAIBMCatalogGenerator::kMaxCatalogItems;
    // Twenty ids "1" on each level: every one nests all of the next level, 20^5 items in all.
    QJsonArray nested;
    // The bounds are 1 to 1 or open, so nothing is cut off: 20, 400, 8000 and 160000 items on the
    // first four levels already pass the limit. The size of the input, 100 ids here, says little
    // about the size of the catalog.
    for (const char* tag : { "catalog_h1", "catalog_h2", "catalog_h3", "catalog_h4", "catalog_h5" })
        nested.append(repeated(tag, 20));
    QTest::newRow("a few bytes nest into millions") << nested << 0;
    // The boundary rows count the single level-1 item as well: 1 + (limit - 1) is just allowed, 1
    // + limit is not. That lone heading has an open range, so each level-2 id becomes its child.
    QTest::newRow("exactly at the limit")
        << QJsonArray { repeated("catalog_h1", 1), repeated("catalog_h2", int(limit) - 1) } << int(limit);
    QTest::newRow("one above the limit")
        << QJsonArray { repeated("catalog_h1", 1), repeated("catalog_h2", int(limit)) } << 0;
}

void TestCatalogGenerator::catalogAboveTheItemLimitFails()
{
    QFETCH(QJsonArray, formatting);
    QFETCH(int, items);
    LogRecorder log;
    NPdfAIBMCatalogGenerator generator;
    const QJsonObject result = generator.generateCatalog(
        json(R"({"prop": {"page_props": [{}]}, "tree": {"blocks": [{"id": "1"}]}})").toObject(), formatting);
    if (items == 0) {
        QVERIFY(result.isEmpty());
        // The rows take the limit from kMaxCatalogItems, but this line has the number written out,
        // so a new limit means an edit here too.
        QCOMPARE(log.lines, QStringList { "npdfaibookmark: catalog has more than 100000 items: not made" });
    } else {
        QVERIFY(log.lines.isEmpty());
        const QJsonArray top = result.value("catalog").toArray();
        QCOMPARE(top.size(), 1);
        QCOMPARE(top.at(0).toObject().value("children").toArray().size(), items - 1);
    }
}

void TestCatalogGenerator::golden_data()
{
    QTest::addColumn<QString>("name");
    const QStringList expected = QDir(goldenDir()).entryList({ "*.expected" }, QDir::Files, QDir::Name);
    // A wrong or empty directory would give no rows and check nothing, so it fails here.
    QVERIFY(!expected.isEmpty());
    for (const QString& file : expected) {
        // Cuts off the 9 characters of .expected; from the name left over golden() finds the three
        // files of a case.
        const QString name = file.chopped(int(qstrlen(".expected")));
        QTest::newRow(qPrintable(name)) << name;
    }
}

void TestCatalogGenerator::golden()
{
    QFETCH(QString, name);
    const QDir dir(goldenDir());
    const QJsonValue ndc = readJsonFile(dir.filePath(name + ".ndc.json"));
    const QJsonValue formatting = readJsonFile(dir.filePath(name + ".formatting.json"));
    const QJsonValue expected = readJsonFile(dir.filePath(name + ".expected"));
    // Checked before use because a missing file reads as null, which toObject() would turn into an
    // empty object without a word.
    QVERIFY2(ndc.isObject() && formatting.isArray() && expected.isObject(), qPrintable(name));

    NPdfAIBMCatalogGenerator generator;
    const QJsonObject result = generator.generateCatalog(ndc.toObject(), formatting.toArray());
    QCOMPARE(QJsonDocument(result).toJson(), QJsonDocument(expected.toObject()).toJson());
}

void TestCatalogGenerator::agreesWithQuadraticTranscription_data()
{
    QTest::addColumn<quint32>("firstSeed");
    // 20 batches of 50 make seeds 0 to 999. The row name gives the range, such as seeds 50-99 for
    // batch 1.
    for (quint32 batch = 0; batch < 20; ++batch)
        QTest::addRow("seeds %u-%u", batch * 50, batch * 50 + 49) << batch * 50;
}

void TestCatalogGenerator::agreesWithQuadraticTranscription()
{
    QFETCH(quint32, firstSeed);
    int nonEmptyCatalogs = 0;
    for (quint32 seed = firstSeed; seed < firstSeed + 50; ++seed) {
        RandomInput input(seed);
        // ndc() has to be drawn before formattingData(): both use the same random sequence, and
        // the other order would give a seed different inputs.
        const QJsonObject ndc = input.ndc();
        const QJsonArray formatting = input.formattingData();

        QString referenceLog;
        const QJsonObject expected = referencecatalog::generateCatalog(ndc, formatting, &referenceLog);
        LogRecorder log;
        NPdfAIBMCatalogGenerator generator;
        const QJsonObject result = generator.generateCatalog(ndc, formatting);

        // The reference logs the bare message; the module name is added to match what LogRecorder
        // stores. No message means that no line may be written.
        const QStringList expectedLog
            = referenceLog.isEmpty() ? QStringList() : QStringList { "npdfaibookmark: " + referenceLog };
        // Compared by hand first, so that seed and input are printed before a failing QCOMPARE
        // leaves the function.
        if (compact(result) != compact(expected) || log.lines != expectedLog) {
            qWarning("seed %u\nndc: %s\nformatting: %s", seed, compact(ndc).constData(), compact(formatting).constData());
            QCOMPARE(compact(result), compact(expected));
            QCOMPARE(log.lines, expectedLog);
        }
        if (!result.value("catalog").toArray().isEmpty())
            ++nonEmptyCatalogs;
        if (!expected.isEmpty()) {
            const auto tagIdMap = generator.buildTagIdMap(generator.filterCatalogFormats(formatting));
            // The count comes from the id lists alone and must equal the number of items actually
            // built. The limit of 1000000 is far above the 37308 these inputs can reach, so it
            // plays no part here.
            QCOMPARE(generator.catalogItemCount(tagIdMap, 1000000), itemsIn(expected.value("catalog").toArray()));
            const quint64 items = itemsIn(expected.value("catalog").toArray());
            // With a limit one below the real count, the result must still be above that limit.
            // items is unsigned, and without this test items - 1 would wrap to a huge limit when
            // it is 0.
            if (items > 0)
                QCOMPARE(generator.catalogItemCount(tagIdMap, items - 1), items);
        }
    }
    // The inputs must reach the nesting code, not only the early failures.
    QVERIFY2(nonEmptyCatalogs >= 10, qPrintable(QString::number(nonEmptyCatalogs)));
}

void TestCatalogGenerator::manyEntriesOfOneTag()
{
    // One entry per heading, ids in falling order: the merge order must still come out
    // as the step-by-step merge gives it.
    QJsonArray formatting;
    QJsonArray blocks;
    for (int i = 300; i > 0; --i) {
        const QString level1 = QString::number(i * 10);
        // Adds 10, 5 or 0 so that ids collide across entries: i = 3 gives 30 on both levels, and i
        // = 2 gives 30 on level 2 as well. The level-2 entry lists the larger id first, so it
        // needs its own sort before the merge.
        const QString level2 = QString::number(i * 10 + (i % 3) * 5);
        formatting.append(QJsonObject { { "tag_code", "catalog_h1" }, { "ids", QJsonArray { level1 } } });
        formatting.append(QJsonObject { { "tag_code", "catalog_h2" }, { "ids", QJsonArray { level2, level1 } } });
        // Only level-1 ids get blocks; level-2 ids ending in 5 have none and must come out without
        // a title.
        blocks.append(QJsonObject { { "id", level1 }, { "page_index", i % 4 } });
    }
    const QJsonObject ndc { { "prop", QJsonObject { { "page_props", QJsonArray { QJsonObject {}, QJsonObject {} } } } },
        { "tree", QJsonObject { { "blocks", blocks } } } };
    NPdfAIBMCatalogGenerator generator;
    const QJsonObject result = generator.generateCatalog(ndc, formatting);
    // The top level has no bounds, so each of the 300 level-1 ids becomes an item.
    QCOMPARE(result.value("catalog").toArray().size(), 300);
    QCOMPARE(compact(result), compact(referencecatalog::generateCatalog(ndc, formatting)));
}

// Runs on QCoreApplication, so no display is needed. The Q_OBJECT class is defined in this .cpp,
// which is why the moc output has to be included after it.
QTEST_GUILESS_MAIN(TestCatalogGenerator)
#include "tst_catalog_generator.moc"
