/*
 * Uploads generated PDFs to two services running in this process, one per ndc layout, and compares
 * what they recognise with what was drawn. Each test goes through recognise(), which uploads,
 * requests the format and downloads the ndc document from the address in the answer.
 * NPdfAIBMCatalogGenerator then reads that document, so the service's output and the parser are
 * checked against each other. Both servers are started once and shared by the tests, so files
 * stored by one test are still there for the next.
 */
#include "aiserviceserver.h"
#include "catalog/npdfaibmcataloggenerator.h"
#include "serviceclient.h"
#include "testpdfwriter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>

// Format recognition through the running service, read back with the module's own ndc
// parser, in both layouts.
class TestAiServiceRecognition : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void ndcDocumentMatchesThePdf_data();
    void ndcDocumentMatchesThePdf();
    void sameFileTwiceIsAnsweredFromItsStoredResult();
    void catalogOfTheRecognisedDocument();
    void ndcGoesUncompressedOnLoopback();

private:
    // Filled in the order of the requests: a step that fails leaves its own field and the later
    // ones empty, which the tests check before they go on.
    struct Recognised {
        QJsonObject answer;
        QJsonObject ndc;
        QJsonArray formatting;
    };
    Recognised recognise(aiservice::Server& server, const testpdf::TestPdfWriter& pdf);
    static testpdf::TestPdfWriter mixedPages();

    std::unique_ptr<aiservice::Server> m_wrapped;
    std::unique_ptr<aiservice::Server> m_plain;
};

void TestAiServiceRecognition::initTestCase()
{
    aiservice::ServerSettings settings;
    settings.chunkSize = 4096;
    settings.threads = 3;
    m_wrapped.reset(new aiservice::Server(settings));
    // m_wrapped was built before this change and so has the default layout, which the tests expect
    // to be the wrapped one; everything else is the same for both servers.
    settings.ndcLayout = aiservice::NdcLayout::Plain;
    m_plain.reset(new aiservice::Server(settings));
    std::string error;
    QVERIFY2(m_wrapped->start(&error), error.c_str());
    QVERIFY2(m_plain->start(&error), error.c_str());
}

void TestAiServiceRecognition::cleanupTestCase()
{
    m_wrapped.reset();
    m_plain.reset();
}

// Four pages that cover each rotation, two of them with a crop box whose margins differ on all
// sides, so that swapped or mirrored coordinates show up in the results. Page 3, for example, is
// cropped to 40..592 by 60..762. The heading size of 20.5 is fractional on purpose: the test reads
// it back as a decimal number.
testpdf::TestPdfWriter TestAiServiceRecognition::mixedPages()
{
    testpdf::TestPdfWriter pdf;
    auto addPage = [&](double width, double height, int rotate, bool crop) {
        testpdf::Page& page = pdf.addPage(width, height);
        page.rotate = rotate;
        if (crop) {
            page.hasCropBox = true;
            page.cropBox = {40, 60, width - 20, height - 30};
        }
        // Taken after addPage, so it is the page's number from 1: the first heading reads "1
        // Chapter 1".
        const int n = pdf.pageCount();
        page.lines.push_back({72, 80, 20.5, testpdf::Font::HelveticaBold, std::to_string(n) + " Chapter " + std::to_string(n)});
        page.lines.push_back({72, 120, 10, testpdf::Font::Times, "The body text of this page starts here and"});
        page.lines.push_back({72, 132, 10, testpdf::Font::Times, "goes on for a second line of the same paragraph."});
    };
    addPage(612, 792, 0, false);
    addPage(595, 842, 90, false);
    addPage(612, 792, 180, true);
    addPage(700, 500, 270, true);
    return pdf;
}

// Returns early instead of using QVERIFY, which can't be used in a function that returns a value.
// The caller sees a failure as empty fields.
TestAiServiceRecognition::Recognised TestAiServiceRecognition::recognise(aiservice::Server& server,
                                                                         const testpdf::TestPdfWriter& pdf)
{
    Recognised out;
    ServiceClient client(QStringLiteral("127.0.0.1"), server.port());
    // Stored files are matched per owner, so the fixed id is what lets a second upload of the same
    // bytes find the first one.
    client.setCredentials(QStringLiteral("recognition-test-client"), QString()); // one client throughout
    const ServiceClient::UploadOutcome upload =
        client.upload(QStringLiteral("mixed.pdf"), QByteArray::fromStdString(pdf.toBytes()));
    if (upload.fileId.isEmpty())
        return out;
    const ServiceClient::Reply answer = client.format(upload.fileId, QStringLiteral("mixed.pdf"));
    if (answer.status != 200)
        return out;
    out.answer = answer.body;
    out.formatting = answer.body.value(QStringLiteral("formatting_data")).toArray();
    const QUrl url(answer.body.value(QStringLiteral("pdf_ndc_path")).toString());
    // Only the path is used for the download below, so a wrong host or port in the address would
    // go unnoticed if it were not checked here.
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.host() != QLatin1String("127.0.0.1")
        || url.port() != server.port())
        return out;
    const ServiceClient::Reply ndc = client.get(url.path());
    if (ndc.status == 200)
        out.ndc = ndc.body;
    return out;
}

void TestAiServiceRecognition::ndcDocumentMatchesThePdf_data()
{
    QTest::addColumn<bool>("plain");
    QTest::newRow("wrapped layout") << false;
    QTest::newRow("plain layout") << true;
}

// Compares in three steps: page sizes and rotations, then the text and position of the blocks,
// then the raw runs and the formatting data. Expected values come from the same TestPdfWriter that
// made the file.
void TestAiServiceRecognition::ndcDocumentMatchesThePdf()
{
    QFETCH(bool, plain);
    const testpdf::TestPdfWriter pdf = mixedPages();
    const Recognised result = recognise(plain ? *m_plain : *m_wrapped, pdf);
    QVERIFY(!result.ndc.isEmpty());
    // The top-level version is what tells the layouts apart: it has to be "1.0.0" in the wrapped
    // one and must not be in the plain one.
    QCOMPARE(result.ndc.value(QStringLiteral("version")).toString() == QLatin1String("1.0.0"), !plain);

    NPdfAIBMCatalogGenerator generator;
    const QJsonArray pageProps = generator.parsePageProps(result.ndc);
    QCOMPARE(pageProps.size(), pdf.pageCount());
    testpdf::TestPdfWriter writer = pdf;
    for (int i = 0; i < pdf.pageCount(); ++i) {
        const testpdf::Page& page = writer.page(i);
        const QJsonObject props = pageProps.at(i).toObject();
        QCOMPARE(props.value(QStringLiteral("rotate")).toInt(), page.rotate);
        const QJsonObject size = props.value(QStringLiteral("size")).toObject();
        // The ndc document measures in twentieths of a point: a displayed width of 612 pt has to
        // come out as 12240.
        QCOMPARE(size.value(QStringLiteral("width")).toInt(), qRound(page.displayedWidth() * 20));
        QCOMPARE(size.value(QStringLiteral("height")).toInt(), qRound(page.displayedHeight() * 20));
    }

    const NPdfAIBMCatalogGenerator::BlockIndex blocks = generator.parseBlocks(result.ndc);
    // One heading and one two-line paragraph a page, ids "1".. in reading order.
    QCOMPARE(blocks.size(), 2 * pdf.pageCount());
    for (int i = 0; i < pdf.pageCount(); ++i) {
        // Two blocks a page make the ids run on across pages: for i = 2 the heading is "5" and the
        // paragraph "6".
        const QJsonObject heading = blocks.value(QString::number(2 * i + 1));
        const QJsonObject body = blocks.value(QString::number(2 * i + 2));
        QCOMPARE(heading.value(QStringLiteral("page_index")).toInt(), i);
        QCOMPARE(heading.value(QStringLiteral("title")).toString(), QStringLiteral("%1 Chapter %1").arg(i + 1));
        // The paragraph was drawn as two lines and has to come back as one block, joined by a
        // single space.
        QCOMPARE(body.value(QStringLiteral("title")).toString(),
                 QStringLiteral("The body text of this page starts here and goes on for a second line of the same "
                                "paragraph."));
        // The heading's baseline sits at y = 80 pt on the displayed page, x at 72 pt.
        const QJsonObject box = heading.value(QStringLiteral("bounding_box")).toObject();
        // 10 units are half a point, so x1 may lie between 1430 and 1450.
        QVERIFY2(qAbs(box.value(QStringLiteral("x1")).toInt() - 72 * 20) <= 10, qPrintable(QString::number(i)));
        // The top of the box has to be above the baseline at 1600 units but less than 20 pt above
        // it, at more than 1200. The bottom may end half a point short of the baseline, at 1590.
        QVERIFY(box.value(QStringLiteral("y1")).toInt() < 80 * 20 && box.value(QStringLiteral("y1")).toInt() > 60 * 20);
        QVERIFY(box.value(QStringLiteral("y2")).toInt() >= 80 * 20 - 10);
        QVERIFY(box.value(QStringLiteral("x2")).toInt() > box.value(QStringLiteral("x1")).toInt());
        const QJsonObject bodyBox = body.value(QStringLiteral("bounding_box")).toObject();
        // The box has to reach the baseline of the second line at 132 pt, 2640 units; a box around
        // the first line alone would end near 120 pt.
        QVERIFY(bodyBox.value(QStringLiteral("y2")).toInt() > 132 * 20 - 10);
    }

    // Fractional sizes come through as numbers whatever the locale's decimal separator.
    const QJsonObject tree = (plain ? result.ndc : result.ndc.value(QStringLiteral("doc")).toObject())
                                 .value(QStringLiteral("tree"))
                                 .toObject();
    // The layouts differ in depth here: the wrapped one keeps the tree under "doc" and the runs in
    // the block itself, the plain one has the tree at the top and the runs under "para".
    const QJsonObject firstBlock = tree.value(QStringLiteral("blocks")).toArray().at(0).toObject();
    const QJsonArray runs = (plain ? firstBlock.value(QStringLiteral("para")).toObject() : firstBlock)
                                .value(QStringLiteral("runs"))
                                .toArray();
    QVERIFY(!runs.isEmpty());
    // 20.5 has an exact binary value, so comparing for equality is fine. A decimal comma would not
    // give a JSON number at all.
    QCOMPARE(runs.at(0).toObject().value(QStringLiteral("font_size")).toDouble(), 20.5);

    QCOMPARE(result.formatting.size(), 1);
    const QJsonObject entry = result.formatting.at(0).toObject();
    QCOMPARE(entry.value(QStringLiteral("tag_code")).toString(), QStringLiteral("catalog_h1"));
    // One entry gathers the headings of all four pages, as they share size and font; the ids are 2
    // * i + 1 for i = 0 to 3, and the paragraphs' even ids must not be among them.
    QCOMPARE(entry.value(QStringLiteral("ids")).toArray(), (QJsonArray{"1", "3", "5", "7"}));
}

void TestAiServiceRecognition::sameFileTwiceIsAnsweredFromItsStoredResult()
{
    const testpdf::TestPdfWriter pdf = testpdf::TestPdfWriter::sample(3);
    const Recognised first = recognise(*m_wrapped, pdf);
    const Recognised second = recognise(*m_wrapped, pdf);
    QVERIFY(!first.answer.isEmpty());
    // Both calls upload the same bytes as the same client. An equal document path shows that the
    // second answer points to the document already stored.
    QCOMPARE(second.answer.value(QStringLiteral("pdf_ndc_path")), first.answer.value(QStringLiteral("pdf_ndc_path")));
    QCOMPARE(second.formatting, first.formatting);
    QCOMPARE(second.ndc, first.ndc);
}

// The sizes have to become levels: 20 pt gives the two top entries, 14.5 pt the child between
// them, and the 10 pt lines stay out of the catalog as body text. "1.1 Scope" belongs to the
// heading before it, so it has to be under "1 Overview" and not under "2 Details".
void TestAiServiceRecognition::catalogOfTheRecognisedDocument()
{
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    page.lines.push_back({72, 80, 20, testpdf::Font::HelveticaBold, "1 Overview"});
    page.lines.push_back({72, 110, 10, testpdf::Font::Times, "Some words of body text that make up the body."});
    page.lines.push_back({72, 140, 14.5, testpdf::Font::HelveticaBold, "1.1 Scope"});
    page.lines.push_back({72, 170, 10, testpdf::Font::Times, "More words of body text that make up the body."});
    page.lines.push_back({72, 200, 20, testpdf::Font::HelveticaBold, "2 Details"});
    page.lines.push_back({72, 230, 10, testpdf::Font::Times, "Even more words of body text for the body size."});
    const Recognised result = recognise(*m_wrapped, pdf);
    NPdfAIBMCatalogGenerator generator;
    const QJsonObject catalog = generator.generateCatalog(result.ndc, result.formatting);
    const QJsonArray top = catalog.value(QStringLiteral("catalog")).toArray();
    QCOMPARE(top.size(), 2);
    QCOMPARE(top.at(0).toObject().value(QStringLiteral("title")).toString(), QStringLiteral("1 Overview"));
    const QJsonArray children = top.at(0).toObject().value(QStringLiteral("children")).toArray();
    QCOMPARE(children.size(), 1);
    QCOMPARE(children.at(0).toObject().value(QStringLiteral("title")).toString(), QStringLiteral("1.1 Scope"));
    QCOMPARE(top.at(1).toObject().value(QStringLiteral("title")).toString(), QStringLiteral("2 Details"));
}

void TestAiServiceRecognition::ndcGoesUncompressedOnLoopback()
{
    const Recognised result = recognise(*m_wrapped, testpdf::TestPdfWriter::sample(2));
    QVERIFY(!result.ndc.isEmpty());
    const QUrl url(result.answer.value(QStringLiteral("pdf_ndc_path")).toString());
    ServiceClient client(QStringLiteral("127.0.0.1"), m_wrapped->port());
    // Compressing costs more than it saves between two processes on one machine.
    const ServiceClient::Reply ndc = client.get(url.path(), "gzip, deflate");
    // The request offers gzip and deflate, so a plain answer is the service's own choice. The body
    // has to equal the one recognise() fetched without such an offer.
    QCOMPARE(ndc.status, 200);
    QCOMPARE(ndc.contentEncoding, QByteArray());
    QCOMPARE(ndc.body, result.ndc);
}

QTEST_GUILESS_MAIN(TestAiServiceRecognition)
#include "tst_aiservicerecognition.moc"
