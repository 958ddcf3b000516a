#include "aiserviceserver.h"
#include "headingclassifier.h"
#include "headingdetector.h"
#include "headingfeatures.h"
#include "recognizer.h"
#include "textcolor.h"
#include "testpdfwriter.h"
#include "textextractor.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <set>

using testpdf::Font;

Q_DECLARE_METATYPE(testpdf::Font)

// The learned heading step: its features, and training, saving and loading its model.
class TestHeadingModel : public QObject {
    Q_OBJECT
private slots:
    void fontFaces_data();
    void fontFaces();
    void featuresDescribeEachBlock();
    void colourSetsHeadingsApartFromTheBody();
    void boxesAndColoursStartBlocks_data();
    void boxesAndColoursStartBlocks();
    void sansLeadsStartBlocks_data();
    void sansLeadsStartBlocks();
    void stripesAndCodeKeepTheirBlocks_data();
    void stripesAndCodeKeepTheirBlocks();
    void shadedAndColouredHeadingsAreFound_data();
    void shadedAndColouredHeadingsAreFound();
    void trainsSavesLoadsAndPredictsTheSameTwice();
    void trainingIsReproducible();
    void badModelFilesAreRefused_data();
    void badModelFilesAreRefused();
    void serverStartsOnlyWithAFittingModel();

private:
    struct Sample {
        aiservice::DocumentText document;
        std::vector<float> rows;
        std::vector<bool> headings;
        // The value of the named feature for one block; NaN, which compares to nothing, where
        // there is no such feature.
        float feature(size_t block, const char* name) const
        {
            const std::vector<std::string>& names = aiservice::HeadingFeatures::names();
            const size_t column = size_t(std::find(names.begin(), names.end(), name) - names.begin());
            return column < names.size() ? rows[block * names.size() + column] : std::nanf("");
        }
    };
    Sample sample(int seed);
    // The document's blocks and their feature rows; no headings marked.
    Sample analyse(const testpdf::TestPdfWriter& pdf);
    aiservice::HeadingClassifier::TrainingSet trainingSet(const std::vector<int>& seeds);
    static aiservice::HeadingClassifier::Parameters smallModel();
    QString trainedModel(const QString& name);

    QTemporaryDir m_dir;
    int m_files = 0;
};

static const char* const kBody[] = {
    "Body text is set in a smaller size and makes up most of the page,",
    "so that a reader can tell the size of the body from the headings",
    "that stand out of it by their size or by their weight on the page.",
};

// A small manual: a running head, numbered chapters and sections, body text. Which titles and
// how many body lines vary with the seed, so that documents differ.
TestHeadingModel::Sample TestHeadingModel::sample(int seed)
{
    testpdf::TestPdfWriter pdf;
    std::set<std::string> titles;
    for (int p = 0; p < 3; ++p) {
        testpdf::Page& page = pdf.addPage();
        page.lines.push_back({72, 40, 9, Font::Times, "A Small Manual"});
        double y = 90;
        const std::string chapter = std::to_string(p + 1) + " Chapter " + std::string(1, char('A' + (seed + p) % 26));
        page.lines.push_back({72, y, 18, Font::HelveticaBold, chapter});
        titles.insert(chapter);
        y += 30;
        for (int s = 0; s < 2; ++s) {
            const std::string section = std::to_string(p + 1) + "." + std::to_string(s + 1) + " Section "
                + std::string(1, char('a' + (seed * 3 + s) % 26));
            page.lines.push_back({72, y, 13, Font::HelveticaBold, section});
            titles.insert(section);
            y += 20;
            const int lines = 4 + (seed + s) % 4;
            for (int i = 0; i < lines; ++i, y += 12)
                page.lines.push_back({72, y, 10, Font::Times, kBody[(i + seed) % 3]});
            y += 10;
        }
    }
    Sample out = analyse(pdf);
    for (const aiservice::Block& block : out.document.blocks)
        out.headings.push_back(titles.count(block.text()) > 0);
    return out;
}

TestHeadingModel::Sample TestHeadingModel::analyse(const testpdf::TestPdfWriter& pdf)
{
    const QString path = m_dir.filePath(QStringLiteral("sample%1.pdf").arg(++m_files));
    std::string error;
    if (!pdf.write(path.toStdString(), &error))
        qFatal("cannot write %s: %s", qPrintable(path), error.c_str());
    Sample out;
    aiservice::HeadingDetector::TaggedLevels tagged;
    if (aiservice::Recognizer(1, aiservice::NdcLayout::Wrapped).extract(path.toStdString(), &out.document, &tagged))
        qFatal("cannot read %s", qPrintable(path));
    out.rows = aiservice::HeadingFeatures::compute(aiservice::HeadingDetector::featureInput(out.document, tagged));
    return out;
}

aiservice::HeadingClassifier::TrainingSet TestHeadingModel::trainingSet(const std::vector<int>& seeds)
{
    aiservice::HeadingClassifier::TrainingSet set;
    set.columns = aiservice::HeadingFeatures::count();
    for (int seed : seeds) {
        const Sample s = sample(seed);
        set.rows.insert(set.rows.end(), s.rows.begin(), s.rows.end());
        for (bool heading : s.headings)
            set.labels.push_back(heading ? 1.f : 0.f);
    }
    return set;
}

aiservice::HeadingClassifier::Parameters TestHeadingModel::smallModel()
{
    aiservice::HeadingClassifier::Parameters parameters;
    parameters.rounds = 20;
    parameters.maxDepth = 3;
    parameters.threads = 2;
    return parameters;
}

QString TestHeadingModel::trainedModel(const QString& name)
{
    aiservice::HeadingClassifier classifier;
    std::string error;
    const QString path = m_dir.filePath(name);
    if (!classifier.train(trainingSet({1, 2, 3}), aiservice::HeadingFeatures::names(), smallModel(), &error)
        || !classifier.save(path.toStdString(), &error))
        qFatal("cannot train: %s", error.c_str());
    return path;
}

void TestHeadingModel::fontFaces_data()
{
    QTest::addColumn<QString>("font");
    QTest::addColumn<bool>("italic");
    QTest::addColumn<bool>("monospace");
    QTest::addColumn<bool>("sans");
    QTest::newRow("Times roman") << "ABCDEF+Times-Roman" << false << false << false;
    QTest::newRow("Times italic") << "Times-Italic" << true << false << false;
    QTest::newRow("Helvetica oblique") << "Helvetica-BoldOblique" << true << false << true;
    QTest::newRow("Courier") << "Courier-Bold" << false << true << false;
    QTest::newRow("DejaVu Sans Mono") << "DejaVuSansMono" << false << true << false;
    QTest::newRow("DejaVu Sans") << "XYZABC+DejaVuSans-Bold" << false << false << true;
    QTest::newRow("TeX roman") << "CMR10" << false << false << false;
    QTest::newRow("TeX italic") << "CMTI10" << true << false << false;
    QTest::newRow("TeX typewriter") << "LMTT10" << false << true << false;
    QTest::newRow("TeX sans") << "CMSS10" << false << false << true;
    QTest::newRow("Latin Modern bold extended") << "LMBX12" << false << false << false;
}

void TestHeadingModel::fontFaces()
{
    QFETCH(QString, font);
    QFETCH(bool, italic);
    QFETCH(bool, monospace);
    QFETCH(bool, sans);
    const std::string name = font.toStdString();
    QCOMPARE(aiservice::TextExtractor::isItalicFontName(name), italic);
    QCOMPARE(aiservice::TextExtractor::isMonospaceFontName(name), monospace);
    QCOMPARE(aiservice::TextExtractor::isSansFontName(name) && !monospace, sans);
}

void TestHeadingModel::featuresDescribeEachBlock()
{
    const Sample s = sample(0);
    const std::vector<std::string>& names = aiservice::HeadingFeatures::names();
    QCOMPARE(s.rows.size(), s.document.blocks.size() * names.size());
    QCOMPARE(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    auto value = [&](size_t block, const char* name) { return s.feature(block, name); };
    bool sawRunningHead = false, sawChapter = false, sawSection = false;
    for (size_t i = 0; i < s.document.blocks.size(); ++i) {
        const std::string text = s.document.blocks[i].text();
        if (text == "A Small Manual") {
            sawRunningHead = true;
            QCOMPARE(value(i, "running"), 1.f);
        } else if (text.rfind("1 Chapter", 0) == 0) {
            sawChapter = true;
            QCOMPARE(value(i, "rel_size"), 1.8f);
            QCOMPARE(value(i, "bold"), 1.f);
            QCOMPARE(value(i, "numbering_depth"), 1.f);
            QCOMPARE(value(i, "first_on_page"), 1.f);
            QCOMPARE(value(i, "sans_share"), 9.f / 11); // the spaces between its words are in no face
            QCOMPARE(value(i, "running"), 0.f);
        } else if (text.rfind("1.2 Section", 0) == 0) {
            sawSection = true;
            QCOMPARE(value(i, "numbering_depth"), 2.f);
            QCOMPARE(value(i, "style_pages_share"), 1.f); // a section on each of the 3 pages
            QVERIFY(value(i, "gap_above") > 0.5f);
        } else if (!s.headings[i]) {
            QCOMPARE(value(i, "rel_size"), 1.f);
            QCOMPARE(value(i, "bold"), 0.f);
        }
    }
    QVERIFY(sawRunningHead && sawChapter && sawSection);
}

void TestHeadingModel::colourSetsHeadingsApartFromTheBody()
{
    // A word processor's colour-only heading style: the body's face and size, another colour.
    // A body line with a coloured link in it keeps the body's colour; a grey caption differs
    // from the body in lightness only.
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    testpdf::TextLine heading{72, 80, 10, Font::Helvetica, "Getting Started"};
    heading.rgb = 0x1B7F79;
    page.lines.push_back(heading);
    double y = 100;
    for (int i = 0; i < 6; ++i, y += 12)
        page.lines.push_back({72, y, 10, Font::Helvetica, kBody[i % 3]});
    page.lines.push_back({72, y, 10, Font::Helvetica, "See the reference manual at"});
    testpdf::TextLine link{212, y, 10, Font::Helvetica, "manual"};
    link.rgb = 0x0000EE;
    page.lines.push_back(link);
    y += 12;
    for (int i = 0; i < 6; ++i, y += 12)
        page.lines.push_back({72, y, 10, Font::Helvetica, kBody[i % 3]});
    testpdf::TextLine caption{72, y + 20, 10, Font::Helvetica, "Figure 1 A caption"};
    caption.gray = 0.4;
    page.lines.push_back(caption);

    const Sample s = analyse(pdf);
    auto value = [&](size_t block, const char* name) { return s.feature(block, name); };
    bool sawHeading = false, sawLink = false, sawCaption = false;
    for (size_t i = 0; i < s.document.blocks.size(); ++i) {
        const std::string text = s.document.blocks[i].text();
        if (text == "Getting Started") {
            sawHeading = true;
            QVERIFY(aiservice::TextColor::distance(s.document.blocks[i].color, 0x1B7F79) < 0.01);
            QCOMPARE(value(i, "rel_size"), 1.f);
            QVERIFY(value(i, "color_distance") > 0.45f);
            QVERIFY(value(i, "saturation") > 0.7f);
            QVERIFY(value(i, "color_share") < 0.05f);
        } else if (text.rfind("Figure 1", 0) == 0) {
            sawCaption = true;
            QVERIFY(value(i, "color_distance") > 0.3f);
            QCOMPARE(value(i, "saturation"), 0.f);
            QVERIFY(value(i, "lightness") > 0.3f);
        } else {
            sawLink = sawLink || text.find("manual at manual") != std::string::npos;
            QCOMPARE(s.document.blocks[i].color, 0u);
            QCOMPARE(value(i, "color_distance"), 0.f);
            QCOMPARE(value(i, "lightness"), 0.f);
            QVERIFY(value(i, "color_share") > 0.8f);
        }
    }
    QVERIFY(sawHeading && sawLink && sawCaption);
}

void TestHeadingModel::boxesAndColoursStartBlocks_data()
{
    QTest::addColumn<double>("fill"); // grey of a box under the first line; -1 for none
    QTest::addColumn<double>("gray"); // of the first line
    QTest::addColumn<unsigned>("rgb");
    QTest::addColumn<QString>("first");
    QTest::addColumn<bool>("apart"); // the first line is a block of its own
    QTest::newRow("white on a dark bar") << 0.2 << 1.0 << 0u << "Getting Started" << true;
    QTest::newRow("on a light box") << 0.9 << 0.0 << 0u << "Getting Started" << true;
    QTest::newRow("on a box in the page's colour") << 1.0 << 0.0 << 0u << "Getting Started" << false;
    QTest::newRow("in a colour of its own") << -1.0 << 0.0 << 0x1B7F79u << "Getting Started" << true;
    QTest::newRow("a link that fills the line") << -1.0 << 0.0 << 0x0000EEu << kBody[2] << false;
    QTest::newRow("in the body's colour") << -1.0 << 0.0 << 0u << "Getting Started" << false;
}

// A line at the body's size and face, set as close to the paragraph after it as the
// paragraph's own lines, is a block of its own where it stands on a box or bar of its own or
// is wholly in another colour than the lines after it, and ends short of the line's end.
void TestHeadingModel::boxesAndColoursStartBlocks()
{
    QFETCH(double, fill);
    QFETCH(double, gray);
    QFETCH(unsigned, rgb);
    QFETCH(QString, first);
    QFETCH(bool, apart);
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    if (fill >= 0)
        page.fills.push_back({{66, 792 - 85, 546, 792 - 70}, fill});
    testpdf::TextLine lead{72, 80, 10, Font::Helvetica, first.toStdString()};
    lead.gray = gray;
    lead.rgb = rgb;
    page.lines.push_back(lead);
    for (int i = 0; i < 6; ++i)
        page.lines.push_back({72, 92 + 12.0 * i, 10, Font::Helvetica, kBody[i % 3]});

    const Sample s = analyse(pdf);
    QVERIFY(!s.document.blocks.empty());
    const std::string text = s.document.blocks[0].text();
    if (apart) {
        QCOMPARE(QString::fromStdString(text), first);
        QCOMPARE(s.document.blocks.size(), size_t(2));
    } else {
        QVERIFY2(text.rfind(first.toStdString() + " " + kBody[0], 0) == 0, text.c_str());
        QCOMPARE(s.document.blocks.size(), size_t(1));
    }
}

void TestHeadingModel::sansLeadsStartBlocks_data()
{
    QTest::addColumn<bool>("above"); // a serif paragraph before the line
    QTest::addColumn<int>("lead"); // the line's font
    QTest::addColumn<int>("body"); // the paragraphs' font
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("apart"); // the line is a block of its own
    const int sans = int(Font::Helvetica), serif = int(Font::Times);
    QTest::newRow("sans between serif paragraphs") << true << sans << serif << "Standardized hook names" << true;
    QTest::newRow("sans at the top over serif") << false << sans << serif << "Standardized hook names" << true;
    QTest::newRow("sans that fills the line") << true << sans << serif << kBody[1] << false;
    QTest::newRow("serif among serif") << true << serif << serif << "Standardized hook names" << false;
    QTest::newRow("sans among sans") << true << sans << sans << "Standardized hook names" << false;
}

// A line in the body's size set in a sans face among serif text, as close to its paragraph as
// the paragraph's own lines, is a block of its own where it ends short of the line's end.
void TestHeadingModel::sansLeadsStartBlocks()
{
    QFETCH(bool, above);
    QFETCH(int, lead);
    QFETCH(int, body);
    QFETCH(QString, text);
    QFETCH(bool, apart);
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    double y = 80;
    if (above)
        for (int i = 0; i < 3; ++i, y += 12)
            page.lines.push_back({72, y, 10, Font(body), kBody[i % 3]});
    page.lines.push_back({72, y, 10, Font(lead), text.toStdString()});
    for (int i = 0; i < 6; ++i)
        page.lines.push_back({72, y + 12 * (i + 1), 10, Font(body), kBody[i % 3]});

    const Sample s = analyse(pdf);
    QStringList blocks;
    for (const aiservice::Block& block : s.document.blocks)
        blocks << QString::fromStdString(block.text());
    if (apart) {
        QCOMPARE(blocks.size(), above ? 3 : 2);
        QCOMPARE(blocks[above ? 1 : 0], text);
    } else {
        QCOMPARE(blocks.size(), 1);
    }
}

void TestHeadingModel::stripesAndCodeKeepTheirBlocks_data()
{
    QTest::addColumn<QString>("shading"); // "stripes": 0.9 and 0.8 in turn under every line;
                                          // "first": a box under the first line; "box": one box
                                          // under the text, right of line numbers in the margin
    QTest::addColumn<Font>("font");
    QTest::newRow("lines striped in turn") << "stripes" << Font::Helvetica;
    QTest::newRow("code, its first line on a box") << "first" << Font::Courier;
    QTest::newRow("short lines numbered beside a box") << "box" << Font::Helvetica;
}

// Stripes that shade lines in turn make one box, code reads as it did without boxes, and a
// short line whose number in the margin stands off the box is on neither: a paragraph on them
// stays one block.
void TestHeadingModel::stripesAndCodeKeepTheirBlocks()
{
    QFETCH(QString, shading);
    QFETCH(Font, font);
    const bool numbered = shading == QLatin1String("box");
    testpdf::TestPdfWriter pdf;
    testpdf::Page& page = pdf.addPage();
    if (numbered)
        page.fills.push_back({{86, 792 - 80 - 12 * 6 - 3, 546, 792 - 80 + 9}, 0.9});
    std::string first;
    for (int i = 0; i < 7; ++i) {
        const double y = 80 + 12.0 * i;
        if (shading == QLatin1String("stripes") || (shading == QLatin1String("first") && i == 0))
            page.fills.push_back({{66, 792 - y - 3, 546, 792 - y + 9}, i % 2 ? 0.8 : 0.9});
        const std::string text = i == 0 ? "Getting Started" : i % 2 ? "}" : kBody[(i / 2) % 3];
        if (numbered) {
            page.lines.push_back({72, y, 10, font, std::to_string(i + 1)});
            page.lines.push_back({90, y, 10, font, text});
        } else {
            page.lines.push_back({72, y, 10, font, text});
        }
        if (i < 2)
            first += (numbered ? std::to_string(i + 1) + " " : std::string()) + text + " ";
    }
    const Sample s = analyse(pdf);
    QCOMPARE(s.document.blocks.size(), size_t(1));
    QVERIFY2(s.document.blocks[0].text().rfind(first, 0) == 0, s.document.blocks[0].text().c_str());
}

void TestHeadingModel::shadedAndColouredHeadingsAreFound_data()
{
    QTest::addColumn<double>("fill"); // grey of the bar under each heading; -1 for none
    QTest::addColumn<double>("gray"); // of the heading's text
    QTest::addColumn<unsigned>("rgb");
    // Lines set on boxes like the headings' bars in every section, which are no headings:
    // "note", a sentence; "table", a shaded header row of three cells over two rows ("cells",
    // each cell shaded on a box of its own); "code", a line in a typewriter face; "small", a
    // listing's line in a text face a point smaller than the body; "lone", a line on a box of a
    // height of its own, in the first section alone; "result", a box of its own height close
    // under the paragraph that leads to it, further from the paragraph after it, and at the top
    // of the pages; "broken", a listing at the foot of a page whose last line goes on on a box
    // at the top of the next; "term", a term of a definition list on a box, its description
    // indented under it; "titled", a box's title on a darker bar over the box's own text;
    // "quote", a quotation on an indented box; "cell", the header of a table of one column over
    // a short cell; "alike", a line on a bar of its own height spaced alike above and below;
    // "caption", a figure's caption on a bar close under the figure.
    // All but "result" and "alike" are spaced as the headings are.
    QTest::addColumn<QString>("boxed");
    QTest::newRow("white on a dark bar") << 0.25 << 1.0 << 0u << QString();
    QTest::newRow("in a colour of its own") << -1.0 << 0.0 << 0x1B7F79u << QString();
    QTest::newRow("black on a light bar") << 0.9 << 0.0 << 0u << QString();
    QTest::newRow("light bars and one-line notes") << 0.9 << 0.0 << 0u << "note";
    QTest::newRow("light bars and shaded table headers") << 0.9 << 0.0 << 0u << "table";
    QTest::newRow("light bars and table headers shaded cell by cell") << 0.9 << 0.0 << 0u << "cells";
    QTest::newRow("light bars and code on light boxes") << 0.9 << 0.0 << 0u << "code";
    QTest::newRow("light bars and smaller lines on light boxes") << 0.9 << 0.0 << 0u << "small";
    QTest::newRow("light bars and a line on a box of its own") << 0.9 << 0.0 << 0u << "lone";
    QTest::newRow("light bars and results on boxes") << 0.9 << 0.0 << 0u << "result";
    QTest::newRow("light bars and listings broken over pages") << 0.9 << 0.0 << 0u << "broken";
    QTest::newRow("light bars and terms on boxes") << 0.9 << 0.0 << 0u << "term";
    QTest::newRow("light bars and titled boxes") << 0.9 << 0.0 << 0u << "titled";
    QTest::newRow("light bars and quotations on indented boxes") << 0.9 << 0.0 << 0u << "quote";
    QTest::newRow("light bars and headers of one-column tables") << 0.9 << 0.0 << 0u << "cell";
    QTest::newRow("light bars and lines on bars spaced alike") << 0.9 << 0.0 << 0u << "alike";
    QTest::newRow("light bars and captions on bars") << 0.9 << 0.0 << 0u << "caption";
}

// A word processor's or a style sheet's heading at the body's size and face, set apart from
// its paragraph by a bar under it or by its colour alone, as close to the paragraph as the
// paragraph's own lines: every one is taken for a heading (by the shipped model, or on a light
// bar that comes again by the bar), and no body line, nor any of the lines on boxes like the
// bars that head nothing.
void TestHeadingModel::shadedAndColouredHeadingsAreFound()
{
    QFETCH(double, fill);
    QFETCH(double, gray);
    QFETCH(unsigned, rgb);
    QFETCH(QString, boxed);
    static const char* const kTitles[] = { "Getting Started", "Installing the Tools", "Writing a Report",
                                           "Printing and Sharing", "Keeping Backups", "Where to Ask" };
    testpdf::TestPdfWriter pdf;
    std::set<std::string> titles;
    // A bar under the line whose baseline is at y, as wide as the text and 16 points high.
    auto bar = [](testpdf::Page& page, double y, double gray) {
        page.fills.push_back({{66, 792 - y - 5, 546, 792 - y + 11}, gray});
    };
    // A result on a box of its own height, as wide as the bars.
    auto result = [](testpdf::Page& page, double y, const std::string& value) {
        page.fills.push_back({{66, 792 - y - 7, 546, 792 - y + 13}, 0.9});
        page.lines.push_back({72, y, 10, Font::Helvetica, "The value is " + value});
    };
    const bool broken = boxed == QLatin1String("broken");
    const bool results = boxed == QLatin1String("result");
    for (int p = 0; p < 3; ++p) {
        testpdf::Page& page = pdf.addPage();
        double y = 80;
        if ((broken || results) && p > 0) {
            if (broken) {
                bar(page, y, 0.9);
                page.lines.push_back({72, y, 10, Font::Helvetica, "done: " + std::to_string(p * 4) + " files written"});
            } else {
                result(page, y, "1.67 x 10 page " + std::to_string(p));
            }
            y += 14;
            for (int i = 0; i < 3; ++i, y += 12)
                page.lines.push_back({72, y, 10, Font::Helvetica, kBody[i]});
            y += 24;
        }
        for (int h = 0; h < 2; ++h) {
            const std::string title = kTitles[p * 2 + h];
            titles.insert(title);
            if (fill >= 0)
                bar(page, y, fill);
            testpdf::TextLine heading{72, y, 10, Font::Helvetica, title};
            heading.gray = gray;
            heading.rgb = rgb;
            page.lines.push_back(heading);
            y += 14;
            for (int paragraph = 0; paragraph < 2; ++paragraph, y += 8) {
                for (int i = 0; i < 5; ++i, y += 12)
                    page.lines.push_back({72, y, 10, Font::Helvetica, kBody[(i + paragraph) % 3]});
                if (paragraph > 0 || boxed.isEmpty() || broken || (boxed == QLatin1String("lone") && p + h > 0))
                    continue;
                // Each section's own words, so that none reads as running text.
                const std::string word = title.substr(0, title.find(' '));
                if (results) {
                    y += 6;
                    result(page, y, "9.11 x 10 " + word);
                    y += 30;
                    continue;
                }
                // Set apart from the paragraph above as a heading is, the paragraph after it as
                // close under it as under a heading (the loop adds 8), but for "alike".
                y += 24;
                double below = 14;
                if (boxed == QLatin1String("lone")) {
                    page.fills.push_back({{66, 792 - y - 7, 546, 792 - y + 13}, 0.9});
                    page.lines.push_back({72, y, 10, Font::Helvetica, "Changed in version 2"});
                } else if (boxed == QLatin1String("alike")) {
                    y -= 10;
                    page.fills.push_back({{66, 792 - y - 7, 546, 792 - y + 13}, 0.9});
                    page.lines.push_back({72, y, 10, Font::Helvetica, "Release 2 of " + word});
                    below = 20;
                } else if (boxed == QLatin1String("quote")) {
                    page.fills.push_back({{86, 792 - y - 5, 526, 792 - y + 11}, 0.9});
                    page.lines.push_back({92, y, 10, Font::Helvetica, "what " + word + " keeps, it keeps for good"});
                } else if (boxed == QLatin1String("cell")) {
                    page.fills.push_back({{66, 792 - y - 5, 300, 792 - y + 11}, 0.9});
                    page.lines.push_back({72, y, 10, Font::Helvetica, "Option " + word});
                    page.lines.push_back({72, y + 14, 10, Font::Helvetica, "on by default"});
                    below += 14 + 8;
                } else if (boxed == QLatin1String("caption")) {
                    // A figure, its caption close under it on a bar of its own width.
                    page.images.push_back({72, 792 - y - 100, 312, 792 - y + 10});
                    y += 110;
                    page.fills.push_back({{66, 792 - y - 5, 400, 792 - y + 11}, 0.9});
                    page.lines.push_back({72, y, 10, Font::Helvetica, "Figure " + std::to_string(p * 2 + h + 1) + " " + word});
                } else if (boxed == QLatin1String("term")) {
                    bar(page, y, 0.9);
                    page.lines.push_back({76, y, 10, Font::Helvetica, word + " folder"});
                    for (int i = 0; i < 2; ++i)
                        page.lines.push_back({100, y + 14 + 12 * i, 10, Font::Helvetica, kBody[i]});
                    below += 24 + 8;
                } else if (boxed == QLatin1String("titled")) {
                    bar(page, y, 0.8);
                    page.lines.push_back({72, y, 10, Font::Helvetica, "Before " + word});
                    page.fills.push_back({{66, 792 - y - 5 - 2 - 28, 546, 792 - y - 5 - 2}, 0.95});
                    for (int i = 0; i < 2; ++i)
                        page.lines.push_back({72, y + 16 + 12 * i, 10, Font::Helvetica, kBody[i]});
                    below += 24 + 8;
                } else if (boxed == QLatin1String("note")) {
                    bar(page, y, 0.9);
                    page.lines.push_back({72, y, 10, Font::Helvetica, "Note: keep a copy of what " + word + " changes."});
                } else if (boxed == QLatin1String("code") || boxed == QLatin1String("small")) {
                    bar(page, y, 0.9);
                    const bool code = boxed == QLatin1String("code");
                    page.lines.push_back({72, y, code ? 10.0 : 9.0, code ? Font::Courier : Font::Helvetica,
                                          "make install DESTDIR=/tmp/" + word});
                } else {
                    // The header row's cells shaded on one bar, or each on a box of its own.
                    if (boxed == QLatin1String("table"))
                        bar(page, y, 0.9);
                    const std::string cells[3][3] = { { "Name", "Size", word }, { "report.txt", "12 kB", "Monday" },
                                                      { "notes.txt", "3 kB", "Friday" } };
                    for (int cell = 0; cell < 3; ++cell) {
                        if (boxed == QLatin1String("cells"))
                            page.fills.push_back({{66 + 160.0 * cell, 792 - y - 5, 226 + 160.0 * cell, 792 - y + 11}, 0.9});
                        for (int row = 0; row < 3; ++row)
                            page.lines.push_back({72 + 160.0 * cell, y + 14 * row, 10, Font::Helvetica, cells[row][cell]});
                    }
                    below += 28;
                }
                y += below - 8;
            }
            y += 16;
        }
        if (broken && p < 2) {
            // The listing's box is cut at the foot of the page; its last line goes on over the page.
            page.fills.push_back({{66, 792 - y - 5 - 12, 546, 792 - y + 11}, 0.9});
            for (int i = 0; i < 2; ++i, y += 12)
                page.lines.push_back({72, y, 10, Font::Helvetica, "cp -r report" + std::to_string(i) + " backup/"});
        }
    }
    const QString path = m_dir.filePath(QStringLiteral("shaded%1.pdf").arg(++m_files));
    std::string error;
    QVERIFY2(pdf.write(path.toStdString(), &error), error.c_str());
    auto classifier = std::make_shared<aiservice::HeadingClassifier>();
    QVERIFY2(classifier->load(aiservice::HeadingClassifier::defaultModelPath(), aiservice::HeadingFeatures::names(),
                              &error),
             error.c_str());
    aiservice::DocumentText document;
    std::vector<int> levels;
    QVERIFY(!aiservice::Recognizer(1, aiservice::NdcLayout::Wrapped, classifier)
                 .analyse(path.toStdString(), &document, &levels));
    QCOMPARE(levels.size(), document.blocks.size());
    std::set<std::string> found;
    for (size_t i = 0; i < document.blocks.size(); ++i) {
        const std::string text = document.blocks[i].text();
        if (titles.count(text)) {
            QVERIFY2(levels[i] > 0, text.c_str());
            found.insert(text);
        } else {
            QVERIFY2(levels[i] == 0, text.c_str());
        }
    }
    QCOMPARE(found, titles);
}

void TestHeadingModel::trainsSavesLoadsAndPredictsTheSameTwice()
{
    const aiservice::HeadingClassifier::TrainingSet set = trainingSet({1, 2, 3});
    aiservice::HeadingClassifier trained;
    std::string error;
    QVERIFY2(trained.train(set, aiservice::HeadingFeatures::names(), smallModel(), &error), error.c_str());
    const QString path = m_dir.filePath(QStringLiteral("model.json"));
    QVERIFY2(trained.save(path.toStdString(), &error), error.c_str());

    const Sample unseen = sample(11);
    const std::vector<float> expected = trained.predict(unseen.rows, aiservice::HeadingFeatures::count());
    QCOMPARE(expected.size(), unseen.document.blocks.size());

    aiservice::HeadingClassifier loaded;
    QVERIFY2(loaded.load(path.toStdString(), aiservice::HeadingFeatures::names(), &error), error.c_str());
    QCOMPARE(loaded.threshold(), smallModel().threshold);
    for (int run = 0; run < 2; ++run)
        QCOMPARE(loaded.predict(unseen.rows, aiservice::HeadingFeatures::count()), expected);
    // Rows enough for several slices predicted at once: each row keeps its own value.
    std::vector<float> many, manyExpected;
    while (manyExpected.size() < 10000) {
        many.insert(many.end(), unseen.rows.begin(), unseen.rows.end());
        manyExpected.insert(manyExpected.end(), expected.begin(), expected.end());
    }
    QCOMPARE(loaded.predict(many, aiservice::HeadingFeatures::count()), manyExpected);

    // What it learned holds on a document it did not see, through the detector's step too.
    const std::vector<int> levels = aiservice::HeadingDetector(&loaded).detect(unseen.document);
    for (size_t i = 0; i < unseen.document.blocks.size(); ++i) {
        const std::string text = unseen.document.blocks[i].text();
        QVERIFY2((expected[i] >= 0.5f) == unseen.headings[i], text.c_str());
        QVERIFY2((levels[i] > 0) == unseen.headings[i], text.c_str());
        if (unseen.headings[i])
            QCOMPARE(levels[i], text.find('.') != std::string::npos ? 2 : 1);
    }
}

void TestHeadingModel::trainingIsReproducible()
{
    QFile first(trainedModel(QStringLiteral("first.json"))), second(trainedModel(QStringLiteral("second.json")));
    QVERIFY(first.open(QIODevice::ReadOnly) && second.open(QIODevice::ReadOnly));
    const QByteArray bytes = first.readAll();
    QVERIFY(bytes.size() > 1000);
    QCOMPARE(second.readAll(), bytes);
}

void TestHeadingModel::badModelFilesAreRefused_data()
{
    QTest::addColumn<QByteArray>("content"); // empty with noFile: no file at all
    QTest::addColumn<bool>("noFile");
    QTest::newRow("missing") << QByteArray() << true;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("not JSON") << QByteArray("\x89PNG garbage \x01\x02") << false;
    QTest::newRow("empty object") << QByteArray("{}") << false;
    QTest::newRow("truncated model") << QByteArray("{\"learner\": {\"attributes\": {}, \"gradient_booster\": {")
                                     << false;
}

void TestHeadingModel::badModelFilesAreRefused()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, noFile);
    const QString path = m_dir.filePath(QStringLiteral("bad-%1.json").arg(++m_files));
    if (!noFile) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    aiservice::HeadingClassifier classifier;
    std::string error;
    QVERIFY(!classifier.load(path.toStdString(), aiservice::HeadingFeatures::names(), &error));
    QVERIFY(!classifier.isReady());
    QVERIFY2(error.find(path.toStdString()) != std::string::npos, error.c_str());
    QVERIFY(classifier.predict(std::vector<float>(aiservice::HeadingFeatures::count(), 1.f),
                               aiservice::HeadingFeatures::count())
                .empty());
}

void TestHeadingModel::serverStartsOnlyWithAFittingModel()
{
    // A model trained on other features is refused as well as a missing one.
    std::vector<std::string> otherNames = aiservice::HeadingFeatures::names();
    std::swap(otherNames.front(), otherNames.back());
    aiservice::HeadingClassifier classifier;
    std::string error;
    const QString path = trainedModel(QStringLiteral("trained.json"));
    QVERIFY(!classifier.load(path.toStdString(), otherNames, &error));
    QVERIFY2(error.find("other features") != std::string::npos, error.c_str());

    QFile corrupt(m_dir.filePath(QStringLiteral("corrupt.json")));
    QVERIFY(corrupt.open(QIODevice::WriteOnly));
    corrupt.write("{\"learner\": ");
    corrupt.close();
    for (const QString& model : {m_dir.filePath(QStringLiteral("nowhere.json")), corrupt.fileName()}) {
        aiservice::ServerSettings settings;
        settings.modelPath = model.toStdString();
        aiservice::Server server(settings);
        QVERIFY(!server.start(&error));
        QVERIFY2(error.find(model.toStdString()) != std::string::npos, error.c_str());
    }
    aiservice::ServerSettings settings;
    settings.modelPath = path.toStdString();
    aiservice::Server server(settings);
    QVERIFY2(server.start(&error), error.c_str());
    server.stop();
}

QTEST_GUILESS_MAIN(TestHeadingModel)
#include "tst_headingmodel.moc"
