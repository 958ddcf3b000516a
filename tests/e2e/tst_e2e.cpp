/*
 * Runs the built program as a child process and checks what it leaves behind: exit status, both
 * output streams, the files in the folder and the bookmarks read back from the result.
 * knownHeadingsPdf() writes headings and records them in the same step, so expectedTitles() and
 * titlesOf(outlineOf()) can be compared as plain lists. Runs without --service use the program's
 * embedded service. Tests that need a chosen answer point the program at a ScriptedService inside
 * the test process, and so run it through ProgramRun, whose waits keep the event loop turning.
 * Each test works in its own temporary folder, made by init().
 */
#include "npdfdocument.h"
#include "npdfoutlinereader.h"
#include "npdfpagegeometry.h"
#include "programrun.h"
#include "scriptedservice.h"
#include "testpdfwriter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <qpdf/QPDF.hh>

#include <clocale>
#include <csignal>
#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace {
// Compared with ==, so it matches only the request that opens an upload, not the longer paths for
// parts and completion.
const char kUploadsPath[] = "/office/v5/ai/ext/file/uploads";
const char kFormatPath[] = "/office/v5/ai/generator/document/format";
const int kRunTimeoutMs = ProgramRun::kTimeoutMs;

// One heading as it was written into a test PDF. addHeading() appends them in reading order, so
// the list doubles as the expected outline.
struct KnownHeading {
    QString title;
    int depth;
    int page; // 0-based
    double x; // displayed, points from the left of the visible box
    double baseline; // displayed, points from its top
    double size;
};

// An unreadable file gives an empty array, which can't equal the 32 bytes of a real digest.
QByteArray fileHash(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// from is the baseline of the first line; the others follow 13 points apart. Six lines from 120
// end at 185, which leaves a clear gap before a heading at 230.
void addBody(testpdf::Page& page, double from, int lines)
{
    for (int i = 0; i < lines; ++i)
        page.lines.push_back({ 72, from + 13.0 * i, 10, testpdf::Font::Times,
            "Body text that runs across the page in the usual size, line " + std::to_string(i + 1) + "." });
}

// Writes the heading and records the same numbers, so page and expectation can't drift apart.
// pageIndex must be the index of page in the document; nothing here checks that.
void addHeading(testpdf::Page& page, QList<KnownHeading>* headings, int pageIndex, int depth, double baseline,
    const QString& title)
{
    // Level 1 is set in 20 points, every deeper level in 14, both well above the 10 points of the
    // body text.
    const double size = depth == 1 ? 20 : 14;
    page.lines.push_back({ 72, baseline, size, testpdf::Font::HelveticaBold, title.toStdString() });
    headings->append({ title, depth, pageIndex, 72, baseline, size });
}

// Four pages with numbered bold headings: upright, turned by 90 degrees, cropped,
// and turned by 270 degrees and cropped.
testpdf::TestPdfWriter knownHeadingsPdf(QList<KnownHeading>* headings, const QString& prefix = QString())
{
    testpdf::TestPdfWriter pdf;
    testpdf::Page* page = &pdf.addPage();
    // The four pages hold four level 1 and three level 2 headings. The summary lines expected in
    // several tests spell out these counts ("7 bookmarks added (level 1: 4, level 2: 3)"), so a
    // heading added here has to be counted there too. Despite its name prefix goes behind the
    // title: " of A" makes "1 Introduction of A".
    addHeading(*page, headings, 0, 1, 90, QStringLiteral("1 Introduction") + prefix);
    addBody(*page, 120, 6);
    addHeading(*page, headings, 0, 2, 230, QStringLiteral("1.1 Scope") + prefix);
    addBody(*page, 260, 6);
    addHeading(*page, headings, 0, 2, 380, QStringLiteral("1.2 Terms") + prefix);
    addBody(*page, 410, 6);

    page = &pdf.addPage();
    // Positions are still given as the reader sees the turned page, so the same 72 and 90 are
    // expected as on the upright one.
    page->rotate = 90;
    addHeading(*page, headings, 1, 1, 90, QStringLiteral("2 Rotated pages") + prefix);
    addBody(*page, 120, 6);
    addHeading(*page, headings, 1, 2, 260, QStringLiteral("2.1 Landscape tables") + prefix);
    addBody(*page, 290, 6);

    page = &pdf.addPage();
    page->hasCropBox = true;
    // Here 72 and 90 count from the visible box, not from the sheet. A destination that ignored
    // the crop box would be off by its margins.
    page->cropBox = { 40, 60, 560, 760 };
    addHeading(*page, headings, 2, 1, 90, QStringLiteral("3 Cropped pages") + prefix);
    addBody(*page, 120, 8);

    page = &pdf.addPage();
    page->rotate = 270;
    page->hasCropBox = true;
    page->cropBox = { 30, 40, 590, 770 };
    addHeading(*page, headings, 3, 1, 100, QStringLiteral("4 Turned and cropped") + prefix);
    addBody(*page, 130, 8);
    return pdf;
}

// One bookmark read back from a file, with its nesting turned into a depth that starts at 1.
struct OutlineLine {
    int depth;
    QString title;
    int page;
    QPointF displayed; // x from the left, y from the top of the visible box
};

// Walks the tree with each entry ahead of its children, so the list has the order in which a
// viewer shows the open outline. Each level of recursion adds 1 to depth.
void flatten(const std::vector<NPdfOutlineReader::Entry>& entries, int depth, QPDF& pdf, QList<OutlineLine>* out)
{
    const std::vector<QPDFObjectHandle>& pages = pdf.getAllPages();
    for (const NPdfOutlineReader::Entry& entry : entries) {
        // The point starts as NaN and stays so when the destination has no usable page or
        // position. Any comparison with NaN is false, so a tolerance check on such a line fails
        // instead of passing by chance.
        OutlineLine line { depth, entry.title, entry.destination.pageIndex, QPointF(qQNaN(), qQNaN()) };
        const int index = entry.destination.pageIndex;
        if (index >= 0 && index < int(pages.size()) && std::isfinite(entry.destination.x)
            && std::isfinite(entry.destination.y)) {
            const NPdfPageGeometry geometry = NPdfPageGeometry::fromPage(pages[size_t(index)]);
            const QPointF point = geometry.toDisplayed(QPointF(entry.destination.x, entry.destination.y));
            // toDisplayed() measures y from the bottom, the test data from the top. On a page
            // displayed 792 points high, a y of 702 becomes 90.
            line.displayed = QPointF(point.x(), geometry.displayedSize().height() - point.y());
        }
        out->append(line);
        flatten(entry.children, depth + 1, pdf, out);
    }
}

// A file that can't be opened gives an empty list and the error text is dropped, so a missing
// output shows up in the tests as a list without titles.
QList<OutlineLine> outlineOf(const QString& path)
{
    NPdfDocument document;
    QString error;
    QList<OutlineLine> lines;
    if (!document.open(path, &error))
        return lines;
    NPdfOutlineReader reader(*document.pdf());
    flatten(reader.read(), 1, *document.pdf(), &lines);
    return lines;
}

// Turns each bookmark into one line that QCOMPARE can show when it differs: depth 1, title "1
// Introduction" and page index 0 give "1 1 Introduction p1". Positions are left out, as they need
// a tolerance.
QStringList titlesOf(const QList<OutlineLine>& lines)
{
    QStringList titles;
    for (const OutlineLine& line : lines)
        titles << QStringLiteral("%1 %2 p%3").arg(line.depth).arg(line.title).arg(line.page + 1);
    return titles;
}

// Must build its lines in exactly the form titlesOf() uses, since the two lists are compared as
// strings.
QStringList expectedTitles(const QList<KnownHeading>& headings)
{
    QStringList titles;
    for (const KnownHeading& heading : headings)
        titles << QStringLiteral("%1 %2 p%3").arg(heading.depth).arg(heading.title).arg(heading.page + 1);
    return titles;
}

// Hidden entries are listed as well, so a temporary file left under a dotted name would be
// noticed. The result is sorted by name, and the lists it is compared with have to be in that
// order.
QStringList folderEntries(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

// An ndc document with one level-1 heading on a US Letter page, in the plain layout.
QJsonObject gateNdc()
{
    // The numbers are twentieths of a point: 1440 / 20 = 72, so the heading starts one inch from
    // the left and the top. The page below is 12240 / 20 = 612 by 15840 / 20 = 792 points.
    const QJsonObject block { { "id", "1" }, { "page_index", 0 },
        { "bounding_box", QJsonObject { { "x1", 1440 }, { "y1", 1440 }, { "x2", 6000 }, { "y2", 1840 } } },
        { "para", QJsonObject { { "runs", QJsonArray { QJsonObject { { "text", "Gate heading" } } } } } } };
    return QJsonObject { { "version", "2.0" },
        { "prop",
            QJsonObject { { "page_props",
                QJsonArray { QJsonObject { { "rotate", 0 },
                    { "size", QJsonObject { { "width", 12240 }, { "height", 15840 } } } } } } } },
        { "tree", QJsonObject { { "blocks", QJsonArray { block } } } } };
}

QByteArray formatAnswer(const QString& ndcUrl)
{
    // The id "1" has to match the block's id in gateNdc(); it is what ties the level 1 tag to the
    // text "Gate heading".
    const QJsonArray formatting { QJsonObject { { "tag_code", "catalog_h1" }, { "ids", QJsonArray { "1" } } } };
    return QJsonDocument(QJsonObject { { "pdf_ndc_path", ndcUrl }, { "formatting_data", formatting } })
        .toJson(QJsonDocument::Compact);
}
}

// QtTest runs every private slot as a test, in the order declared here. A slot ending in _data
// fills the rows for the test of the same name, which then runs once for each row. The helpers
// below are plain private functions, so they are not run as tests.
class TestEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void knownHeadingsBecomeBookmarks();
    void demoManualIsTheSameInACommaDecimalLocale();
    void existingBookmarks_data();
    void existingBookmarks();
    void replaceOnItsOwnOutputDoesNotDouble();
    void failureExitsOneWithTheModuleLine_data();
    void failureExitsOneWithTheModuleLine();
    void verboseShowsTheLogLines();
    void stopSignalLeavesNoOutput_data();
    void stopSignalLeavesNoOutput();
    void twoFilesWithTwoJobs();
    void twoJobsRunAtOnce();
    void fileProblemsExitThreeBeforeAnyUpload_data();
    void fileProblemsExitThreeBeforeAnyUpload();
    void usageErrors_data();
    void usageErrors();
    void outputIntoAPipe();
    void missingAddons_data();
    void missingAddons();
    void helpShowsEveryCommandAndOption();
    void progressOnATerminalUpdatesInPlace();

private:
    QString path(const QString& name) const { return m_dir->filePath(name); }
    // Gives the full path of the written file, or an empty string when writing failed. The
    // writer's error text is not passed on.
    QString writePdf(const testpdf::TestPdfWriter& pdf, const QString& name)
    {
        const QString file = path(name);
        std::string error;
        return pdf.write(file.toStdString(), &error) ? file : QString();
    }

    // Replaced by each init(); the folder and everything in it is deleted with the old object.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestEndToEnd::initTestCase()
{
    qRegisterMetaType<QProcess::ExitStatus>("QProcess::ExitStatus");
}

// QtTest calls this before every test and before every data row. Each run therefore starts with an
// empty folder, which the exact folder listings in the tests rely on.
void TestEndToEnd::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// The main path from start to end, with the embedded service: bookmarks and their positions, the
// untouched input, the messages, and the files named by --events and --log.
void TestEndToEnd::knownHeadingsBecomeBookmarks()
{
    QList<KnownHeading> headings;
    const QString input = writePdf(knownHeadingsPdf(&headings), QStringLiteral("known.pdf"));
    QVERIFY(!input.isEmpty());
    const QByteArray before = fileHash(input);
    // No -o is passed, so this is the name the program has to derive itself: "-bookmarked" goes in
    // before the extension.
    const QString output = path(QStringLiteral("known-bookmarked.pdf"));
    const QString events = path(QStringLiteral("events.jsonl"));
    const QString log = path(QStringLiteral("run.log"));

    const ProgramResult result = runProgram({ input, QStringLiteral("--events"), events, QStringLiteral("--log"), log });
    QVERIFY2(result.status == 0, qPrintable(result.err));

    // Every heading, in order, at its level and page, with its destination on the
    // heading's top left corner as the page is displayed.
    const QList<OutlineLine> lines = outlineOf(output);
    // Equal lists also have equal lengths, which keeps lines.at(i) in range in the loop below.
    QCOMPARE(titlesOf(lines), expectedTitles(headings));
    for (int i = 0; i < headings.size(); ++i) {
        const KnownHeading& heading = headings.at(i);
        const QPointF point = lines.at(i).displayed;
        const QString where = QStringLiteral("%1: displayed (%2, %3), heading at x %4, baseline %5")
                                  .arg(heading.title)
                                  .arg(point.x())
                                  .arg(point.y())
                                  .arg(heading.x)
                                  .arg(heading.baseline);
        // The point may miss the left edge by 3 points. Its height must lie between 3 points above
        // the top of the letters and half the type size above the baseline: for baseline 90 and
        // size 20 that is 67 to 80, for baseline 230 and size 14 it is 213 to 223.
        QVERIFY2(qAbs(point.x() - heading.x) <= 3, qPrintable(where));
        QVERIFY2(point.y() >= heading.baseline - heading.size - 3 && point.y() <= heading.baseline - heading.size / 2,
            qPrintable(where));
    }

    // The input must be byte for byte what it was, and the folder may hold only the four named
    // files, so a leftover temporary file fails the test too.
    QCOMPARE(fileHash(input), before);
    QCOMPARE(folderEntries(m_dir->path()),
        (QStringList { "events.jsonl", "known-bookmarked.pdf", "known.pdf", "run.log" }));

    // Nothing on stdout, which is for data only; one summary line on stderr after
    // the progress: bookmarks by level, where the file is, how long it took.
    QCOMPARE(result.out, QString());
    // Progress comes first on stderr, so the summary is the last line once the final newline is
    // trimmed.
    const QString summary = result.err.trimmed().split(QLatin1Char('\n')).last();
    QVERIFY2(summary.startsWith(input + QStringLiteral(": 7 bookmarks added (level 1: 4, level 2: 3), written to ")
                 + QFileInfo(output).absoluteFilePath() + QStringLiteral(" in ")),
        qPrintable(summary));
    QVERIFY2(summary.contains(QRegularExpression(
                 QStringLiteral("\\(opening [0-9.]+ s, upload [0-9.]+ s, recognition [0-9.]+ s, download [0-9.]+ s, writing [0-9.]+ s\\)$"))),
        qPrintable(summary));
    // Plain progress on a pipe: each stage on its own line, in order.
    int from = 0;
    // Each search starts where the previous stage was found, which checks the order as well as the
    // presence. indexOf() gives -1 for a stage that is absent or came too early, and that is below
    // from even while from is 0.
    for (const char* stage : { ": upload of ", ": upload part 1/1, ", ": recognition\n", ": download\n",
             ": writing bookmarks\n" }) {
        const int at = result.err.indexOf(input + QLatin1String(stage), from);
        QVERIFY2(at >= from, qPrintable(QStringLiteral("%1 missing in\n%2").arg(QLatin1String(stage), result.err)));
        from = at;
    }

    // The host's usage events and log lines went where --events and --log said.
    QFile eventsFile(events);
    QVERIFY(eventsFile.open(QIODevice::ReadOnly));
    QStringList names;
    for (const QByteArray& line : eventsFile.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            names << QJsonDocument::fromJson(line).object().value(QStringLiteral("event")).toString();
    }
    // One of each and nothing more: a repeated or additional event makes the lists differ.
    QCOMPARE(names, (QStringList { "ai_createrequest", "ai_requestresult", "ai_finishrequest" }));
    QFile logFile(log);
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    const QString logText = QString::fromUtf8(logFile.readAll());
    QVERIFY2(logText.contains(QStringLiteral("ai-service: POST /office/v5/ai/generator/document/format -> 200")),
        qPrintable(logText));

    // The embedded service's data folder is gone with it.
    const QRegularExpressionMatch data = QRegularExpression(QStringLiteral("data in (\\S+)")).match(logText);
    // The log names the folder the embedded service worked in. The name is captured up to the next
    // space, and the folder must no longer exist now that the program has ended.
    QVERIFY2(data.hasMatch(), qPrintable(logText));
    QVERIFY2(!QFileInfo::exists(data.captured(1)), qPrintable(data.captured(1)));
}

// Runs the same document under "C" and under a locale that writes 1,5 for 1.5, and expects equal
// outlines. A missing manual or locale only skips the test on a developer's machine but fails it
// where CI is set, so it can't drop out there unnoticed.
void TestEndToEnd::demoManualIsTheSameInACommaDecimalLocale()
{
    const bool ci = qEnvironmentVariableIsSet("CI");
    const QString manual = QStringLiteral("/usr/share/doc/groff-base/pdf/pdfmark.pdf.gz");
    if (!QFile::exists(manual)) {
        if (ci)
            QFAIL("groff's pdfmark manual is missing (package groff-base)");
        QSKIP("groff's pdfmark manual is not installed (package groff-base)");
    }
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
        if (ci)
            QFAIL("the de_DE.UTF-8 locale is missing (localedef -i de_DE -f UTF-8 de_DE.UTF-8)");
        QSKIP("the de_DE.UTF-8 locale is not installed");
    }
    // The call above only asked whether the locale exists. The test process goes back to "C"; the
    // child gets its locale through its own environment.
    std::setlocale(LC_NUMERIC, "C");

    // gzip -dc writes the unpacked file to its stdout, which is sent into the test's folder, so
    // the installed manual stays as it is.
    QProcess gunzip;
    gunzip.setStandardOutputFile(path(QStringLiteral("pdfmark.pdf")));
    gunzip.start(QStringLiteral("gzip"), { QStringLiteral("-dc"), manual });
    QVERIFY(gunzip.waitForFinished(kRunTimeoutMs) && gunzip.exitCode() == 0);

    QMap<QString, QStringList> titles;
    for (const QString& locale : { QStringLiteral("C"), QStringLiteral("de_DE.UTF-8") }) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // LC_ALL outranks LANG and the single LC_ variables, so the outcome doesn't depend on what
        // the test's own environment sets.
        environment.insert(QStringLiteral("LC_ALL"), locale);
        const QString output = path(QStringLiteral("pdfmark-%1.pdf").arg(locale));
        const ProgramResult result = runProgram(
            { path(QStringLiteral("pdfmark.pdf")), QStringLiteral("-o"), output, QStringLiteral("--replace") },
            environment);
        QVERIFY2(result.status == 0, qPrintable(locale + QLatin1Char(' ') + result.err));
        // Titles, pages and the destinations' points: a number written with a decimal
        // comma anywhere on the way would lose or move them.
        QStringList lines;
        // Positions are compared as text, rounded to hundredths of a point. arg() formats numbers
        // in the "C" locale here, so a comma can't come from the test itself.
        for (const OutlineLine& line : outlineOf(output))
            lines << QStringLiteral("%1 %2 p%3 %4 %5")
                         .arg(line.depth)
                         .arg(line.title)
                         .arg(line.page + 1)
                         .arg(line.displayed.x(), 0, 'f', 2)
                         .arg(line.displayed.y(), 0, 'f', 2);
        titles[locale] = lines;
    }
    // Two empty outlines would be equal as well, so the list must first be shown to have real
    // content.
    QVERIFY(titles.value(QStringLiteral("C")).size() > 20);
    QCOMPARE(titles.value(QStringLiteral("de_DE.UTF-8")), titles.value(QStringLiteral("C")));
}

void TestEndToEnd::existingBookmarks_data()
{
    QTest::addColumn<bool>("replace");
    QTest::newRow("kept, new ones after them") << false;
    QTest::newRow("dropped with --replace") << true;
}

// Puts two bookmarks into the input beforehand and checks what becomes of them with and without
// --replace.
void TestEndToEnd::existingBookmarks()
{
    QFETCH(bool, replace);
    QList<KnownHeading> headings;
    testpdf::TestPdfWriter pdf = knownHeadingsPdf(&headings);
    // The second argument is a page index from 0, while titlesOf() counts from 1: index 3 is
    // expected as p4 below.
    pdf.addOutlineItem("Cover note", 0);
    pdf.addOutlineItem("Appendix (old)", 3);
    const QString input = writePdf(pdf, QStringLiteral("old.pdf"));
    const QByteArray before = fileHash(input);
    const QString output = path(QStringLiteral("new.pdf"));
    // With -q a successful run must print nothing at all, on stdout or on stderr.
    QStringList arguments { input, QStringLiteral("-o"), output, QStringLiteral("-q") };
    if (replace)
        arguments << QStringLiteral("--replace");

    const ProgramResult result = runProgram(arguments);
    QVERIFY2(result.status == 0, qPrintable(result.err));
    QCOMPARE(result.out, QString());
    QCOMPARE(result.err, QString());
    QStringList expected = expectedTitles(headings);
    // The old bookmarks come first and keep their own order; the recognised ones follow as a
    // block.
    if (!replace)
        expected = QStringList { "1 Cover note p1", "1 Appendix (old) p4" } + expected;
    QCOMPARE(titlesOf(outlineOf(output)), expected);
    QCOMPARE(fileHash(input), before);
}

// Feeds the program its own output. With --replace the second outline must equal the first, so
// running again changes nothing; without it the headings appear twice.
void TestEndToEnd::replaceOnItsOwnOutputDoesNotDouble()
{
    QList<KnownHeading> headings;
    const QString input = writePdf(knownHeadingsPdf(&headings), QStringLiteral("once.pdf"));
    const QString first = path(QStringLiteral("first.pdf"));
    const QString second = path(QStringLiteral("second.pdf"));
    const QString doubled = path(QStringLiteral("doubled.pdf"));
    QCOMPARE(runProgram({ input, QStringLiteral("-o"), first, QStringLiteral("-q") }).status, 0);
    QCOMPARE(runProgram({ first, QStringLiteral("-o"), second, QStringLiteral("-q"), QStringLiteral("--replace") }).status, 0);
    QCOMPARE(runProgram({ first, QStringLiteral("-o"), doubled, QStringLiteral("-q") }).status, 0);

    const QStringList once = expectedTitles(headings);
    QCOMPARE(titlesOf(outlineOf(first)), once);
    QCOMPARE(titlesOf(outlineOf(second)), once);
    // Without --replace the recognised headings are appended a second time.
    QCOMPARE(titlesOf(outlineOf(doubled)), once + once);
}

// The scenario is compared as text in the test's handler, so both spellings have to agree. "no
// headings" has no branch of its own: it takes the default way, which delivers a document without
// blocks. The reason is only the start of the expected text, which lets the unreachable row leave
// the error code open.
void TestEndToEnd::failureExitsOneWithTheModuleLine_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("reason");
    QTest::newRow("upload refused") << "upload refused"
                                    << "upload file result error code : 40301, msg: uploads are closed";
    QTest::newRow("recognition refused") << "recognition refused"
                                         << "format recognize error: error code 50021 error message no text in the file";
    QTest::newRow("ndc document missing") << "ndc missing" << "ndc download failed: http status 404";
    QTest::newRow("no catalog in the answer") << "no headings" << "recognize result is empty";
    QTest::newRow("service not reachable") << "unreachable" << "upload file result error code : ";
}

// Breaks one step of the conversation with the service per row, then checks that the program exits
// with 1, prints exactly one error line with the module's reason, and leaves the input unchanged
// and the folder without an output.
void TestEndToEnd::failureExitsOneWithTheModuleLine()
{
    QFETCH(QString, scenario);
    QFETCH(QString, reason);
    // The handler needs the service's address for its answers, but it must be passed to the
    // service's constructor. It therefore captures this pointer by reference and reads it at the
    // first request, which can't arrive before listen().
    ScriptedService* servicePointer = nullptr;
    ScriptedService service([&](const ScriptedService::Request& request) {
        if (request.path == QLatin1String(kUploadsPath) && scenario == QLatin1String("upload refused"))
            return ScriptedService::errorAnswer(403, 40301, QStringLiteral("uploads are closed"));
        if (request.path == QLatin1String(kFormatPath)) {
            if (scenario == QLatin1String("recognition refused"))
                return ScriptedService::errorAnswer(500, 50021, QStringLiteral("no text in the file"));
            ScriptedService::Reply reply;
            // The address leads back to this same service, so the download of the document also
            // passes through this handler and can be made to fail.
            reply.body = formatAnswer(servicePointer->baseUrl() + QStringLiteral("/ndc/doc.json"));
            return reply;
        }
        if (request.path.startsWith(QLatin1String("/ndc/"))) {
            if (scenario == QLatin1String("ndc missing"))
                return ScriptedService::errorAnswer(404, 404, QStringLiteral("gone"));
            QJsonObject ndc = gateNdc();
            // insert() overwrites the tree that gateNdc() filled. The tagged id "1" then refers to
            // no block, and recognition ends with nothing to show.
            ndc.insert(QStringLiteral("tree"), QJsonObject { { "blocks", QJsonArray() } });
            ScriptedService::Reply reply;
            reply.body = QJsonDocument(ndc).toJson(QJsonDocument::Compact);
            return reply;
        }
        return ScriptedService::uploadAnswer(request);
    });
    servicePointer = &service;
    QVERIFY(service.listen());
    QString url = service.baseUrl();
    if (scenario == QLatin1String("unreachable")) {
        // A port that was free a moment ago and has no listener now.
        QTcpServer probe;
        // The system picks a free port, and closing the probe leaves nobody listening on it, so a
        // connection there is refused. The scripted service goes on running but is not asked.
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        url = QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort());
        probe.close();
    }

    const QString input = writePdf(testpdf::TestPdfWriter::sample(2), QStringLiteral("in.pdf"));
    const QByteArray before = fileHash(input);
    const QString output = path(QStringLiteral("out.pdf"));
    const ProgramResult result = runProgram({ input, QStringLiteral("-o"), output, QStringLiteral("--service"), url });

    QCOMPARE(result.status, 1);
    const QString expectedStart = QStringLiteral("pdf-ai-bookmark: %1: recognition failed: %2").arg(input, reason);
    // Progress lines start with the file's path and log lines with "npdfaibookmark: ", which lacks
    // the hyphens, so this filter keeps only the program's own error lines.
    const QStringList errorLines = result.err.split(QLatin1Char('\n')).filter(QStringLiteral("pdf-ai-bookmark: "));
    QCOMPARE(errorLines.size(), 1);
    QVERIFY2(errorLines.first().startsWith(expectedStart), qPrintable(result.err));
    // No log lines without -v.
    QVERIFY2(!result.err.contains(QStringLiteral("npdfaibookmark: ")), qPrintable(result.err));
    QVERIFY2(!result.err.contains(QStringLiteral("NCopilotClient")), qPrintable(result.err));
    QCOMPARE(result.out, QString());
    QVERIFY(!QFileInfo::exists(output));
    QCOMPARE(folderEntries(m_dir->path()), QStringList { "in.pdf" });
    QCOMPARE(fileHash(input), before);
}

// The counterpart to the check for absent log lines above: with -v the module's message must also
// appear as a line of its own.
void TestEndToEnd::verboseShowsTheLogLines()
{
    // Every request is refused, so the run already ends at the opening of the upload.
    ScriptedService service([](const ScriptedService::Request&) {
        return ScriptedService::errorAnswer(403, 40301, QStringLiteral("uploads are closed"));
    });
    QVERIFY(service.listen());
    const QString input = writePdf(testpdf::TestPdfWriter::sample(1), QStringLiteral("in.pdf"));
    const ProgramResult result = runProgram({ input, QStringLiteral("-v"), QStringLiteral("--service"), service.baseUrl() });
    QCOMPARE(result.status, 1);
    // The newline at the front demands that the line starts with the log prefix; the error line,
    // which carries the same reason after other text, doesn't satisfy this.
    QVERIFY2(result.err.contains(
                 QStringLiteral("\nnpdfaibookmark: upload file result error code : 40301, msg: uploads are closed\n")),
        qPrintable(result.err));
}

// The reason is used twice for a stopped run: in the message on stderr and as discontinue_type in
// the last event. The ignored row leaves it empty because that run is never stopped.
void TestEndToEnd::stopSignalLeavesNoOutput_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("ignoredAtStart");
    QTest::addColumn<QString>("reason");
    QTest::newRow("Ctrl-C") << int(SIGINT) << false << "interrupted by SIGINT";
    QTest::newRow("SIGTERM") << int(SIGTERM) << false << "terminated by SIGTERM";
    // As for the background job of a script: the shell meant the job to go on.
    QTest::newRow("SIGINT ignored from the start") << int(SIGINT) << true << "";
}

// Holds the program in its recognition stage, sends it a signal and checks the end. A signal it
// obeys must leave no output; one that was ignored when it started must not stop it.
void TestEndToEnd::stopSignalLeavesNoOutput()
{
    QFETCH(int, signalNumber);
    QFETCH(bool, ignoredAtStart);
    QFETCH(QString, reason);
    struct sigaction inherited;
    // With a null second argument sigaction() only reports the current setting. It is kept to
    // recognise a test run that ignores the signal already, and to put the setting back after the
    // start.
    QVERIFY(::sigaction(signalNumber, nullptr, &inherited) == 0);
    if (inherited.sa_handler == SIG_IGN && !ignoredAtStart)
        QSKIP("the tests were started with this signal ignored, so the program ignores it too");

    ScriptedService* servicePointer = nullptr;
    ScriptedService service([&](const ScriptedService::Request& request) {
        ScriptedService::Reply reply;
        if (request.path == QLatin1String(kFormatPath)) {
            // With the answer held the program can't get past recognition, so the signal arrives
            // at a known stage however fast the machine is.
            reply.hold = true;
            return reply;
        }
        if (request.path.startsWith(QLatin1String("/ndc/"))) {
            reply.body = QJsonDocument(gateNdc()).toJson(QJsonDocument::Compact);
            return reply;
        }
        return ScriptedService::uploadAnswer(request);
    });
    servicePointer = &service;
    QVERIFY(service.listen());
    const QString input = writePdf(testpdf::TestPdfWriter::sample(3), QStringLiteral("in.pdf"));
    const QString output = path(QStringLiteral("out.pdf"));
    const QString events = path(QStringLiteral("events.jsonl"));

    // The program inherits the disposition the test has while it starts it.
    struct sigaction ignore;
    // Clears the flags and the other fields, so that only the handler set next has a meaning.
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    if (ignoredAtStart)
        QVERIFY(::sigaction(signalNumber, &ignore, nullptr) == 0);
    // The process is started inside this constructor, so the setting must be in place before this
    // line. An ignored signal stays ignored across exec, whereas a handler would be reset to the
    // default.
    ProgramRun run({ input, QStringLiteral("-o"), output, QStringLiteral("--service"), service.baseUrl(),
        QStringLiteral("--events"), events });
    // A process id means the child exists and has its own copy of the setting, so the test can
    // restore its own without affecting it.
    QTRY_VERIFY_WITH_TIMEOUT(run.pid() > 0, kRunTimeoutMs);
    if (ignoredAtStart)
        QVERIFY(::sigaction(signalNumber, &inherited, nullptr) == 0);

    // Stopped while the service is recognising, the moment the module has sent its
    // request and so has usage events to close.
    QTRY_VERIFY_WITH_TIMEOUT(service.heldCount() == 1, kRunTimeoutMs);
    // The held request shows that the service has been asked, this line that the program has
    // reported the stage. Both waits process events, without which the service couldn't answer the
    // upload.
    QTRY_VERIFY_WITH_TIMEOUT(run.stderrSoFar().contains(QStringLiteral(": recognition\n")), kRunTimeoutMs);
    QVERIFY(::kill(pid_t(run.pid()), signalNumber) == 0);
    if (ignoredAtStart) {
        // An ignored signal is dropped when it is sent; the run goes on to its end.
        ScriptedService::Reply reply;
        // The request has been waiting since before the signal. Answering it now lets the run
        // fetch the document and write the one bookmark.
        reply.body = formatAnswer(servicePointer->baseUrl() + QStringLiteral("/ndc/gate.json"));
        service.releaseHeld(reply);
        const ProgramResult result = run.finish();
        QVERIFY2(result.status == 0, qPrintable(result.err));
        QCOMPARE(titlesOf(outlineOf(output)), QStringList { "1 Gate heading p1" });
        return;
    }
    const ProgramResult result = run.finish();

    // The shell's convention for a signal, returned here as a normal exit code: SIGINT gives 128 +
    // 2 = 130, SIGTERM 128 + 15 = 143. A program killed by the signal itself would give -1 from
    // finish().
    QCOMPARE(result.status, 128 + signalNumber);
    QVERIFY2(result.err.contains(QStringLiteral("pdf-ai-bookmark: %1: stopped (%2), nothing written").arg(input, reason)),
        qPrintable(result.err));
    QVERIFY(!QFileInfo::exists(output));
    // Only the events file has joined the input; a half-written output or a temporary file would
    // show up here.
    QCOMPARE(folderEntries(m_dir->path()), (QStringList { "events.jsonl", "in.pdf" }));

    // The module was told through stopRecognize, with the reason.
    QFile eventsFile(events);
    QVERIFY(eventsFile.open(QIODevice::ReadOnly));
    // The final newline is trimmed first, otherwise the last element would be empty instead of the
    // closing event.
    const QList<QByteArray> lines = eventsFile.readAll().trimmed().split('\n');
    QVERIFY(!lines.isEmpty());
    const QJsonObject last = QJsonDocument::fromJson(lines.last()).object();
    QCOMPARE(last.value(QStringLiteral("event")).toString(), QStringLiteral("ai_finishrequest"));
    const QJsonObject fields = last.value(QStringLiteral("fields")).toObject();
    QCOMPARE(fields.value(QStringLiteral("scene")).toString(), QStringLiteral("discontinue"));
    QCOMPARE(fields.value(QStringLiteral("discontinue_type")).toString(), reason);
}

// The titles of the two files differ in their tails, " of A" and " of B", so results that were
// swapped or mixed between the jobs would be noticed.
void TestEndToEnd::twoFilesWithTwoJobs()
{
    QList<KnownHeading> first;
    QList<KnownHeading> second;
    const QString a = writePdf(knownHeadingsPdf(&first, QStringLiteral(" of A")), QStringLiteral("a.pdf"));
    const QString b = writePdf(knownHeadingsPdf(&second, QStringLiteral(" of B")), QStringLiteral("b.pdf"));

    const ProgramResult result = runProgram({ QStringLiteral("-j"), QStringLiteral("2"), a, b });
    QVERIFY2(result.status == 0, qPrintable(result.err));
    QCOMPARE(titlesOf(outlineOf(path(QStringLiteral("a-bookmarked.pdf")))), expectedTitles(first));
    QCOMPARE(titlesOf(outlineOf(path(QStringLiteral("b-bookmarked.pdf")))), expectedTitles(second));

    QCOMPARE(result.out, QString());
    // Picks the summary lines out of the progress lines: one for each file and one for the whole
    // run, three in all.
    const QStringList lines = result.err.trimmed().split(QLatin1Char('\n')).filter(
        QRegularExpression(QStringLiteral("bookmarks added|files bookmarked")));
    QCOMPARE(lines.size(), 3);
    // The path is escaped because its dots would match any character. The two files may finish in
    // either order, so each line is searched for on its own and only the total has a fixed place,
    // the last.
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^%1: 7 bookmarks added ").arg(QRegularExpression::escape(a)))).size(), 1);
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^%1: 7 bookmarks added ").arg(QRegularExpression::escape(b)))).size(), 1);
    QVERIFY2(lines.last().startsWith(QStringLiteral("2 of 2 files bookmarked in ")), qPrintable(lines.last()));
}

void TestEndToEnd::twoJobsRunAtOnce()
{
    // The service answers no recognition until both have been asked for, so the
    // job can only finish when both runs are under way at the same time.
    ScriptedService* servicePointer = nullptr;
    // Holds every recognition request; uploads and the document are answered at once, so both runs
    // get as far as recognition by themselves.
    ScriptedService service([&](const ScriptedService::Request& request) {
        if (request.path == QLatin1String(kFormatPath)) {
            ScriptedService::Reply reply;
            reply.hold = true;
            return reply;
        }
        if (request.path.startsWith(QLatin1String("/ndc/"))) {
            ScriptedService::Reply reply;
            reply.body = QJsonDocument(gateNdc()).toJson(QJsonDocument::Compact);
            return reply;
        }
        return ScriptedService::uploadAnswer(request);
    });
    servicePointer = &service;
    // The signal comes after the request has been put among the held ones, so the second request
    // already counts itself here. Both are then answered with the same reply from inside this
    // slot. With one run at a time the count would stay at 1 and nothing would be released.
    connect(&service, &ScriptedService::received, this, [&](const QString&) {
        if (servicePointer->heldCount() == 2) {
            ScriptedService::Reply reply;
            reply.body = formatAnswer(servicePointer->baseUrl() + QStringLiteral("/ndc/gate.json"));
            servicePointer->releaseHeld(reply);
        }
    });
    QVERIFY(service.listen());
    const QString a = writePdf(testpdf::TestPdfWriter::sample(2), QStringLiteral("a.pdf"));
    const QString b = writePdf(testpdf::TestPdfWriter::sample(3), QStringLiteral("b.pdf"));

    const ProgramResult result
        = runProgram({ a, b, QStringLiteral("-j"), QStringLiteral("2"), QStringLiteral("--service"), service.baseUrl() });
    QVERIFY2(result.status == 0, qPrintable(result.err));
    // One recognition request per file, so neither run had to ask again.
    QCOMPARE(service.count(QLatin1String(kFormatPath)), 2);
    QCOMPARE(titlesOf(outlineOf(path(QStringLiteral("a-bookmarked.pdf")))), QStringList { "1 Gate heading p1" });
    QCOMPARE(titlesOf(outlineOf(path(QStringLiteral("b-bookmarked.pdf")))), QStringList { "1 Gate heading p1" });
    // Progress lines name their file; each file reached every stage.
    for (const QString& file : { a, b }) {
        for (const char* stage : { ": upload part 1, ", ": recognition\n", ": download\n", ": writing bookmarks\n" })
            QVERIFY2(result.err.contains(file + QLatin1String(stage)), qPrintable(file + QLatin1String(stage)));
    }
}

// %1 stands for the test's folder. It can't be filled in here, since init() makes the folder only
// after the rows have been collected. An empty output means that -o is not passed.
void TestEndToEnd::fileProblemsExitThreeBeforeAnyUpload_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("message");
    QTest::newRow("no such input") << "missing.pdf" << "" << "cannot read %1/missing.pdf: no such file";
    QTest::newRow("not a pdf") << "notes.pdf" << "" << "cannot read %1/notes.pdf: not a readable PDF";
    QTest::newRow("output folder missing") << "good.pdf" << "nowhere/out.pdf" << "cannot write %1/nowhere/out.pdf";
    QTest::newRow("output is a folder") << "good.pdf" << "folder" << "cannot write %1/folder: it is a folder";
}

// Offers a service that would accept an upload and checks that it is never asked: problems with
// the files must be found first and end the run with 3.
void TestEndToEnd::fileProblemsExitThreeBeforeAnyUpload()
{
    QFETCH(QString, input);
    QFETCH(QString, output);
    QFETCH(QString, message);
    QVERIFY(!writePdf(testpdf::TestPdfWriter::sample(1), QStringLiteral("good.pdf")).isEmpty());
    QFile notes(path(QStringLiteral("notes.pdf")));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    // The name says PDF but the content doesn't, so this row fails only if the program looks
    // inside the file.
    notes.write("just some notes, no PDF\n");
    notes.close();
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("folder")));
    ScriptedService service([](const ScriptedService::Request& request) { return ScriptedService::uploadAnswer(request); });
    QVERIFY(service.listen());

    QStringList arguments { path(input), QStringLiteral("--service"), service.baseUrl() };
    if (!output.isEmpty())
        arguments << QStringLiteral("-o") << path(output);
    // Taken after all the test's own files exist, so the comparison at the end shows only what the
    // program added or removed.
    const QStringList entries = folderEntries(m_dir->path());
    const ProgramResult result = runProgram(arguments);
    QCOMPARE(result.status, 3);
    QVERIFY2(result.err.contains(QStringLiteral("pdf-ai-bookmark: ") + message.arg(m_dir->path())), qPrintable(result.err));
    // The service records every complete request before it answers, so an empty list means that
    // not even the opening of an upload was sent.
    QCOMPARE(service.requests().size(), 0);
    QCOMPARE(folderEntries(m_dir->path()), entries);
}

// None of the files named here exists. Status 2 instead of 3 therefore also shows that the command
// line is judged before any file is opened.
void TestEndToEnd::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("-o with two inputs") << QStringList { "a.pdf", "b.pdf", "-o", "c.pdf" } << "-o names the output of one";
    QTest::newRow("-j 0") << QStringList { "a.pdf", "-j", "0" } << "-j takes a number of files from 1 to 64";
    QTest::newRow("-j not a number") << QStringList { "a.pdf", "-j", "many" } << "-j takes a number";
    QTest::newRow("--service not http") << QStringList { "a.pdf", "--service", "ftp://127.0.0.1/" }
                                        << "--service takes an http or https URL";
    QTest::newRow("--service without host") << QStringList { "a.pdf", "--service", "http://" }
                                            << "--service takes an http or https URL";
    QTest::newRow("output is the input") << QStringList { "a.pdf", "-o", "a.pdf" } << "would replace the input";
    // Different spellings of one file lead to the same default output name, so the paths have to
    // be compared after they are resolved.
    QTest::newRow("two inputs, one output") << QStringList { "a.pdf", "./a.pdf" } << "would both be written to";
    QTest::newRow("option of another command") << QStringList { "a.pdf", "--json" } << "belongs to another command";
}

// Plain QProcess with a blocking wait is enough, since no service in the test process has to
// answer meanwhile.
void TestEndToEnd::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QProcess process;
    // The relative names in the rows are resolved in this empty folder, which must still be empty
    // at the end.
    process.setWorkingDirectory(m_dir->path());
    process.start(QStringLiteral(PDF_AI_BOOKMARK_PROGRAM), arguments);
    QVERIFY(process.waitForFinished(kRunTimeoutMs));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitCode(), 2);
    QVERIFY2(err.contains(message), qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("--help")), qPrintable(err));
    QCOMPARE(folderEntries(m_dir->path()), QStringList());
}

// The output is a named pipe with cat at the other end. The program has to write into it and must
// not put a regular file in its place.
void TestEndToEnd::outputIntoAPipe()
{
    QList<KnownHeading> headings;
    const QString input = writePdf(knownHeadingsPdf(&headings), QStringLiteral("in.pdf"));
    const QString fifo = path(QStringLiteral("pipe"));
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    QProcess reader;
    reader.setStandardOutputFile(path(QStringLiteral("received.pdf")));
    reader.start(QStringLiteral("cat"), { fifo });
    // The reader is started first, because opening a pipe for writing waits until someone opens it
    // for reading.
    QVERIFY(reader.waitForStarted());

    const ProgramResult result = runProgram({ input, QStringLiteral("-o"), fifo, QStringLiteral("-q") });
    QVERIFY2(result.status == 0, qPrintable(result.err));
    // cat ends when the program closes the pipe. It may have done so already, and
    // waitForFinished() returns false for a process that is no longer running, hence the check of
    // the state first.
    QVERIFY(reader.state() == QProcess::NotRunning || reader.waitForFinished(kRunTimeoutMs));
    struct stat info;
    // lstat() looks at the name itself without following a link, so a pipe that had been replaced
    // by a file or a link would be recognised.
    QVERIFY(::lstat(QFile::encodeName(fifo).constData(), &info) == 0);
    QVERIFY(S_ISFIFO(info.st_mode));
    QCOMPARE(titlesOf(outlineOf(path(QStringLiteral("received.pdf")))), expectedTitles(headings));
}

// Each addon value is either the name of a folder under addons or one of the two special names
// that missingAddons() compares with, heading-model.ubj and ai-service.
void TestEndToEnd::missingAddons_data()
{
    QTest::addColumn<QString>("addon");
    QTest::addColumn<QString>("message");
    QTest::newRow("no module") << "npdfaibookmark" << "pdf-ai-bookmark: cannot load the module: cannot read plug-in metadata";
    QTest::newRow("no copilot library") << "ncopilotsdk" << "recognition failed: upload file result error code : -1";
    QTest::newRow("no heading model") << "heading-model.ubj"
                                      << "cannot start the embedded AI service: cannot read the heading model";
    QTest::newRow("no recognition program") << "ai-service"
                                            << "cannot start the embedded AI service: its recognition program";
}

// Builds an installation that lacks one part and checks that the program says which, in one line,
// exits with 1 and writes no output.
void TestEndToEnd::missingAddons()
{
    QFETCH(QString, addon);
    QFETCH(QString, message);
    // A copy of the program with one add-on folder (or the heading model, or the ai-service
    // program that recognises for it) left out; the libraries it links still come from the
    // build folder.
    const QFileInfo program(QStringLiteral(PDF_AI_BOOKMARK_PROGRAM));
    const QString install = path(QStringLiteral("install"));
    QVERIFY(QDir().mkpath(install));
    // The model lies beside the program's folder, not in it. Joined to the install folder, the
    // path leads to share/npdfaibookmark in the test's own folder, so the copy finds its model as
    // the built program does.
    const QString model = QStringLiteral("/../share/npdfaibookmark/heading-model.ubj");
    if (addon != QLatin1String("heading-model.ubj")) {
        QVERIFY(QDir().mkpath(install + QStringLiteral("/../share/npdfaibookmark")));
        QVERIFY(QFile::copy(program.absolutePath() + model, install + model));
    }
    QVERIFY(QFile::copy(program.absoluteFilePath(), install + QStringLiteral("/pdf-ai-bookmark")));
    // The recognition program belongs directly next to the main program, under the same name as in
    // the build folder.
    if (addon != QLatin1String("ai-service"))
        QVERIFY(QFile::copy(program.absolutePath() + QStringLiteral("/ai-service"), install + QStringLiteral("/ai-service")));
    const QDir addons(program.absolutePath() + QStringLiteral("/addons"));
    for (const QString& folder : addons.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // Leaves out the folder this row is about. The two special names match no add-on folder in
        // the rows that use them, so those rows get all the add-ons.
        if (folder == addon)
            continue;
        QVERIFY(QDir().mkpath(install + QStringLiteral("/addons/") + folder));
        // Copies the files directly inside an add-on folder; folders nested in it would not be
        // taken along.
        for (const QString& file : QDir(addons.filePath(folder)).entryList(QDir::Files))
            QVERIFY(QFile::copy(addons.filePath(folder + QLatin1Char('/') + file),
                install + QStringLiteral("/addons/") + folder + QLatin1Char('/') + file));
    }
    QList<KnownHeading> headings;
    const QString input = writePdf(knownHeadingsPdf(&headings), QStringLiteral("in.pdf"));

    QProcess process;
    process.start(install + QStringLiteral("/pdf-ai-bookmark"), { input, QStringLiteral("-q") });
    QVERIFY(process.waitForFinished(kRunTimeoutMs));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitCode(), 1);
    QVERIFY2(err.contains(message), qPrintable(err));
    // -q silences progress and summary, so the error is all that remains and must fit on a single
    // line.
    QCOMPARE(err.count(QLatin1Char('\n')), 1);
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("in-bookmarked.pdf"))));
}

// Help that was asked for is a result and not an error: it goes to stdout with status 0. A new
// command or option should get its entry in this list.
void TestEndToEnd::helpShowsEveryCommandAndOption()
{
    const ProgramResult result = runProgram({ QStringLiteral("--help") });
    QCOMPARE(result.status, 0);
    for (const char* text : { "INPUT.pdf... [-o OUTPUT.pdf|-]", "--version", "--password PW", "--timeout SECONDS",
             "--threads N", "--dry-run", "--max-level N", "catalog NDC.json FORMATTING.json", "apply INPUT.pdf",
             "outline FILE.pdf", "-o, --output FILE", "--service URL", "--replace", "-j, --jobs N", "-q, --quiet",
             "--log FILE", "-v, --verbose", "--events FILE", "--json", "-h, --help", "Examples:",
             "pdf-ai-bookmark manual.pdf", "Exit status" })
        QVERIFY2(result.out.contains(QLatin1String(text)), text);
}

// On a terminal the progress must be redrawn on one line, unlike the separate lines that other
// tests expect on a pipe.
void TestEndToEnd::progressOnATerminalUpdatesInPlace()
{
    const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
    if (script.isEmpty())
        QSKIP("needs script(1) for a pseudo-terminal");
    QList<KnownHeading> headings;
    const QString input = writePdf(knownHeadingsPdf(&headings), QStringLiteral("tty.pdf"));
    const QString transcript = path(QStringLiteral("transcript"));
    // In the call below -q keeps script's own start and end messages out of the transcript, -e
    // passes on the exit code of the program, and -c names the command. That command goes through
    // a shell, so the quotes allow spaces in the paths, but a path must not hold a single quote.
    QProcess process;
    // script gives the program a pseudo-terminal as stdout and stderr.
    process.start(script, { QStringLiteral("-q"), QStringLiteral("-e"), QStringLiteral("-c"),
                              QStringLiteral("'%1' '%2'").arg(QStringLiteral(PDF_AI_BOOKMARK_PROGRAM), input), transcript });
    // script passes its stdin on to the terminal; closing it says that no input will come.
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(kRunTimeoutMs));
    QCOMPARE(process.exitCode(), 0);
    QFile file(transcript);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The sequence looked for next is a carriage return followed by the code that erases to the
    // end of the line. Progress shows the bare file name, the summary the path as it was given.
    const QByteArray text = file.readAll();
    // Redrawn in place, never a plain progress line; the summary stays.
    QVERIFY2(text.contains("\r\x1b[Ktty.pdf: "), text.constData());
    // A terminal usually turns "\n" into "\r\n" on output, so a plain progress line is looked for
    // with both endings.
    QVERIFY2(!text.contains(": writing bookmarks\n") && !text.contains(": writing bookmarks\r\n"), text.constData());
    QVERIFY2(text.contains(input.toUtf8() + ": 7 bookmarks added (level 1: 4, level 2: 3), written to "), text.constData());
    QVERIFY(QFileInfo::exists(path(QStringLiteral("tty-bookmarked.pdf"))));
}

// Uses an application object without a GUI, so no display is needed, while sockets, processes and
// timers still have their event loop. The moc file is included because the Q_OBJECT class is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_e2e.moc"
