// The command-line host never damages a file: pdf-ai-bookmark is killed (SIGKILL) or
// stopped (SIGTERM, SIGINT) at each point its progress shows, and while its output is
// being written. INPUT must stay byte for byte the same, and OUTPUT must be absent, the
// file that was there before, or a complete document with the whole new outline.

#include "testpdfwriter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

namespace {
// Where the host is when it gets the signal.
enum class Point { Started, UploadAnnounced, UploadPart, Recognition, Download, Writing, TemporaryFile };

QByteArray md5Of(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5).toHex();
}

QStringList outlineOf(const QString& path)
{
    QProcess process;
    process.start(QStringLiteral(PDF_AI_BOOKMARK_PROGRAM), { QStringLiteral("outline"), path });
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return { QStringLiteral("<unreadable: %1>").arg(QString::fromUtf8(process.readAllStandardError()).trimmed()) };
    return QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Files in the folder besides the ones the test put there.
QStringList strayFiles(const QString& folder, const QStringList& known)
{
    QStringList stray = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    for (const QString& name : known)
        stray.removeAll(name);
    return stray;
}

// A heading of its own on every page, in words that never repeat from page to page, so
// that no heading looks like a running header.
testpdf::TestPdfWriter manyChapters(int pages)
{
    const char* const adjectives[] = { "Early", "Quiet", "Broad", "Narrow", "Distant", "Bright", "Hidden", "Rapid",
        "Gentle", "Silent", "Ancient", "Modern", "Northern", "Southern", "Western", "Eastern", "Inner", "Outer" };
    const char* const nouns[] = { "Rivers", "Valleys", "Harbours", "Forests", "Markets", "Bridges", "Gardens",
        "Islands", "Meadows", "Towers", "Canals", "Orchards", "Quarries", "Beacons", "Cellars", "Meadows", "Ridges" };
    testpdf::TestPdfWriter pdf;
    for (int p = 0; p < pages; ++p) {
        testpdf::Page& page = pdf.addPage();
        const std::string heading = std::to_string(p + 1) + " " + adjectives[p % 18] + " " + nouns[(p / 18) % 17]
            + (p >= 18 * 17 ? " Again" : "");
        page.lines.push_back({ 72, 90.0 + (p % 7) * 12, 22, testpdf::Font::HelveticaBold, heading });
        for (int line = 0; line < 30; ++line) {
            page.lines.push_back({ 72, 150.0 + 18 * line, 10, testpdf::Font::Times,
                "Body line " + std::to_string(line) + " of page " + std::to_string(p + 1)
                    + ", plain text long enough to read as running prose." });
        }
    }
    return pdf;
}

bool processRunning(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const int end = line.lastIndexOf(')');
    return end > 0 && end + 2 < line.size() && line.at(end + 2) != 'Z';
}

// True once a file other than the input and the output shows up while the process runs;
// false when the process ended first or nothing showed up within a minute.
bool waitForTemporaryFile(const QString& folder, pid_t pid)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 60000 && processRunning(pid)) {
        if (!strayFiles(folder, { QStringLiteral("in.pdf"), QStringLiteral("out.pdf") }).isEmpty())
            return true;
    }
    return false;
}
}
Q_DECLARE_METATYPE(Point)

class TestHostKill : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void killAtEveryPoint_data();
    void killAtEveryPoint();

private:
    QTemporaryDir m_dir;
    QByteArray m_input;
    QByteArray m_previousOutput;
    QStringList m_completeOutline;
    QStringList m_previousOutline;
};

void TestHostKill::initTestCase()
{
    qRegisterMetaType<QProcess::ExitStatus>("QProcess::ExitStatus");
    QVERIFY(m_dir.isValid());
    // Large enough that writing it takes a while, small enough to recognise quickly.
    m_input = QByteArray::fromStdString(manyChapters(300).toBytes());
    m_previousOutput = QByteArray::fromStdString(testpdf::TestPdfWriter::sample(2).toBytes());

    const QString reference = m_dir.filePath(QStringLiteral("reference"));
    QVERIFY(QDir().mkpath(reference));
    QFile input(reference + QStringLiteral("/in.pdf"));
    QVERIFY(input.open(QIODevice::WriteOnly));
    input.write(m_input);
    input.close();
    QFile previous(reference + QStringLiteral("/previous.pdf"));
    QVERIFY(previous.open(QIODevice::WriteOnly));
    previous.write(m_previousOutput);
    previous.close();

    QProcess process;
    process.start(QStringLiteral(PDF_AI_BOOKMARK_PROGRAM),
        { input.fileName(), QStringLiteral("-o"), reference + QStringLiteral("/out.pdf"), QStringLiteral("-q") });
    QVERIFY(process.waitForFinished(300000));
    QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
    m_completeOutline = outlineOf(reference + QStringLiteral("/out.pdf"));
    QVERIFY(m_completeOutline.size() > 100);
    m_previousOutline = outlineOf(previous.fileName());
}

void TestHostKill::killAtEveryPoint_data()
{
    QTest::addColumn<Point>("point");
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("outputExists");

    const QList<QPair<Point, const char*>> points {
        { Point::Started, "at start" },
        { Point::UploadAnnounced, "upload announced" },
        { Point::UploadPart, "upload part sent" },
        { Point::Recognition, "during recognition" },
        { Point::Download, "during download" },
        { Point::Writing, "writing begins" },
        { Point::TemporaryFile, "output half-written" },
    };
    const QList<QPair<int, const char*>> stopSignals { { SIGKILL, "SIGKILL" }, { SIGTERM, "SIGTERM" }, { SIGINT, "SIGINT" } };
    for (const auto& point : points) {
        for (const auto& stop : stopSignals) {
            for (bool exists : { false, true }) {
                QTest::addRow("%s, %s, %s", point.second, stop.second, exists ? "output existed" : "no output yet")
                    << point.first << stop.first << exists;
            }
        }
    }
}

void TestHostKill::killAtEveryPoint()
{
    QFETCH(Point, point);
    QFETCH(int, signal);
    QFETCH(bool, outputExists);

    const QString folder = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_')).remove(QLatin1Char(',')));
    QVERIFY(QDir().mkpath(folder));
    const QString inputPath = folder + QStringLiteral("/in.pdf");
    const QString outputPath = folder + QStringLiteral("/out.pdf");
    QFile input(inputPath);
    QVERIFY(input.open(QIODevice::WriteOnly));
    input.write(m_input);
    input.close();
    const QByteArray inputDigest = md5Of(inputPath);
    if (outputExists) {
        QFile output(outputPath);
        QVERIFY(output.open(QIODevice::WriteOnly));
        output.write(m_previousOutput);
    }
    const QByteArray previousDigest = md5Of(outputPath);

    QProcess process;
    QString progress;
    connect(&process, &QProcess::readyReadStandardError, this,
        [&process, &progress] { progress += QString::fromUtf8(process.readAllStandardError()); });
    QSignalSpy finished(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    process.start(QStringLiteral(PDF_AI_BOOKMARK_PROGRAM), { inputPath, QStringLiteral("-o"), outputPath });
    QVERIFY(process.waitForStarted(30000));

    auto reached = [&]() {
        switch (point) {
        case Point::Started:
            return true;
        case Point::UploadAnnounced:
            return progress.contains(QLatin1String(": upload of "));
        case Point::UploadPart:
            return progress.contains(QLatin1String(": upload part 1/"));
        case Point::Recognition:
            return progress.contains(QLatin1String(": recognition\n"));
        case Point::Download:
            return progress.contains(QLatin1String(": download\n"));
        case Point::Writing:
            return progress.contains(QLatin1String(": writing bookmarks"));
        case Point::TemporaryFile:
            // The event loop is too slow to catch the file being written: from the last
            // progress line on, the folder is watched in a tight, bounded loop.
            return progress.contains(QLatin1String(": writing bookmarks"));
        }
        return false;
    };
    // Bounded: the whole run takes a few seconds; a run that ends first is fine too.
    QVERIFY(QTest::qWaitFor([&] { return reached() || process.state() == QProcess::NotRunning; }, 300000));
    bool signalled = process.state() != QProcess::NotRunning;
    if (signalled && point == Point::TemporaryFile)
        signalled = waitForTemporaryFile(folder, pid_t(process.processId()));
    if (signalled)
        ::kill(pid_t(process.processId()), signal);
    QVERIFY(finished.count() > 0 || finished.wait(120000));

    QCOMPARE(md5Of(inputPath), inputDigest);
    const QByteArray outputDigest = md5Of(outputPath);
    const char* outcome = "complete output";
    if (outputDigest.isEmpty()) {
        QVERIFY2(!outputExists, "the output that existed is gone");
        outcome = "no output";
    } else if (outputExists && outputDigest == previousDigest) {
        outcome = "previous output untouched";
    } else {
        QCOMPARE(outlineOf(outputPath), m_completeOutline);
    }
    // The host cleans up what it started when it is asked to stop; only SIGKILL may
    // leave its temporary file behind (never under the output's name).
    const QStringList stray = strayFiles(folder, { QStringLiteral("in.pdf"), QStringLiteral("out.pdf") });
    qInfo("%s, %s, %d stray file(s)", signalled ? "signalled" : "ended before the point", outcome, int(stray.size()));
    if (signal != SIGKILL || !signalled)
        QVERIFY2(stray.isEmpty(), qPrintable(stray.join(QLatin1Char(' '))));
    if (signalled && signal != SIGKILL && process.exitStatus() == QProcess::NormalExit)
        QVERIFY2(process.exitCode() != 0 || !outputDigest.isEmpty(), "a stopped run reported success without output");
}

QTEST_GUILESS_MAIN(TestHostKill)
#include "tst_hostkill.moc"
