#include "headingfixture.h"
#include "headinglevels.h"
#include "testpdfwriter.h"

#include <QtTest>

using testpdf::Font;

Q_DECLARE_METATYPE(std::vector<int>)
Q_DECLARE_METATYPE(testpdf::Font)

// How the levels of the headings found follow the document's styles and numbers.
class TestHeadingLevels : public QObject {
    Q_OBJECT
private slots:
    void levelsNoHeadingKeepsCloseUp_data();
    void levelsNoHeadingKeepsCloseUp();
    void italicRanksBelowUprightAtOneSize();
    void spacingAloneTellsStylesApart();
    void styleSetOnceAmongManyHeadingsTakesNoLevel();
    void codeLinesLeaveNoLevelBehind();
    void headingsOnABarTakeALevelOfTheirOwn_data();
    void headingsOnABarTakeALevelOfTheirOwn();
    void chapterPrintedOnItsOwnNumbersFromItsChapter();
    void outlineNumeralsLeaveTheLevelsToTheStyles_data();
    void outlineNumeralsLeaveTheLevelsToTheStyles();

private:
    using Headings = HeadingFixture::Headings;
    HeadingFixture m_fixture;
};

void TestHeadingLevels::levelsNoHeadingKeepsCloseUp_data()
{
    QTest::addColumn<std::vector<int>>("levels");
    QTest::addColumn<std::vector<int>>("expected");
    QTest::newRow("top level dropped") << std::vector<int>{0, 2, 3, 3, 2} << std::vector<int>{0, 1, 2, 2, 1};
    QTest::newRow("middle level dropped") << std::vector<int>{1, 3, 0, 3, 1, 4} << std::vector<int>{1, 2, 0, 2, 1, 3};
    QTest::newRow("no gaps") << std::vector<int>{1, 2, 2, 3} << std::vector<int>{1, 2, 2, 3};
    QTest::newRow("no headings") << std::vector<int>{0, 0} << std::vector<int>{0, 0};
}

void TestHeadingLevels::levelsNoHeadingKeepsCloseUp()
{
    QFETCH(std::vector<int>, levels);
    QFETCH(std::vector<int>, expected);
    aiservice::HeadingLevels::closeGaps(&levels);
    QCOMPARE(levels, expected);
}

void TestHeadingLevels::italicRanksBelowUprightAtOneSize()
{
    // A word processor's heading styles in the body's size: bold, then bold italic.
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    double y = 80;
    const std::pair<Font, const char*> headings[] = {
        {Font::TimesBold, "Binary Targets"},         {Font::TimesBoldItalic, "Normal Libraries"},
        {Font::TimesBoldItalic, "Object Libraries"}, {Font::TimesBold, "Build Configurations"},
        {Font::TimesBoldItalic, "Case Sensitivity"},
    };
    for (const auto& heading : headings) {
        page.lines.push_back({72, y, 10, heading.first, heading.second});
        HeadingFixture::addBody(page, y + 16, 3);
        y += 70;
    }
    QCOMPARE(m_fixture.headings(pdf), (Headings{{"Binary Targets", 1},
                                                {"Normal Libraries", 2},
                                                {"Object Libraries", 2},
                                                {"Build Configurations", 1},
                                                {"Case Sensitivity", 2}}));
}

void TestHeadingLevels::spacingAloneTellsStylesApart()
{
    // Two heading styles in the same bold face and size, the upper one set with twice and more
    // the space above: the space tells the levels.
    testpdf::TestPdfWriter pdf;
    const bool wide[] = {true, false, false, true, false, false, true, false, true, false};
    Headings expected;
    testpdf::Page* page = nullptr;
    double y = 0;
    for (int i = 0; i < 10; ++i) {
        if (i % 5 == 0) {
            page = &pdf.addPage();
            y = 60;
        }
        y += wide[i] ? 30 : 8;
        const std::string title = (wide[i] ? "Chapter Heading " : "Section Heading ") + std::to_string(i + 1);
        page->lines.push_back({72, y, 10, Font::TimesBold, title});
        expected.append({QString::fromStdString(title), wide[i] ? 1 : 2});
        HeadingFixture::addBody(*page, y + 14, 4);
        y += 14 + 12 * 4;
    }
    QCOMPARE(m_fixture.headings(pdf), expected);
}

void TestHeadingLevels::styleSetOnceAmongManyHeadingsTakesNoLevel()
{
    // Among two dozen headings one is set a little larger in another face (a word of code in
    // its title): it opens no level between the chapters and the sections, which would put
    // every section after it a level deeper than the first.
    testpdf::TestPdfWriter pdf;
    Headings expected;
    for (int chapter = 1; chapter <= 3; ++chapter) {
        testpdf::Page& page = pdf.addPage();
        const std::string title = "Chapter Title " + std::string(1, char('A' + chapter - 1));
        page.lines.push_back({72, 80, 14, Font::HelveticaBold, title});
        expected.append({QString::fromStdString(title), 1});
        double y = 110;
        for (int section = 1; section <= 7; ++section) {
            const bool odd = chapter == 3 && section == 4;
            const std::string name = odd ? "Package unsafe" : "Section " + std::string(1, char('a' + chapter * 7 + section));
            page.lines.push_back({72, y, odd ? 14.5 : 12, odd ? Font::TimesBoldItalic : Font::TimesBold, name});
            expected.append({QString::fromStdString(name), odd ? 1 : 2});
            HeadingFixture::addBody(page, y + 16, 3);
            y += 85;
        }
    }
    QCOMPARE(m_fixture.headings(pdf), expected);
}

void TestHeadingLevels::headingsOnABarTakeALevelOfTheirOwn_data()
{
    QTest::addColumn<Font>("barFont"); // of the headings on the bar
    QTest::newRow("bold on a bar over bold") << Font::TimesBold;
    QTest::newRow("regular on a bar over bold") << Font::Times;
}

void TestHeadingLevels::headingsOnABarTakeALevelOfTheirOwn()
{
    // A word processor's two heading styles at the body's size, the sections in bold, the
    // chapters on a light shaded bar, in bold or in the body's own face: the bar tells the
    // levels, above the weight.
    QFETCH(Font, barFont);
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    static const char* const kChapters[] = {"Installing the Program", "Using the Program"};
    static const char* const kSections[] = {"Choosing a Folder", "Checking the Files", "Opening a File",
                                            "Saving Your Work"};
    Headings expected;
    double y = 80;
    for (int chapter = 0; chapter < 2; ++chapter) {
        page.fills.push_back({{66, 792 - y - 5, 546, 792 - y + 11}, 0.85});
        page.lines.push_back({72, y, 10, barFont, kChapters[chapter]});
        expected.append({kChapters[chapter], 1});
        HeadingFixture::addBody(page, y + 14, 3);
        y += 14 + 12 * 3;
        for (int section = 0; section < 2; ++section) {
            y += 14;
            const char* name = kSections[chapter * 2 + section];
            page.lines.push_back({72, y, 10, Font::TimesBold, name});
            expected.append({name, 2});
            HeadingFixture::addBody(page, y + 14, 4);
            y += 14 + 12 * 4;
        }
        y += 24;
    }
    QCOMPARE(m_fixture.headings(pdf), expected);
}

void TestHeadingLevels::codeLinesLeaveNoLevelBehind()
{
    // Bold typewriter lines larger than the sections are candidates by their size and weight
    // and no headings: the sections take the level below the chapters all the same.
    testpdf::TestPdfWriter pdf;
    Headings expected;
    for (int chapter = 0; chapter < 2; ++chapter) {
        testpdf::Page& page = pdf.addPage();
        const std::string title = chapter == 0 ? "Getting Started" : "Going Further";
        page.lines.push_back({72, 80, 18, Font::HelveticaBold, title});
        expected.append({QString::fromStdString(title), 1});
        double y = 120;
        for (int section = 0; section < 2; ++section) {
            const std::string name = chapter == 0 ? (section == 0 ? "Installing" : "Running")
                                                  : (section == 0 ? "Tuning" : "Debugging");
            page.lines.push_back({72, y, 12, Font::TimesBold, name});
            expected.append({QString::fromStdString(name), 2});
            HeadingFixture::addBody(page, y + 16, 3);
            const char* const code[] = {"int main(void)", "{", "    return run(argc, argv);", "}"};
            for (int line = 0; line < 4; ++line)
                page.lines.push_back({90, y + 60 + 15.0 * line, 13, Font::CourierBold, code[line]});
            HeadingFixture::addBody(page, y + 130, 3);
            y += 180;
        }
    }
    QCOMPARE(m_fixture.headings(pdf), expected);
}

void TestHeadingLevels::chapterPrintedOnItsOwnNumbersFromItsChapter()
{
    // One chapter of a manual printed alone: its title is "5.11", its sections "5.11.1".
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    double y = 80;
    for (const char* title : {"5.11. Table Partitioning", "5.11.1. Overview", "5.11.2. Declarative Partitioning",
                              "5.11.2.1. Example", "5.11.2.2. Limitations", "5.11.3. Pruning"}) {
        page.lines.push_back({72, y, 12, Font::HelveticaBold, title});
        HeadingFixture::addBody(page, y + 18, 3);
        y += 70;
    }
    QCOMPARE(m_fixture.headings(pdf), (Headings{{"5.11. Table Partitioning", 1},
                                                {"5.11.1. Overview", 2},
                                                {"5.11.2. Declarative Partitioning", 2},
                                                {"5.11.2.1. Example", 3},
                                                {"5.11.2.2. Limitations", 3},
                                                {"5.11.3. Pruning", 2}}));
}

void TestHeadingLevels::outlineNumeralsLeaveTheLevelsToTheStyles_data()
{
    // Sizes for three levels of headings, each numbered with single numbers.
    QTest::addColumn<QStringList>("numerals");
    QTest::addColumn<QList<int>>("levels");
    QTest::newRow("roman, letters, arabic") << QStringList{"I.", "A.", "1.", "2.", "B.", "II.", "A."}
                                            << QList<int>{1, 2, 3, 3, 2, 1, 2};
    // One kind of numeral at every size: the numbers count the headings of one level.
    QTest::newRow("arabic throughout") << QStringList{"1.", "2.", "3.", "4.", "5.", "6.", "7."}
                                       << QList<int>{1, 1, 1, 1, 1, 1, 1};
}

void TestHeadingLevels::outlineNumeralsLeaveTheLevelsToTheStyles()
{
    QFETCH(QStringList, numerals);
    QFETCH(QList<int>, levels);
    const double sizes[] = {18, 14, 12};
    const int styleLevels[] = {1, 2, 3, 3, 2, 1, 2};
    const char* const names[] = {"Mailing lists", "Basic rules", "Stable", "Testing", "Special lists",
                                 "Machines", "The bugs server"};
    testpdf::TestPdfWriter pdf;
    Headings expected;
    double y = 80;
    testpdf::Page* page = &pdf.addPage();
    for (int i = 0; i < numerals.size(); ++i) {
        if (y > 650) {
            page = &pdf.addPage();
            y = 80;
        }
        const std::string title = numerals[i].toStdString() + " " + names[i];
        page->lines.push_back({72, y, sizes[styleLevels[i] - 1], Font::TimesBold, title});
        expected.append({QString::fromStdString(title), levels[i]});
        HeadingFixture::addBody(*page, y + 22, 3);
        y += 80;
    }
    QCOMPARE(m_fixture.headings(pdf), expected);
}

QTEST_MAIN(TestHeadingLevels)
#include "tst_headinglevels.moc"
