/*
 * Builds small PDFs line by line, hands them to the shared heading fixture and compares the titles
 * and levels it returns with a list put together beside the drawing. Since the whole list is
 * compared, an extra heading, a lost one, a wrong level or a changed order fails the test alike.
 * Rows from the data functions vary the one thing a case turns on, such as a position, a font or a
 * title, while the rest of the page stays put. The date and author cases build no PDF and ask the
 * front matter check directly. Vertical positions count down from the top of the page, so the y
 * values in a test read in printing order.
 */
#include "boldtextfilter.h"
#include "frontmatter.h"
#include "headingfixture.h"

#include <QtTest>

using testpdf::Font;
using Headings = HeadingFixture::Headings;

// Test data columns hold their values by metatype. Declaring the line type here is what lets a
// QList of it be a column further down.
Q_DECLARE_METATYPE(testpdf::TextLine)
Q_DECLARE_METATYPE(QList<int>)

// Lines that look like headings and are none, and headings of one kind given one level.
class TestHeadingCleanup : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs slots by name: a slot ending in _data runs first and fills the rows, then its
    // partner runs once for each row. The two have to be renamed together, or the test runs
    // without its rows and QFETCH finds no data.
    void titleBlockHeadsNoSection_data();
    void titleBlockHeadsNoSection();
    void titleOverItsOwnHeading_data();
    void titleOverItsOwnHeading();
    void dateAndAuthorLines_data();
    void dateAndAuthorLines();
    void runningHeadsThatNameTheChapter_data();
    void runningHeadsThatNameTheChapter();
    void headingsAtTheTopOfEveryPageStay();
    void runningHeadInTheHeadingsStyleKeepsTheHeading();
    void boldBodyTextThatIsNoHeading_data();
    void boldBodyTextThatIsNoHeading();
    void numberedTitleWithATypewriterName();
    void manualPageSectionsOverIndentedText_data();
    void manualPageSectionsOverIndentedText();
    void skippedNumberingDepthKeepsOneLevel();
    void repeatedTitleIsTreatedAlike_data();
    void repeatedTitleIsTreatedAlike();

private:
    // Qt Test runs all slots on one object, so this one fixture serves each test and row that
    // reads headings.
    HeadingFixture m_fixture;
};

void TestHeadingCleanup::titleBlockHeadsNoSection_data()
{
    // A title alone on a cover page stays: authors' outlines often put the chapters under it.
    QTest::addColumn<bool>("coverPage");
    QTest::addColumn<QString>("title");
    QTest::newRow("title above the first chapter") << false << "The Example Handbook";
    QTest::newRow("title on a cover page") << true << "The Example Handbook";
    // This title stands right over the text, as in the first row, yet is expected to stay: its
    // chapter number makes it a heading where the plain title is dropped.
    QTest::newRow("chapter printed on its own") << false << "Chapter 7. The Example Tools";
}

void TestHeadingCleanup::titleBlockHeadsNoSection()
{
    // A word processor's Title paragraph with the author and the date under it: the largest
    // style, set once. The chapters and sections below keep levels 1 and 2.
    QFETCH(bool, coverPage);
    QFETCH(QString, title);
    testpdf::TestPdfWriter pdf;
    // A pointer, because the drawing moves on to further pages and a reference could not be
    // pointed at the next one.
    testpdf::Page* page = &pdf.addPage();
    page->lines.push_back({72, 90, 26, Font::HelveticaBold, title.toStdString()});
    page->lines.push_back({72, 130, 12, Font::Helvetica, "Jane Doe"});
    page->lines.push_back({72, 150, 12, Font::Helvetica, "12 March 2024"});
    // Introduction and Scope are placed from y: at 220 and 350 below the title block, or at 90 and
    // 220 on the page after a cover, the same places Installation and Requirements take on their
    // page.
    double y = 220;
    if (coverPage) {
        page = &pdf.addPage();
        y = 90;
    }
    page->lines.push_back({72, y, 18, Font::HelveticaBold, "Introduction"});
    HeadingFixture::addBody(*page, y + 30, 6);
    page->lines.push_back({72, y + 130, 14, Font::HelveticaBold, "Scope"});
    HeadingFixture::addBody(*page, y + 160, 6);
    page = &pdf.addPage();
    page->lines.push_back({72, 90, 18, Font::HelveticaBold, "Installation"});
    HeadingFixture::addBody(*page, 120, 6);
    page->lines.push_back({72, 220, 14, Font::HelveticaBold, "Requirements"});
    HeadingFixture::addBody(*page, 250, 6);
    page->lines.push_back({72, 350, 18, Font::HelveticaBold, "Usage"});
    HeadingFixture::addBody(*page, 380, 6);
    // The list for a dropped title: the 18 point lines are level 1 and the 14 point lines level 2,
    // so the 26 point title must not use up a level. Author and date are absent in each row.
    Headings expected{{"Introduction", 1}, {"Scope", 2}, {"Installation", 1}, {"Requirements", 2}, {"Usage", 1}};
    const bool numbered = title.startsWith("Chapter");
    if (coverPage || numbered) {
        // Shifts the others before the title is put in front, so the title itself keeps level 1.
        // On a cover, Scope goes from 2 to 3.
        for (auto& heading : expected)
            ++heading.second;
        expected.prepend({title, 1});
    }
    QCOMPARE(m_fixture.headings(pdf), expected);
}

void TestHeadingCleanup::titleOverItsOwnHeading_data()
{
    // A page's title printed again, larger, over the heading it names: the heading heads the
    // text, set once as it is, numbered or not, and the title goes.
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("heading");
    QTest::newRow("same words") << "Chapter 7. Package Basics" << "Chapter 7. Package Basics";
    // Title and heading are not equal here: the larger line goes on with a site name and a number,
    // so comparing the two for equality would not pair them.
    QTest::newRow("site name after it") << "Package Basics - Example Manual 12" << "Package Basics";
    QTest::newRow("cjk chapter label") << "章 7 套件基礎" << "章 7 套件基礎";
}

void TestHeadingCleanup::titleOverItsOwnHeading()
{
    QFETCH(QString, title);
    QFETCH(QString, heading);
    // The title's first character picks the font for both lines, as Helvetica has no glyphs for
    // the CJK row.
    const bool cjk = title.startsWith(QString::fromUtf8("章"));
    const Font bold = cjk ? Font::CjkGothic : Font::HelveticaBold;
    testpdf::TestPdfWriter pdf;
    testpdf::Page* page = &pdf.addPage();
    page->lines.push_back({72, 80, 26, bold, title.toStdString()});
    page->lines.push_back({72, 130, 18, bold, heading.toStdString()});
    HeadingFixture::addBody(*page, 160, 6);
    page->lines.push_back({72, 260, 14, Font::HelveticaBold, "Archives"});
    HeadingFixture::addBody(*page, 290, 6);
    page = &pdf.addPage();
    page->lines.push_back({72, 90, 14, Font::HelveticaBold, "Tools"});
    HeadingFixture::addBody(*page, 120, 6);
    page->lines.push_back({72, 220, 14, Font::HelveticaBold, "Updates"});
    HeadingFixture::addBody(*page, 250, 6);
    // The 18 point heading takes level 1 although a 26 point line stood above it, and the 14 point
    // sections follow at level 2. A title left in would appear as a further entry and fail the
    // comparison.
    QCOMPARE(m_fixture.headings(pdf),
             (Headings{{heading, 1}, {"Archives", 2}, {"Tools", 2}, {"Updates", 2}}));
}

void TestHeadingCleanup::dateAndAuthorLines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("dateOrAuthor");
    QTest::newRow("day month year") << "12 March 2024" << true;
    QTest::newRow("month year") << "March 2024" << true;
    // The date may share a short line with other words, and the month may be cut to three letters.
    QTest::newRow("abbreviated month") << "Version 2.1, Oct 2019" << true;
    QTest::newRow("iso date") << "2024-03-12" << true;
    QTest::newRow("by line") << "by Jane Doe" << true;
    QTest::newRow("mail address") << "jane@example.org" << true;
    // The next four rows each hold part of a date's look: a year without a month, a month word
    // without a year, a full month and year inside a ten-word sentence, and a number that only
    // starts like a year.
    QTest::newRow("year in a title") << "What Changed in 2024" << false;
    QTest::newRow("month word in a title") << "May I Ask" << false;
    QTest::newRow("long sentence with a date") << "The release of March 2024 brought many changes to it" << false;
    QTest::newRow("version number") << "Release 2024.1" << false;
}

void TestHeadingCleanup::dateAndAuthorLines()
{
    QFETCH(QString, text);
    QFETCH(bool, dateOrAuthor);
    QCOMPARE(aiservice::FrontMatter::isDateOrAuthorLine(text.toStdString()), dateOrAuthor);
}

void TestHeadingCleanup::runningHeadsThatNameTheChapter_data()
{
    // The running line names the current chapter, two pages each, without a page number.
    QTest::addColumn<double>("y");
    QTest::addColumn<double>("size");
    // Held as an int, since Font is not declared as a metatype here; the test casts it back.
    QTest::addColumn<int>("font");
    QTest::newRow("bold head at the body size") << 40.0 << 10.0 << int(Font::HelveticaBold);
    QTest::newRow("larger regular head") << 40.0 << 12.0 << int(Font::Helvetica);
    QTest::newRow("bold foot") << 770.0 << 10.0 << int(Font::HelveticaBold);
}

void TestHeadingCleanup::runningHeadsThatNameTheChapter()
{
    QFETCH(double, y);
    QFETCH(double, size);
    QFETCH(int, font);
    const char* const chapters[] = {"Installing the System", "Configuring the Network", "Running Services",
                                    "Keeping Backups"};
    testpdf::TestPdfWriter pdf;
    Headings expected;
    for (int p = 0; p < 8; ++p) {
        testpdf::Page& page = pdf.addPage();
        // Integer division gives each chapter two pages: pages 4 and 5 both carry chapters[2],
        // "Running Services". The line changes sides from page to page, so its x differs between
        // the two.
        page.lines.push_back({p % 2 ? 72.0 : 300.0, y, size, Font(font), chapters[p / 2]});
        if (p % 2 == 0) {
            // The real heading has the same words as the running line on its page. Rejecting by
            // text alone would lose it; place and style have to tell the two apart.
            page.lines.push_back({72, 100, 20, Font::HelveticaBold, chapters[p / 2]});
            expected.append({chapters[p / 2], 1});
        }
        HeadingFixture::addBody(page, 130, 40);
    }
    QCOMPARE(m_fixture.headings(pdf), expected);
}

void TestHeadingCleanup::headingsAtTheTopOfEveryPageStay()
{
    // One function a page, its name at the very top: one place and style on every page, but
    // each name once.
    testpdf::TestPdfWriter pdf;
    Headings expected;
    for (int p = 0; p < 8; ++p) {
        testpdf::Page& page = pdf.addPage();
        // Gives db_function_a to db_function_h. The shared stem makes the lines much alike, and
        // only the last letter shows that none of them repeats.
        const std::string name = "db_function_" + std::string(1, char('a' + p));
        page.lines.push_back({72, 50, 14, Font::HelveticaBold, name});
        expected.append({QString::fromStdString(name), 1});
        HeadingFixture::addBody(page, 80, 40);
    }
    QCOMPARE(m_fixture.headings(pdf), expected);
}

void TestHeadingCleanup::runningHeadInTheHeadingsStyleKeepsTheHeading()
{
    // A reference manual: each topic fills three pages, and the first line of every page,
    // just below the margin band, repeats the topic's name in the style of its heading. The
    // repeats must not outvote the heading.
    const char* const topics[] = {"abbreviate", "aggregate", "approxfun"};
    testpdf::TestPdfWriter pdf;
    Headings expected;
    for (int p = 0; p < 9; ++p) {
        testpdf::Page& page = pdf.addPage();
        // Each name is drawn three times here and once as a heading, in the same font and size. On
        // page 3 the two even share x 72: "aggregate" stands at 80 as the repeat and at 110 as the
        // heading.
        page.lines.push_back({p % 2 ? 72.0 : 480.0, 80, 12, Font::HelveticaBold, topics[p / 3]});
        double y = 110;
        if (p % 3 == 0) {
            page.lines.push_back({72, y, 12, Font::HelveticaBold, topics[p / 3]});
            expected.append({topics[p / 3], 1});
            y += 30;
        }
        // Text starts at 140 on pages 0, 3 and 6, under the heading, and at 110 on the others,
        // right after the repeated line.
        HeadingFixture::addBody(page, y, 40);
    }
    QCOMPARE(m_fixture.headings(pdf), expected);
}

void TestHeadingCleanup::boldBodyTextThatIsNoHeading_data()
{
    // Each row puts its lines between a section heading and a bold run-in heading at the
    // body size, which stay headings.
    QTest::addColumn<QList<testpdf::TextLine>>("lines");
    using L = QList<testpdf::TextLine>;
    QTest::newRow("bold line of a listing")
        << L{{72, 200, 10, Font::Courier, "#include <stdio.h>"},
             {72, 212, 10, Font::CourierBold, "int main(void)"},
             {72, 224, 10, Font::Courier, "{"},
             {72, 236, 10, Font::Courier, "    return 0;"},
             {72, 248, 10, Font::Courier, "}"}};
    // The first line stands 28 points above the next while most of the others are 14 apart, so it
    // is both larger than the text and set off from the listing, much as a heading would be.
    QTest::newRow("listing set larger than the text")
        << L{{72, 182, 12, Font::Courier, "identifier = letter { letter | unicode_digit } ."},
             {72, 210, 12, Font::Courier, "letter     = \"a\" ... \"z\" | \"_\" ."},
             {72, 224, 12, Font::Courier, "digit      = \"0\" ... \"9\" ."},
             {72, 238, 12, Font::Courier, "break      default    func"},
             {72, 252, 12, Font::Courier, "case       defer      go"},
             {72, 266, 12, Font::Courier, "select     struct     switch"},
             {72, 280, 12, Font::Courier, "hex_digit  = \"0\" ... \"9\" | \"A\" ... \"F\" ."}};
    // The bold cells share one baseline at three x positions, and the row below repeats those
    // positions. Taken one by one, each cell would look like a short bold heading.
    QTest::newRow("table header row")
        << L{{72, 200, 10, Font::HelveticaBold, "Option"},
             {200, 200, 10, Font::HelveticaBold, "Default"},
             {330, 200, 10, Font::HelveticaBold, "Meaning"},
             {72, 214, 10, Font::Times, "width"},
             {200, 214, 10, Font::Times, "80"},
             {330, 214, 10, Font::Times, "Columns of the page"}};
    QTest::newRow("two bold header cells")
        << L{{72, 200, 10, Font::HelveticaBold, "Setting"},
             {250, 200, 10, Font::HelveticaBold, "Effect"},
             {72, 214, 10, Font::Times, "quiet"},
             {250, 214, 10, Font::Times, "Fewer messages"}};
    QTest::newRow("option tag of a manual page")
        << L{{72, 200, 10, Font::TimesBold, "-v, --verbose"},
             {108, 212, 10, Font::Times, "Print what is done while working on"},
             {108, 224, 10, Font::Times, "the files named on the command line."}};
    // Unlike an option tag, the term reads like a title. What remains to tell it from one is the
    // description, set 28 points further in.
    QTest::newRow("definition term over an indented description")
        << L{{72, 200, 10, Font::TimesBold, "Buffer"},
             {100, 212, 10, Font::Times, "A region of memory that holds data while"},
             {100, 224, 10, Font::Times, "it moves from one place to another one."}};
    QTest::newRow("terms with one-line descriptions")
        << L{{72, 200, 10, Font::TimesBold, "Cache"},
             {100, 212, 10, Font::Times, "A store of recent results"},
             {72, 228, 10, Font::TimesBold, "Queue"},
             {100, 240, 10, Font::Times, "A line of waiting jobs"}};
}

void TestHeadingCleanup::boldBodyTextThatIsNoHeading()
{
    QFETCH(QList<testpdf::TextLine>, lines);
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    page.lines.push_back({72, 80, 18, Font::HelveticaBold, "Reference"});
    HeadingFixture::addBody(page, 110, 6);
    // The rows' lines have to fit between the body text that starts at 110 and the one that starts
    // at 290; the present rows use 182 to 280.
    for (const testpdf::TextLine& line : lines)
        page.lines.push_back(line);
    HeadingFixture::addBody(page, 290, 6);
    // Same face and size as the option tag and the definition terms above. Ignoring bold text at
    // the body size altogether would therefore fail the test too.
    page.lines.push_back({72, 380, 10, Font::TimesBold, "Limits"});
    HeadingFixture::addBody(page, 396, 6);
    QCOMPARE(m_fixture.headings(pdf), (Headings{{"Reference", 1}, {"Limits", 2}}));
}

void TestHeadingCleanup::numberedTitleWithATypewriterName()
{
    // Sections named after tools, the name set in typewriter as commands are, at the size
    // of the document's code: the title's text-face number says it is no line of code.
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    double y = 80;
    for (const char* name : {"dpkg-buildpackage", "debconf-communicate", "fakeroot-tcp"}) {
        // Number and name are two pieces in different fonts on one baseline, expected back as one
        // title joined by a space. All three sections carry the same number, and with no shallower
        // heading in the document its three parts still give level 1.
        page.lines.push_back({72, y, 10, Font::HelveticaBold, "1.1.2."});
        page.lines.push_back({104, y, 10, Font::CourierBold, name});
        HeadingFixture::addBody(page, y + 16, 3);
        // These commands, in Courier at 10 points, give the document code of the same size as the
        // names and containing them, so neither size nor words mark the names as titles.
        page.lines.push_back({90, y + 56, 10, Font::Courier, std::string("$ ") + name + " --help | less"});
        page.lines.push_back({90, y + 68, 10, Font::Courier, std::string("$ ") + name + " --version"});
        HeadingFixture::addBody(page, y + 86, 3);
        y += 140;
    }
    const Headings found = m_fixture.headings(pdf);
    QCOMPARE(found, (Headings{{"1.1.2. dpkg-buildpackage", 1},
                              {"1.1.2. debconf-communicate", 1},
                              {"1.1.2. fakeroot-tcp", 1}}));
}

void TestHeadingCleanup::manualPageSectionsOverIndentedText_data()
{
    // Subsections in bold at the body size, half way in, right over their first option tag.
    QTest::addColumn<QStringList>("subsections");
    QTest::addColumn<bool>("examples"); // a command in bold, indented further than the text, after each
    QTest::newRow("sections and option tags") << QStringList{} << false;
    // One subsection begins with a number and the other does not, yet both are expected at level
    // 2.
    QTest::newRow("subsections over option tags") << QStringList{"Main commands", "2 Helper commands"} << false;
    QTest::newRow("subsections with example commands")
        << QStringList{"Main commands", "Helper commands", "Other commands", "Simple approach", "Safer approach",
                       "Faster approach"}
        << true;
}

void TestHeadingCleanup::manualPageSectionsOverIndentedText()
{
    // groff's manual page: section names a size step above the body, their text indented
    // below them as a definition's is, and inside a section option tags at the body size.
    QFETCH(QStringList, subsections);
    QFETCH(bool, examples);
    testpdf::TestPdfWriter pdf;
    testpdf::Page* page = &pdf.addPage();
    double y = 80;
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION"}) {
        page->lines.push_back({72, y, 11, Font::TimesBold, section});
        HeadingFixture::addBody(*page, y + 14, 3, Font::Times, 108);
        y += 70;
    }
    Headings expected{{"NAME", 1}, {"SYNOPSIS", 1}, {"DESCRIPTION", 1}};
    // An empty list still gets one round, so the option tags are drawn without a subsection above
    // them. The index into the list is used only behind the isEmpty check.
    for (int i = 0; i < std::max(1, int(subsections.size())); ++i) {
        // A round takes at most 12 + 100 + 96 = 208 points, so one begun at 560 ends by 768. In
        // the row with examples the first three start at 290, 402 and 514, and the fourth, due at
        // 722, opens a new page.
        if (y > 560) {
            page = &pdf.addPage();
            y = 80;
        }
        if (!subsections.isEmpty()) {
            page->lines.push_back({87, y, 10, Font::TimesBold, subsections[i].toStdString()});
            expected.append({subsections[i], 2});
            y += 12;
        }
        // The tag has the font and size of the subsection above it and differs by its indent, 108
        // against 87. It is never added to the expected list.
        page->lines.push_back({108, y, 10, Font::TimesBold, "-v, --verbose"});
        HeadingFixture::addBody(*page, y + 12, 2, Font::Times, 144);
        page->lines.push_back({108, y + 44, 10, Font::TimesBold, "-q, --quiet"});
        HeadingFixture::addBody(*page, y + 56, 2, Font::Times, 144);
        y += 100;
        // The first two rounds go without an example, so subsections there are 112 points apart,
        // while those on the second page are 208 apart.
        if (examples && i >= 2) {
            // Wider space after an example than after text: the subsections' spacing varies.
            page->lines.push_back({184, y, 10, Font::TimesBold, "$ find /tmp -name core -type f -print"});
            HeadingFixture::addBody(*page, y + 24, 2, Font::Times, 144);
            y += 96;
        }
    }
    QCOMPARE(m_fixture.headings(pdf), expected);
}

void TestHeadingCleanup::skippedNumberingDepthKeepsOneLevel()
{
    // "1.1.1.1" and "1.1.1.2" under "1.1", whose child "1.1.1" the document never prints.
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    double y = 80;
    for (const char* title : {"1 Introduction", "1.1 Setup", "1.1.1.1 First step", "1.1.1.2 Second step", "1.2 Usage"}) {
        page.lines.push_back({72, y, 12, Font::HelveticaBold, title});
        HeadingFixture::addBody(page, y + 18, 3);
        y += 70;
    }
    // Depth four in the number becomes level 3, one below "1.1", and the second such title stays
    // beside the first instead of sinking further. "1.2" then returns to level 2.
    QCOMPARE(m_fixture.headings(pdf), (Headings{{"1 Introduction", 1},
                                                {"1.1 Setup", 2},
                                                {"1.1.1.1 First step", 3},
                                                {"1.1.1.2 Second step", 3},
                                                {"1.2 Usage", 2}}));
}

void TestHeadingCleanup::repeatedTitleIsTreatedAlike_data()
{
    // One function a page, each with a "Description" line in a heading style: right below
    // the name at one place on the pages listed, elsewhere lower down, at another place on
    // each page.
    QTest::addColumn<QList<int>>("samePlace");
    QTest::addColumn<bool>("heading");
    // "Description" stands at 140 on three pages and at 224, 248, 296, 320 and 368 on the other
    // five, and is expected as a heading on all eight.
    QTest::newRow("heads more sections than it repeats") << QList<int>{0, 3, 6} << true;
    // Here six pages share the place. Pages 6 and 7 have the line at 344 and 368, yet it is
    // expected to go there too: the title is judged as a whole, not page by page.
    QTest::newRow("label repeated on most pages") << QList<int>{0, 1, 2, 3, 4, 5} << false;
}

void TestHeadingCleanup::repeatedTitleIsTreatedAlike()
{
    QFETCH(QList<int>, samePlace);
    QFETCH(bool, heading);
    testpdf::TestPdfWriter pdf;
    Headings expected;
    for (int p = 0; p < 8; ++p) {
        testpdf::Page& page = pdf.addPage();
        const std::string name = "db_function_" + std::string(1, char('a' + p));
        const bool same = samePlace.contains(p);
        const double y = same ? 140 : 200 + 24 * p;
        page.lines.push_back({72, 90, 16, Font::HelveticaBold, name});
        // The text above grows by two lines a page as the label moves down by 24 points, so the
        // label follows text on the lower pages instead of standing alone in a gap.
        HeadingFixture::addBody(page, 114, same ? 1 : 6 + 2 * p);
        page.lines.push_back({72, y, 12, Font::HelveticaBold, "Description"});
        HeadingFixture::addBody(page, y + 20, 20);
        expected.append({QString::fromStdString(name), 1});
        if (heading)
            expected.append({"Description", 2});
    }
    QCOMPARE(m_fixture.headings(pdf), expected);
}

// Runs the tests on a QCoreApplication, so no display is needed. The moc include has to follow
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestHeadingCleanup)
#include "tst_headingcleanup.moc"
