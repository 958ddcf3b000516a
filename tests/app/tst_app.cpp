/*
 * Qt Test suite that turns heading data into PDF bookmarks and checks the result, partly through
 * the classes in this process and partly by running the built command-line program. Inputs are
 * made on the spot: TestOutlinePdf writes the PDFs, and ndcFor() and formattingFor() turn one list
 * of headings into the two JSON inputs. The usual path is to open a document, let the generator
 * build a catalog, have the saver put it into the outline manager, save, and read the new file
 * back as a text listing. Poppler and qpdf's own checks serve as second opinions. Tests share
 * nothing but the temporary directory member, which is renewed before each run.
 */
#include "catalog/npdfaibmcataloggenerator.h"
#include "catalog/npdfaibmcatalogresultsaver.h"
#include "npdfcommanddispatcher.h"
#include "npdfdocument.h"
#include "npdfofflinecommands.h"
#include "npdfoutlinemanager.h"
#include "npdfoutlinereader.h"
#include "npdfpagegeometry.h"
#include "npdfprocessend.h"
#include "testoutlinepdf.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDFWriter.hh>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>
#include <poppler/cpp/poppler-toc.h>

#include <cerrno>
#include <memory>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// One heading, from which both JSON inputs are made. The id ties a block of the ndc document to a
// level in the formatting data, so it has to be unique within a list. The page is 0-based and the
// level is expected in 1 to 5. An x1 of 1440 is 72 points.
struct Heading {
    QString id;
    int level;
    int page;
    int x1; // twentieths of a point, displayed page, from the left
    int y1; // from the top
    QString title;
};

// An ndc document in the plain layout and its formatting data, for pages of the
// given displayed heights (points) and rotations.
QJsonObject ndcFor(const QList<Heading>& headings, const QList<QPair<double, int>>& pages)
{
    QJsonArray pageProps;
    for (const auto& page : pages) {
        // Sizes are in twentieths of a point like the headings: a height of 792 points becomes
        // 15840. The width is 12240 (612 points) for every page, also for turned ones that are
        // displayed wider.
        pageProps.append(QJsonObject { { "rotate", page.second },
            { "size", QJsonObject { { "width", 12240 }, { "height", qRound(page.first * 20) } } } });
    }
    QJsonArray blocks;
    for (const Heading& heading : headings) {
        // The box has a fixed size of 2000 by 400 units, or 100 by 20 points; the tests' expected
        // destinations depend on its x1 and y1.
        blocks.append(QJsonObject { { "id", heading.id },
            { "bounding_box", QJsonObject { { "x1", heading.x1 }, { "y1", heading.y1 }, { "x2", heading.x1 + 2000 },
                                  { "y2", heading.y1 + 400 } } },
            { "page_index", heading.page },
            { "para", QJsonObject { { "runs", QJsonArray { QJsonObject { { "text", heading.title } } } } } } });
    }
    return QJsonObject { { "version", "2.0" }, { "prop", QJsonObject { { "page_props", pageProps } } },
        { "tree", QJsonObject { { "blocks", blocks } } } };
}

QJsonArray formattingFor(const QList<Heading>& headings)
{
    QJsonArray formatting;
    // Groups the ids by level, keeping the headings' order within a level. A heading with a level
    // outside 1 to 5 would get no entry and so count as no heading at all.
    for (int level = 1; level <= 5; ++level) {
        QJsonArray ids;
        for (const Heading& heading : headings) {
            if (heading.level == level)
                ids.append(heading.id);
        }
        // A level without headings is left out instead of written with an empty id list.
        if (!ids.isEmpty())
            formatting.append(QJsonObject { { "tag_code", QStringLiteral("catalog_h%1").arg(level) }, { "ids", ids } });
    }
    // There is a non-heading entry even for an empty list. No heading in these tests has the id
    // 99, so it refers to no block.
    formatting.append(QJsonObject { { "tag_code", "body" }, { "ids", QJsonArray { "99" } } });
    return formatting;
}

bool writeJson(const QString& path, const QJsonDocument& document)
{
    QFile file(path);
    // The QFile is closed when the function returns, so the data is on its way to disk before a
    // program started afterwards reads it.
    return file.open(QIODevice::WriteOnly) && file.write(document.toJson()) > 0;
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened gives the same empty array as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What qpdf --check does: every object read and written out again, with no warning.
QString qpdfProblems(const QString& path, const char* password, bool linearized)
{
    // An empty string means no problem was found. Otherwise the result is the exception's text,
    // the first warning or the linearization message, so a QCOMPARE against QString() prints the
    // reason.
    try {
        QPDF pdf;
        // Suppressing keeps warnings off the test's output; qpdf still collects them for the count
        // taken below.
        pdf.setSuppressWarnings(true);
        pdf.processFile(QFile::encodeName(path).constData(), password);
        Pl_Discard discard;
        // Writing to a discarding pipeline forces qpdf to load and decode what the document refers
        // to, which opening alone does not do. Warnings are therefore counted after the write.
        QPDFWriter writer(pdf);
        writer.setOutputPipeline(&discard);
        writer.write();
        // Asked about only for the linearized input. Other inputs are not expected to be
        // linearized, so the check would report them without cause.
        if (linearized && (!pdf.isLinearized() || !pdf.checkLinearization()))
            return QStringLiteral("not linearized");
        if (pdf.numWarnings() > 0)
            return QString::fromStdString(pdf.getWarnings().front().what());
        return QString();
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    }
}

QByteArray fileHash(const QString& path)
{
    QFile file(path);
    // An unreadable file gives an empty array. A test whose input is missing therefore compares
    // two empty values before and after the run and still passes that step.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// Reads a saved file back through a new document, so it shows what was written and not what the
// manager holds in memory. A line has depth, title, page, x and y, split by tabs; depth and page
// count from 1, and a dash stands for a coordinate that is not given. Opening takes no password.
QString outlineListing(const QString& path)
{
    NPdfDocument document;
    QString error;
    // The failure text is returned as if it were a listing, so a comparison with the expected
    // lines fails and shows the reason.
    if (!document.open(path, &error))
        return QStringLiteral("cannot open: ") + error;
    NPdfOutlineReader reader(*document.pdf());
    return NPdfOfflineCommands::outlineText(reader.read());
}

// What one run of the program left behind. The status stays -1 unless the program ended by itself,
// and no test expects -1.
struct CliResult {
    int status = -1;
    QString out;
    QString err;
};

// Runs the program to its end and collects both output streams as UTF-8. The macro holds the
// program's path and has to be set by the build.
CliResult runCli(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral(PDF_AI_BOOKMARK_PROGRAM), arguments);
    CliResult result;
    // This is false after 60 seconds, but also when the program could not be started, so "did not
    // finish" covers both.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        result.err = QStringLiteral("did not finish");
        return result;
    }
    // After a crash or a signal exitCode() has no meaning, so it is read for a normal exit only.
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// Poppler returns a byte vector without a terminating zero, so the string is built from the range
// and not from a pointer.
std::string toUtf8(const poppler::ustring& text)
{
    const poppler::byte_array bytes = text.to_utf8();
    return std::string(bytes.begin(), bytes.end());
}
}

// Each private slot is one test, apart from init() and the _data functions. A _data function fills
// a table, and the test of the same name then runs once per row, taking its values with QFETCH by
// column name. A new test has to be declared in the slots section to be run.
class TestApp : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this by its name before each test function and before each row of a
    // data-driven one.
    void init();

    void geometry_data();
    void geometry();
    void geometryReadsInheritedBoxes();
    void geometryReadsRealRotation_data();
    void geometryReadsRealRotation();

    void managerWithoutOutline();
    void managerHandles();
    void managerInsertionOrder();
    void managerReferenceCounting();
    void managerStartsFromExistingOutline();

    void readerResolvesDestinations_data();
    void readerResolvesDestinations();
    void readerStopsAtLoops();

    void saveKeepsOldItemsAndAppendsNew();
    void saveCreatesOutlineWhereThereIsNone();
    void saveTwiceDoesNotLinkTwice();
    void saveAppendsAnUpdateWhereItCan_data();
    void saveAppendsAnUpdateWhereItCan();
    void destinationLandsOnHeading_data();
    void destinationLandsOnHeading();
    void titlesKeepTheirText_data();
    void titlesKeepTheirText();

    void cliCatalog();
    void cliCatalogFailure();
    void cliApplyRoundTrip();
    void cliApplyReplaceDropsTheOldOutline();
    void cliApplyWritesIntoAPipe();
    void cliFailuresLeaveNoOutput_data();
    void cliFailuresLeaveNoOutput();
    void cliUsage_data();
    void cliUsage();
    void cliOutline();
    void cliEventsFileMustBeWritable();
    void realPdfOutline();
    void realPdfApply();

    void exitNowKeepsTheStatusAndLeavesNothingRunning();

private:
    // Gives a name inside the current temporary directory; it does not create the file. The result
    // is good until the next init().
    QString path(const QString& name) const { return m_dir->filePath(name); }
    // Three pages; an outline with an explicit, a named (/Dests), a name-tree, a
    // << /D >> and a GoTo-action destination, one open and one closed parent.
    QString existingOutlinePdf(const QString& name);

    // Owns the directory and deletes it with its contents when replaced or destroyed. It is null
    // until init() has run.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestApp::init()
{
    // Replacing the pointer removes the previous directory, so a row cannot find files that an
    // earlier row left behind, even when both use the same names.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

QString TestApp::existingOutlinePdf(const QString& name)
{
    TestOutlinePdf pdf;
    // The pages differ on purpose: page 0 is upright, page 1 is turned by 90 degrees and page 2
    // has a CropBox. Tests that describe this file in ndc form use displayed heights of 792, 612
    // and 700.
    pdf.addPage();
    pdf.addPage(612, 792, 90);
    pdf.addPage(595, 842, 0, QRectF(20, 30, 500, 700));
    pdf.addDestsEntry("chapA", pdf.xyz(1, 50, 500));
    pdf.addNameTreeEntry("sec.A.1", pdf.xyz(1, 60, 400));
    // /FitH carries a top edge and no x, so the listing of B.1 shows a dash for x and 300 for y.
    QPDFObjectHandle fitH = QPDFObjectHandle::newArray();
    fitH.appendItem(pdf.page(2));
    fitH.appendItem(QPDFObjectHandle::newName("/FitH"));
    fitH.appendItem(QPDFObjectHandle::newInteger(300));
    QPDFObjectHandle wrapped = QPDFObjectHandle::newDictionary();
    wrapped.replaceKey("/D", fitH);
    pdf.addNameTreeEntry("sec.B.1", wrapped);
    pdf.addItem(QPDFObjectHandle(), QStringLiteral("Cover"), pdf.xyz(0, 72, 720));
    // A name object is looked up in the /Dests dictionary, while the string objects used for A.1
    // and B.1 go through the name tree. Chapter A is the open parent, Chapter B the closed one.
    QPDFObjectHandle a = pdf.addItem(QPDFObjectHandle(), QStringLiteral("Chapter A"),
        QPDFObjectHandle::newName("/chapA"), false, true);
    pdf.addItem(a, QStringLiteral("A.1"), QPDFObjectHandle::newString("sec.A.1"));
    QPDFObjectHandle b = pdf.addItem(QPDFObjectHandle(), QStringLiteral("Chapter B"), pdf.xyz(2, 40, 600), true);
    pdf.addItem(b, QStringLiteral("B.1"), QPDFObjectHandle::newString("sec.B.1"), true);
    const QString file = path(name);
    // An empty string reports that writing failed. Callers that do not test for it fail when they
    // open the file.
    return pdf.write(file) ? file : QString();
}

// ---------------------------------------------------------------- geometry

void TestApp::geometry_data()
{
    // A row gives a visible box and a rotation, one point in displayed and in user space, and the
    // size of the displayed page. Displayed points here have their origin at the bottom left with
    // y going up, unlike the ndc data.
    QTest::addColumn<QRectF>("box");
    QTest::addColumn<int>("rotate");
    QTest::addColumn<QPointF>("displayed");
    QTest::addColumn<QPointF>("userSpace");
    QTest::addColumn<QSizeF>("displayedSize");

    const QRectF letter(0, 0, 612, 792);
    const QRectF cropped(30, 40, 500, 700); // x 30..530, y 40..740
    QTest::newRow("upright") << letter << 0 << QPointF(72, 700) << QPointF(72, 700) << QSizeF(612, 792);
    // Upright pages need only the box's corner added: 30 + 72 = 102 and 40 + 700 = 740.
    QTest::newRow("upright cropped") << cropped << 0 << QPointF(72, 700) << QPointF(102, 740) << QSizeF(500, 700);
    // Turned clockwise: the displayed top-left corner is the box's lower-left one.
    QTest::newRow("90, top-left corner") << letter << 90 << QPointF(0, 612) << QPointF(0, 0) << QSizeF(792, 612);
    QTest::newRow("90, bottom-left corner") << letter << 90 << QPointF(0, 0) << QPointF(612, 0) << QSizeF(792, 612);
    // At 90 degrees displayed x runs along user y, and displayed y runs against user x. So y is 40
    // + 100 = 140 and x is 530 - 450 = 80, and width and height change places.
    QTest::newRow("90 cropped") << cropped << 90 << QPointF(100, 450) << QPointF(80, 140) << QSizeF(700, 500);
    QTest::newRow("180") << letter << 180 << QPointF(72, 700) << QPointF(540, 92) << QSizeF(612, 792);
    // At 180 degrees both axes run backwards from the far corner: 530 - 10 = 520 and 740 - 20 =
    // 720.
    QTest::newRow("180 cropped") << cropped << 180 << QPointF(10, 20) << QPointF(520, 720) << QSizeF(500, 700);
    QTest::newRow("270, top-left corner") << letter << 270 << QPointF(0, 612) << QPointF(612, 792) << QSizeF(792, 612);
    // At 270 degrees displayed x runs against user y, and displayed y runs along user x: x is 30 +
    // 450 = 480 and y is 740 - 100 = 640.
    QTest::newRow("270 cropped") << cropped << 270 << QPointF(100, 450) << QPointF(480, 640) << QSizeF(700, 500);
    // Rotations are brought into 0 to 270 first: -90 + 360 = 270, and in the next row 450 - 360 =
    // 90.
    QTest::newRow("-90 is 270") << cropped << -90 << QPointF(100, 450) << QPointF(480, 640) << QSizeF(700, 500);
    QTest::newRow("450 is 90") << cropped << 450 << QPointF(100, 450) << QPointF(80, 140) << QSizeF(700, 500);
    // An angle that is no multiple of 90 counts as no rotation, so both points are the same.
    QTest::newRow("45 reads as 0") << letter << 45 << QPointF(72, 700) << QPointF(72, 700) << QSizeF(612, 792);
}

void TestApp::geometry()
{
    QFETCH(QRectF, box);
    QFETCH(int, rotate);
    QFETCH(QPointF, displayed);
    QFETCH(QPointF, userSpace);
    QFETCH(QSizeF, displayedSize);
    const NPdfPageGeometry geometry(box, rotate);
    QCOMPARE(geometry.displayedSize(), displayedSize);
    // Both directions are checked with the same pair of points, so a sign error in one conversion
    // cannot be hidden by the other.
    QCOMPARE(geometry.toUserSpace(displayed), userSpace);
    QCOMPARE(geometry.toDisplayed(userSpace), displayed);
}

void TestApp::geometryReadsInheritedBoxes()
{
    TestOutlinePdf pdf;
    pdf.addPage(612, 792);
    pdf.addPage(612, 792, 0, QRectF(-50, 100, 400, 2000)); // sticks out of the MediaBox
    // Rotate and MediaBox inherited from the page tree.
    QPDFObjectHandle pages = pdf.pdf().getRoot().getKey("/Pages");
    // addPage() wrote no /Rotate for a rotation of 0, so both pages take 270 from the page tree.
    pages.replaceKey("/Rotate", QPDFObjectHandle::newInteger(270));
    // Only page 0 loses its own MediaBox and inherits the 500 x 600 one. Page 1 keeps its 612 x
    // 792 box, which has to win over the inherited one.
    pdf.page(0).removeKey("/MediaBox");
    pages.replaceKey("/MediaBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, 500, 600)));

    const NPdfPageGeometry first = NPdfPageGeometry::fromPage(pdf.page(0));
    QCOMPARE(first.rotation(), 270);
    QCOMPARE(first.visibleBox(), QRectF(0, 0, 500, 600));
    const NPdfPageGeometry second = NPdfPageGeometry::fromPage(pdf.page(1));
    QCOMPARE(second.rotation(), 270);
    // The CropBox spans x -50 to 350 and y 100 to 2100. Cut to the MediaBox that leaves x 0 to 350
    // and y 100 to 792, hence a size of 350 x 692.
    QCOMPARE(second.visibleBox(), QRectF(0, 100, 350, 692));
}

void TestApp::geometryReadsRealRotation_data()
{
    // The rotation is held as text because it goes into the file as a real number spelled just so;
    // "90.0" and "90" are different object types in a PDF.
    QTest::addColumn<QString>("rotate");
    QTest::addColumn<int>("expected");
    QTest::newRow("whole real") << "90.0" << 90;
    QTest::newRow("negative real") << "-90.0" << 270;
    // Whole turns are taken off: 810 - 2 * 360 = 90.
    QTest::newRow("several turns") << "810.0" << 90;
    // A value with a fraction is not rounded to the nearest quarter turn but read as 0.
    QTest::newRow("fraction") << "90.5" << 0;
    // Far beyond any integer type: must not be cast as it is.
    QTest::newRow("1e20") << "1e20" << 0;
    QTest::newRow("-1e300") << "-1e300" << 0;
}

void TestApp::geometryReadsRealRotation()
{
    QFETCH(QString, rotate);
    QFETCH(int, expected);
    TestOutlinePdf pdf;
    pdf.addPage(612, 792);
    // Set on the page directly, since addPage() takes an int and would write an integer object.
    pdf.page(0).replaceKey("/Rotate", QPDFObjectHandle::newReal(rotate.toStdString()));
    QCOMPARE(NPdfPageGeometry::fromPage(pdf.page(0)).rotation(), expected);
}

// ---------------------------------------------------------------- outline manager

void TestApp::managerWithoutOutline()
{
    NPdfOutlineManager manager;
    QCOMPARE(manager.rootItem(), nullptr);
    QCOMPARE(manager.childCount(nullptr), 0);
    // lastChild() gives null when there is no child, and null is not a valid item, so callers can
    // test the result with isValidItem() alone.
    QCOMPARE(manager.isValidItem(manager.lastChild(nullptr)), 0);

    const OutlineDestination defaults;
    // A null parent means the top level, and this call also creates the root. That is why
    // rootItem() is asked again afterwards and must differ from the new item.
    OutlineItem first = manager.insertChildItem(nullptr, toWideString(QStringLiteral("First")), &defaults, 0);
    QVERIFY(manager.isValidItem(first));
    OutlineItem root = manager.rootItem();
    QVERIFY(root);
    QVERIFY(root != first);
    QVERIFY(manager.isValidItem(root));
    QCOMPARE(manager.childCount(root), 1);
    QCOMPARE(manager.childCount(nullptr), 1); // null stands for the top level
    QCOMPARE(manager.lastChild(root), first);
    QCOMPARE(manager.isValidItem(manager.lastChild(first)), 0);
    // The root has no siblings.
    QCOMPARE(manager.insertItemAfter(root, toWideString(QStringLiteral("x")), 0), nullptr);

    // No page count has been set so far, so page 2 is accepted as given.
    OutlineItem second = manager.insertItemAfter(first, toWideString(QStringLiteral("Second")), 2);
    QCOMPARE(manager.lastChild(root), second);
    QCOMPARE(manager.childCount(root), 2);
    // An item handle is the address of a Node, which lets the tests look at the fields behind it.
    const NPdfOutlineManager::Node* node = static_cast<const NPdfOutlineManager::Node*>(second);
    QCOMPARE(node->title, QStringLiteral("Second"));
    QCOMPARE(node->pageIndex, 2);
    // Counts the two items inserted; the root that came with the first one is not among them.
    QCOMPARE(int(manager.newItems().size()), 2);

    // Pages the document lacks: refused after a sibling, no target as a child.
    manager.setPageCount(3);
    // With three pages the indexes are 0 to 2, so 3 is the first one refused. Nothing is inserted;
    // the next call with index 2 succeeds.
    QCOMPARE(manager.insertItemAfter(second, toWideString(QStringLiteral("Nowhere")), 3), nullptr);
    OutlineItem third = manager.insertItemAfter(second, toWideString(QStringLiteral("Third")), 2);
    QVERIFY(third);
    const OutlineDestination beyond = OutlineDestination::forPage(7);
    // Index 7 of 3 pages does not fail but clears the target to -1, and the item stays. A later
    // valid destination can still set it, as the lines below check.
    manager.setItemDestination(third, &beyond);
    QCOMPARE(static_cast<const NPdfOutlineManager::Node*>(third)->pageIndex, -1);
    const OutlineDestination onLast = OutlineDestination::forPage(2);
    manager.setItemDestination(third, &onLast);
    QCOMPARE(static_cast<const NPdfOutlineManager::Node*>(third)->pageIndex, 2);
}

// An item counts as valid only once the manager has handed it out. Addresses that came from
// elsewhere are turned down by comparison, without being read as nodes, in every call tried here.
void TestApp::managerHandles()
{
    const QString file = existingOutlinePdf(QStringLiteral("handles.pdf"));
    QVERIFY(!file.isEmpty());
    NPdfDocument document;
    QString error;
    QVERIFY2(document.open(file, &error), qPrintable(error));
    NPdfOutlineManager& manager = document.outline();

    // The address of a local variable stands for a handle that was never a node.
    int onStack = 0;
    QCOMPARE(manager.isValidItem(nullptr), 0);
    QCOMPARE(manager.isValidItem(&onStack), 0);
    // "Cover" exists but was never handed out.
    const NPdfOutlineManager::Node* cover = manager.root()->children.front();
    QCOMPARE(cover->title, QStringLiteral("Cover"));
    // The address is that of a real node, but it was taken from the tree directly and not returned
    // by rootItem(), lastChild() or an insertion.
    OutlineItem coverHandle = const_cast<NPdfOutlineManager::Node*>(cover);
    QCOMPARE(manager.isValidItem(coverHandle), 0);
    QCOMPARE(manager.insertItemAfter(coverHandle, toWideString(QStringLiteral("x")), 0), nullptr);
    QCOMPARE(manager.childCount(coverHandle), 0);
    // An unknown parent makes the insertion fail. It is not treated like a null parent, which
    // would mean the top level.
    QCOMPARE(manager.insertChildItem(&onStack, toWideString(QStringLiteral("x")), nullptr, 0), nullptr);

    OutlineItem root = manager.rootItem();
    QVERIFY(manager.isValidItem(root));
    // Asking for the last child hands it out, so this existing item becomes valid from here on.
    OutlineItem last = manager.lastChild(root);
    QVERIFY(manager.isValidItem(last));
    QCOMPARE(static_cast<const NPdfOutlineManager::Node*>(last)->title, QStringLiteral("Chapter B"));
    // The refused insertions must leave no trace, since new items decide whether there is
    // something to save.
    QVERIFY(!manager.hasNewItems());
}

void TestApp::managerInsertionOrder()
{
    NPdfOutlineManager manager;
    auto title = [](const char* text) { return toWideString(QString::fromLatin1(text)); };
    OutlineItem a = manager.insertChildItem(nullptr, title("a"), nullptr, 0);
    OutlineItem root = manager.rootItem();
    // An insertion places the item directly behind the given sibling. After this line the order is
    // a, c; the next one puts b between them, and index 0 then puts "first" in front of a.
    OutlineItem c = manager.insertItemAfter(a, title("c"), 0);
    manager.insertItemAfter(a, title("b"), 0); // between a and c
    manager.insertChildItem(root, title("first"), nullptr, 0);
    manager.insertChildItem(root, title("end"), nullptr, 99); // out of range appends
    // A negative index appends just as one beyond the end does, so "end2" follows "end".
    manager.insertChildItem(root, title("end2"), nullptr, -1);
    // c has no children yet, so childCount() gives 0 and c.1 becomes its first child. Passing the
    // count as the index is the way to append.
    OutlineItem child = manager.insertChildItem(c, title("c.1"), nullptr, manager.childCount(c));
    manager.insertItemAfter(child, title("c.2"), 1);

    QStringList order;
    for (const NPdfOutlineManager::Node* node : manager.root()->children)
        order << node->title;
    QCOMPARE(order, QStringList({ "first", "a", "b", "c", "end", "end2" }));
    const auto* cNode = static_cast<const NPdfOutlineManager::Node*>(c);
    QCOMPARE(int(cNode->children.size()), 2);
    QCOMPARE(cNode->children.at(1)->title, QStringLiteral("c.2"));
    // Depth counts top-level items as 1, so a child of c has depth 2.
    QCOMPARE(NPdfOutlineManager::depthOf(cNode->children.at(1)), 2);
}

// Checks the COM-style counting: AddRef() and Release() return the new count, and a successful
// QueryInterface() takes a reference of its own that the caller gives back. The manager is a local
// variable that is used again after its count has reached 0, so Release() must not delete it.
void TestApp::managerReferenceCounting()
{
    NPdfOutlineManager manager;
    QCOMPARE(manager.referenceCount(), 0ul);
    QCOMPARE(manager.AddRef(), 1ul);
    QCOMPARE(manager.AddRef(), 2ul);
    QCOMPARE(manager.Release(), 1ul);
    QCOMPARE(manager.Release(), 0ul);
    // The count is unsigned, so taking 1 from 0 would wrap around to a huge number.
    QCOMPARE(manager.Release(), 0ul); // unbalanced: no wrap-around
    void* object = nullptr;
    QCOMPARE(manager.QueryInterface("INPdfOutlineManager", &object), 0L);
    // The pointer is compared after a cast to the interface, because a base class part may lie at
    // another address than the whole object.
    QCOMPARE(object, static_cast<void*>(static_cast<INPdfOutlineManager*>(&manager)));
    QCOMPARE(manager.referenceCount(), 1ul);
    manager.Release();
    // For an unknown interface the result is non-zero and the out pointer is cleared. It still
    // held the manager's address from the successful call, so the null check below shows the
    // clearing.
    QVERIFY(manager.QueryInterface("IUnknownThing", &object) != 0);
    QCOMPARE(object, nullptr);
    QCOMPARE(manager.referenceCount(), 0ul);

    // The real saver takes one reference and gives it back.
    const QString file = existingOutlinePdf(QStringLiteral("refs.pdf"));
    NPdfDocument document;
    QString error;
    QVERIFY(document.open(file, &error));
    NPdfAIBMCatalogResultSaver saver;
    // The spy has to exist before the save, as it records only signals sent after it was
    // connected.
    QSignalSpy finished(&saver, &NPdfAIBMCatalogResultSaver::saveFinished);
    const QList<Heading> headings { { "1", 1, 0, 1440, 2000, "One" } };
    NPdfAIBMCatalogGenerator generator;
    saver.saveCatalog(&document, generator.generateCatalog(ndcFor(headings, { { 792, 0 } }), formattingFor(headings)));
    // No event loop runs between the call and this check, so the saver has to send its signal
    // before saveCatalog() returns.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QCOMPARE(document.outline().referenceCount(), 0ul);
}

void TestApp::managerStartsFromExistingOutline()
{
    const QString file = existingOutlinePdf(QStringLiteral("existing.pdf"));
    NPdfDocument document;
    QString error;
    QVERIFY(document.open(file, &error));
    INPdfOutlineManager* manager = document.outlineManager();
    QVERIFY(manager);
    OutlineItem root = manager->rootItem();
    QVERIFY(root);
    // The three top-level items are Cover, Chapter A and Chapter B; A.1 and B.1 belong to their
    // parents. The last one, Chapter B, has one child.
    QCOMPARE(manager->childCount(root), 3);
    OutlineItem last = manager->lastChild(root);
    QCOMPARE(manager->childCount(last), 1);
    // Existing items keep the target the file gives them.
    OutlineDestination elsewhere = OutlineDestination::forPage(0);
    // The call is ignored for an item that came from the file, and the outline must not count as
    // changed by it.
    manager->setItemDestination(last, &elsewhere);
    QVERIFY(!document.outline().hasNewItems());

    BSTR name = nullptr;
    // The path comes back as a newly allocated string that the caller has to free, while the
    // return value 0 means success.
    QCOMPARE(document.filePath(&name), 0L);
    QCOMPARE(fromWideString(name), QFileInfo(file).absoluteFilePath());
    SysFreeString(name);
}

// ---------------------------------------------------------------- outline reader

void TestApp::readerResolvesDestinations_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("fit");
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    // NaN stands for a coordinate that the destination leaves open. Zero would not do, as it is a
    // valid position.
    const double open = std::nan("");
    QTest::newRow("explicit array") << "explicit" << 1 << "XYZ" << 10.0 << 20.0;
    QTest::newRow("name in /Dests") << "dests" << 2 << "XYZ" << 30.0 << 40.0;
    QTest::newRow("string in name tree") << "tree" << 0 << "FitH" << open << 500.0;
    // /FitR lists left, bottom, right and top, so 5 6 100 80 gives x 5 and y 80.
    QTest::newRow("name tree value << /D >>") << "treeDict" << 2 << "FitR" << 5.0 << 80.0;
    QTest::newRow("/Dests value << /D >>") << "destsDict" << 1 << "Fit" << open << open;
    QTest::newRow("GoTo action, array") << "action" << 2 << "FitV" << 70.0 << open;
    QTest::newRow("GoTo action, string") << "actionNamed" << 0 << "FitH" << open << 500.0;
    // A string is looked up in the name tree first by the PDF rules, but this name exists only in
    // the /Dests dictionary and must be found there too.
    QTest::newRow("string found in /Dests") << "mixedUp" << 2 << "XYZ" << 30.0 << 40.0;
    QTest::newRow("XYZ with nulls") << "nulls" << 0 << "XYZ" << open << open;
    QTest::newRow("unknown name") << "unknown" << -1 << "" << open << open;
    QTest::newRow("URI action") << "uri" << -1 << "" << open << open;
    // The first array entry is a number and not a page object of this file. The fit and
    // coordinates are still read, but there is no page to go to.
    QTest::newRow("page of another document") << "foreignPage" << -1 << "XYZ" << 1.0 << 2.0;
    // The name's value is the same name again. Following it without a limit would not end, so the
    // reader has to give up and report no destination.
    QTest::newRow("name pointing at itself") << "selfNamed" << -1 << "" << open << open;
}

void TestApp::readerResolvesDestinations()
{
    QFETCH(QString, kind);
    QFETCH(int, page);
    QFETCH(QString, fit);
    QFETCH(double, x);
    QFETCH(double, y);

    TestOutlinePdf pdf;
    pdf.addPage();
    pdf.addPage();
    pdf.addPage();
    // A page can be referred to only as an object, not in parsed text. The text is therefore
    // parsed with a 0 in first place, which is then replaced by the page.
    auto array = [&](int pageIndex, const char* rest) {
        QPDFObjectHandle dest = QPDFObjectHandle::parse(std::string("[ 0 ") + rest + " ]");
        dest.setArrayItem(0, pdf.page(pageIndex));
        return dest;
    };
    auto dictWithD = [](QPDFObjectHandle dest) {
        QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
        dict.replaceKey("/D", dest);
        return dict;
    };
    // The entries are there for every kind, also for those that do not use them, so a lookup has
    // to pick the right one among several.
    pdf.addDestsEntry("named", array(2, "/XYZ 30 40 0"));
    pdf.addDestsEntry("viaDict", dictWithD(array(1, "/Fit")));
    pdf.addDestsEntry("self", QPDFObjectHandle::newName("/self"));
    pdf.addNameTreeEntry("a.tree", array(0, "/FitH 500"));
    pdf.addNameTreeEntry("b.dict", dictWithD(array(2, "/FitR 5 6 100 80")));

    // Stays uninitialized for the "uri" kind, in which case addItem() writes no /Dest.
    QPDFObjectHandle dest;
    bool asAction = false;
    if (kind == "explicit")
        dest = array(1, "/XYZ 10 20 null");
    else if (kind == "dests")
        dest = QPDFObjectHandle::newName("/named");
    else if (kind == "tree")
        dest = QPDFObjectHandle::newString("a.tree");
    else if (kind == "treeDict")
        dest = QPDFObjectHandle::newString("b.dict");
    else if (kind == "destsDict")
        dest = QPDFObjectHandle::newName("/viaDict");
    else if (kind == "action")
        dest = array(2, "/FitV 70"), asAction = true;
    else if (kind == "actionNamed")
        dest = QPDFObjectHandle::newString("a.tree"), asAction = true;
    else if (kind == "mixedUp")
        dest = QPDFObjectHandle::newString("named");
    else if (kind == "nulls")
        dest = array(0, "/XYZ null null null");
    else if (kind == "unknown")
        dest = QPDFObjectHandle::newName("/missing");
    else if (kind == "foreignPage")
        dest = QPDFObjectHandle::parse("[ 7 /XYZ 1 2 null ]");
    else if (kind == "selfNamed")
        dest = QPDFObjectHandle::newName("/self");
    QPDFObjectHandle item = pdf.addItem(QPDFObjectHandle(), QStringLiteral("Item"), dest, asAction);
    // The handle refers to the object already in the document, so an action added now is still
    // written. It has to be done before write().
    if (kind == "uri")
        item.replaceKey("/A", QPDFObjectHandle::parse("<< /S /URI /URI (https://example.org/) >>"));

    const QString file = path(QStringLiteral("dests.pdf"));
    QVERIFY(pdf.write(file));
    NPdfDocument document;
    QString error;
    QVERIFY(document.open(file, &error));
    NPdfOutlineReader reader(*document.pdf());
    const std::vector<NPdfOutlineReader::Entry> items = reader.read();
    QCOMPARE(int(items.size()), 1);
    const NPdfOutlineReader::Destination& got = items.front().destination;
    QCOMPARE(got.pageIndex, page);
    QCOMPARE(got.fit, fit);
    // NaN is unequal to everything, itself included, so an open coordinate is tested with isnan()
    // and not left to a plain comparison.
    if (std::isnan(x))
        QVERIFY(std::isnan(got.x));
    else
        QCOMPARE(got.x, x);
    if (std::isnan(y))
        QVERIFY(std::isnan(got.y));
    else
        QCOMPARE(got.y, y);
}

void TestApp::readerStopsAtLoops()
{
    TestOutlinePdf pdf;
    pdf.addPage();
    QPDFObjectHandle a = pdf.addItem(QPDFObjectHandle(), QStringLiteral("A"), pdf.xyz(0, 1, 2));
    QPDFObjectHandle b = pdf.addItem(QPDFObjectHandle(), QStringLiteral("B"), pdf.xyz(0, 3, 4));
    QPDFObjectHandle child = pdf.addItem(b, QStringLiteral("B.1"), pdf.xyz(0, 5, 6));
    const QString file = path(QStringLiteral("loop.pdf"));
    // A sound file is written first, because link() sets the sibling and child links itself and
    // would overwrite damage done earlier.
    QVERIFY(pdf.write(file));
    // Damage the written file's links: B's /Next leads back to A, B.1's /First to B.
    {
        QPDF damaged;
        damaged.processFile(QFile::encodeName(file).constData());
        QPDFObjectHandle outlines = damaged.getRoot().getKey("/Outlines");
        QPDFObjectHandle first = outlines.getKey("/First");
        QPDFObjectHandle second = first.getKey("/Next");
        // The root's /Last still points at B, so the list of siblings now has an end by /Last but
        // none by /Next.
        second.replaceKey("/Next", first);
        // B.1 gets its own ancestor as first child, which would send a plain recursive reader down
        // without end.
        second.getKey("/First").replaceKey("/First", second);
        // QPDFWriter keeps the name's pointer until it has written.
        const QByteArray name = QFile::encodeName(path(QStringLiteral("loop2.pdf")));
        QPDFWriter writer(damaged, name.constData());
        writer.write();
    }
    Q_UNUSED(a);
    Q_UNUSED(child);
    // Each item is listed once, at the place where it is first met; the links that lead back add
    // no lines.
    QCOMPARE(outlineListing(path(QStringLiteral("loop2.pdf"))), QStringLiteral("1\tA\t1\t1\t2\n1\tB\t1\t3\t4\n2\tB.1\t1\t5\t6\n"));

    // Items can still be appended behind the loop, and the loop is cut on writing.
    NPdfDocument document;
    QString error;
    QVERIFY(document.open(path(QStringLiteral("loop2.pdf")), &error));
    INPdfOutlineManager* manager = document.outlineManager();
    // The last child is B, whose /Next leads back to A. C has a page but no coordinates, so its
    // line ends in two dashes.
    manager->insertItemAfter(manager->lastChild(manager->rootItem()), toWideString(QStringLiteral("C")), 0);
    QVERIFY2(document.save(path(QStringLiteral("loop3.pdf")), &error), qPrintable(error));
    // Reading the saved copy shows A, B and C as siblings, so B's /Next was pointed at C in place
    // of A.
    QCOMPARE(outlineListing(path(QStringLiteral("loop3.pdf"))),
        QStringLiteral("1\tA\t1\t1\t2\n1\tB\t1\t3\t4\n2\tB.1\t1\t5\t6\n1\tC\t1\t-\t-\n"));
}

// ---------------------------------------------------------------- saving

void TestApp::saveKeepsOldItemsAndAppendsNew()
{
    const QString input = existingOutlinePdf(QStringLiteral("old.pdf"));
    // The old listing is taken from the input file and used again below as the first part of the
    // expected output. Old items must come back unchanged and in front of the new ones.
    const QString before = outlineListing(input);
    QCOMPARE(before,
        QStringLiteral("1\tCover\t1\t72\t720\n"
                       "1\tChapter A\t2\t50\t500\n"
                       "2\tA.1\t2\t60\t400\n"
                       "1\tChapter B\t3\t40\t600\n"
                       "2\tB.1\t3\t-\t300\n"));

    // Page 0 is upright 612 x 792: x1/20 and (height - y1)/20 land unchanged.
    const QList<Heading> headings { { "3", 1, 0, 1440, 2000, "Intro" }, { "4", 2, 0, 1440, 4000, "Intro details" },
        { "5", 3, 0, 2000, 6000, "Intro deeper" }, { "8", 1, 0, 1440, 10000, "Body" } };
    NPdfAIBMCatalogGenerator generator;
    // The ndc data describes one page though the file has three, which is enough as all headings
    // are on page 0.
    const QJsonObject catalog = generator.generateCatalog(ndcFor(headings, { { 792, 0 } }), formattingFor(headings));
    NPdfDocument document;
    QString error;
    QVERIFY(document.open(input, &error));
    NPdfAIBMCatalogResultSaver saver;
    QSignalSpy finished(&saver, &NPdfAIBMCatalogResultSaver::saveFinished);
    saver.saveCatalog(&document, catalog);
    QCOMPARE(finished.count(), 1);
    QVERIFY(finished.at(0).at(0).toBool());
    const QString output = path(QStringLiteral("new.pdf"));
    QVERIFY2(document.save(output, &error), qPrintable(error));

    // Traced for Intro: 1440 / 20 = 72 and (15840 - 2000) / 20 = 692. The others follow with y1 of
    // 4000, 6000 and 10000, giving 592, 492 and 292. The depth follows the heading levels 1, 2, 3,
    // 1.
    QCOMPARE(outlineListing(output),
        before
            + QStringLiteral("1\tIntro\t1\t72\t692\n"
                             "2\tIntro details\t1\t72\t592\n"
                             "3\tIntro deeper\t1\t100\t492\n"
                             "1\tBody\t1\t72\t292\n"));

    // Counts: the root shows Cover, Chapter A, A.1 (open), Chapter B, Intro, Body;
    // new parents are closed.
    QPDF written;
    written.processFile(QFile::encodeName(output).constData());
    QPDFObjectHandle outlines = written.getRoot().getKey("/Outlines");
    QCOMPARE(outlines.getKey("/Count").getIntValue(), 6LL);
    // Body is the last top-level item, so Intro is the one before it and Chapter B the one before
    // that.
    QPDFObjectHandle intro = outlines.getKey("/Last").getKey("/Prev");
    QCOMPARE(QString::fromStdString(intro.getKey("/Title").getUTF8Value()), QStringLiteral("Intro"));
    // A negative count marks a closed item and tells how many rows opening it would show. It is -1
    // and not -2, because the child "Intro details" is closed too and hides "Intro deeper".
    QCOMPARE(intro.getKey("/Count").getIntValue(), -1LL);
    QCOMPARE(intro.getKey("/Parent").getObjGen(), outlines.getObjGen());
    QCOMPARE(intro.getKey("/First").getKey("/Count").getIntValue(), -1LL);
    // The last sibling must have no /Next, and Body has no children and so no /Count.
    QVERIFY(!outlines.getKey("/Last").hasKey("/Next"));
    QVERIFY(!outlines.getKey("/Last").hasKey("/Count"));
    // The closed Chapter B keeps its count and its GoTo action.
    QPDFObjectHandle chapterB = intro.getKey("/Prev");
    QCOMPARE(chapterB.getKey("/Count").getIntValue(), -1LL);
    // Appending behind Chapter B changes its /Next, but the rest of the old item has to stay as it
    // was, and its target must not be turned into a /Dest.
    QVERIFY(chapterB.getKey("/A").isDictionary());
    QVERIFY(!chapterB.hasKey("/Dest"));
}

void TestApp::saveCreatesOutlineWhereThereIsNone()
{
    TestOutlinePdf pdf;
    pdf.addPage();
    pdf.addPage();
    const QString input = path(QStringLiteral("plain.pdf"));
    QVERIFY(pdf.write(input));
    // An empty listing means the file opened and had no items; a failure to open would have given
    // a text.
    QCOMPARE(outlineListing(input), QString());

    const QList<Heading> headings { { "1", 1, 0, 1440, 2000, "One" }, { "2", 2, 1, 1440, 2000, "One.one" },
        { "3", 1, 1, 1440, 8000, "Two" } };
    NPdfAIBMCatalogGenerator generator;
    NPdfDocument document;
    QString error;
    QVERIFY(document.open(input, &error));
    // Merely opening the file must not create a root, or a save without bookmarks would add an
    // empty outline.
    QCOMPARE(document.outline().rootItem(), nullptr);
    NPdfAIBMCatalogResultSaver saver;
    QSignalSpy finished(&saver, &NPdfAIBMCatalogResultSaver::saveFinished);
    saver.saveCatalog(&document,
        generator.generateCatalog(ndcFor(headings, { { 792, 0 }, { 792, 0 } }), formattingFor(headings)));
    QCOMPARE(finished.count(), 1);
    QVERIFY(finished.at(0).at(0).toBool());
    const QString output = path(QStringLiteral("plain-out.pdf"));
    QVERIFY2(document.save(output, &error), qPrintable(error));
    // The second page has its own height in the ndc data. Two lands at (15840 - 8000) / 20 = 392
    // on page 2 of the listing.
    QCOMPARE(outlineListing(output),
        QStringLiteral("1\tOne\t1\t72\t692\n2\tOne.one\t2\t72\t692\n1\tTwo\t2\t72\t392\n"));
    QPDF written;
    written.processFile(QFile::encodeName(output).constData());
    QPDFObjectHandle outlines = written.getRoot().getKey("/Outlines");
    QCOMPARE(outlines.getKey("/Type").getName(), std::string("/Outlines"));
    // One and Two are visible. One.one is hidden below its closed parent and does not count.
    QCOMPARE(outlines.getKey("/Count").getIntValue(), 2LL);
}

// Saves the same open document twice. Linking the new items changes the document in memory, so the
// second save starts from a file structure that already has them and must not add them again.
void TestApp::saveTwiceDoesNotLinkTwice()
{
    const QString input = existingOutlinePdf(QStringLiteral("twice.pdf"));
    NPdfDocument document;
    QString error;
    QVERIFY(document.open(input, &error));
    INPdfOutlineManager* manager = document.outlineManager();
    OutlineItem root = manager->rootItem();
    manager->insertItemAfter(manager->lastChild(root), toWideString(QStringLiteral("New")), 0);
    QVERIFY(document.save(path(QStringLiteral("t1.pdf")), &error));
    QVERIFY(document.save(path(QStringLiteral("t2.pdf")), &error));
    QCOMPARE(outlineListing(path(QStringLiteral("t2.pdf"))), outlineListing(path(QStringLiteral("t1.pdf"))));
    // Equal listings alone would also fit two files that both had the item twice, so it is counted
    // as well.
    QCOMPARE(outlineListing(path(QStringLiteral("t2.pdf"))).count(QStringLiteral("New")), 1);
}

void TestApp::saveAppendsAnUpdateWhereItCan_data()
{
    // The last column tells whether the output must begin with the input's exact bytes, as it does
    // when changes are added behind the old file.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("replace");
    QTest::addColumn<bool>("appended");
    // Files qpdf writes with a cross-reference table, or a stream with the outline's items
    // in object streams, get an update; the others are written whole.
    for (const bool replace : { false, true }) {
        // The suffix becomes part of the row's name, since Qt Test reports rows by name and both
        // passes use the same kinds.
        const char* how = replace ? ", outline replaced" : ", outline kept";
        QTest::newRow(qPrintable(QStringLiteral("table") + how)) << "table" << replace << true;
        QTest::newRow(qPrintable(QStringLiteral("stream") + how)) << "stream" << replace << true;
    }
    QTest::newRow("linearized") << "linearized" << false << false;
    QTest::newRow("encrypted") << "encrypted" << false << false;
    QTest::newRow("repaired by qpdf") << "damaged" << false << false;
    // The bytes on disk are no longer those the document was read from, so offsets taken from them
    // could not be relied on for an added update.
    QTest::newRow("changed after it was read") << "changed" << true << false;
}

void TestApp::saveAppendsAnUpdateWhereItCan()
{
    QFETCH(QString, kind);
    QFETCH(bool, replace);
    QFETCH(bool, appended);
    const QString plain = existingOutlinePdf(QStringLiteral("plain.pdf"));
    const QString input = path(QStringLiteral("input.pdf"));
    // A null password stands for none; it is handed to qpdf as it is and tested again for poppler
    // below.
    const char* password = kind == QLatin1String("encrypted") ? "user-pw" : nullptr;
    // TestOutlinePdf writes with qpdf's defaults, which for this file gives a plain
    // cross-reference table. A copy is therefore all these two kinds need.
    if (kind == QLatin1String("table") || kind == QLatin1String("changed")) {
        QVERIFY(QFile::copy(plain, input));
    } else if (kind == QLatin1String("damaged")) {
        // A cross-reference offset that misses: qpdf finds the objects by scanning.
        QByteArray bytes = fileBytes(plain);
        // The 10 is the length of "startxref" with its line end, so at points to the first digit
        // of the offset. The last occurrence is the one readers use.
        const int at = bytes.lastIndexOf("startxref\n") + 10;
        bytes.replace(at, bytes.indexOf('\n', at) - at, "100");
        QFile file(input);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    } else {
        QPDF source;
        source.processFile(QFile::encodeName(plain).constData());
        const QByteArray name = QFile::encodeName(input);
        QPDFWriter writer(source, name.constData());
        // Object streams can be listed only by a cross-reference stream, so generating them also
        // replaces the table.
        if (kind == QLatin1String("stream"))
            writer.setObjectStreamMode(qpdf_o_generate);
        if (kind == QLatin1String("linearized"))
            writer.setLinearization(true);
        if (kind == QLatin1String("encrypted"))
            writer.setR6EncryptionParameters("user-pw", "owner-pw", true, true, true, true, true, true,
                qpdf_r3p_full, true);
        writer.write();
    }
    // Taken before the document is opened and, for the "changed" kind, before the extra line is
    // added.
    const QByteArray inputBytes = fileBytes(input);

    NPdfDocument document;
    QString error;
    QVERIFY2(document.open(input, &error, QString::fromLatin1(password)), qPrintable(error));
    // The old outline is dropped before the saver runs, so that the new items are added to an
    // empty one and survive.
    if (replace)
        QVERIFY(document.dropOutline(&error));
    // A comment at the end leaves the PDF readable, so what is tested is that the change is
    // noticed, not that reading fails.
    if (kind == QLatin1String("changed")) {
        QFile file(input);
        QVERIFY(file.open(QIODevice::Append) && file.write("% touched\n") > 0);
    }
    const QList<Heading> headings { { "1", 1, 0, 1440, 2000, "Intro" }, { "2", 2, 1, 1440, 4000, "Intro.1" } };
    NPdfAIBMCatalogResultSaver saver;
    QSignalSpy finished(&saver, &NPdfAIBMCatalogResultSaver::saveFinished);
    saver.saveCatalog(&document,
        NPdfAIBMCatalogGenerator().generateCatalog(
            ndcFor(headings, { { 792, 0 }, { 612, 90 }, { 700, 0 } }), formattingFor(headings)));
    QVERIFY(finished.count() == 1 && finished.at(0).at(0).toBool());
    const QString output = path(QStringLiteral("output.pdf"));
    QVERIFY2(document.save(output, &error), qPrintable(error));
    // Ends this document's use of the input before the output is examined through other readers.
    document.close();

    const QByteArray outputBytes = fileBytes(output);
    // For an appended update the whole old file is a prefix of the new one. A file written whole
    // is expected to differ from it.
    QCOMPARE(outputBytes.startsWith(inputBytes), appended);
    QCOMPARE(qpdfProblems(output, password, kind == QLatin1String("linearized")), QString());
    // Poppler takes the owner password before the user password. For kinds without encryption both
    // are empty.
    std::unique_ptr<poppler::document> opened(
        poppler::document::load_from_file(QFile::encodeName(output).toStdString(), password ? "owner-pw" : "",
            password ? password : ""));
    QVERIFY(opened);
    QCOMPARE(opened->pages(), 3);
    std::unique_ptr<poppler::toc> toc(opened->create_toc());
    QVERIFY(toc);
    QStringList titles;
    // Looks at the top level only; Intro.1 and the old children are covered by the listing further
    // down.
    for (poppler::toc_item* item : toc->root()->children())
        titles << QString::fromStdString(toUtf8(item->title()));
    const QStringList expectedTitles = replace ? QStringList { "Intro" }
                                               : QStringList { "Cover", "Chapter A", "Chapter B", "Intro" };
    QCOMPARE(titles, expectedTitles);

    NPdfDocument written;
    QVERIFY2(written.open(output, &error, QString::fromLatin1(password)), qPrintable(error));
    // Intro.1 is on the page turned by 90 degrees. It is 4000 / 20 = 200 points from the displayed
    // top and 72 from the left, which in user space is x = 612 - (612 - 200) = 200 and y = 72.
    const QString added = QStringLiteral("1\tIntro\t1\t72\t692\n2\tIntro.1\t2\t200\t72\n");
    NPdfOutlineReader reader(*written.pdf());
    // The old part is listed from the plain file, as outlineListing() has no password to open an
    // encrypted input with. All kinds are made from that file and share its outline.
    QCOMPARE(NPdfOfflineCommands::outlineText(reader.read()),
        replace ? added : outlineListing(plain) + added);
    if (replace) {
        // The old items are gone from the file's objects, not only unlinked.
        for (QPDFObjectHandle object : written.pdf()->getAllObjects()) {
            // Only outline items carry a /Title in these files, so the key is enough to find them
            // among the file's objects, whether or not something still refers to them.
            if (object.isDictionary() && object.hasKey("/Title"))
                QVERIFY(QStringList({ "Intro", "Intro.1" })
                            .contains(QString::fromStdString(object.getKey("/Title").getUTF8Value())));
        }
    }
}

void TestApp::destinationLandsOnHeading_data()
{
    QTest::addColumn<int>("rotate");
    QTest::addColumn<QRectF>("cropBox");
    // Whether the pages' geometry was read before the save, as the main job does while
    // the service recognises, or by the save itself.
    QTest::addColumn<bool>("prepared");
    // A null rectangle makes addPage() leave out the /CropBox.
    const QRectF none;
    const QRectF offset(30, 40, 500, 700);
    for (const bool prepared : { false, true }) {
        const char* when = prepared ? ", geometry read ahead" : "";
        // Four rotations, with and without a crop and with both ways of reading the geometry, give
        // 16 rows.
        for (int rotate : { 0, 90, 180, 270 }) {
            QTest::addRow("rotate %d%s", rotate, when) << rotate << none << prepared;
            QTest::addRow("rotate %d, cropped%s", rotate, when) << rotate << offset << prepared;
        }
    }
}

// The heading's box comes from poppler, as the AI service measures it: displayed
// page, top-left origin. Its displayed top-left corner must come back as a corner
// of the heading in user space.
void TestApp::destinationLandsOnHeading()
{
    QFETCH(int, rotate);
    QFETCH(QRectF, cropBox);
    QFETCH(bool, prepared);

    // The text's place in user space is the same in every row. Rotation and crop change where it
    // is displayed, and the save has to undo exactly that.
    const double textX = 100;
    const double baseline = 600;
    const double size = 20;
    TestOutlinePdf pdf;
    // A plain page first: the heading's page is not the first one.
    pdf.addPage(612, 792, 0, QRectF());
    pdf.addPage(612, 792, rotate, cropBox);
    pdf.addText(1, textX, baseline, size, QStringLiteral("Heading"));
    const QString input = path(QStringLiteral("rotated.pdf"));
    QVERIFY(pdf.write(input));

    std::unique_ptr<poppler::document> popplerDocument(poppler::document::load_from_file(input.toStdString()));
    QVERIFY(popplerDocument);
    // Poppler counts pages from 0, so this is the second page, the one with the heading.
    std::unique_ptr<poppler::page> page(popplerDocument->create_page(1));
    QVERIFY(page);
    const std::vector<poppler::text_box> boxes = page->text_list();
    // The text is a single word, so there is one box and no choice of which to use.
    QCOMPARE(int(boxes.size()), 1);
    const poppler::rectf box = boxes.front().bbox();

    NPdfDocument document;
    QString error;
    QVERIFY(document.open(input, &error));
    // Both ways must lead to the same destination, so the checks below make no difference between
    // them.
    if (prepared)
        document.preparePageGeometries();
    const NPdfPageGeometry plain = NPdfPageGeometry::fromPage(document.pdf()->getAllPages().at(0));
    const NPdfPageGeometry geometry = NPdfPageGeometry::fromPage(document.pdf()->getAllPages().at(1));
    // Poppler's points become twentieths. Rounding moves the corner by 0.025 points at most, far
    // below the tolerance used below.
    const QList<Heading> headings { { "1", 1, 1, qRound(box.left() * 20), qRound(box.top() * 20), "Heading" } };
    NPdfAIBMCatalogGenerator generator;
    NPdfAIBMCatalogResultSaver saver;
    saver.saveCatalog(&document,
        generator.generateCatalog(ndcFor(headings, { { plain.displayedSize().height(), 0 }, { geometry.displayedSize().height(), rotate } }),
            formattingFor(headings)));
    const QString output = path(QStringLiteral("rotated-out.pdf"));
    QVERIFY2(document.save(output, &error), qPrintable(error));

    NPdfDocument written;
    QVERIFY(written.open(output, &error));
    NPdfOutlineReader reader(*written.pdf());
    const std::vector<NPdfOutlineReader::Entry> items = reader.read();
    QCOMPARE(int(items.size()), 1);
    const double x = items.front().destination.x;
    const double y = items.front().destination.y;

    // Helvetica "Heading" at 20 pt: 74.5 pt wide, cap height 14.4, descender 4.2.
    const double right = textX + 74.5;
    // Tells which corner of the upright text is at the top left of the displayed page: upper left
    // at 0, lower left at 90, lower right at 180 and upper right at 270 degrees. Together the two
    // flags choose the expected x and y.
    const bool leftSide = rotate == 0 || rotate == 90;
    const bool upperSide = rotate == 0 || rotate == 270;
    const QString where = QStringLiteral("destination (%1, %2), poppler box (%3, %4)")
                              .arg(x)
                              .arg(y)
                              .arg(box.left())
                              .arg(box.top());
    // The tolerance of 3 points allows for the width being an estimate and for how poppler draws
    // its box.
    QVERIFY2(qAbs(x - (leftSide ? textX : right)) < 3, qPrintable(where));
    // With a baseline of 600 the upper edge has to lie between 612 and 622, the lower one between
    // 592 and 600. The ranges do not overlap, so a mistaken corner is caught.
    QVERIFY2(upperSide ? (y > baseline + 12 && y < baseline + 22) : (y < baseline && y > baseline - 8),
        qPrintable(where));
}

void TestApp::titlesKeepTheirText_data()
{
    QTest::addColumn<QString>("title");
    // The flag tells which of the two encodings of PDF text strings the file has to contain, not
    // just that the title can be read back.
    QTest::addColumn<bool>("utf16");
    QTest::newRow("ascii") << QStringLiteral("Plain title") << false;
    // These accents, the dash and the curly quotes are outside ASCII but have codes in
    // PDFDocEncoding.
    QTest::newRow("pdfdoc accents") << QStringLiteral("Ünïcödé façade — “quoted”") << false;
    QTest::newRow("cjk") << QStringLiteral("第一章 概述") << true;
    QTest::newRow("carriage return") << QStringLiteral("Line\rbreak\nand tab\t.") << false;
    // The last letter is U+010D, so its second byte in UTF-16BE is the same as a carriage return.
    QTest::newRow("utf-16 byte 0x0D") << QStringLiteral("Kapitola č") << true;
    // U+0D20 has the carriage return's value as its high byte, twelve times over here.
    QTest::newRow("many 0x0D bytes, few others") << QString(12, QChar(0x0D20)) << true;
    QTest::newRow("parentheses and backslash") << QStringLiteral("a (b) \\ c)") << false;
    // Such characters take two UTF-16 units, and both halves have to be written in order.
    QTest::newRow("outside the BMP") << QStringLiteral("Emoji 😀 𝔘") << true;
}

void TestApp::titlesKeepTheirText()
{
    QFETCH(QString, title);
    QFETCH(bool, utf16);
    TestOutlinePdf pdf;
    pdf.addPage();
    const QString input = path(QStringLiteral("titles.pdf"));
    QVERIFY(pdf.write(input));
    NPdfDocument document;
    QString error;
    QVERIFY(document.open(input, &error));
    // Made with a page and no position, as this test is about the title; a target still makes it a
    // complete bookmark.
    const OutlineDestination destination = OutlineDestination::forPage(0);
    INPdfOutlineManager* manager = document.outlineManager();
    QVERIFY(manager->insertChildItem(nullptr, toWideString(title), &destination, 0));
    const QString output = path(QStringLiteral("titles-out.pdf"));
    QVERIFY2(document.save(output, &error), qPrintable(error));

    NPdfDocument written;
    QVERIFY(written.open(output, &error));
    NPdfOutlineReader reader(*written.pdf());
    const std::vector<NPdfOutlineReader::Entry> items = reader.read();
    QCOMPARE(int(items.size()), 1);
    QCOMPARE(items.front().title, title);

    // The bytes as written: PDFDocEncoding where the title fits, else UTF-16BE
    // with its byte-order mark.
    QPDFObjectHandle raw = written.pdf()->getRoot().getKey("/Outlines").getKey("/First").getKey("/Title");
    // getStringValue() gives the raw bytes, while the reader's title above was already decoded.
    // Only the raw form shows which encoding was chosen.
    const std::string bytes = raw.getStringValue();
    const bool isUtf16 = bytes.size() >= 2 && bytes[0] == '\xfe' && bytes[1] == '\xff';
    QCOMPARE(isUtf16, utf16);
    if (isUtf16) {
        // Builds the expected bytes by hand, high byte first: U+010D adds 01 0D behind the
        // byte-order mark.
        QByteArray expected("\xfe\xff");
        for (QChar c : title)
            expected += char(c.unicode() >> 8), expected += char(c.unicode() & 0xff);
        QCOMPARE(QByteArray::fromStdString(bytes), expected);
    }

    // Poppler reads the file on its own, with a lexer that would turn a raw CR in
    // a literal string into a line feed. Its titles stop at the BMP.
    bool basicPlane = true;
    // A surrogate is half of a character beyond U+FFFF, so a single one is enough to leave out the
    // poppler check.
    for (QChar c : title)
        basicPlane = basicPlane && !c.isSurrogate();
    if (!basicPlane)
        return;
    std::unique_ptr<poppler::document> popplerDocument(poppler::document::load_from_file(output.toStdString()));
    QVERIFY(popplerDocument);
    std::unique_ptr<poppler::toc> toc(popplerDocument->create_toc());
    QVERIFY(toc);
    const std::vector<poppler::toc_item*> children = toc->root()->children();
    QCOMPARE(int(children.size()), 1);
    QCOMPARE(QString::fromStdString(toUtf8(children.front()->title())), title);
}

// ---------------------------------------------------------------- the program

void TestApp::cliCatalog()
{
    const QList<Heading> headings { { "10", 1, 0, 1440, 2000, "A" }, { "11", 2, 0, 1440, 3000, "A.1" },
        { "12", 1, 1, 1440, 2000, "B" } };
    const QJsonObject ndc = ndcFor(headings, { { 792, 0 }, { 792, 90 } });
    const QJsonArray formatting = formattingFor(headings);
    QVERIFY(writeJson(path("ndc.json"), QJsonDocument(ndc)));
    QVERIFY(writeJson(path("formatting.json"), QJsonDocument(formatting)));
    // The formatting data may also be given inside a larger answer object, under the key
    // formatting_data. Both forms are tried below.
    QVERIFY(writeJson(path("answer.json"),
        QJsonDocument(QJsonObject { { "pdf_ndc_path", "http://127.0.0.1:1/ndc/1" }, { "formatting_data", formatting } })));

    NPdfAIBMCatalogGenerator generator;
    // The expected catalog comes from the same generator run in this process, so the test is about
    // reading the files and printing the result, not about the catalog's rules.
    const QJsonObject expected = generator.generateCatalog(ndc, formatting);
    // A and B are the top level and A.1 is nested in A. This also rules out that two empty
    // catalogs are compared.
    QCOMPARE(expected.value("catalog").toArray().size(), 2);
    for (const QString& name : { QStringLiteral("formatting.json"), QStringLiteral("answer.json") }) {
        const CliResult result = runCli({ "catalog", path("ndc.json"), path(name) });
        QCOMPARE(result.status, 0);
        QCOMPARE(QJsonDocument::fromJson(result.out.toUtf8()).object(), expected);
    }
}

void TestApp::cliCatalogFailure()
{
    const QList<Heading> headings { { "1", 1, 0, 1440, 2000, "A" } };
    QJsonObject ndc = ndcFor(headings, { { 792, 0 } });
    // Without "tree" there are no blocks, while the file stays valid JSON. The run therefore gets
    // as far as building a catalog and fails there, with status 1.
    ndc.remove("tree");
    QVERIFY(writeJson(path("ndc.json"), QJsonDocument(ndc)));
    QVERIFY(writeJson(path("formatting.json"), QJsonDocument(formattingFor(headings))));
    CliResult result = runCli({ "catalog", path("ndc.json"), path("formatting.json") });
    QCOMPARE(result.status, 1);
    // Standard output stays empty on failure, so a caller that pipes it on receives no half
    // result.
    QCOMPARE(result.out, QString());
    QCOMPARE(result.err, QStringLiteral("pdf-ai-bookmark: no catalog: ndc blocks is emprty\n"));

    // The log line goes to --log as "module: message" as well.
    result = runCli({ "catalog", "--log", path("log.txt"), path("ndc.json"), path("formatting.json") });
    QCOMPARE(result.status, 1);
    QFile log(path("log.txt"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(log.readAll(), QByteArray("npdfaibookmark: ndc blocks is emprty\n"));

    QFile broken(path("broken.json"));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("{ \"version\": ");
    // Closing writes out the buffer, so the program finds the cut-off JSON and not an empty file.
    broken.close();
    result = runCli({ "catalog", path("broken.json"), path("formatting.json") });
    // Input that cannot be read as JSON ends with 3, unlike the 1 for readable input that gives no
    // catalog.
    QCOMPARE(result.status, 3);
    QVERIFY2(result.err.contains("not JSON"), qPrintable(result.err));
}

void TestApp::cliApplyRoundTrip()
{
    const QString input = existingOutlinePdf(QStringLiteral("book.pdf"));
    const QByteArray inputHash = fileHash(input);
    const QString before = outlineListing(input);
    // Page 1 is turned by 90: displayed 792 x 612, heading 72 pt from the left and
    // 100 pt from the top lands at user space (612 - 512, 72) = (100, 72).
    const QList<Heading> headings { { "1", 1, 0, 1440, 2000, "Intro" }, { "2", 1, 1, 1440, 2000, "Turned" },
        { "3", 2, 1, 1440, 4000, "Turned.1" } };
    // The heights are those of the displayed pages: 612 for the turned page and 700 for the
    // cropped one.
    QVERIFY(writeJson(path("ndc.json"), QJsonDocument(ndcFor(headings, { { 792, 0 }, { 612, 90 }, { 700, 0 } }))));
    QVERIFY(writeJson(path("formatting.json"), QJsonDocument(formattingFor(headings))));
    const QString output = path("book-out.pdf");
    const CliResult result = runCli({ "apply", input, path("ndc.json"), path("formatting.json"), "-o", output });
    QCOMPARE(result.status, 0);
    // The summary goes to standard error and counts by level: Intro and Turned at level 1,
    // Turned.1 at level 2.
    QCOMPARE(result.err,
        QStringLiteral("pdf-ai-bookmark: 3 bookmarks added (level 1: 2, level 2: 1), written to %1\n").arg(output));
    QCOMPARE(fileHash(input), inputHash);
    // Turned.1 is 4000 / 20 = 200 points below the displayed top. On the turned page this distance
    // becomes user x, hence 200 and 72.
    QCOMPARE(outlineListing(output),
        before + QStringLiteral("1\tIntro\t1\t72\t692\n1\tTurned\t2\t100\t72\n2\tTurned.1\t2\t200\t72\n"));

    const CliResult listed = runCli({ "outline", output });
    QCOMPARE(listed.status, 0);
    QCOMPARE(listed.out, outlineListing(output));
    // The two are the input and the output. Hidden files are included, so a temporary copy left
    // behind would be noticed.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden).filter(".pdf").size(), 2);

    // Without -o the copy goes beside the input.
    const CliResult beside = runCli({ "apply", input, path("ndc.json"), path("formatting.json") });
    QCOMPARE(beside.status, 0);
    // The default name puts "-bookmarked" before the extension, in the input's folder.
    QCOMPARE(NPdfOfflineCommands::defaultOutputPath(input), path("book-bookmarked.pdf"));
    QCOMPARE(outlineListing(path("book-bookmarked.pdf")), outlineListing(output));
    QCOMPARE(fileHash(input), inputHash);
}

void TestApp::cliApplyReplaceDropsTheOldOutline()
{
    const QString input = existingOutlinePdf(QStringLiteral("book.pdf"));
    const QByteArray inputHash = fileHash(input);
    const QList<Heading> headings { { "1", 1, 0, 1440, 2000, "Intro" }, { "2", 2, 0, 1440, 4000, "Intro.1" } };
    QVERIFY(writeJson(path("ndc.json"), QJsonDocument(ndcFor(headings, { { 792, 0 }, { 612, 90 }, { 700, 0 } }))));
    QVERIFY(writeJson(path("formatting.json"), QJsonDocument(formattingFor(headings))));
    const QString output = path("replaced.pdf");
    const CliResult result
        = runCli({ "apply", input, path("ndc.json"), path("formatting.json"), "-o", output, "--replace" });
    QVERIFY2(result.status == 0, qPrintable(result.err));
    // Only the two new items are listed, with Intro.1 at (15840 - 4000) / 20 = 592. Without
    // --replace the five old lines would come first.
    QCOMPARE(outlineListing(output), QStringLiteral("1\tIntro\t1\t72\t692\n2\tIntro.1\t1\t72\t592\n"));
    QCOMPARE(fileHash(input), inputHash);

    // Dropped, not hidden: none of the old items is left in the file.
    NPdfDocument written;
    QString error;
    QVERIFY(written.open(output, &error));
    // Goes through the objects and not the outline tree, because an item that is merely unlinked
    // would not show up in a listing.
    for (QPDFObjectHandle object : written.pdf()->getAllObjects()) {
        if (object.isDictionary() && object.hasKey("/Title"))
            QVERIFY2(QStringList({ "Intro", "Intro.1" }).contains(QString::fromStdString(object.getKey("/Title").getUTF8Value())),
                object.getKey("/Title").getUTF8Value().c_str());
    }
}

void TestApp::cliApplyWritesIntoAPipe()
{
    const QString input = existingOutlinePdf(QStringLiteral("book.pdf"));
    const QList<Heading> headings { { "1", 1, 0, 1440, 2000, "Intro" } };
    QVERIFY(writeJson(path("ndc.json"), QJsonDocument(ndcFor(headings, { { 792, 0 }, { 612, 90 }, { 700, 0 } }))));
    QVERIFY(writeJson(path("formatting.json"), QJsonDocument(formattingFor(headings))));
    // A named pipe can be neither replaced by a renamed temporary file nor read back, so it needs
    // to be written to directly.
    const QString fifo = path("pipe");
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    QProcess reader;
    reader.setStandardOutputFile(path("through-the-pipe.pdf"));
    // The reader is started first, since opening a pipe for writing normally waits until someone
    // has it open for reading.
    reader.start(QStringLiteral("cat"), { fifo });
    QVERIFY(reader.waitForStarted());

    const CliResult result = runCli({ "apply", input, path("ndc.json"), path("formatting.json"), "-o", fifo });
    QVERIFY2(result.status == 0, qPrintable(result.err));
    // cat ends when the program closes the pipe, possibly before this line. waitForFinished()
    // returns false for a process that has already ended, so the state is asked first.
    QVERIFY(reader.state() == QProcess::NotRunning || reader.waitForFinished(60000));
    // The pipe is still a pipe, not a file renamed over it, and the PDF came through.
    struct stat info;
    // lstat() looks at the name itself and does not follow a link that might have taken its place.
    QVERIFY(::lstat(QFile::encodeName(fifo).constData(), &info) == 0);
    QVERIFY(S_ISFIFO(info.st_mode));
    // The old outline comes first in the listing, so only the end is compared.
    QVERIFY2(outlineListing(path("through-the-pipe.pdf")).endsWith(QStringLiteral("1\tIntro\t1\t72\t692\n")),
        qPrintable(outlineListing(path("through-the-pipe.pdf"))));
}

void TestApp::cliFailuresLeaveNoOutput_data()
{
    // The status tells the kind of failure: 1 when no bookmarks came of readable input, 2 when the
    // call itself is refused, 3 when a file cannot be read or written.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::newRow("no heading in the formatting data") << "noHeadings" << 1 << "catalog tag is emprty";
    // The catalog itself is fine here, but its page 9 is not in the PDF, so the failure comes
    // later than in the row above.
    QTest::newRow("no page of the catalog exists") << "noPage" << 1 << "no outline item written";
    QTest::newRow("input missing") << "inputMissing" << 3 << "cannot read";
    QTest::newRow("input not a PDF") << "notPdf" << 3 << "not a readable PDF";
    QTest::newRow("ndc missing") << "ndcMissing" << 3 << "cannot read";
    QTest::newRow("output folder missing") << "noFolder" << 3 << "cannot write";
    // Files cannot be created directly in /proc, not even by root, for whom ordinary write
    // permissions would not count.
    QTest::newRow("output folder not writable") << "procFolder" << 3 << "cannot write";
    QTest::newRow("output is the input") << "sameFile" << 2 << "would replace the input";
    QTest::newRow("output links to the input") << "symlink" << 2 << "would replace the input";
    QTest::newRow("existing output, failed run") << "keepOld" << 1 << "catalog tag is emprty";
}

void TestApp::cliFailuresLeaveNoOutput()
{
    QFETCH(QString, kind);
    QFETCH(int, status);
    QFETCH(QString, message);

    QString input = existingOutlinePdf(QStringLiteral("in.pdf"));
    QString ndc = path("ndc.json");
    QString output = path("out.pdf");
    QList<Heading> headings { { "1", 1, 0, 1440, 2000, "Intro" } };
    QJsonArray formatting = formattingFor(headings);
    // The block exists but is tagged as body text, so no id is left that could become a heading.
    if (kind == "noHeadings")
        formatting = QJsonArray { QJsonObject { { "tag_code", "body" }, { "ids", QJsonArray { "1" } } } };
    if (kind == "noPage")
        headings = { { "1", 1, 9, 1440, 2000, "Nowhere" } };
    QVERIFY(writeJson(ndc, QJsonDocument(ndcFor(headings, { { 792, 0 } }))));
    QVERIFY(writeJson(path("formatting.json"), QJsonDocument(formatting)));
    if (kind == "inputMissing")
        input = path("absent.pdf");
    // The file exists and can be read, which sets this case apart from the missing input, though
    // both end with status 3.
    if (kind == "notPdf") {
        input = path("text.pdf");
        QFile file(input);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("this is not a PDF\n");
    }
    if (kind == "ndcMissing")
        ndc = path("absent.json");
    if (kind == "noFolder")
        output = path("absent/out.pdf");
    if (kind == "procFolder")
        output = QStringLiteral("/proc/pdf-ai-bookmark-test.pdf");
    if (kind == "sameFile")
        output = input;
    // The output name differs from the input's, so a comparison of the two paths as text would not
    // notice that they are the same file.
    if (kind == "symlink")
        QVERIFY(QFile::link(input, output));
    // Puts a file where the output should go and makes the run fail through empty formatting data.
    // The old file must survive, so it may not be cleared before success is certain.
    if (kind == "keepOld") {
        formatting = QJsonArray();
        QVERIFY(writeJson(path("formatting.json"), QJsonDocument(formatting)));
        QFile old(output);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old contents");
    }
    // Hash and file list are taken after the set-up for the kind is done, so that they contain the
    // files made above and differ only by what the program does.
    const QByteArray inputHash = fileHash(input);
    const QStringList filesBefore = QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    const CliResult result = runCli({ "apply", input, ndc, path("formatting.json"), "-o", output });
    QCOMPARE(result.status, status);
    QVERIFY2(result.err.startsWith("pdf-ai-bookmark: "), qPrintable(result.err));
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    // One or two lines are allowed, since a log line or a hint may come with the message itself.
    QVERIFY2(result.err.count('\n') <= 2, qPrintable(result.err));
    QCOMPARE(fileHash(input), inputHash);
    // Covers hidden files and folders too, so leftovers of a temporary output are found whatever
    // their name.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), filesBefore);
    if (kind == "keepOld") {
        QFile old(output);
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("old contents"));
    } else if (kind != "sameFile" && kind != "symlink") {
        // In the three kinds left out, the output exists from the set-up. For the two that lead to
        // the input, its hash has been compared already.
        QVERIFY(!QFileInfo::exists(output));
    }
}

void TestApp::cliUsage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::newRow("nothing") << QStringList() << 2 << "no command or input file given";
    QTest::newRow("unknown command") << QStringList { "frobnicate", "x" } << 2 << "unknown command 'frobnicate'";
    QTest::newRow("unknown option") << QStringList { "outline", "--bogus", "x.pdf" } << 2 << "bogus";
    // The option exists, but for apply. It has to be refused by name here and not silently
    // ignored.
    QTest::newRow("option of another command") << QStringList { "outline", "x.pdf", "-o", "y.pdf" } << 2
                                               << "not an option of outline";
    QTest::newRow("apply without ndc") << QStringList { "apply", "x.pdf" } << 2 << "apply takes";
    QTest::newRow("catalog with one file") << QStringList { "catalog", "x.json" } << 2 << "catalog takes";
    QTest::newRow("outline with two files") << QStringList { "outline", "x.pdf", "y.pdf" } << 2 << "outline takes";
    // The missing value is at the very end of the arguments, so there is nothing that could be
    // taken for it.
    QTest::newRow("-o without a value") << QStringList { "apply", "x.pdf", "n.json", "f.json", "-o" } << 2
                                        << "Missing value";
    QTest::newRow("help") << QStringList { "--help" } << 0 << "";
    // Asking for help wins over the missing file, which would otherwise be a usage error with
    // status 2.
    QTest::newRow("help of a command") << QStringList { "outline", "-h" } << 0 << "";
}

void TestApp::cliUsage()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, message);
    const CliResult result = runCli(arguments);
    QCOMPARE(result.status, status);
    if (status == 0) {
        // Both forms of help have to show the whole text with all three commands, so the same
        // words are looked for in either case. The word is given as the message to tell which one
        // is missing.
        for (const char* word : { "catalog NDC.json FORMATTING.json", "apply INPUT.pdf", "outline FILE.pdf", "--log",
                 "-v", "--json", "Exit status" })
            QVERIFY2(result.out.contains(QLatin1String(word)), word);
    } else {
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        // A usage error also has to tell the user where to find help.
        QVERIFY(result.err.contains("--help"));
    }
}

void TestApp::cliOutline()
{
    const QString file = existingOutlinePdf(QStringLiteral("listed.pdf"));
    CliResult result = runCli({ "outline", file });
    QCOMPARE(result.status, 0);
    // The lines have the same form as outlineListing() gives, but are written out here so that the
    // program's output is compared with fixed text.
    QCOMPARE(result.out,
        QStringLiteral("1\tCover\t1\t72\t720\n1\tChapter A\t2\t50\t500\n2\tA.1\t2\t60\t400\n"
                       "1\tChapter B\t3\t40\t600\n2\tB.1\t3\t-\t300\n"));
    result = runCli({ "outline", "--json", file });
    QCOMPARE(result.status, 0);
    const QJsonArray items = QJsonDocument::fromJson(result.out.toUtf8()).array();
    QCOMPARE(items.size(), 5);
    // The JSON list is flat and in document order, so B.1 is the fifth entry with its depth as a
    // field. Pages count from 1, and the x that /FitH lacks is null, not left out.
    QCOMPARE(items.at(4).toObject(),
        (QJsonObject { { "depth", 2 }, { "title", "B.1" }, { "page", 3 }, { "fit", "FitH" }, { "x", QJsonValue() },
            { "y", 300 } }));

    TestOutlinePdf plain;
    plain.addPage();
    QVERIFY(plain.write(path("none.pdf")));
    result = runCli({ "outline", path("none.pdf") });
    QCOMPARE(result.status, 0);
    // No outline is not an error: the text form prints nothing and the status stays 0.
    QCOMPARE(result.out, QString());
    result = runCli({ "outline", "--json", path("none.pdf") });
    QCOMPARE(QJsonDocument::fromJson(result.out.toUtf8()).array(), QJsonArray());
}

// pdfTeX writes << /D [...] >> dictionaries behind named destinations, which
// qpdf's own outline helper does not unwrap.
void TestApp::realPdfOutline()
{
    const QString manual = QStringLiteral("/usr/share/doc/texlive-doc/latex/hyperref/hyperref-doc.pdf");
    // The manual is not part of the tests, so its absence skips the test instead of failing it.
    if (!QFileInfo::exists(manual))
        QSKIP("texlive-latex-base-doc is not installed");
    NPdfDocument document;
    QString error;
    QVERIFY(document.open(manual, &error));
    NPdfOutlineReader reader(*document.pdf());
    // Holds pointers into the tree returned by read(), so that tree has to stay in a variable that
    // lives as long as they are used and must not be changed.
    std::vector<const NPdfOutlineReader::Entry*> all;
    // A lambda cannot refer to itself by its own name when declared with auto, so the recursion
    // goes through a std::function captured by reference. Parents are added before their children,
    // which gives document order.
    std::function<void(const std::vector<NPdfOutlineReader::Entry>&)> flatten
        = [&](const std::vector<NPdfOutlineReader::Entry>& items) {
              for (const NPdfOutlineReader::Entry& item : items) {
                  all.push_back(&item);
                  flatten(item.children);
              }
          };
    const std::vector<NPdfOutlineReader::Entry> items = reader.read();
    flatten(items);
    // A lower bound and not an exact number, since the manual's outline changes with its edition.
    QVERIFY(all.size() > 50);
    int local = 0;
    for (const NPdfOutlineReader::Entry* item : all) {
        QPDFObjectHandle object = item->object;
        QPDFObjectHandle action = object.getKey("/A");
        // Items that open other files have no page here.
        if (action.isDictionary() && action.getKey("/S").isNameAndEquals("/GoToR")) {
            QCOMPARE(item->destination.pageIndex, -1);
            continue;
        }
        ++local;
        QVERIFY2(item->destination.pageIndex >= 0 && item->destination.pageIndex < document.pageCount(),
            qPrintable(item->title));
        QVERIFY(std::isfinite(item->destination.y));
    }
    // Without this the loop would also pass if nearly all items had been skipped as links to other
    // files.
    QVERIFY(local > 50);
    // Pages never go backwards along the outline of a manual.
    int previous = 0;
    for (const NPdfOutlineReader::Entry* item : all) {
        // Items without a page here do not take part, as their -1 would look like a step
        // backwards.
        if (item->destination.pageIndex < 0)
            continue;
        QVERIFY2(item->destination.pageIndex >= previous, qPrintable(item->title));
        previous = item->destination.pageIndex;
    }
}

void TestApp::realPdfApply()
{
    const QString manual = QStringLiteral("/usr/share/doc/texlive-doc/latex/hyperref/hyperref-doc.pdf");
    if (!QFileInfo::exists(manual))
        QSKIP("texlive-latex-base-doc is not installed");
    // The manual is an installed system file, so it is hashed to show that the run leaves it
    // alone.
    const QByteArray manualHash = fileHash(manual);
    const QList<Heading> headings { { "1", 1, 0, 1440, 2000, "Title page" }, { "2", 2, 0, 1440, 6000, "Abstract" },
        { "3", 1, 2, 1440, 3000, "Contents" } };
    QList<QPair<double, int>> pages;
    // Describes just the first three pages of a much longer document, enough for headings on pages
    // 0 and 2.
    for (int i = 0; i < 3; ++i)
        pages.append({ 792, 0 });
    QVERIFY(writeJson(path("ndc.json"), QJsonDocument(ndcFor(headings, pages))));
    QVERIFY(writeJson(path("formatting.json"), QJsonDocument(formattingFor(headings))));
    const QString output = path("manual.pdf");
    const CliResult result = runCli({ "apply", manual, path("ndc.json"), path("formatting.json"), "-o", output });
    QCOMPARE(result.status, 0);
    QCOMPARE(fileHash(manual), manualHash);
    const QString before = outlineListing(manual);
    QVERIFY(before.count('\n') > 50);
    // The y values come from 15840 less 2000, 6000 and 3000, divided by 20: 692, 492 and 642.
    QCOMPARE(outlineListing(output),
        before + QStringLiteral("1\tTitle page\t1\t72\t692\n2\tAbstract\t1\t72\t492\n1\tContents\t3\t72\t642\n"));
}

void TestApp::cliEventsFileMustBeWritable()
{
    const QString file = existingOutlinePdf(QStringLiteral("events.pdf"));
    // The folder does not exist, so the events file cannot be created, while the PDF itself is
    // fine.
    const CliResult result = runCli({ "outline", "--events", path("absent/events.jsonl"), file });
    QCOMPARE(result.status, 3);
    QVERIFY2(result.err.contains("cannot write the events file"), qPrintable(result.err));
    // The events file is opened before the listing is printed, so a caller gets either both or
    // neither.
    QCOMPARE(result.out, QString());
}

// Forks a child that ends through exitNow() and follows it from outside by three signs: its output
// pipe closes, its status arrives, and in the end this process has no children left. As subreaper
// this process inherits orphaned descendants, so the final wait sees those as well.
void TestApp::exitNowKeepsTheStatusAndLeavesNothingRunning()
{
    // What the process leaves behind is adopted by this one, so that its end can be seen.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Element 0 is the read end and element 1 the write end. It is made before the fork so that
    // both processes have it.
    int output[2];
    QCOMPARE(::pipe(output), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The write end stays open, as a program's standard output to a reader would.
        ::close(output[0]);
        // This must not return, or the child would go on running the test as a second copy of it.
        NPdfProcessEnd::exitNow(7);
    }
    ::close(output[1]);
    QVERIFY(child > 0);

    // The reader sees the end of its input once the process is gone: nothing else holds it.
    pollfd readable { output[0], POLLIN, 0 };
    // The closing of the pipe also wakes poll(). It returns 0 after 30 seconds, so a process that
    // still holds the write end makes the test fail and not hang. The parent had to close its own
    // copy first for the same reason.
    QCOMPARE(::poll(&readable, 1, 30000), 1);
    char byte = 0;
    // Zero bytes mean the end of the stream: the child wrote nothing and no process holds the
    // write end.
    QCOMPARE(::read(output[0], &byte, 1), ssize_t(0));
    ::close(output[0]);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    // The status has to be exactly the one passed to exitNow(), after a normal exit and not a
    // signal.
    QCOMPARE(WEXITSTATUS(status), 7);

    // No process outlives it for long: whatever it left to free the memory ends by itself.
    QTRY_VERIFY_WITH_TIMEOUT(::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD, 30000);
    // The setting belongs to the whole process, so it is taken back for what runs afterwards.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestApp)
#include "tst_app.moc"
