/*
 * Builds small documents in memory, has them written as ndc text and reads that text back with
 * Qt's JSON parser. The first test feeds byte strings that are not valid UTF-8, the second writes
 * under a locale with a decimal comma, and the third compares a write held to one thread with one
 * that is not. The first two share a helper that builds a document of one run and another that
 * digs that run out of the parsed result.
 */
#include "extractionthreadpool.h"
#include "ndcwriter.h"
#include "textutil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <clocale>

using aiservice::NdcLayout;
using aiservice::NdcWriter;
using aiservice::TextUtil;

// QFETCH and addColumn carry the layout in a QVariant, which needs the type declared to Qt's
// meta-type system at global scope, hence the full name.
Q_DECLARE_METATYPE(aiservice::NdcLayout)

// The ndc document as JSON text: what any parser must take, whatever the text's bytes
// and whatever the process's locale.
class TestNdcWriter : public QObject {
    Q_OBJECT
private slots:
    void malformedTextBecomesReplacementCharacters_data();
    void malformedTextBecomesReplacementCharacters();
    void numbersKeepTheirDecimalPointInEveryLocale();
    void blocksKeepTheirOrderOnEveryThreadCount_data();
    void blocksKeepTheirOrderOnEveryThreadCount();

private:
    // The parse outcome goes to error. Check it before the returned run, which is just an empty
    // object when the parse fails.
    static QJsonObject firstRun(const std::string& ndc, QJsonParseError* error);
};

namespace {

// The fractional sizes, such as 612.5 and 72.25, would break the JSON wherever one of them was
// written with a decimal comma.
aiservice::DocumentText oneRun(const std::string& text, double fontSize)
{
    aiservice::DocumentText document;
    aiservice::PageText page;
    page.width = 612.5;
    page.height = 792;
    document.pages.push_back(page);
    aiservice::Block block;
    block.box = { 72.25, 90, 300, 104.5 };
    block.runs.push_back({ text, fontSize, true });
    block.lineCount = 1;
    document.blocks.push_back(block);
    return document;
}

} // namespace

QJsonObject TestNdcWriter::firstRun(const std::string& ndc, QJsonParseError* error)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(ndc), error);
    // A missing step gives an empty object or array and at(0) on an empty array gives an undefined
    // value, so a wrong structure ends in an empty run, not a crash.
    const QJsonObject block = document.object()
                                  .value(QStringLiteral("doc"))
                                  .toObject()
                                  .value(QStringLiteral("tree"))
                                  .toObject()
                                  .value(QStringLiteral("blocks"))
                                  .toArray()
                                  .at(0)
                                  .toObject();
    return block.value(QStringLiteral("runs")).toArray().at(0).toObject();
}

void TestNdcWriter::malformedTextBecomesReplacementCharacters_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");
    const QString r = QString(QChar(0xFFFD));
    // The last three bytes are U+FFFD itself, properly encoded, and must come through as that one
    // character.
    QTest::newRow("well-formed, all lengths") << QByteArray("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD")
                                              << QString::fromUtf8("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80") + r;
    QTest::newRow("lone continuation") << QByteArray("a\x80z") << "a" + r + "z";
    // Replacement goes byte by byte, not once per broken sequence: the two bytes left of a
    // three-byte character give two marks.
    QTest::newRow("cut-off at the end") << QByteArray("a\xE2\x82") << "a" + r + r;
    QTest::newRow("lead before ASCII") << QByteArray("\xC3z") << r + "z";
    // C0 AF would decode to a slash, which has a one-byte form; longer forms than needed count as
    // malformed.
    QTest::newRow("overlong two bytes") << QByteArray("\xC0\xAF") << r + r;
    QTest::newRow("overlong three bytes") << QByteArray("\xE0\x80\xAF") << r + r + r;
    QTest::newRow("overlong four bytes") << QByteArray("\xF0\x8F\xBF\xBF") << r + r + r + r;
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << r + r + r;
    QTest::newRow("past U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << r + r + r + r;
    QTest::newRow("F5 lead") << QByteArray("\xF5\x80\x80\x80") << r + r + r + r;
    QTest::newRow("FF byte") << QByteArray("x\xFF") << "x" + r;
    QTest::newRow("largest code point") << QByteArray("\xF4\x8F\xBF\xBF") << QString::fromUcs4(U"\U0010FFFF");
    // Noncharacters are valid in UTF-8, so they pass unchanged.
    QTest::newRow("noncharacters") << QByteArray("\xEF\xBF\xBE\xEF\xB7\x90") << QString::fromUcs4(U"\uFFFE\uFDD0");
    QTest::newRow("control characters and quotes") << QByteArray("\x01\"\\\t") << QStringLiteral("\x01\"\\\t");
}

void TestNdcWriter::malformedTextBecomesReplacementCharacters()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    const std::string ndc = NdcWriter::write(oneRun(text.toStdString(), 10), NdcLayout::Wrapped);
    QJsonParseError error;
    const QJsonObject run = firstRun(ndc, &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    QCOMPARE(run.value(QStringLiteral("text")).toString(), expected);
}

void TestNdcWriter::numbersKeepTheirDecimalPointInEveryLocale()
{
    const char* const previous = std::setlocale(LC_NUMERIC, nullptr);
    // A copy is needed, because the next setlocale call may overwrite the string the pointer
    // refers to.
    const std::string saved = previous ? previous : "C";
    // When the locale is missing, setlocale returns null and changes nothing, so both early exits
    // can leave without restoring it.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
        if (qEnvironmentVariableIsSet("CI"))
            QFAIL("the de_DE.UTF-8 locale is missing (localedef -i de_DE -f UTF-8 de_DE.UTF-8)");
        QSKIP("the de_DE.UTF-8 locale is not installed");
    }
    const std::string ndc = NdcWriter::write(oneRun("Heading", 14.5), NdcLayout::Wrapped);
    const std::string formatting = NdcWriter::formattingData({ 1 });
    // Restored before the first check: a failing QVERIFY2 returns at once and would leave the
    // comma locale to later tests.
    std::setlocale(LC_NUMERIC, saved.c_str());

    QVERIFY2(ndc.find("\"font_size\":14.50") != std::string::npos, ndc.c_str());
    QJsonParseError error;
    const QJsonObject run = firstRun(ndc, &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    QCOMPARE(run.value(QStringLiteral("font_size")).toDouble(), 14.5);
    QCOMPARE(QByteArray::fromStdString(formatting), QByteArray(R"([{"tag_code":"catalog_h1","ids":["1"]}])"));
}

void TestNdcWriter::blocksKeepTheirOrderOnEveryThreadCount_data()
{
    QTest::addColumn<int>("blocks");
    QTest::addColumn<NdcLayout>("layout");
    // Around the number of blocks one thread writes at a time.
    for (const int blocks : { 0, 1, 2048, 2049, 9000 }) {
        QTest::addRow("wrapped, %d blocks", blocks) << blocks << NdcLayout::Wrapped;
        QTest::addRow("plain, %d blocks", blocks) << blocks << NdcLayout::Plain;
    }
}

void TestNdcWriter::blocksKeepTheirOrderOnEveryThreadCount()
{
    QFETCH(int, blocks);
    QFETCH(NdcLayout, layout);
    aiservice::DocumentText document = oneRun("block", 10);
    // Only the page is kept from the helper, so the row for 0 blocks really has none.
    document.blocks.clear();
    for (int i = 0; i < blocks; ++i) {
        aiservice::Block block;
        // Tops repeat after 700 blocks, so block 700 has the same box as block 0; the text and the
        // id tell them apart.
        block.box = { 72, double(i % 700), 300, double(i % 700) + 12 };
        block.runs.push_back({ "block " + std::to_string(i), 10, i % 3 == 0 });
        document.blocks.push_back(block);
    }
    std::string alone;
    {
        // The limit lasts until the closing brace, so the second write runs without it.
        const aiservice::ExtractionThreadPool::ThreadLimit limit(1);
        alone = NdcWriter::write(document, layout);
    }
    const std::string shared = NdcWriter::write(document, layout);
    QCOMPARE(QByteArray::fromStdString(shared), QByteArray::fromStdString(alone));

    QJsonParseError error;
    const QJsonObject top = QJsonDocument::fromJson(QByteArray::fromStdString(shared), &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    const QJsonObject doc = layout == NdcLayout::Wrapped ? top.value(QStringLiteral("doc")).toObject() : top;
    const QJsonArray written = doc.value(QStringLiteral("tree")).toObject().value(QStringLiteral("blocks")).toArray();
    QCOMPARE(written.size(), blocks);
    for (int i = 0; i < blocks; ++i) {
        const QJsonObject block = written.at(i).toObject();
        // Ids are strings counted from 1, so the block with the text "block 0" has the id "1".
        QCOMPARE(block.value(QStringLiteral("id")).toString(), QString::number(i + 1));
        // The wrapped layout puts runs directly in the block, the plain one inside its "para"
        // object.
        const QJsonArray runs = layout == NdcLayout::Wrapped
            ? block.value(QStringLiteral("runs")).toArray()
            : block.value(QStringLiteral("para")).toObject().value(QStringLiteral("runs")).toArray();
        QCOMPARE(runs.at(0).toObject().value(QStringLiteral("text")).toString(), QStringLiteral("block %1").arg(i));
    }
}

QTEST_GUILESS_MAIN(TestNdcWriter)
#include "tst_ndcwriter.moc"
