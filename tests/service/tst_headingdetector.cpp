#include "blockbuilder.h"
#include "headingfixture.h"
#include "headingdetector.h"
#include "headingnumbering.h"
#include "recognizer.h"
#include "tableofcontents.h"
#include "taggedstructurereader.h"
#include "testpdfwriter.h"

#include <QTemporaryDir>
#include <algorithm>
#include <tuple>
#include <QtTest>

using testpdf::Font;

Q_DECLARE_METATYPE(std::vector<int>)

// Each rule of the heading detection on a small PDF made for it.
class TestHeadingDetector : public QObject {
    Q_OBJECT
private slots:
    void numberingDepth_data();
    void numberingDepth();
    void titleKeyLeavesNumberingOut_data();
    void titleKeyLeavesNumberingOut();
    void sizesMapToLevels();
    void sizesWithinFivePercentShareALevel();
    void styleSetOnceGivesWayWhereLevelsRunOut();
    void boldAtBodySizeRanksBelowLargerHeadings();
    void numberingRefinesLevels();
    void runningHeadersFootersAndPageNumbersAreRejected();
    void sentencesAreNotHeadings();
    void boldWordsInABodyLineAndSymbolLinesAreNotHeadings();
    void faintTextIsNoHeading_data();
    void faintTextIsNoHeading();
    void headerThatCarriesThePageNumberIsRunningText();
    void headOverATallMarginIsRunningText();
    void multiLineHeadingIsOneBlock_data();
    void multiLineHeadingIsOneBlock();
    void consecutiveNumberedHeadingsStayApart();
    void cjkHeadings();
    void gothicStandsOutOfAMinchoBody_data();
    void gothicStandsOutOfAMinchoBody();
    void rotatedAndCroppedPages_data();
    void rotatedAndCroppedPages();
    void turnedTextIsReadUpright_data();
    void turnedTextIsReadUpright();
    void sectionNumberKeepsItsSpaceBeforeACjkTitle();
    void titlesAreCleaned_data();
    void titlesAreCleaned();
    void rightToLeftHeadingsRead_data();
    void rightToLeftHeadingsRead();
    void slideFrameTitlesAreHeadings();
    void mergedDocumentPartsKeepTheirOwnStyles();
    void taggedStructureDecides_data();
    void taggedStructureDecides();
    void taggedLevelsAreRelative_data();
    void taggedLevelsAreRelative();
    void ownOutlineIsNeverRead();
    void nestingHasNoGaps();
    void tagLevelsNestRelatively_data();
    void tagLevelsNestRelatively();
    void tableOfContentsNamesHeadingsAndLevels();
    void contentsWithPageNumbersRightAfterTheTitles_data();
    void contentsWithPageNumbersRightAfterTheTitles();
    void contentsInAColumnBesideTheFirstSection();
    void sectionsTheContentsLeaveOut_data();
    void chaptersTheContentsLeaveOut_data();
    void chaptersTheContentsLeaveOut();
    void sectionsTheContentsLeaveOut();
    void tableOfContentsRowParsing_data();
    void tableOfContentsRowParsing();
    void tableOfContentsInTwoColumns();
    void tableOfContentsPrefersTheHeadingToARunningHeader();
    void headerLineWithThePageNumberIsRunningText();
    void tableOfContentsPartNumberStandsAboveItsTitle_data();
    void tableOfContentsPartNumberStandsAboveItsTitle();
    void indexLetterGroupsAreHeadingsBelowTheIndex();
    void indexAfterTheBodyIsNoTableOfContents();
    void contentsWithoutPageNumbersAreNoHeadings();
    void contentsBesideTheFirstSectionAreNoHeadings_data();
    void contentsBesideTheFirstSectionAreNoHeadings();
    void sectionNumberReadApartJoinsItsTitle_data();
    void sectionNumberReadApartJoinsItsTitle();
    void namedLabelInTheMarginStandsApart_data();
    void namedLabelInTheMarginStandsApart();

private:
    using Headings = HeadingFixture::Headings;
    Headings headings(const testpdf::TestPdfWriter& pdf) { return m_fixture.headings(pdf); }
    static void addBody(testpdf::Page& page, double top, int lines, Font font = Font::Times)
    {
        HeadingFixture::addBody(page, top, lines, font);
    }

    HeadingFixture m_fixture;
    QTemporaryDir m_dir;
};

void TestHeadingDetector::numberingDepth_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("depth");
    QTest::newRow("single number") << "3 Results" << 1;
    QTest::newRow("number with dot") << "3. Results" << 1;
    QTest::newRow("two levels") << "3.2 Setup" << 2;
    QTest::newRow("three levels") << "3.2.1 Details" << 3;
    QTest::newRow("appendix letter") << "A.1 Tables" << 2;
    QTest::newRow("letter with dot") << "B. Glossary" << 1;
    QTest::newRow("roman with dot") << "IV. Discussion" << 1;
    QTest::newRow("chapter word") << "Chapter 4 Methods" << 1;
    QTest::newRow("chapter roman") << "Chapter IV" << 1;
    QTest::newRow("appendix word") << "Appendix B Data" << 1;
    QTest::newRow("cjk chapter") << "第3章 概要" << 1;
    QTest::newRow("cjk chapter in kanji numerals") << "第十二章 まとめ" << 1;
    QTest::newRow("cjk part, roman with spaces") << "第 I 部 ユーザーズマニュアル" << 1;
    QTest::newRow("chinese chapter label first") << "章 5. 網絡設置" << 1;
    QTest::newRow("chinese appendix label") << "附錄 A. 參考資料" << 1;
    QTest::newRow("cjk ordinal without division") << "第一印象" << 0;
    QTest::newRow("portuguese chapter") << "Capítulo 1. Visão geral" << 1;
    QTest::newRow("german appendix") << "Anhang B Daten" << 1;
    QTest::newRow("russian chapter") << "Глава 3 Установка" << 1;
    QTest::newRow("label word without number") << "Parte do sistema" << 0;
    QTest::newRow("plain word") << "Introduction" << 0;
    QTest::newRow("article A") << "A Tour of the System" << 0;
    QTest::newRow("year") << "2019 in Review" << 0;
    QTest::newRow("measure") << "3.5mm thick" << 0;
    QTest::newRow("roman word without dot") << "IV Discussion" << 0;
}

void TestHeadingDetector::numberingDepth()
{
    QFETCH(QString, title);
    QFETCH(int, depth);
    QCOMPARE(aiservice::HeadingNumbering::depth(title.toStdString()), depth);
}

void TestHeadingDetector::titleKeyLeavesNumberingOut_data()
{
    // A contents entry ("1. Visão geral") and its heading ("Capítulo 1. Visão geral") must
    // come to the same key whatever language names the chapter.
    QTest::addColumn<QString>("heading");
    QTest::addColumn<QString>("entry");
    QTest::newRow("english chapter") << "Chapter 4 Methods" << "4 Methods";
    QTest::newRow("portuguese chapter") << "Capítulo 1. Visão geral" << "1. Visão geral";
    QTest::newRow("portuguese part") << "Parte II. Gerir as finanças" << "II. Gerir as finanças";
    QTest::newRow("french appendix") << "Annexe A Glossaire" << "A. Glossaire";
    QTest::newRow("russian chapter") << "Глава 2. Сцена" << "2. Сцена";
    QTest::newRow("japanese part over its title") << "ユーザーズマニュアル" << "第 I 部 ユーザーズマニュアル";
    QTest::newRow("japanese chapter without space") << "第3章概要" << "3 概要";
    QTest::newRow("chinese chapter label first") << "章 5. 網絡設置" << "5. 網絡設置";
}

void TestHeadingDetector::titleKeyLeavesNumberingOut()
{
    QFETCH(QString, heading);
    QFETCH(QString, entry);
    const std::string key = aiservice::TableOfContents::titleKey(heading.toStdString());
    QVERIFY(!key.empty());
    QCOMPARE(QString::fromStdString(key), QString::fromStdString(aiservice::TableOfContents::titleKey(entry.toStdString())));
}

void TestHeadingDetector::sizesMapToLevels()
{
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    page.lines.push_back({72, 80, 24, Font::Helvetica, "Guide to the System"});
    addBody(page, 110, 3);
    page.lines.push_back({72, 180, 18, Font::Helvetica, "Installing"});
    addBody(page, 200, 3);
    page.lines.push_back({72, 270, 14, Font::Helvetica, "Requirements"});
    addBody(page, 290, 6);
    page.lines.push_back({72, 400, 18, Font::Helvetica, "Running"});
    addBody(page, 420, 3);
    page.lines.push_back({72, 480, 24, Font::Helvetica, "Reference"});
    addBody(page, 510, 3);
    QCOMPARE(headings(pdf), (Headings{{"Guide to the System", 1},
                                      {"Installing", 2},
                                      {"Requirements", 3},
                                      {"Running", 2},
                                      {"Reference", 1}}));
}

void TestHeadingDetector::sizesWithinFivePercentShareALevel()
{
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    page.lines.push_back({72, 80, 18, Font::Helvetica, "First Part"});
    addBody(page, 110, 3);
    page.lines.push_back({72, 180, 17.5, Font::Helvetica, "Second Part"});
    addBody(page, 200, 3);
    page.lines.push_back({72, 270, 14, Font::Helvetica, "A Detail"});
    addBody(page, 290, 6);
    QCOMPARE(headings(pdf), (Headings{{"First Part", 1}, {"Second Part", 1}, {"A Detail", 2}}));
}

void TestHeadingDetector::styleSetOnceGivesWayWhereLevelsRunOut()
{
    // Six sizes for five levels: the size set only once (a subtitle under the first title)
    // shares the level above it, and the five repeated sizes keep a level each.
    testpdf::TestPdfWriter pdf;
    const double sizes[] = {30, 22, 18, 15, 12.5};
    const char* const names[] = {"Part", "Chapter", "Section", "Topic", "Detail"};
    Headings expected;
    for (int round = 0; round < 2; ++round) {
        testpdf::Page& page = pdf.addPage();
        double y = 80;
        for (int i = 0; i < 5; ++i) {
            const std::string title = std::string(names[i]) + (round == 0 ? " one" : " two");
            page.lines.push_back({72, y, sizes[i], Font::Helvetica, title});
            expected.append({QString::fromStdString(title), i + 1});
            y += sizes[i] + 12;
            if (round == 0 && i == 0) {
                page.lines.push_back({72, y, 26, Font::Helvetica, "A subtitle"});
                expected.append({"A subtitle", 1});
                y += 38;
            }
            addBody(page, y, 3);
            y += 48;
        }
    }
    QCOMPARE(headings(pdf), expected);
}

void TestHeadingDetector::boldAtBodySizeRanksBelowLargerHeadings()
{
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    page.lines.push_back({72, 80, 16, Font::HelveticaBold, "Configuration"});
    addBody(page, 110, 3);
    page.lines.push_back({72, 170, 10, Font::TimesBold, "Options"});
    addBody(page, 185, 6);
    page.lines.push_back({72, 280, 16, Font::Helvetica, "Regular Large"});
    addBody(page, 300, 3);
    // At one size bold ranks above regular; body-size bold comes last.
    QCOMPARE(headings(pdf), (Headings{{"Configuration", 1}, {"Options", 2}, {"Regular Large", 2}}));
}

void TestHeadingDetector::numberingRefinesLevels()
{
    // All headings in one style: only their numbers tell the levels apart.
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    double y = 80;
    for (const char* title : {"1 Introduction", "1.1 Purpose", "1.1.1 Audience", "1.2 Scope", "2 Usage", "References"}) {
        page.lines.push_back({72, y, 12, Font::HelveticaBold, title});
        addBody(page, y + 18, 3);
        y += 70;
    }
    QCOMPARE(headings(pdf), (Headings{{"1 Introduction", 1},
                                      {"1.1 Purpose", 2},
                                      {"1.1.1 Audience", 3},
                                      {"1.2 Scope", 2},
                                      {"2 Usage", 1},
                                      {"References", 1}}));
}

void TestHeadingDetector::runningHeadersFootersAndPageNumbersAreRejected()
{
    testpdf::TestPdfWriter pdf;
    for (int p = 0; p < 5; ++p) {
        testpdf::Page& page = pdf.addPage();
        page.lines.push_back({72, 40, 12, Font::HelveticaBold, "The Handbook of Examples"});
        page.lines.push_back({72, 100, 20, Font::HelveticaBold, "Topic number " + std::string(1, char('A' + p))});
        addBody(page, 130, 9);
        page.lines.push_back({290, 760, 12, Font::HelveticaBold, std::to_string(p + 1)});
        page.lines.push_back({400, 760, 12, Font::HelveticaBold, "Draft " + std::to_string(2020 + p)});
    }
    QCOMPARE(headings(pdf), (Headings{{"Topic number A", 1},
                                      {"Topic number B", 1},
                                      {"Topic number C", 1},
                                      {"Topic number D", 1},
                                      {"Topic number E", 1}}));
}

void TestHeadingDetector::sentencesAreNotHeadings()
{
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    page.lines.push_back({72, 80, 18, Font::Helvetica, "Overview"});
    addBody(page, 100, 3);
    page.lines.push_back({72, 160, 14, Font::Helvetica, "This large line is a whole sentence of its own."});
    page.lines.push_back({72, 200, 14, Font::Helvetica, "And this one, too,"});
    addBody(page, 230, 6);
    QCOMPARE(headings(pdf), (Headings{{"Overview", 1}}));
}

void TestHeadingDetector::boldWordsInABodyLineAndSymbolLinesAreNotHeadings()
{
    // A body line that long bold names make mostly bold, and a bold line of nothing but
    // symbols, stand apart from the paragraph around them and still are no headings.
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    page.lines.push_back({72, 80, 18, Font::Helvetica, "Overview"});
    addBody(page, 100, 3, Font::Helvetica);
    page.lines.push_back({72, 136, 10, Font::Helvetica, "original type to get the"});
    page.lines.push_back({190, 136, 10, Font::HelveticaBold, "QuotientField(Polynomial(Integer))"});
    addBody(page, 148, 3, Font::Helvetica);
    page.lines.push_back({72, 200, 10, Font::HelveticaBold, "\xC2\xB7 \xC2\xB7 \xC2\xB7 \xC2\xB7 \xC2\xB7"});
    addBody(page, 230, 6, Font::Helvetica);
    QCOMPARE(headings(pdf), (Headings{{"Overview", 1}}));
}

void TestHeadingDetector::faintTextIsNoHeading_data()
{
    QTest::addColumn<double>("gray");
    QTest::addColumn<unsigned>("rgb");
    QTest::addColumn<bool>("bar"); // a dark bar drawn behind the line
    QTest::addColumn<bool>("heading");
    QTest::newRow("light grey watermark") << 0.85 << 0u << false << false;
    QTest::newRow("near-white") << 0.96 << 0u << false << false;
    QTest::newRow("pale blue") << 0.0 << 0xC8D8F0u << false << false;
    QTest::newRow("mid grey") << 0.5 << 0u << false << true;
    QTest::newRow("dark teal") << 0.0 << 0x1B7F79u << false << true;
    QTest::newRow("white on a dark bar") << 1.0 << 0u << true << true;
}

void TestHeadingDetector::faintTextIsNoHeading()
{
    // A large line set once across the body, like a "DRAFT" stamp: in light text it stands
    // back from the page and heads nothing; in a readable colour, or white on a dark bar, it
    // is a heading like any.
    QFETCH(double, gray);
    QFETCH(unsigned, rgb);
    QFETCH(bool, bar);
    QFETCH(bool, heading);
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    if (bar)
        page.fills.push_back({{140, 792 - 262, 400, 792 - 190}, 0.2});
    page.lines.push_back({72, 80, 18, Font::HelveticaBold, "Overview"});
    addBody(page, 100, 6);
    testpdf::TextLine stamp{150, 250, 60, Font::HelveticaBold, "DRAFT"};
    stamp.gray = gray;
    stamp.rgb = rgb;
    page.lines.push_back(stamp);
    addBody(page, 300, 6);
    page.lines.push_back({72, 400, 14, Font::HelveticaBold, "Details"});
    addBody(page, 420, 6);
    const Headings found = headings(pdf);
    if (heading) {
        QStringList titles;
        for (const auto& entry : found)
            titles << entry.first;
        QCOMPARE(titles, (QStringList{"Overview", "DRAFT", "Details"}));
    } else {
        QCOMPARE(found, (Headings{{"Overview", 1}, {"Details", 2}}));
    }
}

void TestHeadingDetector::headerThatCarriesThePageNumberIsRunningText()
{
    // "Page 3 Installing" in the header: the title beside the number changes every other
    // page, its number runs with the pages.
    testpdf::TestPdfWriter pdf;
    const char* const sections[] = {"Installing", "Configuring", "Running", "Tuning", "Upgrading", "Removing"};
    for (int p = 0; p < 12; ++p) {
        testpdf::Page& page = pdf.addPage();
        page.lines.push_back({400, 40, 12, Font::HelveticaBold,
                              "Page " + std::to_string(p + 1) + " " + sections[p / 2]});
        if (p % 2 == 0)
            page.lines.push_back({72, 100, 20, Font::HelveticaBold, sections[p / 2]});
        addBody(page, 130, 9);
    }
    Headings expected;
    for (const char* section : sections)
        expected.append({section, 1});
    QCOMPARE(headings(pdf), expected);
}

void TestHeadingDetector::headOverATallMarginIsRunningText()
{
    // A book's heads a third of the way down a tall top margin: the current section with the
    // page number on odd pages, the chapter on even ones. Each section's head stands on one
    // page only, so no text comes again there; the number beside it marks the line.
    testpdf::TestPdfWriter pdf;
    const char* const sections[] = {"Installing", "Configuring", "Running", "Tuning", "Upgrading", "Removing"};
    Headings expected;
    for (int p = 0; p < 12; ++p) {
        testpdf::Page& page = pdf.addPage();
        const std::string number = std::to_string(p + 1);
        const std::string section = "1." + std::to_string(p / 2 + 1) + ". ";
        if (p % 2 == 1) {
            std::string head = section + sections[p / 2];
            std::transform(head.begin(), head.end(), head.begin(), ::toupper);
            page.lines.push_back({72, 106, 12, Font::HelveticaBold, head});
            page.lines.push_back({530, 106, 10, Font::Times, number});
        } else {
            page.lines.push_back({72, 106, 10, Font::Times, number});
            page.lines.push_back({380, 106, 12, Font::HelveticaBold, "CHAPTER 1. THE TOOLS"});
            page.lines.push_back({72, 160, 14, Font::HelveticaBold, section + sections[p / 2]});
            expected.append({QString::fromStdString(section + sections[p / 2]), 1});
        }
        addBody(page, 190, 9);
    }
    QCOMPARE(headings(pdf), expected);
}

void TestHeadingDetector::multiLineHeadingIsOneBlock_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("title");
    QTest::newRow("words") << "A Heading That Wraps" << "Over Two Lines" << "A Heading That Wraps Over Two Lines";
    QTest::newRow("hyphen at line end") << "Client-" << "Server Design" << "Client-Server Design";
    QTest::newRow("number that did not fit on the first line")
        << "Moving every server from release" << "12 to release 13" << "Moving every server from release 12 to release 13";
}

void TestHeadingDetector::multiLineHeadingIsOneBlock()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, title);
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    page.lines.push_back({72, 80, 18, Font::HelveticaBold, first.toStdString()});
    page.lines.push_back({72, 100, 18, Font::HelveticaBold, second.toStdString()});
    addBody(page, 130, 6);
    QCOMPARE(headings(pdf), (Headings{{title, 1}}));
}

void TestHeadingDetector::consecutiveNumberedHeadingsStayApart()
{
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    page.lines.push_back({72, 80, 14, Font::HelveticaBold, "3 Results"});
    page.lines.push_back({72, 98, 14, Font::HelveticaBold, "3.1 Setup"});
    addBody(page, 130, 6);
    page.lines.push_back({72, 220, 14, Font::HelveticaBold, "3.2 Runs"});
    addBody(page, 240, 3);
    QCOMPARE(headings(pdf), (Headings{{"3 Results", 1}, {"3.1 Setup", 2}, {"3.2 Runs", 2}}));
}

void TestHeadingDetector::cjkHeadings()
{
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    page.lines.push_back({72, 80, 20, Font::Cjk, "第一章 システムの"});
    page.lines.push_back({72, 102, 20, Font::Cjk, "概要と構成"});
    for (int i = 0; i < 6; ++i)
        page.lines.push_back({72, 140 + 14.0 * i, 10, Font::Cjk, "本文はこの大きさで書かれていて、見出しより小さい文字です。"});
    page.lines.push_back({72, 240, 14, Font::Cjk, "1.1 インストール"});
    for (int i = 0; i < 4; ++i)
        page.lines.push_back({72, 270 + 14.0 * i, 10, Font::Cjk, "本文はこの大きさで書かれていて、見出しより小さい文字です。"});
    // A line that ends with a full stop is a sentence, however large.
    page.lines.push_back({72, 350, 14, Font::Cjk, "大きく書かれた一文です。"});
    page.lines.push_back({72, 380, 10, Font::Cjk, "本文はこの大きさで書かれていて、見出しより小さい文字です。"});
    // The space inside the first line is text of its own; the line break adds none.
    QCOMPARE(headings(pdf), (Headings{{"第一章 システムの概要と構成", 1}, {"1.1 インストール", 2}}));
}

void TestHeadingDetector::gothicStandsOutOfAMinchoBody_data()
{
    QTest::addColumn<bool>("gothicBody");
    QTest::addColumn<int>("found");
    // CJK headings are set in a gothic face barely larger than the body: against a mincho
    // body that is emphasis, in a document set in gothic throughout it is not.
    QTest::newRow("mincho body") << false << 2;
    QTest::newRow("gothic body") << true << 0;
}

void TestHeadingDetector::gothicStandsOutOfAMinchoBody()
{
    QFETCH(bool, gothicBody);
    QFETCH(int, found);
    const Font body = gothicBody ? Font::CjkGothic : Font::Cjk;
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    for (int section = 0; section < 2; ++section) {
        const double top = 80 + 200.0 * section;
        page.lines.push_back({72, top, 10.5, Font::CjkGothic, section == 0 ? "所需的程序和文件" : "运行程序"});
        for (int i = 0; i < 6; ++i)
            page.lines.push_back({72, top + 30 + 14.0 * i, 10, body, "为了制作一个文档，你必需运行相关软件和辅助文件。"});
    }
    const Headings result = headings(pdf);
    QCOMPARE(result.size(), found);
    if (found)
        QCOMPARE(result, (Headings{{"所需的程序和文件", 1}, {"运行程序", 1}}));
}

void TestHeadingDetector::rotatedAndCroppedPages_data()
{
    QTest::addColumn<int>("rotate");
    QTest::addColumn<bool>("cropped");
    for (int rotate : {0, 90, 180, 270})
        for (bool cropped : {false, true})
            QTest::newRow(qPrintable(QStringLiteral("rotate %1%2").arg(rotate).arg(cropped ? " cropped" : "")))
                << rotate << cropped;
}

void TestHeadingDetector::rotatedAndCroppedPages()
{
    QFETCH(int, rotate);
    QFETCH(bool, cropped);
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage(612, 792);
    page.rotate = rotate;
    if (cropped) {
        page.hasCropBox = true;
        page.cropBox = {50, 40, 580, 700};
    }
    page.lines.push_back({60, 90, 20, Font::HelveticaBold, "Turned Page Heading"});
    addBody(page, 120, 6);
    page.lines.push_back({60, 220, 14, Font::HelveticaBold, "Second Heading"});
    addBody(page, 240, 3);
    QCOMPARE(headings(pdf), (Headings{{"Turned Page Heading", 1}, {"Second Heading", 2}}));
}

void TestHeadingDetector::turnedTextIsReadUpright_data()
{
    QTest::addColumn<int>("rotate");
    QTest::addColumn<bool>("verticalLine");
    for (int rotate : {90, 180, 270})
        QTest::newRow(qPrintable(QStringLiteral("rotate %1").arg(rotate))) << rotate << false;
    QTest::newRow("vertical line on an upright page") << 0 << true;
    QTest::newRow("line across a turned page's text") << 90 << true;
}

void TestHeadingDetector::turnedTextIsReadUpright()
{
    // A page turned by /Rotate after its text was set shows the text sideways or upside
    // down; its headings are still the document's. A line that runs across the page's text
    // (a vertical stamp in the margin) is none, however large.
    QFETCH(int, rotate);
    QFETCH(bool, verticalLine);
    testpdf::TestPdfWriter pdf;
    for (int p = 0; p < 2; ++p) {
        testpdf::Page& page = pdf.addPage(612, 792);
        page.rotate = rotate;
        page.turnedText = true;
        page.lines.push_back({60, 90, 20, Font::HelveticaBold, p == 0 ? "Turned Page Heading" : "Next Page Heading"});
        addBody(page, 120, 6);
        page.lines.push_back({60, 220, 14, Font::HelveticaBold, p == 0 ? "Second Heading" : "Another Heading"});
        addBody(page, 240, 3);
        if (verticalLine) {
            testpdf::TextLine stamp{580, 100, 24, Font::HelveticaBold, p == 0 ? "Draft Copy" : "Not For Release"};
            stamp.vertical = true;
            page.lines.push_back(stamp);
        }
    }
    const Headings result = headings(pdf);
    QCOMPARE(result, (Headings{{"Turned Page Heading", 1}, {"Second Heading", 2}, {"Next Page Heading", 1},
                               {"Another Heading", 2}}));

    // The blocks are written where the display shows them: the first heading's box holds the
    // displayed place of a point just above its baseline's start.
    const QString path = m_dir.filePath(QStringLiteral("turned%1.pdf").arg(rotate));
    QVERIFY(pdf.write(path.toStdString()));
    aiservice::DocumentText document;
    std::vector<int> levels;
    QVERIFY(!aiservice::Recognizer(1, aiservice::NdcLayout::Wrapped).analyse(path.toStdString(), &document, &levels));
    const double x = 62, y = 85, w = 612, h = 792;
    const std::map<int, std::pair<double, double>> shown{
        {0, {x, y}}, {90, {h - y, x}}, {180, {w - x, h - y}}, {270, {y, w - x}}};
    const auto point = shown.at(rotate);
    const aiservice::Rect box = document.blocks.at(size_t(std::find(levels.begin(), levels.end(), 1) - levels.begin())).box;
    QVERIFY2(box.x0 <= point.first && point.first <= box.x1 && box.y0 <= point.second && point.second <= box.y1,
             qPrintable(QStringLiteral("%1 %2 %3 %4").arg(box.x0).arg(box.y0).arg(box.x1).arg(box.y1)));
    QCOMPARE(document.pages[0].width, (rotate == 90 || rotate == 270) ? h : w);
}

void TestHeadingDetector::titlesAreCleaned_data()
{
    // A title as the font maps its glyphs to text, and the heading made of it ("" for none).
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("font");
    QTest::addColumn<QString>("heading");
    const int cjk = int(Font::Cjk), bold = int(Font::HelveticaBold);
    QTest::newRow("kangxi radicals") << QString::fromUtf8("\u2F00\u3064\u306E\u2F42\u66F8") << cjk
                                     << QString::fromUtf8("\u4E00\u3064\u306E\u6587\u66F8");
    QTest::newRow("compatibility ideograph") << QString::fromUtf8("\uF92C\u306E\u8A18\u9332") << cjk
                                             << QString::fromUtf8("\u90CE\u306E\u8A18\u9332");
    QTest::newRow("private-use bullet") << QString::fromUtf8("\uF0B7 Installing Packages") << cjk
                                        << "Installing Packages";
    QTest::newRow("control character") << QString::fromUtf8("Installing\u0007 Packages") << cjk
                                       << "Installing Packages";
    QTest::newRow("leader dots and page") << "Installing Packages . . . . . . 12" << bold << "Installing Packages";
    QTest::newRow("leader dots inside") << "Installing .......... Packages" << bold << "Installing Packages";
    QTest::newRow("ellipsis kept") << "Wait... Then Install" << bold << "Wait... Then Install";
    QTest::newRow("symbol font only") << "Ubuntu Sym" << int(Font::Symbol) << "";
}

void TestHeadingDetector::sectionNumberKeepsItsSpaceBeforeACjkTitle()
{
    // A browser prints "4.2.2. 言語の選択" with the number in half the title's size and a
    // gap of a seventh of the title's em, which reads as no space; the space stays,
    // so that the title reads as numbered.
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    page.lines.push_back({72, 80, 12.5, Font::HelveticaBold, "4.2.2."});
    page.lines.push_back({72 + 31.3 + 3.5, 80, 25, Font::CjkGothic, "言語の選択"});
    for (int i = 0; i < 6; ++i)
        page.lines.push_back({72, 110 + 14.0 * i, 10, Font::Cjk, "为了制作一个文档，你必需运行相关软件和辅助文件。"});
    QCOMPARE(headings(pdf), (Headings{{"4.2.2. 言語の選択", 1}}));
}

void TestHeadingDetector::titlesAreCleaned()
{
    QFETCH(QString, title);
    QFETCH(int, font);
    QFETCH(QString, heading);
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    page.lines.push_back({72, 80, 18, Font(font), title.toStdString()});
    addBody(page, 110, 6, font == int(Font::Cjk) ? Font::Cjk : Font::Times);
    page.lines.push_back({72, 220, 18, Font::HelveticaBold, "Plain Heading"});
    addBody(page, 250, 6, font == int(Font::Cjk) ? Font::Cjk : Font::Times);
    Headings expected{{"Plain Heading", 1}};
    if (!heading.isEmpty())
        expected.prepend({heading, 1});
    QCOMPARE(headings(pdf), expected);
}

// Right-to-left text as a page draws it: its characters from left to right.
static std::string displayed(const QString& logical)
{
    QVector<uint> codes = logical.toUcs4();
    std::reverse(codes.begin(), codes.end());
    return QString::fromUcs4(codes.data(), codes.size()).toStdString();
}

void TestHeadingDetector::rightToLeftHeadingsRead_data()
{
    // Arabic chapters and sections, drawn left to right as XeTeX and browsers draw them, or
    // word by word in reading order as LibreOffice draws runs of a line.
    QTest::addColumn<bool>("wordByWord");
    QTest::addColumn<bool>("numbered"); // "١" and "١.١" (Arabic-Indic digits) before the titles
    QTest::newRow("drawn left to right") << false << false;
    QTest::newRow("words drawn in reading order") << true << false;
    QTest::newRow("numbered") << false << true;
}

void TestHeadingDetector::rightToLeftHeadingsRead()
{
    QFETCH(bool, wordByWord);
    QFETCH(bool, numbered);
    const double right = 540;
    auto addLine = [&](testpdf::Page& page, double y, double size, const QString& logical) {
        // Each glyph of the test font is one em wide, a space too.
        const QStringList words = logical.split(QLatin1Char(' '));
        if (!wordByWord) {
            page.lines.push_back({right - size * logical.toUcs4().size(), y, size, Font::Cjk, displayed(logical)});
            return;
        }
        double end = right;
        for (const QString& word : words) {
            const double width = size * word.toUcs4().size();
            page.lines.push_back({end - width, y, size, Font::Cjk, displayed(word)});
            end -= width + size;
        }
    };
    const QString body = QString::fromUtf8("هذا نص عربي قصير يملأ السطر من أجل التجربة");
    const QString chapters[] = {QString::fromUtf8("مقدمة الكتاب"), QString::fromUtf8("الفصل الثاني")};
    const QString sections[] = {QString::fromUtf8("تاريخ اللغة"), QString::fromUtf8("مكانة اللغة")};
    testpdf::TestPdfWriter pdf;
    Headings expected;
    for (int c = 0; c < 2; ++c) {
        testpdf::Page& page = pdf.addPage();
        const QString number = QString(QChar(0x0661 + c));
        const QString chapter = numbered ? number + QLatin1Char(' ') + chapters[c] : chapters[c];
        if (numbered) // the number reads first and stands at the right
            page.lines.push_back({right - 18 * 1, 80, 18, Font::Cjk, number.toStdString()});
        addLine(page, 80, 18, chapters[c]);
        if (numbered)
            page.lines.back().x -= 2 * 18;
        expected.append({chapter, 1});
        double y = 110;
        for (int i = 0; i < 5; ++i, y += 14)
            addLine(page, y, 10, body);
        for (int s = 0; s < 2; ++s) {
            const QString sectionNumber = number + QLatin1Char('.') + QString(QChar(0x0661 + s));
            y += 20;
            if (numbered) {
                page.lines.push_back({right - 14 * 3, y, 14, Font::Cjk, sectionNumber.toStdString()});
                addLine(page, y, 14, sections[s]);
                page.lines.back().x -= 4 * 14;
            } else {
                addLine(page, y, 14, sections[s]);
            }
            expected.append({numbered ? sectionNumber + QLatin1Char(' ') + sections[s] : sections[s], 2});
            y += 26;
            for (int i = 0; i < 5; ++i, y += 14)
                addLine(page, y, 10, body);
        }
    }
    QCOMPARE(headings(pdf), expected);
}

void TestHeadingDetector::slideFrameTitlesAreHeadings()
{
    // A deck of 4:3 slides: a title page, frames with their titles at the top, one frame
    // built up over three pages, bullets in a large size with a bold phrase among them, and
    // the talk's name with the slide number at the foot of every page.
    testpdf::TestPdfWriter pdf;
    auto slide = [&](const std::string& title, int bullets, bool boldBullet) {
        testpdf::Page& page = pdf.addPage(720, 540);
        page.lines.push_back({40, 60, 28, Font::Helvetica, title});
        for (int i = 0; i < bullets; ++i)
            page.lines.push_back({60, 130 + 40.0 * i, 20, Font::Helvetica, "A point made on this slide " + std::to_string(i + 1)});
        if (boldBullet)
            page.lines.push_back({60, 130 + 40.0 * bullets, 20, Font::HelveticaBold, "Precision Went Up"});
        page.lines.push_back({40, 520, 10, Font::Helvetica, "Recognising Headings " + std::to_string(pdf.pageCount())});
    };
    testpdf::Page& first = pdf.addPage(720, 540);
    first.lines.push_back({150, 240, 36, Font::HelveticaBold, "Recognising Headings"});
    first.lines.push_back({150, 290, 20, Font::Helvetica, "A short talk"});
    slide("Motivation", 4, false);
    for (int step = 1; step <= 3; ++step)
        slide("Three Steps", step + 1, false);
    slide("Results", 2, true);
    slide("Summary", 3, false);
    QCOMPARE(headings(pdf), (Headings{{"Recognising Headings", 1}, {"Motivation", 1}, {"Three Steps", 1},
                                      {"Results", 1}, {"Summary", 1}}));
}

void TestHeadingDetector::mergedDocumentPartsKeepTheirOwnStyles()
{
    // Two manuals bound into one PDF: the first on letter pages in 10 pt with 16 pt chapters,
    // the second on A4 in 12 pt with 20 pt chapters and short list lines in its body size,
    // which the first manual's body would make look like headings.
    testpdf::TestPdfWriter pdf;
    Headings expected;
    auto manual = [&](const std::string& name, double body, double chapter, double width, double height) {
        testpdf::Page& title = pdf.addPage(width, height);
        title.lines.push_back({72, 300, 28, Font::HelveticaBold, name});
        expected.append({QString::fromStdString(name), 1});
        for (int p = 1; p < 9; ++p) {
            testpdf::Page& page = pdf.addPage(width, height);
            double y = 90;
            if (p % 3 == 1) {
                const std::string heading = name + " Chapter " + std::to_string(p / 3 + 1);
                page.lines.push_back({72, y, chapter, Font::HelveticaBold, heading});
                expected.append({QString::fromStdString(heading), 2});
                y += 2 * chapter;
            }
            for (int k = 0; k < 8; ++k, y += 1.3 * body)
                page.lines.push_back({72, y, body, Font::Times, HeadingFixture::bodyLine(k)});
            y += body;
            for (const char* item : {"Install the package", "Read the manual page", "Ask on the list"}) {
                page.lines.push_back({90, y, body, Font::Times, item});
                y += 2.5 * body;
            }
            for (int k = 0; k < 8; ++k, y += 1.3 * body)
                page.lines.push_back({72, y, body, Font::Times, HeadingFixture::bodyLine(k)});
        }
    };
    manual("Manual One", 10, 16, 612, 792);
    manual("Manual Two", 12, 20, 595, 842);
    QCOMPARE(headings(pdf), expected);
}

void TestHeadingDetector::taggedStructureDecides_data()
{
    QTest::addColumn<bool>("namedMarkedContent");
    QTest::addColumn<bool>("inlineImageInMarks");
    QTest::newRow("inline marked-content dictionary") << false << false;
    QTest::newRow("dictionary named in the page's properties") << true << false;
    QTest::newRow("inline image reading like operators inside the marks") << false << true;
    QTest::newRow("named dictionary and inline image") << true << true;
}

void TestHeadingDetector::taggedStructureDecides()
{
    QFETCH(bool, namedMarkedContent);
    QFETCH(bool, inlineImageInMarks);
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    page.namedMarkedContent = namedMarkedContent;
    page.inlineImageInMarks = inlineImageInMarks;
    page.lines.push_back({72, 80, 18, Font::Helvetica, "Looks Like A Heading"});
    addBody(page, 110, 3);
    page.lines.push_back({72, 160, 10, Font::Times, "Tagged Top Heading"});
    addBody(page, 180, 3);
    page.lines.push_back({72, 230, 10, Font::Times, "Tagged Second Heading"});
    addBody(page, 250, 3);
    pdf.tagLine(0, 4, "H1");
    pdf.tagLine(0, 8, "H2");
    QCOMPARE(headings(pdf), (Headings{{"Tagged Top Heading", 1}, {"Tagged Second Heading", 2}}));
}

void TestHeadingDetector::taggedLevelsAreRelative_data()
{
    // Tag levels say how headings nest, not where they stand: an HTML page printed to PDF
    // may tag its title and chapters alike, or start its headings at H3.
    QTest::addColumn<QStringList>("tags");
    QTest::addColumn<QList<int>>("levels");
    QTest::newRow("title and chapters all H2") << QStringList{"H2", "H2", "H2", "H3"} << QList<int>{1, 1, 1, 2};
    QTest::newRow("headings start at H3") << QStringList{"H3", "H4", "H4", "H3"} << QList<int>{1, 2, 2, 1};
    QTest::newRow("run of sibling H4") << QStringList{"H4", "H4", "H4", "H4"} << QList<int>{1, 1, 1, 1};
    QTest::newRow("H1 then a skipped level") << QStringList{"H1", "H3", "H3", "H3"} << QList<int>{1, 2, 2, 2};
}

void TestHeadingDetector::taggedLevelsAreRelative()
{
    QFETCH(QStringList, tags);
    QFETCH(QList<int>, levels);
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    Headings expected;
    for (int i = 0; i < tags.size(); ++i) {
        const std::string title = "Tagged Heading " + std::to_string(i + 1);
        pdf.tagLine(0, int(page.lines.size()), tags[i].toStdString());
        page.lines.push_back({72, 80 + 60.0 * i, 12, Font::HelveticaBold, title});
        addBody(page, 100 + 60.0 * i, 3);
        expected.append({QString::fromStdString(title), levels[i]});
    }
    QCOMPARE(headings(pdf), expected);
}

void TestHeadingDetector::ownOutlineIsNeverRead()
{
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    page.lines.push_back({72, 80, 18, Font::Helvetica, "Printed Heading"});
    addBody(page, 110, 6);
    pdf.addOutlineItem("Bookmark Only In The Outline", 0);
    QCOMPARE(headings(pdf), (Headings{{"Printed Heading", 1}}));
}

void TestHeadingDetector::nestingHasNoGaps()
{
    std::vector<int> levels{3, 0, 1, 3, 2, 5};
    aiservice::HeadingDetector::enforceNesting(&levels);
    QCOMPARE(levels, (std::vector<int>{1, 0, 1, 2, 2, 3}));
}

void TestHeadingDetector::tagLevelsNestRelatively_data()
{
    QTest::addColumn<std::vector<int>>("tags");
    QTest::addColumn<std::vector<int>>("levels");
    QTest::newRow("gaps closed") << std::vector<int>{3, 1, 3, 2, 5} << std::vector<int>{1, 1, 2, 2, 3};
    QTest::newRow("siblings after a skipped level") << std::vector<int>{1, 3, 3, 3} << std::vector<int>{1, 2, 2, 2};
    QTest::newRow("siblings starting deep") << std::vector<int>{4, 4, 4} << std::vector<int>{1, 1, 1};
    QTest::newRow("shallower heading later") << std::vector<int>{2, 3, 1, 2} << std::vector<int>{1, 2, 1, 2};
    QTest::newRow("deep child of a deep start") << std::vector<int>{3, 5, 4, 5} << std::vector<int>{1, 2, 2, 3};
}

void TestHeadingDetector::tagLevelsNestRelatively()
{
    QFETCH(std::vector<int>, tags);
    QFETCH(std::vector<int>, levels);
    aiservice::HeadingDetector::TaggedLevels tagged;
    for (size_t i = 0; i < tags.size(); ++i)
        tagged[10 * i + 3] = tags[i];
    aiservice::TaggedStructureReader::makeRelative(&tagged);
    std::vector<int> made;
    for (const auto& entry : tagged)
        made.push_back(entry.second);
    QCOMPARE(made, levels);
}

void TestHeadingDetector::tableOfContentsNamesHeadingsAndLevels()
{
    // Headings set in the body size and weight of other bold lines: only the printed table
    // of contents tells them apart, its indents give the levels (an unnumbered entry under
    // a section is a third level), and printed page 2 is the second page after it.
    testpdf::TestPdfWriter pdf;
    testpdf::Page& toc = pdf.addPage();
    toc.lines.push_back({72, 90, 18, Font::HelveticaBold, "Contents"});
    const struct {
        double x;
        const char* text;
    } rows[] = {{72, "1 Introduction . . . . . . . . . . . . . . 2"},
                {90, "1.1 Scope . . . . . . . . . . . . . . . . . 2"},
                {108, "Background . . . . . . . . . . . . . . . 3"},
                {72, "2 Methods . . . . . . . . . . . . . . . . . 3"},
                {90, "2.1 Design . . . . . . . . . . . . . . . . 3"}};
    double y = 130;
    for (const auto& row : rows) {
        toc.lines.push_back({row.x, y, 10, Font::Helvetica, row.text});
        y += 16;
    }
    testpdf::Page& first = pdf.addPage();
    first.lines.push_back({72, 90, 10, Font::HelveticaBold, "1 Introduction"});
    addBody(first, 110, 6);
    first.lines.push_back({72, 200, 10, Font::HelveticaBold, "1.1 Scope"});
    addBody(first, 220, 6);
    first.lines.push_back({72, 310, 10, Font::HelveticaBold, "Important remark"});
    addBody(first, 330, 6);
    first.lines.push_back({300, 760, 10, Font::Times, "2"});
    testpdf::Page& second = pdf.addPage();
    second.lines.push_back({72, 90, 10, Font::HelveticaBold, "Background"});
    addBody(second, 110, 6);
    second.lines.push_back({72, 200, 10, Font::HelveticaBold, "2 Methods"});
    addBody(second, 220, 6);
    second.lines.push_back({72, 310, 10, Font::HelveticaBold, "2.1 Design"});
    addBody(second, 330, 6);
    // Numbered in the style of the table's sections, but missing from it: still a section.
    second.lines.push_back({72, 420, 10, Font::HelveticaBold, "2.2 Results"});
    addBody(second, 440, 6);
    second.lines.push_back({300, 760, 10, Font::Times, "3"});
    QCOMPARE(headings(pdf), (Headings{{"1 Introduction", 1},
                                      {"1.1 Scope", 2},
                                      {"Background", 3},
                                      {"2 Methods", 1},
                                      {"2.1 Design", 2},
                                      {"2.2 Results", 2}}));
}

void TestHeadingDetector::contentsWithPageNumbersRightAfterTheTitles_data()
{
    QTest::addColumn<bool>("startBelowTheContents"); // the first chapter starts on their page
    QTest::newRow("chapters on pages of their own") << false;
    QTest::newRow("first chapter below the contents") << true;
}

void TestHeadingDetector::contentsWithPageNumbersRightAfterTheTitles()
{
    // Contents without leaders or a tab: each page number follows its numbered title at a
    // word's distance, chapters in bold. The rows are no headings; their indents still give
    // the levels of headings that are all set alike.
    QFETCH(bool, startBelowTheContents);
    testpdf::TestPdfWriter pdf;
    testpdf::Page& toc = pdf.addPage();
    toc.lines.push_back({72, 90, 18, Font::HelveticaBold, "Contents"});
    const struct {
        double x;
        bool chapter;
        const char* text;
    } rows[] = {{72, true, "1 Introduction 1"}, {90, false, "1.1 Scope 2"},   {90, false, "1.2 Terms 2"},
                {72, true, "2 Methods 3"},      {90, false, "2.1 Design 3"}, {90, false, "2.2 Results 3"}};
    double y = 130;
    for (const auto& row : rows) {
        toc.lines.push_back({row.x, y, 10, row.chapter ? Font::HelveticaBold : Font::Helvetica, row.text});
        y += 16;
    }
    toc.lines.push_back({300, 760, 10, Font::Times, "i"});
    Headings expected;
    testpdf::Page* page = &toc;
    double top = y + 30;
    for (size_t r = 0; r < 6; ++r) {
        // The first chapter below the contents, or each chapter on a page of its own; the
        // sections under the chapter heading or on the next page.
        if ((r == 0 && !startBelowTheContents) || r == 1 || r == 3) {
            page = &pdf.addPage();
            page->lines.push_back({300, 760, 10, Font::Times, std::to_string(pdf.pageCount() - 1)});
            top = 90;
        }
        std::string title = rows[r].text;
        title.erase(title.rfind(' '));
        page->lines.push_back({72, top, 10, Font::HelveticaBold, title});
        addBody(*page, top + 20, page == &toc ? 3 : 6);
        expected.append({QString::fromStdString(title), rows[r].chapter ? 1 : 2});
        top += 110;
    }
    QCOMPARE(headings(pdf), expected);
}

void TestHeadingDetector::contentsInAColumnBesideTheFirstSection()
{
    // A newsletter's first page: its contents in the left column, the first sections beside
    // them in the right one. The rows end with their page numbers at one edge, most after
    // leaders, one right after a title that runs up to its number. The rows and "Contents"
    // are no headings; the sections beside and after them are, with the rows' levels.
    testpdf::TestPdfWriter pdf;
    testpdf::Page* page = &pdf.addPage();
    page->lines.push_back({72, 80, 12, Font::HelveticaBold, "Contents"});
    // Courier: every row is as wide as its characters, so the numbers end at one edge.
    const struct {
        bool section;
        const char* title;
        int page;
    } rows[] = {{true, "Introduction", 1},       {false, "Scope of this issue", 1}, {true, "Hook business", 1},
                {false, "Standardized names", 2}, {false, "One-time file hooks", 2}, {true, "New commands", 2},
                {false, "Copying a command", 3},  {false, "Showing a float", 3},     {true, "Bug fixes", 3}};
    double y = 104;
    for (const auto& row : rows) {
        std::string text = std::string(row.section ? "" : "  ") + row.title + " ";
        // One row without leaders: its title runs up to the number.
        const bool close = std::string(row.title) == "One-time file hooks";
        while (text.size() < 32)
            text += close ? " " : (text.size() % 2 ? "." : " ");
        text += std::to_string(row.page);
        page->lines.push_back({72, y, 10, row.section ? Font::CourierBold : Font::Courier, text});
        y += 13;
    }
    page->lines.push_back({300, 760, 10, Font::Times, "1"});
    Headings expected;
    double top = 80;
    int onPage = 1;
    double left = 320; // the right column of the first page
    for (const auto& row : rows) {
        if (row.page != onPage || top > 640) {
            page = &pdf.addPage();
            page->lines.push_back({300, 760, 10, Font::Times, std::to_string(pdf.pageCount())});
            onPage = row.page;
            top = 80;
            left = 72;
        }
        page->lines.push_back({left, top, row.section ? 14.0 : 11.0, Font::HelveticaBold, row.title});
        HeadingFixture::addBody(*page, top + 20, 4, Font::Times, left);
        expected.append({QString::fromUtf8(row.title), row.section ? 1 : 2});
        top += 90;
    }
    QCOMPARE(headings(pdf), expected);
}

void TestHeadingDetector::chaptersTheContentsLeaveOut_data()
{
    QTest::addColumn<double>("size");
    QTest::addColumn<int>("level");
    // An unnumbered preface in the chapters' own style: a chapter the table does not list.
    QTest::newRow("in the chapters' style") << 18.0 << 1;
    // In the sections' style it is a line the table has good reason to leave out.
    QTest::newRow("in the sections' style") << 14.0 << 0;
}

void TestHeadingDetector::chaptersTheContentsLeaveOut()
{
    QFETCH(double, size);
    QFETCH(int, level);
    testpdf::TestPdfWriter pdf;
    testpdf::Page& toc = pdf.addPage();
    toc.lines.push_back({72, 90, 24, Font::HelveticaBold, "Contents"});
    const char* const chapters[] = {"1 Introduction", "2 Methods", "3 Results", "4 Outlook"};
    for (int i = 0; i < 4; ++i) {
        toc.lines.push_back({72, 130 + 32.0 * i, 10, Font::Helvetica,
                             std::string(chapters[i]) + " . . . . . . . . . . . . . . . " + std::to_string(i + 2)});
        toc.lines.push_back({90, 146 + 32.0 * i, 10, Font::Helvetica,
                             std::to_string(i + 1) + ".1 Overview . . . . . . . . . . . . . . . " + std::to_string(i + 2)});
    }
    testpdf::Page& preface = pdf.addPage();
    preface.lines.push_back({72, 100, size, Font::HelveticaBold, "Preface"});
    addBody(preface, 130, 12);
    preface.lines.push_back({300, 760, 10, Font::Times, "1"});
    Headings expected;
    if (level > 0)
        expected.append({"Preface", level});
    for (int i = 0; i < 4; ++i) {
        testpdf::Page& page = pdf.addPage();
        page.lines.push_back({72, 100, 18, Font::HelveticaBold, chapters[i]});
        addBody(page, 130, 6);
        const std::string section = std::to_string(i + 1) + ".1 Overview";
        page.lines.push_back({72, 220, 14, Font::HelveticaBold, section});
        addBody(page, 244, 6);
        page.lines.push_back({300, 760, 10, Font::Times, std::to_string(i + 2)});
        expected.append({chapters[i], 1});
        expected.append({QString::fromStdString(section), 2});
    }
    QCOMPARE(headings(pdf), expected);
}

void TestHeadingDetector::sectionsTheContentsLeaveOut_data()
{
    QTest::addColumn<int>("bodyLinesBetween");
    QTest::addColumn<bool>("kept");
    // Under each file the contents list, a section in a larger face: a level below it.
    QTest::newRow("right under the listed heading") << 0 << true;
    // A large line further down the section, after its text, heads nothing the table left out.
    QTest::newRow("after the section's text") << 3 << false;
}

void TestHeadingDetector::sectionsTheContentsLeaveOut()
{
    // Package documentation that prints one file a chapter: the contents list the files
    // only, each file's section opens under it in a face larger than the file's own.
    QFETCH(int, bodyLinesBetween);
    QFETCH(bool, kept);
    const char* const names[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};
    testpdf::TestPdfWriter pdf;
    testpdf::Page& toc = pdf.addPage();
    toc.lines.push_back({72, 90, 18, Font::HelveticaBold, "Contents"});
    for (int i = 0; i < 6; ++i)
        toc.lines.push_back({72, 130 + 16.0 * i, 10, Font::Helvetica,
                             std::string(names[i]) + ".sty . . . . . . . . . . . . . " + std::to_string(i + 1)});
    Headings expected;
    for (int i = 0; i < 6; ++i) {
        testpdf::Page& page = pdf.addPage();
        const std::string file = std::string(names[i]) + ".sty";
        // Each file starts further down its page: text at one place on every page is running text.
        const double top = 180 + 30.0 * i;
        addBody(page, 90, 6);
        page.lines.push_back({72, top, 12, Font::HelveticaBold, file});
        addBody(page, top + 22, bodyLinesBetween);
        const double y = top + 26 + 12.0 * bodyLinesBetween;
        page.lines.push_back({72, y, 17, Font::HelveticaBold, names[i]});
        addBody(page, y + 24, 8);
        page.lines.push_back({300, 760, 10, Font::Times, std::to_string(i + 1)});
        expected.append({QString::fromStdString(file), 1});
        if (kept)
            expected.append({QString::fromLatin1(names[i]), 2});
    }
    QCOMPARE(headings(pdf), expected);
}

void TestHeadingDetector::tableOfContentsRowParsing_data()
{
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("page");
    QTest::newRow("leader dots") << QStringList{"1.2", "Setup", ".", ".", ".", ".", "17"} << "1.2 Setup" << 17;
    QTest::newRow("dots glued to the number") << QStringList{"Setup", "........17"} << "Setup" << 17;
    QTest::newRow("roman front matter") << QStringList{"Preface", ".", ".", ".", "vii"} << "Preface" << 7;
    QTest::newRow("index entry") << QStringList{"alpha,", ".", ".", ".", "12"} << "" << 0;
    QTest::newRow("sentence ending in a number") << QStringList{"see", "page", "12"} << "" << 0;
    QTest::newRow("numbered title, number right after") << QStringList{"1.1", "TeX", "Live", "3"} << "1.1 TeX Live" << 3;
    QTest::newRow("numbered title, roman number right after") << QStringList{"2", "Setup", "iv"} << "" << 0;
    QTest::newRow("no page number") << QStringList{"Setup", ".", ".", "."} << "" << 0;
}

void TestHeadingDetector::tableOfContentsRowParsing()
{
    QFETCH(QStringList, words);
    QFETCH(QString, title);
    QFETCH(int, page);
    // Words 3 pt apart, as a text line sets them.
    std::vector<aiservice::Word> storage;
    double x = 72;
    for (const QString& text : words) {
        aiservice::Word word;
        word.text = text.toStdString();
        const double width = 6.0 * text.size();
        word.box = aiservice::Rect{x, 100, x + width, 110};
        word.fontSize = 10;
        storage.push_back(word);
        x += width + 3;
    }
    aiservice::TableOfContents::Row row;
    for (const aiservice::Word& word : storage) {
        row.words.push_back(&word);
        row.box.unite(word.box);
    }
    row.fontSize = 10;
    const aiservice::TableOfContents::Entry entry = aiservice::TableOfContents::parseRow(row);
    QCOMPARE(QString::fromStdString(entry.title), title);
    QCOMPARE(entry.printedPage, page);
}

// A page of words from lines of text: each word 5 pt a character, 3 pt apart.
static aiservice::PageText pageOf(int index, const std::vector<std::tuple<double, double, std::string>>& lines,
                                  double fontSize = 10)
{
    aiservice::PageText page;
    page.index = index;
    page.width = 612;
    page.height = 792;
    for (const auto& line : lines) {
        double x = std::get<0>(line);
        const double y = std::get<1>(line);
        const QStringList words = QString::fromStdString(std::get<2>(line)).split(' ', Qt::SkipEmptyParts);
        for (const QString& text : words) {
            aiservice::Word word;
            word.text = text.toStdString();
            const double width = 5.0 * text.size();
            word.box = aiservice::Rect{x, y - fontSize, x + width, y};
            word.fontSize = fontSize;
            word.spaceAfter = true;
            page.words.push_back(word);
            x += width + 3;
        }
    }
    return page;
}

// The texts of the blocks built from a page at a body size of 10, and where the block that
// ends with the given text starts (-1 when none does).
static QStringList blockTexts(const aiservice::PageText& page, const QString& ending, double* left)
{
    QStringList texts;
    *left = -1;
    for (const aiservice::Block& block : aiservice::BlockBuilder(10).build(page)) {
        texts << QString::fromStdString(block.text());
        if (texts.back().endsWith(ending))
            *left = block.box.x0;
    }
    return texts;
}

void TestHeadingDetector::tableOfContentsInTwoColumns()
{
    // The right column's rows share baselines with the left one's; the left page number
    // stops the left entry, and the right column is read after the left one.
    const aiservice::PageText page = pageOf(0, {{50, 100, "1 Intro . . . . . 3"},
                                                {320, 100, "7 Drivers . . . . 20"},
                                                {50, 120, "2 Setup . . . . . 5"},
                                                {320, 120, "8 Tools . . . . . 24"}});
    QStringList texts;
    for (const aiservice::TableOfContents::Row& row : aiservice::TableOfContents::rows(page))
        texts << QString::fromStdString(aiservice::TableOfContents::parseRow(row).title);
    QCOMPARE(texts, (QStringList{"1 Intro", "2 Setup", "7 Drivers", "8 Tools"}));
}

void TestHeadingDetector::indexAfterTheBodyIsNoTableOfContents()
{
    // An index with leaders and rising page numbers at the back of the document is a list of
    // some other kind: only the contents at the front count.
    aiservice::DocumentText document;
    std::vector<std::tuple<double, double, std::string>> contents, index;
    for (int i = 0; i < 6; ++i) {
        contents.emplace_back(72, 100 + 20 * i, std::to_string(i + 1) + " Chapter" + std::to_string(i) + " . . . . 2");
        index.emplace_back(72, 100 + 20 * i, "term" + std::to_string(i) + " . . . . " + std::to_string(3 + i));
    }
    document.pages.push_back(pageOf(0, contents));
    for (int p = 1; p < 4; ++p)
        document.pages.push_back(pageOf(p, {{72, 100, "Body text of a page that is not a list of anything"}}));
    document.pages.push_back(pageOf(4, index));
    std::vector<bool> tocPages;
    const std::vector<aiservice::TableOfContents::Entry> entries = aiservice::TableOfContents::find(document, &tocPages);
    QCOMPARE(int(entries.size()), 6);
    QCOMPARE(entries.front().title, std::string("1 Chapter0"));
    QVERIFY(tocPages[0]);
    QVERIFY(!tocPages[4]);
}

void TestHeadingDetector::contentsWithoutPageNumbersAreNoHeadings()
{
    // A manual made from web pages: its contents list the chapters in their own heading
    // style, without page numbers. The rows come again where the chapters start; the
    // table's title and a heading used under every chapter ("Usage") stay.
    testpdf::TestPdfWriter pdf;
    const char* const chapters[] = {"Preface", "Introduction", "Getting started", "Scripting", "Basics", "Extending"};
    testpdf::Page& toc = pdf.addPage();
    toc.lines.push_back({72, 80, 20, Font::HelveticaBold, "Table of Contents"});
    for (int i = 0; i < 6; ++i)
        toc.lines.push_back({72, 120 + 24.0 * i, 14, Font::HelveticaBold, chapters[i]});
    Headings expected{{"Table of Contents", 1}};
    for (int i = 0; i < 6; ++i) {
        testpdf::Page& page = pdf.addPage();
        page.lines.push_back({72, 80, 14, Font::HelveticaBold, chapters[i]});
        addBody(page, 110, 4 + i);
        page.lines.push_back({72, 180 + 12.0 * i, 12, Font::HelveticaBold, "Usage"});
        addBody(page, 200 + 12.0 * i, 6);
        expected.append({chapters[i], 2});
        expected.append({"Usage", 3});
    }
    QCOMPARE(headings(pdf), expected);
}

void TestHeadingDetector::contentsBesideTheFirstSectionAreNoHeadings_data()
{
    // Body-size lines the contents hold between two of their heading rows.
    QTest::addColumn<QStringList>("between");
    QTest::newRow("a row too long to be taken for a heading")
        << QStringList{"1.4a. What do the fields of the control file of a binary",
                       "package say, and which of them are required?"};
    QStringList subsections;
    for (int i = 1; i <= 9; ++i)
        subsections << QStringLiteral("1.4.%1. Reading field number %1 of a control file").arg(i);
    QTest::newRow("the rows of a section's subsections") << subsections;
}

void TestHeadingDetector::contentsBesideTheFirstSectionAreNoHeadings()
{
    // A chapter exported from a web page: its title, a short contents list without page
    // numbers and the first section on one page, so the rows are not most of the page's
    // headings. The rows come again below, in their order, where their sections start.
    QFETCH(QStringList, between);
    const char* const sections[] = {"1.1. What is a package?", "1.2. What is a binary package?",
                                    "1.3. Why are file names long?", "1.4. What is a control file?",
                                    "1.5. What is a conffile?", "1.6. What is a virtual package?"};
    testpdf::TestPdfWriter pdf;
    testpdf::Page& first = pdf.addPage();
    first.lines.push_back({72, 80, 20, Font::HelveticaBold, "1. Package basics"});
    first.lines.push_back({72, 120, 14, Font::HelveticaBold, "Contents"});
    double y = 150;
    for (int i = 0; i < 6; ++i) {
        first.lines.push_back({90, y, 12, Font::HelveticaBold, sections[i]});
        y += 18;
        if (i == 3) {
            for (const QString& line : between) {
                first.lines.push_back({90, y, 10, Font::Times, line.toStdString()});
                y += 12;
            }
            y += 6;
        }
    }
    Headings expected{{"1. Package basics", 1}, {"Contents", 2}};
    for (int i = 0; i < 6; ++i) {
        testpdf::Page& page = i == 0 ? first : pdf.addPage();
        const double top = i == 0 ? y + 20 : 80;
        page.lines.push_back({72, top, 12, Font::HelveticaBold, sections[i]});
        addBody(page, top + 20, 8);
        expected.append({QString::fromLatin1(sections[i]), 2});
    }
    QCOMPARE(headings(pdf), expected);
}

void TestHeadingDetector::sectionNumberReadApartJoinsItsTitle_data()
{
    QTest::addColumn<double>("numberX");
    QTest::addColumn<QString>("heading");
    QTest::addColumn<double>("left");
    // Body text starts at 72: a number there belongs to the heading, one hung in the
    // margin before it stays apart (the heading starts with its title).
    QTest::newRow("number in the text column") << 72.0 << "4.8 Debugging support" << 72.0;
    QTest::newRow("number hung in the margin") << 40.0 << "Debugging support" << 94.0;
}

void TestHeadingDetector::sectionNumberReadApartJoinsItsTitle()
{
    QFETCH(double, numberX);
    QFETCH(QString, heading);
    QFETCH(double, left);
    // The text flow reads the number last, after the body, as it does for a number set
    // in a box of its own.
    aiservice::PageText page = pageOf(0, {{94, 100, "Debugging support"},
                                          {72, 130, "Body text of the section starts at the left margin"},
                                          {72, 142, "and goes on for a few lines at the size of the body"},
                                          {72, 154, "so that the left edge of the text column is known"}});
    const aiservice::PageText number = pageOf(0, {{numberX, 100, "4.8"}});
    page.words.push_back(number.words.front());
    double headingLeft = -1;
    const QStringList texts = blockTexts(page, "Debugging support", &headingLeft);
    QVERIFY2(texts.contains(heading), qPrintable(texts.join(" | ")));
    QCOMPARE(headingLeft, left);
}

void TestHeadingDetector::namedLabelInTheMarginStandsApart_data()
{
    QTest::addColumn<double>("labelX");
    QTest::addColumn<QString>("label");
    QTest::addColumn<double>("titleX");
    QTest::addColumn<bool>("titleStyled");
    QTest::addColumn<QString>("heading");
    QTest::addColumn<double>("left");
    // Body text starts at 72; the title is set in bold at 12 pt. A label in the body's style
    // hung in the margin ("File 12", "Package") is no part of the heading; a bare number
    // there stays with its title, and so do a label in the column and one in the title's style.
    QTest::newRow("named label in the margin") << 30.0 << "File 12" << 72.0 << true << "mypackage.sty" << 72.0;
    QTest::newRow("word in the margin") << 30.0 << "Package" << 72.0 << true << "mypackage.sty" << 72.0;
    QTest::newRow("title a little inside the column") << 30.0 << "File 12" << 76.0 << true << "mypackage.sty" << 76.0;
    QTest::newRow("number in the margin") << 50.0 << "4.8" << 72.0 << true << "4.8 mypackage.sty" << 50.0;
    QTest::newRow("named label in the column")
        << 72.0 << "File 12" << 112.0 << true << "File 12 mypackage.sty" << 72.0;
    QTest::newRow("label in the title's style")
        << 30.0 << "File 12" << 72.0 << false << "File 12 mypackage.sty" << 30.0;
}

void TestHeadingDetector::namedLabelInTheMarginStandsApart()
{
    QFETCH(double, labelX);
    QFETCH(QString, label);
    QFETCH(double, titleX);
    QFETCH(bool, titleStyled);
    QFETCH(QString, heading);
    QFETCH(double, left);
    aiservice::PageText page = pageOf(0, {{labelX, 100, label.toStdString()},
                                          {titleX, 100, "mypackage.sty"},
                                          {72, 130, "Body text of the section starts at the left margin"},
                                          {72, 142, "and goes on for a few lines at the size of the body"},
                                          {72, 154, "so that the left edge of the text column is known"}});
    for (aiservice::Word& word : page.words)
        if (word.text == "mypackage.sty" && titleStyled) {
            word.bold = true;
            word.fontSize = 12;
        }
    double headingLeft = -1;
    const QStringList texts = blockTexts(page, "mypackage.sty", &headingLeft);
    QVERIFY2(texts.contains(heading), qPrintable(texts.join(" | ")));
    QCOMPARE(headingLeft, left);
}

void TestHeadingDetector::tableOfContentsPrefersTheHeadingToARunningHeader()
{
    // Each page repeats its section's title in the header, a little larger than the body;
    // the heading itself is set larger still and bold further down.
    testpdf::TestPdfWriter pdf;
    testpdf::Page& toc = pdf.addPage();
    const char* const titles[] = {"Overview", "Installation", "Configuration", "Operation", "Maintenance"};
    double y = 100;
    for (int i = 0; i < 5; ++i, y += 16)
        toc.lines.push_back({72, y, 10, Font::Helvetica,
                             std::to_string(i + 1) + " " + titles[i] + " . . . . . . . . . . . . " + std::to_string(i + 1)});
    for (int i = 0; i < 5; ++i) {
        testpdf::Page& page = pdf.addPage();
        std::string header = titles[i];
        for (char& c : header)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        page.lines.push_back({72, 80, 11, Font::Times, std::to_string(i + 1) + ". " + header});
        addBody(page, 110, 6);
        page.lines.push_back({72, 220, 14, Font::HelveticaBold, std::to_string(i + 1) + " " + titles[i]});
        addBody(page, 240, 6);
        page.lines.push_back({300, 760, 10, Font::Times, std::to_string(i + 1)});
    }
    Headings expected;
    for (int i = 0; i < 5; ++i)
        expected.append({QString::fromStdString(std::to_string(i + 1) + " " + titles[i]), 1});
    QCOMPARE(headings(pdf), expected);
}

void TestHeadingDetector::headerLineWithThePageNumberIsRunningText()
{
    // A reference manual: the contents list topic names; each page's header carries the
    // page number on the left and the topic on the right, in the body's size, and the
    // topic opens with its name at body size too, its description two spaces' widths
    // and more to the right on the same line.
    testpdf::TestPdfWriter pdf;
    testpdf::Page& toc = pdf.addPage();
    const char* const topics[] = {"abbreviate", "agrep", "all.equal", "anyNA", "aperm"};
    for (int i = 0; i < 5; ++i)
        toc.lines.push_back({72, 100 + 16.0 * i, 10, Font::Times,
                             std::string(topics[i]) + " . . . . . . . . . . . . . . " + std::to_string(i + 2)});
    for (int i = 0; i < 5; ++i) {
        testpdf::Page& page = pdf.addPage();
        page.lines.push_back({100, 80, 10, Font::Times, std::to_string(i + 2)});
        page.lines.push_back({470, 80, 10, Font::Times, topics[i]});
        addBody(page, 110, 4);
        page.lines.push_back({72, 200, 10, Font::Helvetica, topics[i]});
        page.lines.push_back({140, 200, 10, Font::Times, "What the topic is about"});
        addBody(page, 230, 8);
    }
    const QString path = m_dir.filePath(QStringLiteral("header-line.pdf"));
    std::string error;
    QVERIFY2(pdf.write(path.toStdString(), &error), error.c_str());
    aiservice::DocumentText document;
    std::vector<int> levels;
    QVERIFY(!aiservice::Recognizer(2, aiservice::NdcLayout::Wrapped).analyse(path.toStdString(), &document, &levels));
    QStringList found;
    for (size_t i = 0; i < levels.size(); ++i)
        if (levels[i] > 0)
            found << QStringLiteral("%1 at %2").arg(QString::fromStdString(document.blocks[i].text())).arg(
                int(document.blocks[i].box.y0 / 100) * 100);
    QCOMPARE(found, (QStringList{"abbreviate at 100", "agrep at 100", "all.equal at 100", "anyNA at 100",
                                 "aperm at 100"}));
}

void TestHeadingDetector::tableOfContentsPartNumberStandsAboveItsTitle_data()
{
    // The table prints "II Bootstrapping" (or "第 II 部 リファレンス"); the part's own page
    // prints "Part II" (or "第 II 部") on one line and the title below it, larger.
    QTest::addColumn<QString>("tableLabel"); // %1: the part's number
    QTest::addColumn<QString>("pageLabel");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<int>("font");
    QTest::addColumn<double>("labelSize");
    QTest::newRow("number alone in the table")
        << "%1" << "Part %1" << QStringList{"Introduction", "Bootstrapping", "Data types", "Typesetting", "Implementation"}
        << int(Font::HelveticaBold) << 24.0;
    QTest::newRow("cjk part label in the table")
        << "第 %1 部" << "第 %1 部" << QStringList{"ユーザーズマニュアル", "リファレンス", "実装", "設定", "運用"}
        << int(Font::CjkGothic) << 18.0;
}

void TestHeadingDetector::tableOfContentsPartNumberStandsAboveItsTitle()
{
    QFETCH(QString, tableLabel);
    QFETCH(QString, pageLabel);
    QFETCH(QStringList, titles);
    QFETCH(int, font);
    QFETCH(double, labelSize);
    testpdf::TestPdfWriter pdf;
    testpdf::Page& toc = pdf.addPage();
    const char* const numbers[] = {"I", "II", "III", "IV", "V"};
    const Font tableFont = Font(font) == Font::HelveticaBold ? Font::Helvetica : Font::Cjk;
    double y = 100;
    for (int i = 0; i < 5; ++i, y += 16)
        toc.lines.push_back({72, y, 10, tableFont,
                             (tableLabel.arg(numbers[i]) + " " + titles[i]).toStdString() + " . . . . . . . . . . . . "
                                 + std::to_string(i + 1)});
    for (int i = 0; i < 5; ++i) {
        testpdf::Page& page = pdf.addPage();
        page.lines.push_back({72, 200, labelSize, Font(font), pageLabel.arg(numbers[i]).toStdString()});
        page.lines.push_back({72, 250, 24, Font(font), titles[i].toStdString()});
        addBody(page, 300, 6);
        page.lines.push_back({300, 760, 10, Font::Times, std::to_string(i + 1)});
    }
    Headings expected;
    for (const QString& title : titles)
        expected.append({title, 1});
    QCOMPARE(headings(pdf), expected);
}

void TestHeadingDetector::indexLetterGroupsAreHeadingsBelowTheIndex()
{
    // The table lists chapters and their sections, the sections set in the same bold as the
    // index's group letters; the table does not list the groups. A bold capital alone in a
    // chapter ("X" marks a figure) stays body text.
    testpdf::TestPdfWriter pdf;
    testpdf::Page& toc = pdf.addPage();
    const char* const titles[] = {"Overview", "Installation", "Configuration", "Operation", "Maintenance"};
    double y = 100;
    for (int i = 0; i < 5; ++i) {
        toc.lines.push_back({72, y, 10, Font::Helvetica,
                             std::to_string(i + 1) + " " + titles[i] + " . . . . . . . . . . . . " + std::to_string(i + 1)});
        toc.lines.push_back({90, y + 16, 10, Font::Helvetica,
                             std::to_string(i + 1) + ".1 Details . . . . . . . . . . . . " + std::to_string(i + 1)});
        y += 32;
    }
    toc.lines.push_back({72, y, 10, Font::Helvetica, "Index . . . . . . . . . . . . . . . 6"});
    Headings expected;
    for (int i = 0; i < 5; ++i) {
        testpdf::Page& page = pdf.addPage();
        page.lines.push_back({72, 100, 14, Font::HelveticaBold, std::to_string(i + 1) + " " + titles[i]});
        addBody(page, 130, 6);
        page.lines.push_back({72, 220, 10, Font::HelveticaBold, std::to_string(i + 1) + ".1 Details"});
        addBody(page, 240, 6);
        page.lines.push_back({72, 330, 10, Font::HelveticaBold, "X"});
        addBody(page, 350, 3);
        page.lines.push_back({300, 760, 10, Font::Times, std::to_string(i + 1)});
        expected.append({QString::fromStdString(std::to_string(i + 1) + " " + titles[i]), 1});
        expected.append({QString::fromStdString(std::to_string(i + 1) + ".1 Details"), 2});
    }
    testpdf::Page& index = pdf.addPage();
    index.lines.push_back({72, 100, 14, Font::HelveticaBold, "Index"});
    expected.append({"Index", 1});
    const char* const groups[][3] = {{"A", "alignment, 2", "anchors, 4"},
                                     {"B", "backups, 5", "buffers, 3"},
                                     {"C", "caches, 4", "colours, 2"}};
    y = 140;
    for (const auto& group : groups) {
        index.lines.push_back({72, y, 10, Font::HelveticaBold, group[0]});
        index.lines.push_back({72, y + 20, 10, Font::Times, group[1]});
        index.lines.push_back({72, y + 32, 10, Font::Times, group[2]});
        y += 60;
        expected.append({group[0], 2});
    }
    index.lines.push_back({300, 760, 10, Font::Times, "6"});
    QCOMPARE(headings(pdf), expected);
}

QTEST_GUILESS_MAIN(TestHeadingDetector)
#include "tst_headingdetector.moc"
