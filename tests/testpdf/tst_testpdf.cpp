/*
 * Builds small PDFs in memory with the writer and reads them back with independent libraries.
 * Text, position and font are checked through poppler's text extraction, while the outline and the
 * structure tree are checked by walking the document catalog with qpdf. Each test makes its own
 * writer; the poppler tests pass it through a shared loader that keeps the serialized bytes in the
 * fixture, because the parsed document goes on reading from them.
 */
#include "testpdfwriter.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>
#include <qpdf/QPDF.hh>

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The byte array carries no terminating zero, so its length has to be passed along with the
// pointer.
static QString utf8(const poppler::ustring& text)
{
    const poppler::byte_array bytes = text.to_utf8();
    return QString::fromUtf8(bytes.data(), int(bytes.size()));
}

// The writer is only useful if a text extractor reads back what was asked for: the text,
// the place as displayed and the font. These tests check that with poppler.
class TestTestPdf : public QObject {
    Q_OBJECT
private slots:
    void textComesBackAtItsDisplayedPlace_data();
    void textComesBackAtItsDisplayedPlace();
    void fontsAndSizesComeBack();
    void cjkTextIsExtractedThroughToUnicode();
    void outlineIsWritten();
    void taggedLinesGetStructureElements();

private:
    std::unique_ptr<poppler::document> load(const testpdf::TestPdfWriter& pdf)
    {
        // poppler reads from this buffer without copying it, so the bytes live in a member rather
        // than a local. Another call replaces them, so a document from an earlier call must no
        // longer be used by then.
        m_bytes = pdf.toBytes();
        return std::unique_ptr<poppler::document>(
            poppler::document::load_from_raw_data(m_bytes.data(), int(m_bytes.size())));
    }
    std::string m_bytes;
};

void TestTestPdf::textComesBackAtItsDisplayedPlace_data()
{
    QTest::addColumn<int>("rotate");
    QTest::addColumn<bool>("cropped");
    // Four rotations, each with and without a crop box, give eight rows.
    for (int rotate : {0, 90, 180, 270}) {
        for (bool cropped : {false, true}) {
            const QByteArray name = "rotate " + QByteArray::number(rotate) + (cropped ? " cropped" : "");
            QTest::newRow(name.constData()) << rotate << cropped;
        }
    }
}

void TestTestPdf::textComesBackAtItsDisplayedPlace()
{
    QFETCH(int, rotate);
    QFETCH(bool, cropped);
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage(600, 800);
    page.rotate = rotate;
    if (cropped) {
        page.hasCropBox = true;
        // The left and bottom offsets differ (50 and 30), so mixing up the axes or dropping the
        // offset moves the text by far more than the half point allowed below.
        page.cropBox = {50, 30, 550, 700};
    }
    // The same displayed position is used for every row, so the expected box does not depend on
    // rotation or cropping.
    page.lines.push_back({100, 150, 20, testpdf::Font::Helvetica, "Placed"});
    auto document = load(pdf);
    QVERIFY(document);
    std::unique_ptr<poppler::page> popplerPage(document->create_page(0));
    QVERIFY(popplerPage);
    const auto boxes = popplerPage->text_list();
    QCOMPARE(int(boxes.size()), 1);
    QCOMPARE(utf8(boxes[0].text()), QStringLiteral("Placed"));
    // Upright on the display, starting at the given x, the baseline at the given y.
    QCOMPARE(boxes[0].rotation(), 0);
    const poppler::rectf box = boxes[0].bbox();
    QVERIFY2(qAbs(box.left() - 100) < 0.5, qPrintable(QString::number(box.left())));
    // y grows downwards here: for a 20 point line on baseline 150 the top must fall between 130
    // and 150, and the bottom between 149 and 170.
    QVERIFY(box.top() < 150 && box.top() > 150 - 20);
    QVERIFY(box.bottom() > 150 - 1 && box.bottom() < 150 + 20);
    QVERIFY(box.width() > 40 && box.width() < 80);
    // A quarter turn swaps the sides: cropped, the width is 550 - 50 = 500 upright and 700 - 30 =
    // 670 at 90 or 270.
    QCOMPARE(page.displayedWidth(), (rotate % 180) ? (cropped ? 670.0 : 800.0) : (cropped ? 500.0 : 600.0));
}

void TestTestPdf::fontsAndSizesComeBack()
{
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    page.lines.push_back({72, 100, 24, testpdf::Font::HelveticaBold, "Bold"});
    page.lines.push_back({72, 200, 10.5, testpdf::Font::Times, "Roman"});
    auto document = load(pdf);
    std::unique_ptr<poppler::page> popplerPage(document->create_page(0));
    // Without this option the boxes carry no font information, and the name and size checks could
    // not work.
    const auto boxes = popplerPage->text_list(poppler::page::text_list_include_font);
    QCOMPARE(int(boxes.size()), 2);
    QVERIFY(boxes[0].has_font_info());
    QCOMPARE(QString::fromStdString(boxes[0].get_font_name()), QStringLiteral("Helvetica-Bold"));
    QCOMPARE(boxes[0].get_font_size(), 24.0);
    QCOMPARE(QString::fromStdString(boxes[1].get_font_name()), QStringLiteral("Times-Roman"));
    QCOMPARE(boxes[1].get_font_size(), 10.5);
}

void TestTestPdf::cjkTextIsExtractedThroughToUnicode()
{
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    page.lines.push_back({72, 100, 16, testpdf::Font::Cjk, "第一章 概要"});
    auto document = load(pdf);
    std::unique_ptr<poppler::page> popplerPage(document->create_page(0));
    QString text;
    for (const auto& box : popplerPage->text_list())
        text += utf8(box.text());
    // The text list is split into words at the space and leaves it out, so the joined text has
    // none.
    QCOMPARE(text, QStringLiteral("第一章概要"));
}

void TestTestPdf::outlineIsWritten()
{
    testpdf::TestPdfWriter pdf = testpdf::TestPdfWriter::sample(2);
    pdf.addOutlineItem("First", 0);
    pdf.addOutlineItem("Second", 1);
    const std::string bytes = pdf.toBytes();
    QPDF qpdf;
    // qpdf does not copy the buffer either, so `bytes` has to outlive its use; the first argument
    // is just a label for error messages.
    qpdf.processMemoryFile("outline", bytes.data(), bytes.size());
    auto outlines = qpdf.getRoot().getKey("/Outlines");
    QVERIFY(outlines.isDictionary());
    // With two items, the first and last links reach both, which also checks their order.
    QCOMPARE(outlines.getKey("/First").getKey("/Title").getUTF8Value(), std::string("First"));
    QCOMPARE(outlines.getKey("/Last").getKey("/Title").getUTF8Value(), std::string("Second"));
}

void TestTestPdf::taggedLinesGetStructureElements()
{
    testpdf::TestPdfWriter pdf = testpdf::TestPdfWriter::sample(1);
    pdf.tagLine(0, 0, "H1");
    const std::string bytes = pdf.toBytes();
    QPDF qpdf;
    qpdf.processMemoryFile("tagged", bytes.data(), bytes.size());
    auto kids = qpdf.getRoot().getKey("/StructTreeRoot").getKey("/K");
    QVERIFY(kids.isArray());
    QCOMPARE(kids.getArrayNItems(), 1);
    QCOMPARE(kids.getArrayItem(0).getKey("/S").getName(), std::string("/H1"));
    // An integer kid is a marked-content identifier; the page's only tagged line gets 0.
    QCOMPARE(kids.getArrayItem(0).getKey("/K").getIntValueAsInt(), 0);
}

QTEST_GUILESS_MAIN(TestTestPdf)
#include "tst_testpdf.moc"
