/*
 * Draws small PDFs into a temporary directory, extracts them and compares the words, boxes, faces,
 * fills and images read with what was drawn. Other tests skip the PDF and call the bidirectional
 * reordering or the shared thread pool directly. Text lines are placed by a baseline measured down
 * from the top of the page, while fills and images are given in PDF coordinates from the bottom,
 * so those tests convert with 792 minus the distance. Qt Test calls the set-up before each data
 * row, so a row starts with an empty directory.
 */
#include "biditext.h"
#include "extractionthreadpool.h"
#include "textextractor.h"
#include "testpdfwriter.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>

using aiservice::PageText;
using aiservice::Word;
using testpdf::Font;

// Both enums are used as test data columns, and QVariant can hold them only once they are declared
// here.
Q_DECLARE_METATYPE(testpdf::Font)
Q_DECLARE_METATYPE(testpdf::FillShape)

// The words the text engine reads from generated PDFs: their text, boxes and faces, on
// pages as displayed, whatever the thread count.
class TestTextExtractor : public QObject {
    Q_OBJECT
private slots:
    void init();
    void fonts_data();
    void fonts();
    void rotatedPages_data();
    void rotatedPages();
    void replacementTextEndingWithoutFont();
    void letterSpacing_data();
    void letterSpacing();
    void filledBoxes_data();
    void filledBoxes();
    void imagesArePlaced();
    void rightToLeftReadingOrder_data();
    void rightToLeftReadingOrder();
    void spaceDrawnOverJoinsItsLetters_data();
    void spaceDrawnOverJoinsItsLetters();
    void threadsReadTheSameWords();
    void poolRunsEveryTaskOnce();
    void poolHandsBackAFailure();
    void poolLoopCoversEveryIndexOnce_data();
    void poolLoopCoversEveryIndexOnce();
    void poolCountsAddUpOverEverySlice_data();
    void poolCountsAddUpOverEverySlice();

private:
    std::vector<PageText> extract(const testpdf::TestPdfWriter& pdf, int threads = 1);

    std::unique_ptr<QTemporaryDir> m_dir;
    // Numbers the generated files, so that a test that extracts twice does not overwrite its first
    // PDF. It is not reset between rows.
    int m_files = 0;
};

void TestTextExtractor::init()
{
    // Replacing the pointer destroys the previous QTemporaryDir, which deletes its files; no path
    // may be kept from one row to the next.
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

std::vector<PageText> TestTextExtractor::extract(const testpdf::TestPdfWriter& pdf, int threads)
{
    const std::string path = m_dir->filePath(QStringLiteral("%1.pdf").arg(++m_files)).toStdString();
    std::string error;
    // The QVERIFY macros expand to a bare return, which does not compile in a function that
    // returns a value, so a failure here ends the whole program instead.
    if (!pdf.write(path, &error))
        qFatal("cannot write the test PDF: %s", error.c_str());
    std::vector<PageText> pages;
    const aiservice::ServiceError failure = aiservice::TextExtractor(threads).extract(path, &pages);
    if (failure)
        qFatal("extraction failed: %s", failure.message.c_str());
    return pages;
}

// Joins the words with a bar so that one comparison checks both the text and where it was split:
// "1 Chapter One" must give "1|Chapter|One".
static QString texts(const std::vector<Word>& words)
{
    QStringList out;
    for (const Word& word : words)
        out << QString::fromStdString(word.text);
    return out.join(QLatin1Char('|'));
}

void TestTextExtractor::fonts_data()
{
    QTest::addColumn<Font>("font");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("words");
    QTest::addColumn<QString>("faces"); // b bold, i italic, m monospace, s sans, y symbol, g gothic
    // The box's top and bottom, in units of the size above and below the baseline: the
    // standard fonts' AFM ascender and descender, the CJK font's descriptor.
    QTest::addColumn<double>("ascent");
    QTest::addColumn<double>("descent");

    QTest::newRow("Helvetica-Bold") << Font::HelveticaBold << "1 Chapter One" << "1|Chapter|One" << "bs" << 0.718 << 0.207;
    QTest::newRow("Times-Roman") << Font::Times << "Body text." << "Body|text." << "" << 0.683 << 0.217;
    QTest::newRow("Times-BoldItalic") << Font::TimesBoldItalic << "Emphasis" << "Emphasis" << "bi" << 0.683 << 0.217;
    QTest::newRow("Courier") << Font::Courier << "int main()" << "int|main()" << "m" << 0.629 << 0.157;
    // The letters a, b and g select alpha, beta and gamma in the Symbol font's own encoding, so
    // the text read differs from the text given.
    QTest::newRow("Symbol") << Font::Symbol << "abg" << QString::fromUtf8("αβγ") << "y" << 1.010 << 0.293;
    QTest::newRow("CJK through ToUnicode") << Font::Cjk << QString::fromUtf8("第一章 概要")
                                           << QString::fromUtf8("第一章|概要") << "" << 0.88 << 0.12;
    QTest::newRow("CJK gothic") << Font::CjkGothic << QString::fromUtf8("見出し") << QString::fromUtf8("見出し") << "sg"
                                << 0.88 << 0.12;
}

void TestTextExtractor::fonts()
{
    QFETCH(Font, font);
    QFETCH(QString, text);
    QFETCH(QString, words);
    QFETCH(QString, faces);
    QFETCH(double, ascent);
    QFETCH(double, descent);
    const double size = 20, x = 72, baseline = 100;

    testpdf::TestPdfWriter pdf;
    pdf.addPage().lines.push_back({x, baseline, size, font, text.toStdString()});
    const std::vector<PageText> pages = extract(pdf);
    QCOMPARE(pages.size(), size_t(1));
    const std::vector<Word>& read = pages[0].words;
    // This also guards the front() and back() calls below: the expected lists are never empty, and
    // a mismatch returns here.
    QCOMPARE(texts(read), words);
    for (const Word& word : read) {
        const QString name = QString::fromStdString(word.text);
        QCOMPARE(word.fontSize, size);
        // The y axis runs downwards, so the ascent is subtracted. For Helvetica-Bold at size 20 on
        // baseline 100 the top is 100 - 0.718 * 20 = 85.64 and the bottom 100 + 0.207 * 20 =
        // 104.14.
        QVERIFY2(qAbs(word.box.y0 - (baseline - ascent * size)) < 0.05, qPrintable(name));
        QVERIFY2(qAbs(word.box.y1 - (baseline + descent * size)) < 0.05, qPrintable(name));
        // Letters are added in the fixed order b, i, m, s, y, g, and the expected strings must use
        // the same order. Comparing the whole string also catches a flag that is set but should
        // not be.
        QString found;
        for (const auto& face : {std::make_pair('b', word.bold), std::make_pair('i', word.italic),
                                 std::make_pair('m', word.monospace), std::make_pair('s', word.sans),
                                 std::make_pair('y', word.symbol), std::make_pair('g', word.gothic)})
            if (face.second)
                found += QLatin1Char(face.first);
        QCOMPARE(found, faces);
    }
    QVERIFY(qAbs(read.front().box.x0 - x) < 0.05);
    for (size_t i = 1; i < read.size(); ++i)
        QVERIFY(read[i].box.x0 > read[i - 1].box.x1);
    // The flag tells of a space before the next word on the line, so the last word has none.
    QCOMPARE(read.back().spaceAfter, false);
    if (read.size() > 1)
        QCOMPARE(read.front().spaceAfter, true);
}

void TestTextExtractor::rotatedPages_data()
{
    QTest::addColumn<int>("rotate");
    QTest::addColumn<bool>("turnedText");
    QTest::addColumn<bool>("cropped");
    // Gives 14 rows: 4 rotations, turned or not, cropped or not, less the two turned rows at
    // rotation 0, where there is no turn to test.
    for (int rotate : {0, 90, 180, 270})
        for (bool turned : {false, true})
            for (bool cropped : {false, true})
                if (!(turned && rotate == 0))
                    QTest::addRow("/Rotate %d%s%s", rotate, turned ? ", text turned with the page" : "",
                                  cropped ? ", cropped" : "")
                        << rotate << turned << cropped;
}

// Boxes are taken on the page as displayed (after /Rotate, from the CropBox's corner);
// text that reads turned on the display is read in the frame where it stands upright.
void TestTextExtractor::rotatedPages()
{
    QFETCH(int, rotate);
    QFETCH(bool, turnedText);
    QFETCH(bool, cropped);
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage(612, 792);
    page.rotate = rotate;
    page.turnedText = turnedText;
    if (cropped) {
        page.hasCropBox = true;
        // Left, bottom, right and top in PDF coordinates: the visible part is 580 - 30 = 550 wide
        // and 760 - 40 = 720 high.
        page.cropBox = {30, 40, 580, 760};
    }
    page.lines.push_back({90, 120, 18, Font::HelveticaBold, "Turned Heading"});
    page.lines.push_back({90, 150, 10, Font::Times, "Body line"});
    const std::vector<PageText> pages = extract(pdf);
    QCOMPARE(pages.size(), size_t(1));
    const PageText& read = pages[0];
    QCOMPARE(read.rotate, rotate);
    // Counted in quarter turns, so turned text on a page with /Rotate 270 expects 3.
    const int turn = turnedText ? rotate / 90 : 0;
    QCOMPARE(read.turn, turn);
    // The width and height of the frame the text stands upright in.
    const bool swapped = (rotate == 90 || rotate == 270) != (turn == 1 || turn == 3);
    // A quarter turn of the page swaps the sides, and a quarter turn of the text frame swaps them
    // back. With /Rotate 90 an uncropped page is 792 wide for upright text, but 612 wide for text
    // turned with the page.
    const double width = cropped ? 550 : 612, height = cropped ? 720 : 792;
    QCOMPARE(read.width, swapped ? height : width);
    QCOMPARE(read.height, swapped ? width : height);
    QCOMPARE(texts(read.words), QStringLiteral("Turned|Heading|Body|line"));
    // Positions given on the page as its text reads, in that same frame.
    const Word& first = read.words.front();
    QVERIFY2(qAbs(first.box.x0 - 90) < 0.05, qPrintable(QString::number(first.box.x0)));
    // The bottom of the heading is its baseline plus the descent of Helvetica-Bold: 120 + 0.207 *
    // 18 = 123.73.
    QVERIFY2(qAbs(first.box.y1 - (120 + 0.207 * 18)) < 0.05, qPrintable(QString::number(first.box.y1)));
    QCOMPARE(first.bold, true);
    // Word 2 is "Body" on the second line. Its top, near 143.2, must lie below the heading's
    // bottom, which fails if the frame is upside down.
    QVERIFY(read.words[2].box.y0 > first.box.y1);
}

// A replacement text whose font is set only inside q ... Q leaves no font current where
// the sequence ends: the page is read all the same, with the fonts of its words.
void TestTextExtractor::replacementTextEndingWithoutFont()
{
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    testpdf::TextLine heading{72, 90, 24, Font::HelveticaBold, "2 Methods"};
    // The replacement repeats the drawn text, so the words expected are the same whichever of the
    // two they are taken from.
    heading.actualText = "2 Methods";
    page.lines.push_back(heading);
    page.lines.push_back({72, 130, 10, Font::Times, "Plain text after it."});
    const std::vector<PageText> pages = extract(pdf);
    const std::vector<Word>& words = pages.at(0).words;
    QCOMPARE(texts(words), QStringLiteral("2|Methods|Plain|text|after|it."));
    // Words 1 and 2 are "Methods" and "Plain", the two sides of the place where the replacement
    // ends. The heading's bold face must not carry over to the body text.
    QCOMPARE(words[1].bold, true);
    QCOMPARE(words[1].fontSize, 24.0);
    QCOMPARE(words[2].bold, false);
}

void TestTextExtractor::letterSpacing_data()
{
    // Two words on one baseline, drawn apart without a space character between them, as
    // TeX sets them; sizes in units of the font size.
    QTest::addColumn<double>("spacing"); // after each letter
    QTest::addColumn<double>("gap");     // from the first word's last letter to the second
    QTest::addColumn<QString>("words");
    // At size 20 this gap is 6 units wide, and the kerning gap in the next row 1.6.
    QTest::newRow("word space") << 0.0 << 0.3 << "Table|Contents";
    QTest::newRow("kerning") << 0.0 << 0.08 << "TableContents";
    // The gap has to be judged against the letter spacing, not by a fixed width. The last row
    // spaces its letters by 0.35, more than the 0.3 that parts two words in the first row, yet its
    // letters must stay together.
    QTest::newRow("letter-spaced, word space") << 0.2 << 0.6 << "Table|Contents";
    QTest::newRow("letter-spaced, no word space") << 0.2 << 0.2 << "TableContents";
    QTest::newRow("widely letter-spaced") << 0.35 << 0.7 << "Table|Contents";
}

// A letter-spaced title reads as its words, not as letters parted by spaces.
void TestTextExtractor::letterSpacing()
{
    QFETCH(double, spacing);
    QFETCH(double, gap);
    QFETCH(QString, words);
    const double size = 20;
    testpdf::TextLine first{72, 100, size, Font::Helvetica, "Table"};
    first.charSpacing = spacing * size;
    testpdf::TestPdfWriter alone;
    alone.addPage().lines.push_back(first);
    // The first word is extracted alone to learn where it ends, so no glyph widths are written
    // into the test. The second word then starts at that edge plus the gap: with a gap of 0.3, six
    // units further right.
    const double end = extract(alone).at(0).words.back().box.x1;

    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    page.lines.push_back(first);
    // The copy keeps font, baseline and letter spacing; only position and text change.
    testpdf::TextLine second = first;
    second.x = end + gap * size;
    second.text = "Contents";
    page.lines.push_back(second);
    // Copied, not bound to a reference: the pages returned by extract are a temporary that is gone
    // after this statement.
    const std::vector<Word> read = extract(pdf).at(0).words;
    QCOMPARE(texts(read), words);
    // A space is reported after the first word exactly when the line was split in two.
    QCOMPARE(read.front().spaceAfter, read.size() > 1);
}

void TestTextExtractor::spaceDrawnOverJoinsItsLetters_data()
{
    // "فایل‌های" as XeTeX draws a zero-width non-joiner: the letters before it, a space, and
    // the letters after it drawn back over the space.
    QTest::addColumn<double>("afterSpace"); // where the letters after the space start, in ems past it
    QTest::addColumn<QString>("words");
    // A quarter em back is the full width of the space, so the second group starts where the space
    // starts. The two groups then form one word with U+200C between them. Both rows expect the
    // letters in the order drawn, since reading order is a separate step.
    QTest::newRow("drawn over the space") << -0.25 << QString::fromUtf8("یاﻫ\u200Cﻞﯾاﻓ");
    QTest::newRow("after the space") << 0.0 << QString::fromUtf8("یاﻫ|ﻞﯾاﻓ");
}

void TestTextExtractor::spaceDrawnOverJoinsItsLetters()
{
    QFETCH(double, afterSpace);
    QFETCH(QString, words);
    const double size = 12;
    // At size 12 the three glyphs end at 200 + 36 = 236 and the space at 239. The row drawn over
    // the space therefore starts its letters at 236, the other one at 239.
    const double spaceEnd = 200 + 3 * size + 0.25 * size; // the test font's glyphs are an em wide, Times' space a quarter
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    page.lines.push_back({200, 100, size, Font::Cjk, "یاﻫ"});
    page.lines.push_back({200 + 3 * size, 100, size, Font::Times, " "});
    page.lines.push_back({spaceEnd + afterSpace * size, 100, size, Font::Cjk, "ﻞﯾاﻓ"});
    const std::vector<PageText> pages = extract(pdf);
    QCOMPARE(pages.size(), size_t(1));
    QCOMPARE(texts(pages[0].words), words);
}

void TestTextExtractor::rightToLeftReadingOrder_data()
{
    // A line as displayed, left to right, and as it reads.
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("read");
    QTest::addColumn<int>("dropped"); // shown characters that are not read
    QTest::addColumn<int>("page"); // the direction of the page's text: 1 right to left, 0 left to right, -1 unknown
    QTest::newRow("Arabic words") << QString::fromUtf8("باتكلا ةمدقم") << QString::fromUtf8("مقدمة الكتاب") << 0 << -1;
    QTest::newRow("Hebrew") << QString::fromUtf8("אובמ") << QString::fromUtf8("מבוא") << 0 << -1;
    QTest::newRow("section number reads first") << QString::fromUtf8("ةغللا خيرات ١.٢")
                                                << QString::fromUtf8("١.٢ تاريخ اللغة") << 0 << -1;
    QTest::newRow("Latin words keep their order") << QString::fromUtf8("صن English words صن")
                                                  << QString::fromUtf8("نص English words نص") << 0 << -1;
    QTest::newRow("Arabic in a Latin line") << QString::fromUtf8("see the ديدج باتك here")
                                            << QString::fromUtf8("see the كتاب جديد here") << 0 << -1;
    // A bracket is shown mirrored in right-to-left text, so the shown opening bracket is read as a
    // closing one and the other way round.
    QTest::newRow("brackets mirrored back") << QString::fromUtf8("(لوألا) لصفلا")
                                            << QString::fromUtf8("الفصل (الأول)") << 0 << -1;
    QTest::newRow("marks stay after their letters") << QString::fromUtf8("بَتَكَ") << QString::fromUtf8("كَتَبَ") << 0 << -1;
    // Five shown characters read as six: the first is a ligature of lam and alef, which gives two
    // letters.
    QTest::newRow("presentation forms and a ligature") << QString::fromUtf8("\uFEFB\uFEE4\uFEBC\uFEDF\uFE8D")
                                                       << QString::fromUtf8("الصملا") << 0 << -1;
    QTest::newRow("left to right only") << "1.2 Scope (draft)" << "1.2 Scope (draft)" << 0 << -1;
    // XeTeX's Persian section 1.3, each part of its number set as a word.
    QTest::newRow("Persian section number set apart") << QString::fromUtf8("یزاب ناونع ۳ . ۱")
                                                      << QString::fromUtf8("۱.۳ عنوان بازی") << 2 << -1;
    QTest::newRow("spaced dot between words stays") << QString::fromUtf8("یزاب . ناونع")
                                                    << QString::fromUtf8("عنوان . بازی") << 0 << -1;
    // As many Latin letters as Arabic ones: the page decides.
    QTest::newRow("even line on an Arabic page") << QString::fromUtf8("nabox طسولا 2.3")
                                                 << QString::fromUtf8("2.3 الوسط nabox") << 0 << 1;
    QTest::newRow("even line on a Latin page") << QString::fromUtf8("nabox طسولا 2.3")
                                               << QString::fromUtf8("nabox 2.3 الوسط") << 0 << 0;
    // With 12 Arabic letters against 3 Latin ones the line settles its own direction, and the
    // page's direction does not override it.
    QTest::newRow("Arabic line on a Latin page") << QString::fromUtf8("TeX ةمدقم ىلإ لخدم")
                                                 << QString::fromUtf8("مدخل إلى مقدمة TeX") << 0 << 0;
}

void TestTextExtractor::rightToLeftReadingOrder()
{
    QFETCH(QString, shown);
    QFETCH(QString, read);
    QFETCH(int, dropped);
    QFETCH(int, page);
    // Whole code points are used, so the positions in order count characters, not UTF-16 units.
    const QVector<uint> codes = shown.toUcs4();
    const std::u32string displayed(codes.begin(), codes.end());
    std::vector<size_t> order;
    const std::u32string reading = aiservice::BidiText::readingOrder(displayed, &order, page);
    QCOMPARE(QString::fromUcs4(reading.data(), int(reading.size())), read);
    // Every character comes from one shown, each shown one is used.
    QCOMPARE(order.size(), reading.size());
    std::vector<size_t> used(order);
    std::sort(used.begin(), used.end());
    // std::unique drops only neighbouring repeats, hence the sort before it. Repeats are
    // legitimate, as both letters of a ligature come from the same shown character.
    used.erase(std::unique(used.begin(), used.end()), used.end());
    // In the row with the Persian section number 16 characters are shown and 14 read: the two
    // spaces around the dot are left out.
    QCOMPARE(used.size(), displayed.size() - size_t(dropped));
}

void TestTextExtractor::filledBoxes_data()
{
    using testpdf::FillShape;
    QTest::addColumn<FillShape>("shape");
    QTest::addColumn<double>("gray");
    QTest::addColumn<unsigned>("rgb");
    QTest::addColumn<double>("height");
    QTest::addColumn<bool>("box");      // read as a filled box
    QTest::addColumn<unsigned>("color"); // as read
    // With rgb 0 the gray level gives the colour: 0.8 * 255 = 204 is CC in each channel, and 0.9 *
    // 255 = 229.5 is expected rounded up to E6.
    QTest::newRow("rectangle") << FillShape::Rectangle << 0.8 << 0u << 20.0 << true << 0xCCCCCCu;
    QTest::newRow("drawn with lines, in colour") << FillShape::Lines << 0.0 << 0x1B7F79u << 20.0 << true << 0x1B7F79u;
    QTest::newRow("rounded corners") << FillShape::Rounded << 0.9 << 0u << 20.0 << true << 0xE6E6E6u;
    QTest::newRow("diamond") << FillShape::Diamond << 0.8 << 0u << 20.0 << false << 0u;
    // Same shape as the first row but only 1 high, so the height alone keeps it from being read as
    // a box.
    QTest::newRow("thin rule") << FillShape::Rectangle << 0.0 << 0u << 1.0 << false << 0u;
}

// Filled boxes are read with the words, on the page as displayed, in their colour; shapes that
// are no boxes and thin rules are not.
void TestTextExtractor::filledBoxes()
{
    QFETCH(testpdf::FillShape, shape);
    QFETCH(double, gray);
    QFETCH(unsigned, rgb);
    QFETCH(double, height);
    QFETCH(bool, box);
    QFETCH(unsigned, color);
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    // PDF coordinates run up from the bottom of a page 792 high. A height of 20 gives 692 to 712,
    // which is 80 to 100 from the top as displayed, around the text on baseline 95.
    page.fills.push_back({{72, 792 - 80 - height, 300, 792 - 80}, gray, rgb, shape});
    page.lines.push_back({80, 95, 10, Font::Helvetica, "Shaded"});
    const PageText read = extract(pdf).at(0);
    // The word must be read in the same way whether or not the shape behind it counts as a box.
    QCOMPARE(texts(read.words), QStringLiteral("Shaded"));
    QCOMPARE(read.fills.size(), size_t(box ? 1 : 0));
    if (box) {
        const aiservice::Fill& fill = read.fills[0];
        QCOMPARE(fill.color, color);
        QVERIFY2(qAbs(fill.box.x0 - 72) < 0.05 && qAbs(fill.box.x1 - 300) < 0.05, qPrintable(QString::number(fill.box.x0)));
        QVERIFY2(qAbs(fill.box.y0 - 80) < 0.05 && qAbs(fill.box.y1 - (80 + height)) < 0.05,
                 qPrintable(QString::number(fill.box.y0)));
    }
}

// Where images are drawn is read with the words, on the page as displayed.
void TestTextExtractor::imagesArePlaced()
{
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    // From 492 to 612 above the bottom, which is 180 to 300 below the top as displayed.
    page.images.push_back({72, 792 - 300, 312, 792 - 180});
    page.lines.push_back({80, 320, 10, Font::Helvetica, "Figure 1"});
    const PageText read = extract(pdf).at(0);
    QCOMPARE(texts(read.words), QStringLiteral("Figure|1"));
    // An image must not also be reported as a filled box.
    QVERIFY(read.fills.empty());
    QCOMPARE(read.images.size(), size_t(1));
    const aiservice::Rect& image = read.images[0];
    QVERIFY2(qAbs(image.x0 - 72) < 0.05 && qAbs(image.x1 - 312) < 0.05, qPrintable(QString::number(image.x0)));
    QVERIFY2(qAbs(image.y0 - 180) < 0.05 && qAbs(image.y1 - 300) < 0.05, qPrintable(QString::number(image.y0)));
}

void TestTextExtractor::threadsReadTheSameWords()
{
    const testpdf::TestPdfWriter pdf = testpdf::TestPdfWriter::sample(40);
    const std::vector<PageText> alone = extract(pdf, 1);
    QCOMPARE(alone.size(), size_t(40));
    // Compares without tolerance: the same file must give identical numbers on any number of
    // threads. The index must match the position, so pages returned in the order they were
    // finished would fail.
    auto same = [&](const std::vector<PageText>& other) {
        if (other.size() != alone.size())
            return false;
        for (size_t p = 0; p < alone.size(); ++p) {
            if (other[p].index != int(p) || other[p].words.size() != alone[p].words.size())
                return false;
            for (size_t w = 0; w < alone[p].words.size(); ++w) {
                const Word& a = alone[p].words[w];
                const Word& b = other[p].words[w];
                if (a.text != b.text || a.box.x0 != b.box.x0 || a.box.y0 != b.box.y0 || a.fontSize != b.fontSize)
                    return false;
            }
        }
        return true;
    };
    QVERIFY(same(extract(pdf, 16)));
    // Recognitions running at once share the process's extraction threads.
    std::vector<std::vector<PageText>> results(3);
    std::vector<std::thread> callers;
    // One file is written before the threads start, and they only read it. The extract helper is
    // avoided here because it writes a new file and counts m_files up without a lock.
    const std::string path = m_dir->filePath(QStringLiteral("shared.pdf")).toStdString();
    QVERIFY(pdf.write(path));
    // The threads keep references into results, so it has its full size beforehand and must not
    // grow until they are joined.
    for (auto& result : results)
        callers.emplace_back([&path, &result] { aiservice::TextExtractor(6).extract(path, &result); });
    for (std::thread& caller : callers)
        caller.join();
    for (const auto& result : results)
        QVERIFY(same(result));
}

void TestTextExtractor::poolRunsEveryTaskOnce()
{
    aiservice::ExtractionThreadPool& pool = aiservice::ExtractionThreadPool::shared();
    std::atomic<int> running(0), most(0);
    std::vector<std::thread> callers;
    // One list for each of the four callers, with a zero for each of its 50 tasks.
    std::vector<std::vector<int>> runs(4, std::vector<int>(50, 0));
    for (auto& counts : runs)
        callers.emplace_back([&pool, &counts, &running, &most] {
            pool.run(int(counts.size()), [&](int task) {
                const int now = ++running;
                // Raises most to now unless it is already as high. When another thread changes it
                // first, the failed exchange loads the new value into seen and the loop checks
                // again: with now 5 and seen 3, a 4 stored meanwhile leads to one more try, a 6
                // ends the loop.
                for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                // A plain int is enough, since each task index has its own element. The test would
                // show a repeated task as 2.
                ++counts[size_t(task)];
                --running;
            });
        });
    for (std::thread& caller : callers)
        caller.join();
    // Counts the elements equal to 1, so a skipped task (0) and a repeated one (2) both make the
    // number fall short of 50.
    for (const auto& counts : runs)
        QCOMPARE(std::count(counts.begin(), counts.end(), 1), qint64(counts.size()));
    // The peak is taken over the four callers together, so the bound holds for the whole pool and
    // not for each call.
    QVERIFY2(most <= aiservice::ExtractionThreadPool::kMaxThreads, qPrintable(QString::number(most)));
}

void TestTextExtractor::poolHandsBackAFailure()
{
    std::atomic<int> ran(0);
    bool thrown = false;
    try {
        // The exception must come out of run() on the calling thread, and the other four tasks
        // must still be run: the count is taken before the throw and has to reach 5.
        aiservice::ExtractionThreadPool::shared().run(5, [&](int task) {
            ++ran;
            if (task == 3)
                throw std::runtime_error("task 3");
        });
    } catch (const std::runtime_error& e) {
        // The text is compared too, so that another runtime_error does not pass for the one thrown
        // by the task.
        thrown = std::string(e.what()) == "task 3";
    }
    QVERIFY(thrown);
    QCOMPARE(ran.load(), 5);
}

void TestTextExtractor::poolLoopCoversEveryIndexOnce_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("grain");
    QTest::addColumn<int>("limit");
    QTest::newRow("nothing") << 0 << 8 << 4;
    QTest::newRow("one slice") << 8 << 8 << 4;
    // 1001 indices in slices of 16 make 62 full slices, up to 992, and a last one of 9.
    QTest::newRow("slices and a short last one") << 1001 << 16 << 4;
    QTest::newRow("grain 0 taken as 1") << 37 << 0 << 4;
    QTest::newRow("limited to the calling thread") << 1001 << 16 << 1;
    QTest::newRow("limit beyond the pool") << 1001 << 16 << 64;
}

void TestTextExtractor::poolCountsAddUpOverEverySlice_data()
{
    // Fills the current test's table with the same columns and rows, so a row added there runs in
    // both tests.
    poolLoopCoversEveryIndexOnce_data();
}

void TestTextExtractor::poolCountsAddUpOverEverySlice()
{
    QFETCH(int, count);
    QFETCH(int, grain);
    QFETCH(int, limit);
    // Must be a named object: the limit holds as long as it lives, here to the end of the test
    // function.
    const aiservice::ExtractionThreadPool::ThreadLimit bound(limit);
    std::map<int, size_t> expected;
    for (int i = 0; i < count; ++i)
        expected[i % 7] += size_t(i) + 1;
    // Equal keys must be added up across slices: a slice of 16 indices already meets all seven
    // remainders. The weight i + 1 makes index 0 count and shows a mix-up that plain counts would
    // hide, such as index 7 taken twice and 14 left out. For 0 indices both maps are empty.
    const std::map<int, size_t> counted = aiservice::ExtractionThreadPool::shared().sumCounts<int>(
        size_t(count), size_t(grain), [](size_t begin, size_t end, std::map<int, size_t>* slice) {
            for (size_t i = begin; i < end; ++i)
                (*slice)[int(i % 7)] += i + 1;
        });
    QCOMPARE(counted, expected);
}

void TestTextExtractor::poolLoopCoversEveryIndexOnce()
{
    QFETCH(int, count);
    QFETCH(int, grain);
    QFETCH(int, limit);
    const aiservice::ExtractionThreadPool::ThreadLimit bound(limit);
    // A limit above the pool's maximum is cut down to it, which the row with 64 relies on.
    QCOMPARE(aiservice::ExtractionThreadPool::threadLimit(), std::min(limit, aiservice::ExtractionThreadPool::kMaxThreads));
    // One element more than there are indices: the spare one shows a visit just past the end,
    // which the last comparison looks for.
    std::vector<std::atomic<int>> visits(size_t(count) + 1);
    std::atomic<bool> elsewhere(false), tooLong(false);
    const std::thread::id caller = std::this_thread::get_id();
    // The callback may run on several threads, so it only records what it sees in atomics. The
    // checks follow after the loop, because a failing QVERIFY inside would merely return from the
    // callback.
    aiservice::ExtractionThreadPool::shared().forEach(size_t(count), size_t(grain), [&](size_t begin, size_t end) {
        if (std::this_thread::get_id() != caller)
            elsewhere = true;
        // The slice size is checked only when more than one thread is allowed and there are more
        // indices than the grain. Otherwise the whole range, such as 0 to 1001 with limit 1, may
        // arrive in one call.
        const bool sliced = limit > 1 && size_t(count) > size_t(std::max(1, grain));
        if ((sliced && end - begin > size_t(std::max(1, grain))) || end > size_t(count))
            tooLong = true;
        // The second condition keeps a range that is too long from writing past the vector;
        // tooLong reports it instead.
        for (size_t i = begin; i < end && i < visits.size(); ++i)
            ++visits[i];
    });
    QVERIFY(!tooLong);
    for (int i = 0; i < count; ++i)
        QVERIFY2(visits[size_t(i)] == 1, qPrintable(QString::number(i)));
    QCOMPARE(visits[size_t(count)].load(), 0);
    if (limit == 1)
        QVERIFY(!elsewhere); // one thread: the caller's own
}

// No application object is created, so tests added here cannot rely on an event loop.
QTEST_APPLESS_MAIN(TestTextExtractor)
#include "tst_textextractor.moc"
