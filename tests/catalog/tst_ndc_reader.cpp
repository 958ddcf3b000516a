/*
 * Checks the ndc reader against Qt's own JSON parser. A text goes through both,
 * NPdfAIBMCatalogGenerator works on the two resulting objects, and its page properties, blocks and
 * catalogs must come out equal; difference() does this comparison and returns a message that is
 * empty on agreement. The texts come from fixed samples, hand-written edge cases, cuts and
 * single-byte changes of the samples, seeded random documents and golden files. The last two tests
 * compare the reader's output with exact expected objects instead, because a comparison through
 * the generator can't show that unneeded members were dropped.
 */
#include "catalog/npdfaibmcataloggenerator.h"
#include "catalog/npdfaibmndcreader.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QtTest>

#if defined(__SANITIZE_ADDRESS__)
// The two detections stay in separate branches because a preprocessor without __has_feature could
// not evaluate its call within one combined condition.
#define NPDFAIBM_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NPDFAIBM_LSAN 1
#endif
#endif
#ifdef NPDFAIBM_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Formatting data that makes headings of the document's blocks (of every second one
// with everyOther) on three levels, so that the catalog reaches titles, boxes, pages and
// page properties.
QJsonArray formattingFor(const NPdfAIBMCatalogGenerator::BlockIndex& blocks, bool everyOther = false)
{
    // Block number i goes to level i % 3. With everyOther just the odd numbers stay: blocks 1, 3
    // and 5 land on levels 1, 0 and 2, so three levels are still filled once there are six blocks.
    QJsonArray levels[3];
    int i = 0;
    for (auto it = blocks.constBegin(); it != blocks.constEnd(); ++it, ++i) {
        if (!everyOther || i % 2)
            levels[i % 3].append(it.key());
    }
    QJsonArray formatting;
    // A formatting entry is made for a level without ids as well, so a document with no blocks
    // yields three entries with empty id lists.
    for (int level = 0; level < 3; ++level)
        formatting.append(QJsonObject { { "tag_code", QStringLiteral("catalog_h%1").arg(level + 1) }, { "ids", levels[level] } });
    return formatting;
}

// Qt 5.15's parser loses the nodes of a container value whose key repeats in one object
// (lsan.supp); the documents here repeat keys on purpose, thousands of times.
QJsonDocument parsedByQt(const QByteArray& text, QJsonParseError* error)
{
#ifdef NPDFAIBM_LSAN
    // Allocations made between this call and __lsan_enable() are left out of the leak report. The
    // two calls must stay paired around the parse alone, or leaks elsewhere in the test would go
    // unreported too.
    __lsan_disable();
#endif
    // The error pointer may be null, as in the random test, which wants just the document.
    const QJsonDocument document = QJsonDocument::fromJson(text, error);
#ifdef NPDFAIBM_LSAN
    __lsan_enable();
#endif
    return document;
}

// Empty when the reader's document and QJsonDocument's give the generator the same
// page properties, blocks and catalog; otherwise what differs.
QString difference(const QByteArray& text)
{
    QJsonParseError error;
    const QJsonDocument document = parsedByQt(text, &error);
    const QJsonObject full = document.object();
    // Without a set of ids the reader is asked for the blocks of the whole document; the second
    // call further down passes a set.
    const QJsonObject read = NPdfAIBMNdcReader::read(text);
    // A text that Qt rejects, or whose top level is not an object, must give an empty object from
    // the reader. When both agree on that, full is empty as well and the remaining steps compare
    // empty input with empty input.
    if ((error.error != QJsonParseError::NoError || !document.isObject()) && !read.isEmpty())
        return QStringLiteral("QJsonDocument refuses it (%1), the reader does not").arg(error.errorString());
    NPdfAIBMCatalogGenerator generator;
    // The opposite disagreement, a reader that refuses what Qt accepts, has no check of its own.
    // It shows up here or in the blocks as missing data, so a test text needs page properties or
    // blocks for it to be noticed.
    if (generator.parsePageProps(read) != generator.parsePageProps(full))
        return QStringLiteral("page properties differ");
    const NPdfAIBMCatalogGenerator::BlockIndex fullBlocks = generator.parseBlocks(full);
    if (generator.parseBlocks(read) != fullBlocks)
        return QStringLiteral("blocks differ");
    // The headings are built from the blocks found through Qt and then used for both catalogs, so
    // that a difference can come from the document alone and not from the formatting.
    const QJsonArray formatting = formattingFor(fullBlocks);
    if (generator.generateCatalog(read, formatting) != generator.generateCatalog(full, formatting))
        return QStringLiteral("catalogs differ");
    // Read for the catalog of some of the blocks only, as the module reads it.
    const QJsonArray someHeadings = formattingFor(fullBlocks, true);
    // The ids are taken from the same formatting that the catalog is then generated with. Leaving
    // out other blocks must not change the result, hence the comparison with the catalog of the
    // full document and not with that of the earlier read.
    const QSet<QString> headingIds = NPdfAIBMCatalogGenerator::headingIds(someHeadings);
    const QJsonObject headingsOnly = NPdfAIBMNdcReader::read(text, &headingIds);
    if (generator.generateCatalog(headingsOnly, someHeadings) != generator.generateCatalog(full, someHeadings))
        return QStringLiteral("catalogs of the blocks kept for the headings differ");
    return QString();
}

// A small ndc document in either layout with a bit of everything the reader meets:
// escapes, UTF-8, numbers of every form, keys it passes over, nested and flat blocks.
QByteArray sample(bool wrapped, bool nested)
{
    // The unread member x holds a fraction with an exponent, a negative zero, a boolean and a
    // null, so that skipping a value is tested on several kinds. The second page has no width.
    const QByteArray pageProps = R"({"page_props":[{"size":{"width":11906,"height":16838},"rotate":90,"x":[1.5e2,-0.0,true,null]},{"rotate":0,"size":{"height":1e1}}]})";
    const QByteArray runs = R"([{"text":"Kap\u00edtel 1 \"A\"","font_size":12.5,"bold":true},{"text":"\u00fc\ud83d\ude00 \u4e2d\\","x":{}},{"text":7}])";
    QByteArray tree;
    if (nested) {
        // In the nested form the box and the page index belong to the outer block, while the ids
        // and the runs belong to the text blocks inside its textbox. Ids 4 and 5 therefore share
        // page index 1, and id 9 lies one level of children deeper on page index 0.
        tree = R"({"blocks":[],"children":[{"blocks":[{"bounding_box":{"x1":10,"y1":20},"page_index":1,"textbox":{"blocks":[{"id":"4","para":{"runs":)"
            + runs + R"(}},{"id":"5","para":{"runs":[{"text":"b"}]}}]}}],"children":[{"blocks":[{"page_index":0,"textbox":{"blocks":[{"id":"9","para":{"runs":[{"text":"Tief"}]}}]}}]}]}]})";
    } else {
        // A flat block carries its runs directly in the wrapped layout and inside para in the
        // plain one.
        const QByteArray text = wrapped ? "\"runs\":" + runs : "\"para\":{\"runs\":" + runs + "}";
        // Block 2 has both runs and para, so reading the key of the wrong layout changes its text.
        // A numeric id, an array element that is no object, and page index 7 with just two pages
        // test how unusable entries are treated.
        tree = R"({"type":"x","blocks":[{"id":"1","page_index":0,"bounding_box":{"x1":1440,"y1":2000,"x2":9e3},)" + text
            + R"(},{"id":"2","page_index":1,"bounding_box":null,"runs":[{"text":"plain or not"}],"para":{"runs":[{"text":"B"}]}},{"id":12},"x",{"id":"3","page_index":7}]})";
    }
    if (wrapped)
        return R"({"version":"1.0.0","doc":{"prop":)" + pageProps + R"(,"tree":)" + tree + R"(,"meta":{"a":[1,2,{}]}}})";
    return R"({"prop":)" + pageProps + R"(,"tree":)" + tree + R"(,"version":"1.0"})";
}

QByteArray nestedArrays(int depth)
{
    // The enclosing object is the first level, so depth - 1 arrays are added: nestedArrays(1024)
    // opens 1023 brackets inside one object. The depth must be at least 1.
    return QByteArray(R"({"prop":{"page_props":[{"rotate":0}]},"deep":)") + QByteArray(depth - 1, '[') + QByteArray(depth - 1, ']') + "}";
}

// A random ndc-like document: keys in any order, some repeated, some of the wrong type,
// strings with escapes and non-ASCII text, numbers written in many ways.
class RandomNdc {
public:
    // The draws follow from the seed, so a failing document can be produced again by the same
    // build. The order in which operands and arguments are evaluated is partly unspecified in C++,
    // so another compiler may draw other documents from the same seed.
    explicit RandomNdc(quint32 seed)
        : m_random(seed)
    {
    }

    // Here prop is written before tree, and version before doc; shuffled order occurs in the
    // members of flat blocks. In the wrapped layout one version in eight has a trailing space,
    // which tests how exactly the version has to match.
    QByteArray document()
    {
        const bool wrapped = chance(2);
        QByteArray content = member("prop", prop()) + "," + member("tree", tree());
        if (chance(4))
            content += "," + member("tree", tree()); // a repeated key: the last one counts
        if (wrapped)
            return "{" + member("version", chance(8) ? "\"1.0.0 \"" : "\"1.0.0\"") + "," + member("doc", "{" + content + "}") + "}";
        return "{" + content + (chance(3) ? "," + member("version", pick({ "1", "\"1.0\"", "null" })) : QByteArray()) + "}";
    }

private:
    // True once in oneIn draws on average, so chance(2) is an even choice. The argument must be
    // positive.
    bool chance(int oneIn) { return m_random.bounded(oneIn) == 0; }
    QByteArray pick(std::initializer_list<const char*> choices)
    {
        // An initializer_list has no index operator, hence the pointer arithmetic. The list must
        // not be empty, since the bound would then be 0.
        const int i = int(m_random.bounded(int(choices.size())));
        return QByteArray(*(choices.begin() + i));
    }
    static QByteArray member(const QByteArray& key, const QByteArray& value) { return "\"" + key + "\":" + value; }

    QByteArray number()
    {
        // The spellings are all valid JSON, so a number is not the reason for a refused document.
        // They include an integer beyond 64 signed bits and zeros with a sign or with decimals.
        return pick({ "0", "-0", "17", "-3", "2.5", "1e3", "1E-2", "12345678901234567890", "0.000", "-1.5e+2", "7" });
    }

    QByteArray string()
    {
        // Besides ordinary text the pieces include a lone surrogate escape, an unknown escape and
        // a raw control byte, where a strict parser and a lenient one part ways. The raw non-ASCII
        // pieces are complete UTF-8 sequences; broken ones are left to the fixed rows and the
        // changed bytes.
        static const char* const pieces[] = { "Heading", " ", "\\u00e9", "\\\"", "\\\\", "\\/", "\\n", "\xc3\xa4",
            "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\\ud83d\\ude00", "\\ud800", "\\x", "\\t", "2.1", "\x01" };
        QByteArray text = "\"";
        for (int i = int(m_random.bounded(5)); i > 0; --i)
            text += pieces[m_random.bounded(int(sizeof pieces / sizeof *pieces))];
        return text + "\"";
    }

    QByteArray anyValue(int depth = 0)
    {
        // From depth 3 on the draw is limited to the first four cases, which do not recurse. That
        // bounds the nesting: arrays and filled objects occur at depths 0 to 2, and below them
        // come scalars or an empty object.
        switch (m_random.bounded(depth > 2 ? 4 : 6)) {
        case 0:
            return number();
        case 1:
            return string();
        case 2:
            return pick({ "true", "false", "null" });
        case 3:
            return "{}";
        case 4:
            return "[" + anyValue(depth + 1) + "," + anyValue(depth + 1) + "]";
        default:
            return "{" + member("k", anyValue(depth + 1)) + "," + member("x1", number()) + "}";
        }
    }

    QByteArray prop()
    {
        QByteArray pages = "[";
        // Counting down to 0 inclusive gives one to four pages, and i doubles as the comma test:
        // with a start of 2 there are three pages and commas after the first two. The other list
        // builders of this class use the same scheme.
        for (int i = int(m_random.bounded(4)); i >= 0; --i) {
            pages += "{" + member("rotate", chance(4) ? anyValue() : number()) + ","
                + member("size", "{" + member("height", number()) + "," + member("width", number()) + "}") + "}";
            pages += i ? "," : "";
        }
        pages += "]";
        return "{" + member("page_props", chance(10) ? anyValue() : pages) + (chance(3) ? "," + member("other", anyValue()) : QByteArray()) + "}";
    }

    QByteArray runs()
    {
        QByteArray list = "[";
        for (int i = int(m_random.bounded(3)); i >= 0; --i) {
            list += chance(8) ? anyValue() : "{" + member("text", chance(8) ? anyValue() : string()) + "," + member("bold", "true") + "}";
            list += i ? "," : "";
        }
        return list + "]";
    }

    QByteArray id()
    {
        if (chance(10))
            return anyValue();
        // Ids come from 0 to 29, a range small enough that several blocks of one document can
        // share an id, which tests that the same block wins on both sides.
        return "\"" + QByteArray::number(m_random.bounded(30)) + "\"";
    }

    QByteArray flatBlock()
    {
        if (chance(12))
            return anyValue();
        // Page indexes run from 0 to 5 while prop() writes at most four pages, so some point past
        // the last page. The key, runs or para, and the shape of its value are drawn separately,
        // so about half of these members have the shape that belongs to the other key.
        QList<QByteArray> members { member("id", id()), member("page_index", chance(6) ? anyValue() : QByteArray::number(m_random.bounded(6))),
            member("bounding_box", chance(6) ? anyValue() : "{" + member("x1", number()) + "," + member("y1", number()) + "}"),
            member(chance(2) ? "runs" : "para", chance(2) ? runs() : "{" + member("runs", runs()) + "}"), member("style", anyValue()) };
        // A second id member makes a repeated key within one object. The shuffle below decides
        // which of the two comes last and so counts.
        if (chance(4))
            members.append(member("id", id()));
        std::shuffle(members.begin(), members.end(), m_random);
        return "{" + members.join(',') + "}";
    }

    QByteArray treeNode(int depth)
    {
        QByteArray blocks = "[";
        for (int i = int(m_random.bounded(3)); i >= 0; --i) {
            QByteArray textBlocks = "[";
            for (int j = int(m_random.bounded(3)); j >= 0; --j) {
                textBlocks += chance(10) ? anyValue() : "{" + member("id", id()) + "," + member("para", "{" + member("runs", runs()) + "}") + "}";
                textBlocks += j ? "," : "";
            }
            textBlocks += "]";
            blocks += chance(10) ? anyValue()
                                 : "{" + member("page_index", QByteArray::number(m_random.bounded(6))) + ","
                    + member("textbox", chance(10) ? anyValue() : "{" + member("blocks", textBlocks) + "}") + "}";
            blocks += i ? "," : "";
        }
        blocks += "]";
        QByteArray node = "{" + member("blocks", blocks);
        // Children come in pairs and stop at depth 3. A tree started at depth 0 has therefore at
        // most 1 + 2 + 4 + 8 = 15 nodes.
        if (depth < 3 && chance(2))
            node += "," + member("children", "[" + treeNode(depth + 1) + "," + treeNode(depth + 1) + "]");
        return node + "}";
    }

    QByteArray tree()
    {
        QByteArray flat = "[";
        for (int i = int(m_random.bounded(6)); i >= 0; --i) {
            flat += flatBlock();
            flat += i ? "," : "";
        }
        flat += "]";
        // The four forms are flat blocks alone, an empty block list with children, children ahead
        // of flat blocks, and children without a block list. The third makes the reader meet the
        // nested form before it can know that flat blocks follow.
        switch (m_random.bounded(4)) {
        case 0:
            return "{" + member("blocks", flat) + "}";
        case 1:
            return "{" + member("blocks", "[]") + "," + member("children", "[" + treeNode(0) + "]") + "}";
        case 2:
            return "{" + member("children", "[" + treeNode(0) + "]") + "," + member("blocks", flat) + "}";
        default:
            return "{" + member("children", "[" + treeNode(0) + "," + anyValue() + "]") + "}";
        }
    }

    // Drawing a value advances this state, so adding or removing a draw in one method changes the
    // documents that follow.
    QRandomGenerator m_random;
};

}

// Slots ending in _data fill the table for the slot of the same name, which Qt Test then runs once
// per row.
class TestNdcReader : public QObject {
    Q_OBJECT
private slots:
    void agreesWithQJsonDocument_data();
    void agreesWithQJsonDocument();
    void agreesOnEveryPrefixAndChangedByte_data();
    void agreesOnEveryPrefixAndChangedByte();
    void agreesOnRandomDocuments();
    void agreesOnTheGoldenDocuments();
    void agreesOnBoxesAndPageIndexes_data();
    void agreesOnBoxesAndPageIndexes();
    void keepsOnlyWhatTheGeneratorReads();
    void keepsTheHeadingsBlocksAndTheFirst();
};

void TestNdcReader::agreesWithQJsonDocument_data()
{
    QTest::addColumn<QByteArray>("text");
    for (const bool wrapped : { true, false }) {
        for (const bool nested : { false, true })
            QTest::addRow("sample, %s layout, %s blocks", wrapped ? "wrapped" : "plain", nested ? "nested" : "flat")
                << sample(wrapped, nested);
    }
    const QByteArray pages = R"("prop":{"page_props":[{"rotate":0}]})";
    // The page properties put in front give difference() something to miss: should the reader
    // wrongly refuse the text, its empty object no longer matches Qt's page properties.
    auto plain = [&pages](const QByteArray& rest) { return "{" + pages + "," + rest + "}"; };
    QTest::newRow("repeated keys: the last one counts")
        << plain(R"("tree":{"blocks":[{"id":"1","para":{"runs":[{"text":"a"}]},"para":{"runs":[{"text":"b"}]},"id":"2"}]},"tree":{"blocks":[{"id":"3"}]})");
    // The second tree is an empty array, so the blocks of the first must not survive: the last
    // value counts even when its type makes it useless.
    QTest::newRow("repeated key of another type") << plain(R"("tree":{"blocks":[{"id":"1"}]},"tree":[])");
    QTest::newRow("keys written with escapes") << QByteArray(R"({"pr\u006fp":{"page_props":[{"rotate":1}]},"tr\u0065e":{"bl\u006fcks":[{"\u0069d":"1"}]}})");
    QTest::newRow("blocks without ids keep the nested form out")
        << plain(R"("tree":{"blocks":[{"id":""},{"id":5},3],"children":[{"blocks":[{"textbox":{"blocks":[{"id":"1"}]}}]}]})");
    QTest::newRow("nested block without text blocks is still a block")
        << plain(R"("tree":{"children":[{"blocks":[{"page_index":1},7]}]})");
    QTest::newRow("BOM before the document") << "\xef\xbb\xbf" + plain(R"("tree":{"blocks":[{"id":"1"}]})");
    QTest::newRow("white space of every kind") << QByteArray(" \t\r\n{ \"prop\" :\t{\"page_props\"\n:[ {\"rotate\" : 0 } ] } }\r\n");
    QTest::newRow("nesting at the limit") << nestedArrays(1024);
    QTest::newRow("nesting past the limit") << nestedArrays(1025);
    QTest::newRow("raw control characters in a string") << plain("\"tree\":{\"blocks\":[{\"id\":\"1\",\"para\":{\"runs\":[{\"text\":\"a\x01\tb\"}]}}]}");
    QTest::newRow("non-characters in UTF-8") << plain("\"tree\":{\"blocks\":[{\"id\":\"1\",\"para\":{\"runs\":[{\"text\":\"\xef\xbf\xbe\xf4\x8f\xbf\xbf\"}]}}]}");
    QTest::newRow("a byte order mark inside a string") << plain("\"tree\":{\"blocks\":[{\"id\":\"1\",\"para\":{\"runs\":[{\"text\":\"\xef\xbb\xbfX\"}]}}]}");
    QTest::newRow("escaped non-ASCII byte") << plain("\"tree\":{\"blocks\":[{\"id\":\"1\",\"para\":{\"runs\":[{\"text\":\"\\\xc3\"}]}}]}");
    QTest::newRow("lone surrogate escapes") << plain(R"("tree":{"blocks":[{"id":"1","para":{"runs":[{"text":"\udc00\ud800"}]}}]})");
    // Malformed documents: QJsonDocument refuses each, and so must the reader.
    const QList<QPair<const char*, QByteArray>> malformed {
        { "overlong UTF-8", "\"x\":\"\xc0\xaf\"" },
        { "UTF-8 surrogate", "\"x\":\"\xed\xa0\x80\"" },
        { "past U+10FFFF", "\"x\":\"\xf4\x90\x80\x80\"" },
        { "cut UTF-8 sequence", "\"x\":\"\xe4\xb8\"" },
        { "stray continuation byte", "\"x\":\"\x80\"" },
        { "short unicode escape", R"("x":"\u12")" },
        { "unicode escape with a non-hex digit", R"("x":"\u12g4")" },
        { "trailing comma in an object", R"("x":1,)" },
        { "trailing comma in an array", R"("x":[1,])" },
        { "missing colon", R"("x" 1)" },
        { "missing comma", R"("x":1 "y":2)" },
        { "single quotes", R"('x':1)" },
        { "unquoted key", R"(x:1)" },
        { "leading zero", R"("x":01)" },
        { "lone minus", R"("x":-)" },
        { "exponent without digits", R"("x":1e)" },
        { "plus sign", R"("x":+1)" },
        { "number too large", R"("x":1e400)" },
        { "bare word", R"("x":nul)" },
        { "comment", R"("x":1 /* no */)" },
    };
    // The fragments follow valid page properties, so a reader that had already stored those and
    // then overlooked the error would return a non-empty object and fail the first check of
    // difference().
    for (const auto& row : malformed)
        QTest::newRow(row.first) << plain(row.second);
    // Lenient corners of QJsonDocument that the reader follows.
    QTest::newRow("number with a dot and no digits") << plain(R"("x":1.)");
    // If the number is accepted, .5e1 stands for page index 5, so its value matters here and not
    // just whether the text is refused.
    QTest::newRow("number without an integer part") << plain(R"("x":.5,"tree":{"blocks":[{"id":"1","page_index":.5e1}]})");
    QTest::newRow("unknown escape stands for itself") << plain(R"("tree":{"blocks":[{"id":"\q1"}]})");
    QTest::newRow("large integer") << plain(R"("tree":{"blocks":[{"id":"1","page_index":123456789012345678901234567890}]})");
    QTest::newRow("top level an array") << QByteArray(R"([{"prop":{"page_props":[1]}}])");
    QTest::newRow("top level a string") << QByteArray(R"("prop")");
    QTest::newRow("garbage after the document") << plain(R"("x":1)") + "x";
    QTest::newRow("second document") << plain(R"("x":1)") + "{}";
    QTest::newRow("empty text") << QByteArray();
    // Plain bytes of a string are read sixteen at a time: what ends such a run lands at
    // every place of a block, and a text may end in the middle of one.
    const std::pair<const char*, QByteArray> stops[] = { { "escape", "\\n" }, { "unicode escape", "\\u00e9" },
        { "UTF-8", "\xc3\xa9" }, { "broken UTF-8", "\xc3(" }, { "quote", "" } };
    // Offsets 0 to 33 place the stop at the sixteen positions of a first and a second block and at
    // the first two of a third, so the step from one block to the next is covered twice.
    for (int offset = 0; offset < 34; ++offset) {
        const QByteArray run(offset, 'a');
        for (const auto& stop : stops)
            QTest::addRow("%s after %d plain bytes", stop.first, offset)
                << plain(R"("tree":{"blocks":[{"id":"1","para":{"runs":[{"text":")" + run + stop.second
                       + QByteArray(20, 'b') + R"("}]}}]})");
        // The string, and the object around it, are never closed, so both sides have to refuse the
        // text wherever the end falls within a block.
        QTest::addRow("text ends after %d plain bytes of a string", offset) << R"({"x":")" + run;
    }
}

void TestNdcReader::agreesWithQJsonDocument()
{
    QFETCH(QByteArray, text);
    // The local variable hides the function of the same name, so the call needs the leading
    // colons.
    const QString difference = ::difference(text);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void TestNdcReader::agreesOnEveryPrefixAndChangedByte_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("wrapped, flat") << sample(true, false);
    QTest::newRow("plain, nested") << sample(false, true);
}

void TestNdcReader::agreesOnEveryPrefixAndChangedByte()
{
    QFETCH(QByteArray, text);
    // Every cut of the text, and every byte replaced by one of these, breaks it or not
    // the same way for both.
    const QByteArray replacements = QByteArrayLiteral("\"\\{}[],:0e.- x\x80\xc3\x01");
    // The upper bound is inclusive, so the last round checks the uncut text, while size 0 checks
    // an empty one.
    for (int size = 0; size <= text.size(); ++size) {
        const QString difference = ::difference(text.left(size));
        QVERIFY2(difference.isEmpty(), qPrintable(QStringLiteral("cut at %1: %2").arg(size).arg(difference)));
    }
    for (int i = 0; i < text.size(); ++i) {
        for (const char replacement : replacements) {
            // Replacing a byte by itself would just test the unchanged text again.
            if (text.at(i) == replacement)
                continue;
            QByteArray changed = text;
            // One changed byte can open or close a string or container early, break an escape or a
            // UTF-8 sequence, or turn one key into another, so errors arise at places no
            // hand-written row names.
            changed[i] = replacement;
            const QString difference = ::difference(changed);
            // The cast through uchar keeps a byte such as 0x80 from printing as a negative number
            // where char is signed. The last arg() fills %3 and %4 in one pass, so percent signs
            // in the message are not taken for place markers.
            QVERIFY2(difference.isEmpty(),
                qPrintable(QStringLiteral("byte %1 made %2: %3 in %4")
                               .arg(i)
                               .arg(int(uchar(replacement)), 2, 16, QLatin1Char('0'))
                               .arg(difference, QString::fromUtf8(changed))));
        }
    }
}

void TestNdcReader::agreesOnRandomDocuments()
{
    // The fixed seed makes each run of a build test the same documents.
    RandomNdc random(20261224);
    int withCatalog = 0;
    for (int i = 0; i < 400; ++i) {
        const QByteArray text = random.document();
        const QString difference = ::difference(text);
        QVERIFY2(difference.isEmpty(), qPrintable(difference + QStringLiteral(" in ") + QString::fromUtf8(text)));
        // Counts the documents whose catalog has entries. The headings come from Qt's view of the
        // blocks, so a document that gives no blocks adds 0.
        withCatalog += NPdfAIBMCatalogGenerator().generateCatalog(NPdfAIBMNdcReader::read(text),
                           formattingFor(NPdfAIBMCatalogGenerator().parseBlocks(parsedByQt(text, nullptr).object())))
                           .isEmpty()
            ? 0
            : 1;
    }
    // The documents reach the catalog, not just the parser's refusals.
    QVERIFY2(withCatalog > 100, qPrintable(QString::number(withCatalog)));
}

void TestNdcReader::agreesOnTheGoldenDocuments()
{
    const QStringList names = QDir(QStringLiteral(CATALOG_GOLDEN_DIR)).entryList({ QStringLiteral("*.ndc.json") });
    // An empty or wrong directory would otherwise let the loop run zero times and the test pass.
    QVERIFY(!names.isEmpty());
    for (const QString& name : names) {
        QFile file(QStringLiteral(CATALOG_GOLDEN_DIR "/") + name);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString difference = ::difference(file.readAll());
        QVERIFY2(difference.isEmpty(), qPrintable(name + QStringLiteral(": ") + difference));
    }
}

void TestNdcReader::agreesOnBoxesAndPageIndexes_data()
{
    // Boxes of plain integers are made as they are read, everything else by QJsonDocument.
    QTest::addColumn<QByteArray>("box");
    QTest::addColumn<QByteArray>("pageIndex");
    QTest::newRow("as the service writes them") << QByteArray(R"({"x1":1440,"y1":2000,"x2":10466,"y2":2240})") << QByteArray("0");
    QTest::newRow("white space everywhere") << QByteArray(" {\t\"x1\" :\n-3 ,\r\"y1\": 0 } ") << QByteArray(" 1 ");
    // Integers of 15 digits lie below 2^53, so a double holds them exactly.
    QTest::newRow("integers of 15 digits") << QByteArray(R"({"x1":999999999999999,"y1":-999999999999999})")
                                           << QByteArray("999999999999999");
    // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold, and the page
    // index is the largest signed 64-bit value. The 20-digit number exceeds that range, so
    // building it up in a 64-bit integer would overflow.
    QTest::newRow("integers of 16 to 20 digits") << QByteArray(R"({"x1":9007199254740993,"y1":-999999999999999999,"x2":1234567890123456789,"y2":-12345678901234567890})")
                                                 << QByteArray("9223372036854775807");
    QTest::newRow("minus zero") << QByteArray(R"({"x1":-0,"y1":0})") << QByteArray("-0");
    QTest::newRow("fractions and exponents") << QByteArray(R"({"x1":1.0,"y1":2e1,"x2":-0.5})") << QByteArray("1.0");
    // The last x1 counts, so the box has x1 = 3; keeping the first would give 1.
    QTest::newRow("repeated key") << QByteArray(R"({"x1":1,"y1":2,"x1":3})") << QByteArray("1");
    // The escape spells the digit 1, so the key is x1 and must be recognised as such.
    QTest::newRow("escaped key") << QByteArray(R"({"x\u0031":1,"y1":2})") << QByteArray("1");
    QTest::newRow("non-ASCII key") << QByteArray("{\"x\xc3\xa4\":1,\"y1\":2}") << QByteArray("1");
    QTest::newRow("control character in a key") << QByteArray("{\"x\x01\":1,\"y1\":2}") << QByteArray("1");
    QTest::newRow("empty box") << QByteArray("{}") << QByteArray("1");
    QTest::newRow("values of other types") << QByteArray(R"({"x1":"1","y1":null,"x2":[1],"y2":{"a":1},"t":true})")
                                           << QByteArray(R"("1")");
    // The two coordinates come after nine other keys, so a reader that keeps just the first few
    // members of a box would lose them.
    QTest::newRow("many keys") << QByteArray(R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"x1":10,"y1":11})")
                               << QByteArray("2");
    QTest::newRow("box of another type") << QByteArray("[1,2]") << QByteArray("null");
}

void TestNdcReader::agreesOnBoxesAndPageIndexes()
{
    QFETCH(QByteArray, box);
    QFETCH(QByteArray, pageIndex);
    // The same box and page index are placed on a text block's parent in the nested form and on
    // the block with the id in the flat form, so both ways of reading them see each row.
    for (const bool nested : { false, true }) {
        const QByteArray place = R"("bounding_box":)" + box + R"(,"page_index":)" + pageIndex;
        const QByteArray tree = nested
            ? R"({"children":[{"blocks":[{)" + place + R"(,"textbox":{"blocks":[{"id":"1","para":{"runs":[{"text":"A"}]}}]}}]}]})"
            : R"({"blocks":[{"id":"1",)" + place + R"(,"runs":[{"text":"A"}]}]})";
        const QByteArray text = R"({"version":"1.0.0","doc":{"prop":{"page_props":[{"rotate":0,"size":{"height":20}},{"rotate":90}]},"tree":)"
            + tree + "}}";
        const QString difference = ::difference(text);
        QVERIFY2(difference.isEmpty(), qPrintable((nested ? "nested: " : "flat: ") + difference));
    }
}

void TestNdcReader::keepsOnlyWhatTheGeneratorReads()
{
    // Fonts, styles and the other layout's keys stay behind.
    const QByteArray text = R"({"version":"1.0.0","prop":{"page_props":[{"rotate":0}]},"doc":{"prop":{"page_props":[{"rotate":90,"size":{"height":20}}]},"meta":"x",)"
                            R"("tree":{"blocks":[{"id":"1","type":"paragraph","page_index":0,"bounding_box":{"x1":1,"y1":2},)"
                            R"("runs":[{"text":"Intro","font_size":12,"bold":true},{"text":"duction"}],"para":{"runs":[{"text":"other layout"}]}}]}}})";
    // The two runs are expected joined into a single one, "Intro" + "duction" giving
    // "Introduction". The version says wrapped, so the prop beside doc and the para beside runs
    // are dropped. QJsonObject compares members regardless of their order in the text.
    const QJsonObject expected = QJsonDocument::fromJson(R"({"version":"1.0.0","doc":{"prop":{"page_props":[{"rotate":90,"size":{"height":20}}]},)"
                                                         R"("tree":{"blocks":[{"id":"1","page_index":0,"bounding_box":{"x1":1,"y1":2},"runs":[{"text":"Introduction"}]}]}}})")
                                     .object();
    QCOMPARE(NPdfAIBMNdcReader::read(text), expected);
}

void TestNdcReader::keepsTheHeadingsBlocksAndTheFirst()
{
    const QByteArray text = R"({"prop":{"page_props":[{"rotate":0}]},"tree":{"blocks":[{"id":"","para":{"runs":[{"text":"no id"}]}},)"
                            R"({"id":"1","para":{"runs":[{"text":"body"}]}},{"id":"2","para":{"runs":[{"text":"Heading"}]}},{"id":"3"}]}})";
    // Id 9 occurs nowhere in the document and must have no effect. Block 2 stays as a heading,
    // block 1 stays with its text as the first block that has an id, and block 3 is dropped.
    const QSet<QString> headings { QStringLiteral("2"), QStringLiteral("9") };
    const QJsonObject expected = QJsonDocument::fromJson(
        R"({"prop":{"page_props":[{"rotate":0}]},"tree":{"blocks":[{"id":"1","para":{"runs":[{"text":"body"}]}},{"id":"2","para":{"runs":[{"text":"Heading"}]}}]}})")
                                     .object();
    QCOMPARE(NPdfAIBMNdcReader::read(text, &headings), expected);
}

// The tests need no window system, so a core application is enough. The moc include has to follow
// because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestNdcReader)
#include "tst_ndc_reader.moc"
