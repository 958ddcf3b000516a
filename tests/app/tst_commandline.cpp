// pdf-ai-bookmark's main job as a user meets it: inputs never written, write
// failures and stop signals that leave nothing behind, the exit status of several
// files, the options for output, passwords, dry runs and levels, and the progress
// line on a narrow terminal. Each test runs the real program in a folder of its
// own, with TMPDIR pointing into that folder, so that whatever the program leaves
// in its temporary folder is seen.

#include "npdfmainjob.h"
#include "npdfoutlinereader.h"
#include "npdfprogressdisplay.h"
#include "npdfstopsignals.h"
#include "programrun.h"
#include "scriptedservice.h"
#include "testpdfwriter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <qpdf/QPDF.hh>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The two request paths that the scripted services treat apart from the rest: kPartsPath is held
// unanswered in the upload row of the stop test, kFormatPath is answered with an error by
// failingRecognition().
const char kPartsPath[] = "/office/v5/ai/ext/file/uploads/parts";
const char kFormatPath[] = "/office/v5/ai/generator/document/format";
// What a stop may take at most on a loaded machine; the time measured is reported.
const int kStopBoundMs = 10000;

// Pages with a numbered bold heading each and body text, which the reference
// service recognises as headings of levels 1 and 2.
testpdf::TestPdfWriter chapters(int pages, int bodyLines = 12)
{
    // Page p carries the titles "p Chapter number p" and "p.1 Section of chapter p", so n pages
    // give n bookmarks on level 1 and n on level 2. The counts the tests expect rest on this: 3
    // pages give "6 bookmarks added (level 1: 3, level 2: 3)". Changing the headings here means
    // changing those numbers and texts too.
    testpdf::TestPdfWriter pdf;
    for (int p = 0; p < pages; ++p) {
        testpdf::Page& page = pdf.addPage();
        page.lines.push_back({ 72, 90, 20, testpdf::Font::HelveticaBold,
            std::to_string(p + 1) + " Chapter number " + std::to_string(p + 1) });
        page.lines.push_back({ 72, 140, 14, testpdf::Font::HelveticaBold,
            std::to_string(p + 1) + ".1 Section of chapter " + std::to_string(p + 1) });
        // bodyLines serves only to make the document larger, for tests that must fill a pipe or a
        // small file system. The lines stand 14 apart from 170 on, so the 30 lines used at most
        // end at 170 + 14 * 29 = 576.
        for (int line = 0; line < bodyLines; ++line)
            page.lines.push_back({ 72, 170.0 + 14 * line, 10, testpdf::Font::Times,
                "Body text of page " + std::to_string(p + 1) + ", line " + std::to_string(line + 1)
                    + ", long enough to read as running prose." });
    }
    return pdf;
}

QByteArray fileHash(const QString& path)
{
    // A file that cannot be opened gives an empty array, and two empty arrays compare equal. The
    // tests therefore check that the file was written before they take the first hash.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

QStringList entriesOf(const QString& folder)
{
    // System is needed for the named pipe of the stop test, which QDir would otherwise leave out,
    // and Hidden for names that start with a dot. Sorting by name lets the result be compared with
    // a fixed list. A folder that does not exist gives the same empty list as an empty one.
    return QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

// "depth title page" for every item of a PDF's outline; empty when unreadable.
QStringList outlineOf(const QString& path, const QString& password = QString())
{
    QStringList lines;
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        // The temporary byte arrays live until the end of the whole expression, so both pointers
        // stay valid during the call. No password is passed as a null pointer, not as an empty
        // string.
        pdf.processFile(QFile::encodeName(path).constData(), password.isEmpty() ? nullptr : password.toUtf8().constData());
        NPdfOutlineReader reader(pdf);
        // A std::function and not a plain auto lambda, because the lambda calls itself by name for
        // the children. Parents come before their children, in the order of the outline.
        std::function<void(const std::vector<NPdfOutlineReader::Entry>&, int)> walk
            = [&](const std::vector<NPdfOutlineReader::Entry>& entries, int depth) {
                  for (const NPdfOutlineReader::Entry& entry : entries) {
                      // The page index counts from zero, hence the + 1. The title itself may start
                      // with a number: in "1 2 Chapter number 2 p2" the first 1 is the depth and
                      // "2 Chapter number 2" is the title.
                      lines << QStringLiteral("%1 %2 p%3").arg(depth).arg(entry.title).arg(entry.destination.pageIndex + 1);
                      walk(entry.children, depth + 1);
                  }
              };
        walk(reader.read(), 1);
    } catch (const std::exception&) {
        // An exception halfway through the walk must not leave a partial list that looks like a
        // shorter outline.
        lines.clear();
    }
    return lines;
}

// A service that takes uploads and fails or holds what the test asks for.
ScriptedService::Handler failingRecognition()
{
    // Uploads succeed, so a file gets as far as the recognition request and fails there. The tests
    // for several files count on this giving status 1, as opposed to 3 for a file that cannot be
    // read.
    return [](const ScriptedService::Request& request) {
        if (request.path == QLatin1String(kFormatPath))
            return ScriptedService::errorAnswer(500, 50001, QStringLiteral("recognition is down"));
        return ScriptedService::uploadAnswer(request);
    };
}

// A signal that is ignored stays ignored across exec, so a program started by the tests inherits
// that state; under nohup, for instance, this holds for SIGHUP. A stop test would then wait for a
// reaction that cannot come, so the callers skip. With a null new action, sigaction only reads the
// current one and changes nothing.
bool signalIgnoredByTheTests(int signalNumber)
{
    struct sigaction inherited;
    return ::sigaction(signalNumber, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN;
}
}

// Qt Test calls each function ending in _data first and then the test of the same name once for
// each row. Before every one of these runs it calls init(), so no row sees the files of another.
class TestCommandLine : public QObject {
    Q_OBJECT

private slots:
    void init();

    void outputThatIsAnInputIsRefused_data();
    void outputThatIsAnInputIsRefused();
    void unwritableOutputFailsBeforeUpload_data();
    void unwritableOutputFailsBeforeUpload();
    void writeFailureExitsThreeAndLeavesNothing_data();
    void writeFailureExitsThreeAndLeavesNothing();
    void stopSignalEndsTheRunQuickly_data();
    void stopSignalEndsTheRunQuickly();
    void secondInterruptExitsAtOnce();
    void staleFoldersOfDeadOwnersGo();
    void exitStatusIsTheMostSevere_data();
    void exitStatusIsTheMostSevere();
    void severalFilesExitWithTheMostSevere_data();
    void severalFilesExitWithTheMostSevere();
    void standardOutputGetsThePdfOnly();
    void encryptedInput_data();
    void encryptedInput();
    void dryRunPrintsAndWritesNothing();
    void maxLevelLeavesDeeperLevelsOut_data();
    void maxLevelLeavesDeeperLevelsOut();
    void progressLineFits_data();
    void progressLineFits();
    void progressOnANarrowTerminal();

private:
    // Builds a path inside the test's folder without checking that anything exists there; the
    // tests use it for missing files too.
    QString path(const QString& name) const { return m_dir->filePath(name); }
    // Returns the full path, or an empty string when the file could not be written. Callers must
    // check for the empty string, or the program would be started with an empty argument.
    QString writePdf(const testpdf::TestPdfWriter& pdf, const QString& name) const
    {
        std::string error;
        return pdf.write(path(name).toStdString(), &error) ? path(name) : QString();
    }
    // The program's environment: its temporary folder inside the test's folder.
    QProcessEnvironment environment() const
    {
        // Starts from the environment of the tests, so that PATH and the like stay as they are,
        // and replaces only TMPDIR.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), m_tmp);
        return env;
    }

    // Held by pointer so that init() can put a new folder in its place; the old QTemporaryDir
    // removes its folder and everything in it when it is destroyed.
    std::unique_ptr<QTemporaryDir> m_dir;
    // The program's TMPDIR. It lies inside m_dir, which is why "tmp" appears in the expected
    // listings of the test's folder, while its own content is compared separately.
    QString m_tmp;
};

void TestCommandLine::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_tmp = m_dir->filePath(QStringLiteral("tmp"));
    // The folder has to exist before the program starts, and it begins empty, so anything found in
    // it after a run was put there by the program or by the test itself.
    QVERIFY(QDir().mkpath(m_tmp));
}

// ---------------------------------------------------------------- inputs and outputs

void TestCommandLine::outputThatIsAnInputIsRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("second input is the first's output")
        << QStringList { "a.pdf", "a-bookmarked.pdf" } << "the output a-bookmarked.pdf of a.pdf is the input a-bookmarked.pdf too";
    // As after a first *.pdf run in the same folder.
    QTest::newRow("second input given first")
        << QStringList { "a-bookmarked.pdf", "a.pdf" } << "the output a-bookmarked.pdf of a.pdf is the input a-bookmarked.pdf too";
    // link.pdf is a different name for the same file, so comparing the paths as text would not
    // find this clash. The row passes only if the link is followed.
    QTest::newRow("-o through a link to the input") << QStringList { "a.pdf", "-o", "link.pdf" }
                                                    << "the output link.pdf would replace the input";
    QTest::newRow("output a link to another input")
        << QStringList { "a.pdf", "b.pdf" } << "the output b-bookmarked.pdf of b.pdf is the input a.pdf too";
}

void TestCommandLine::outputThatIsAnInputIsRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QVERIFY(!writePdf(chapters(1), QStringLiteral("a.pdf")).isEmpty());
    QVERIFY(!writePdf(chapters(2), QStringLiteral("a-bookmarked.pdf")).isEmpty());
    QVERIFY(!writePdf(chapters(3), QStringLiteral("b.pdf")).isEmpty());
    // The link's target is a bare name, which the system resolves from the folder that holds the
    // link, so it reaches the a.pdf beside it.
    QVERIFY(QFile::link(QStringLiteral("a.pdf"), path(QStringLiteral("link.pdf"))));
    // b.pdf's output, linked to the first input.
    QVERIFY(QFile::link(QStringLiteral("a.pdf"), path(QStringLiteral("b-bookmarked.pdf"))));
    // Taken after the links are made, so that the comparison below shows only what the run adds or
    // removes.
    const QStringList before = entriesOf(m_dir->path());
    const QByteArray first = fileHash(path(QStringLiteral("a.pdf")));
    const QByteArray second = fileHash(path(QStringLiteral("a-bookmarked.pdf")));

    // The rows name their files without a folder, so this run is given the test's folder as well.
    // The expected messages carry the same bare names.
    ProgramRun run(arguments, environment(), m_dir->path());
    const ProgramResult result = run.finish();
    QCOMPARE(result.status, 2);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QCOMPARE(entriesOf(m_dir->path()), before);
    // The listing alone would not notice an input overwritten in place, so the contents are
    // compared as well.
    QCOMPARE(fileHash(path(QStringLiteral("a.pdf"))), first);
    QCOMPARE(fileHash(path(QStringLiteral("a-bookmarked.pdf"))), second);
    QCOMPARE(entriesOf(m_tmp), QStringList());
}

void TestCommandLine::unwritableOutputFailsBeforeUpload_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a file system that takes no files") << "/proc/out.pdf" << "No such file or directory";
    // 300 letters and ".pdf" make a name of 304 bytes, more than the 255 that Linux file systems
    // commonly allow for one name.
    QTest::newRow("a name too long") << QString(300, QLatin1Char('n')) + QStringLiteral(".pdf") << "File name too long";
    QTest::newRow("a missing folder") << "missing/out.pdf" << "does not exist";
}

void TestCommandLine::unwritableOutputFailsBeforeUpload()
{
    QFETCH(QString, output);
    QFETCH(QString, reason);
    const QString input = writePdf(chapters(1), QStringLiteral("in.pdf"));
    QVERIFY(!input.isEmpty());
    // This service accepts uploads, so the failure can only come from the output, and the request
    // count below tells whether the program found it in time.
    ScriptedService service(&ScriptedService::uploadAnswer);
    QVERIFY(service.listen());
    // The /proc row is used as it stands; the other two are placed in the test's folder. The
    // message is expected to name this full path.
    const QString target = output.startsWith(QLatin1Char('/')) ? output : path(output);
    const QStringList before = entriesOf(m_dir->path());

    const ProgramResult result = runProgram({ input, QStringLiteral("-o"), target, QStringLiteral("--service"),
                                                service.baseUrl() },
        environment());
    QCOMPARE(result.status, 3);
    QVERIFY2(result.err.contains(QStringLiteral("cannot write %1: ").arg(target)), qPrintable(result.err));
    QVERIFY2(result.err.contains(reason), qPrintable(result.err));
    // Not one request may have reached the service: the output has to be tried before any page of
    // the document leaves the machine.
    QCOMPARE(service.requests().size(), 0);
    QCOMPARE(entriesOf(m_dir->path()), before);
    QCOMPARE(entriesOf(m_tmp), QStringList());
}

void TestCommandLine::writeFailureExitsThreeAndLeavesNothing_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("reason");
    // "full" is a marker and not a path: the test replaces it with a file on a file system of 64
    // KiB that it mounts itself. "/dev/full" and "-" are passed on as they are.
    QTest::newRow("full small file system") << "full" << "No space left on device";
    QTest::newRow("/dev/full") << "/dev/full" << "No space left on device";
    QTest::newRow("closed pipe") << "-" << "Broken pipe";
}

void TestCommandLine::writeFailureExitsThreeAndLeavesNothing()
{
    QFETCH(QString, target);
    QFETCH(QString, reason);
    // Large enough to fill the small file system and a pipe's buffer.
    const QString input = writePdf(chapters(300, 30), QStringLiteral("in.pdf"));
    QVERIFY(!input.isEmpty());
    // Guards the test's own premise. The small file system holds 65536 bytes, and so does a Linux
    // pipe by default; with an input of more than twice that, a write cannot fit in whole and
    // succeed by accident.
    QVERIFY2(QFileInfo(input).size() > 2 * 65536, qPrintable(QString::number(QFileInfo(input).size())));

    QString output = target;
    QString mounted;
    if (target == QLatin1String("full")) {
        mounted = path(QStringLiteral("small"));
        QVERIFY(QDir().mkpath(mounted));
        if (::mount("tmpfs", QFile::encodeName(mounted).constData(), "tmpfs", 0, "size=64k") != 0)
            QSKIP("cannot mount a small file system here (needs root and mount rights)");
        output = mounted + QStringLiteral("/out.pdf");
    }
    // Runs on every way out from here, including a failed check, so that the mount does not
    // outlive the test and keep its folder from being removed. It is set up after the mount, so a
    // skipped row does not try to unmount. For the other rows mounted is empty and nothing
    // happens.
    auto unmount = qScopeGuard([&] {
        if (!mounted.isEmpty())
            ::umount(QFile::encodeName(mounted).constData());
    });

    ProgramResult result;
    if (target == QLatin1String("-")) {
        // A reader that takes a little and goes.
        QProcess shell;
        shell.setProcessEnvironment(environment());
        // A pipeline ends with the status of its last command, here head's, so bash's
        // PIPESTATUS[0] is used to pass on the program's own. head leaves after 100 bytes, and the
        // program's next writes then find no reader. Its error output is not redirected and
        // arrives through the shell's.
        shell.start(QStringLiteral("bash"), { QStringLiteral("-c"),
                                                QStringLiteral("'%1' '%2' -q -o - | head -c 100 >/dev/null; exit ${PIPESTATUS[0]}")
                                                    .arg(QStringLiteral(PDF_AI_BOOKMARK_PROGRAM), input) });
        QVERIFY(shell.waitForFinished(ProgramRun::kTimeoutMs));
        result.status = shell.exitCode();
        result.err = QString::fromUtf8(shell.readAllStandardError());
    } else {
        result = runProgram({ input, QStringLiteral("-o"), output, QStringLiteral("-q") }, environment());
    }
    QCOMPARE(result.status, 3);
    const QString name = target == QLatin1String("-") ? QStringLiteral("the standard output") : output;
    QVERIFY2(result.err.contains(QStringLiteral("cannot write %1: %2").arg(name, reason)), qPrintable(result.err));
    // The C++ runtime prints "terminate called ..." when an exception escapes. A failed write must
    // end in the program's own message instead.
    QVERIFY2(!result.err.contains(QStringLiteral("terminate")), qPrintable(result.err));
    if (!mounted.isEmpty())
        QCOMPARE(entriesOf(mounted), QStringList());
    // The mount point is a folder the test made, so "small" is expected only in the row that
    // mounted it. No row may leave an output file or a partial one beside the input.
    const QStringList expected = mounted.isEmpty() ? QStringList { "in.pdf", "tmp" } : QStringList { "in.pdf", "small", "tmp" };
    QCOMPARE(entriesOf(m_dir->path()), expected);
    QCOMPARE(entriesOf(m_tmp), QStringList());
}

// ---------------------------------------------------------------- stops

void TestCommandLine::stopSignalEndsTheRunQuickly_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("stage");
    QTest::addColumn<QString>("reason");
    const QList<QPair<int, QString>> signalsAndReasons { { SIGINT, "interrupted by SIGINT" },
        { SIGTERM, "terminated by SIGTERM" }, { SIGHUP, "hung up by SIGHUP" } };
    // Three signals at three stages make nine rows. The last word of the reason names the signal,
    // so "interrupted by SIGINT" gives the row "SIGINT at upload".
    for (const auto& entry : signalsAndReasons) {
        for (const char* stage : { "upload", "recognition", "writing" }) {
            QTest::addRow("%s at %s", qPrintable(entry.second.section(QLatin1Char(' '), -1)), stage)
                << entry.first << QString::fromLatin1(stage) << entry.second;
        }
    }
}

void TestCommandLine::stopSignalEndsTheRunQuickly()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, stage);
    QFETCH(QString, reason);
    if (signalIgnoredByTheTests(signalNumber))
        QSKIP("the tests were started with this signal ignored, so the program ignores it too");

    // Upload: a scripted service holds the first part. Recognition: the embedded
    // service is at work on many pages, on one thread. Writing: into a pipe that
    // the test reads only once the signal is sent, so that the write is certainly
    // under way, and must end at its next step.
    const bool upload = stage == QLatin1String("upload");
    const bool writing = stage == QLatin1String("writing");
    // The size follows the stage. Two pages are enough for an upload that is held anyway; 1200
    // pages keep recognition busy long enough for the signal to arrive in the middle; 600 pages of
    // 30 lines make a document far larger than a pipe takes at once.
    const QString input = writePdf(chapters(upload ? 2 : writing ? 600 : 1200, writing ? 30 : 12), QStringLiteral("in.pdf"));
    QVERIFY(!input.isEmpty());
    const QByteArray inputHash = fileHash(input);
    const QString output = writing ? path(QStringLiteral("pipe")) : path(QStringLiteral("out.pdf"));
    if (writing)
        QVERIFY(::mkfifo(QFile::encodeName(output).constData(), 0600) == 0);
    QStringList arguments { input, QStringLiteral("-o"), output };
    // Declared before the run, so that it is destroyed after it and the program never loses its
    // service while it is still working.
    std::unique_ptr<ScriptedService> service;
    if (upload) {
        service = std::make_unique<ScriptedService>([](const ScriptedService::Request& request) {
            // Only the part is held. The other requests are answered normally, so the program gets
            // to this point and then waits for an answer that does not come.
            if (request.path == QLatin1String(kPartsPath)) {
                ScriptedService::Reply reply;
                reply.hold = true;
                return reply;
            }
            return ScriptedService::uploadAnswer(request);
        });
        QVERIFY(service->listen());
        arguments << QStringLiteral("--service") << service->baseUrl();
    } else if (!writing) {
        arguments << QStringLiteral("--threads") << QStringLiteral("1");
    }

    ProgramRun run(arguments, environment());
    // Stays -1 in the other two stages, which also keeps the reading loop below from running. The
    // guard captures it by reference because the pipe is opened only later.
    int reader = -1;
    auto closeReader = qScopeGuard([&reader] {
        if (reader >= 0)
            ::close(reader);
    });
    char buffer[65536];
    if (upload) {
        // One held request proves that the program is in the middle of the upload when the signal
        // is sent.
        QTRY_COMPARE_WITH_TIMEOUT(service->heldCount(), 1, ProgramRun::kTimeoutMs);
    } else if (writing) {
        QVERIFY2(run.waitForStderr(QStringLiteral("in.pdf: writing bookmarks\n")), qPrintable(run.stderrSoFar()));
        // Without O_NONBLOCK this open could wait for a writer, and the later reads would block
        // whenever the pipe is empty. With it, opening for reading succeeds at once, and a read
        // that finds nothing returns 0 or -1, which the test can retry.
        reader = ::open(QFile::encodeName(output).constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
        // The writer fills the pipe's buffer and waits.
        QTRY_VERIFY_WITH_TIMEOUT(::read(reader, buffer, 1) == 1, ProgramRun::kTimeoutMs);
    } else {
        QVERIFY2(run.waitForStderr(QStringLiteral("in.pdf: recognition\n")), qPrintable(run.stderrSoFar()));
    }
    QElapsedTimer clock;
    clock.start();
    QVERIFY(::kill(pid_t(run.pid()), signalNumber) == 0);
    qint64 received = 0;
    // Keeps emptying the pipe, so that a program waiting for room in it can go on to its next step
    // and notice the stop. When there is nothing to read, waitForFinished(10) serves both as a
    // short pause and as the call that lets QProcess notice the end; without it state() would not
    // change here. The time limit covers a program that does not end.
    while (reader >= 0 && run.process().state() != QProcess::NotRunning && clock.elapsed() < ProgramRun::kTimeoutMs) {
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        if (n > 0)
            received += n;
        else
            run.process().waitForFinished(10);
    }
    const ProgramResult result = run.finish();
    const qint64 elapsed = clock.elapsed();
    qInfo("%s at %s: ended %lld ms after the signal", qPrintable(reason), qPrintable(stage), elapsed);

    // The shell's convention for a death by signal: 129 for SIGHUP (1), 130 for SIGINT (2) and 143
    // for SIGTERM (15).
    QCOMPARE(result.status, 128 + signalNumber);
    QVERIFY2(result.err.contains(QStringLiteral("pdf-ai-bookmark: %1: stopped (%2), nothing written").arg(input, reason)),
        qPrintable(result.err));
    QVERIFY2(elapsed < kStopBoundMs, qPrintable(QString::number(elapsed)));
    QCOMPARE(fileHash(input), inputHash);
    // Outside the writing stage the middle entry is an empty string, which the filter drops
    // because "." needs at least one character. The list is then just "in.pdf" and "tmp". The pipe
    // was made by the test and has to stay.
    QCOMPARE(entriesOf(m_dir->path()), (QStringList { "in.pdf", writing ? "pipe" : "", "tmp" }).filter(QRegularExpression(".")));
    QCOMPARE(entriesOf(m_tmp), QStringList());
    // Well short of the whole document went into the pipe.
    if (writing)
        QVERIFY2(received + 1 < QFileInfo(input).size(), qPrintable(QString::number(received)));
}

void TestCommandLine::secondInterruptExitsAtOnce()
{
    if (signalIgnoredByTheTests(SIGINT))
        QSKIP("the tests were started with SIGINT ignored");
    const QString input = writePdf(chapters(1200), QStringLiteral("in.pdf"));
    QVERIFY(!input.isEmpty());
    const QString output = path(QStringLiteral("out.pdf"));
    ProgramRun run({ input, QStringLiteral("-o"), output, QStringLiteral("--threads"), QStringLiteral("1") }, environment());
    QVERIFY2(run.waitForStderr(QStringLiteral("in.pdf: recognition\n")), qPrintable(run.stderrSoFar()));
    QElapsedTimer clock;
    clock.start();
    // Sent back to back, with no wait for the message or the clean-up that follows a single stop.
    QVERIFY(::kill(pid_t(run.pid()), SIGINT) == 0);
    QVERIFY(::kill(pid_t(run.pid()), SIGINT) == 0);
    const ProgramResult result = run.finish();
    qInfo("two SIGINTs: ended %lld ms after the first", clock.elapsed());
    QCOMPARE(result.status, 130);
    QVERIFY(clock.elapsed() < kStopBoundMs);
    QVERIFY(!QFileInfo::exists(output));
    // Unlike the test with one signal, this one looks only at the test's folder and does not
    // compare what is inside tmp.
    QCOMPARE(entriesOf(m_dir->path()), (QStringList { "in.pdf", "tmp" }));
}

void TestCommandLine::staleFoldersOfDeadOwnersGo()
{
    // A folder whose owner died (its lock free), one whose owner lives (the lock
    // held here), one being created right now (no lock file yet), and others'.
    const QStringList folders { "pdf-ai-bookmark-dead01", "pdf-ai-bookmark-live01", "pdf-ai-bookmark-fresh1",
        "ai-service-abcdef", "unrelated" };
    // Each folder gets a file three levels down, so that removing one takes a recursive removal,
    // and a folder that is kept has something to lose.
    for (const QString& name : folders) {
        QVERIFY(QDir(m_tmp).mkpath(name + QStringLiteral("/service/uploads")));
        QFile data(m_tmp + QLatin1Char('/') + name + QStringLiteral("/service/uploads/part"));
        QVERIFY(data.open(QIODevice::WriteOnly));
        data.write("uploaded bytes");
    }
    // The files are closed again at the end of each round and nobody has locked them, so at this
    // point both folders look like those of dead owners. Only the flock below turns live01 into a
    // living one.
    for (const char* name : { "pdf-ai-bookmark-dead01", "pdf-ai-bookmark-live01" }) {
        QFile lock(m_tmp + QLatin1Char('/') + QLatin1String(name) + QStringLiteral("/owner.lock"));
        QVERIFY(lock.open(QIODevice::WriteOnly));
    }
    // An flock belongs to the open file and not to the process, so a program that inherited this
    // descriptor would share the lock. O_CLOEXEC closes it when the program starts, leaving the
    // test as the only holder.
    const int held = ::open(QFile::encodeName(m_tmp + QStringLiteral("/pdf-ai-bookmark-live01/owner.lock")).constData(),
        O_RDONLY | O_CLOEXEC);
    QVERIFY(held >= 0);
    auto release = qScopeGuard([held] { ::close(held); });
    // LOCK_NB makes a lock that is already taken fail the test instead of hanging it.
    QVERIFY(::flock(held, LOCK_EX | LOCK_NB) == 0);

    // Any run of the main job cleans up first, even one that fails at once.
    const ProgramResult result = runProgram({ path(QStringLiteral("missing.pdf")), QStringLiteral("-v") }, environment());
    QCOMPARE(result.status, 3);
    // Exactly one: dead01. fresh1 has the right prefix but no lock file, and the last two have
    // other prefixes, so they must not be counted or touched.
    QVERIFY2(result.err.contains(QStringLiteral("removed 1 temporary folder of earlier runs")), qPrintable(result.err));
    // An exact list, so it also shows that the run left no folder of its own.
    QCOMPARE(entriesOf(m_tmp),
        (QStringList { "ai-service-abcdef", "pdf-ai-bookmark-fresh1", "pdf-ai-bookmark-live01", "unrelated" }));
}

// ---------------------------------------------------------------- several files

void TestCommandLine::exitStatusIsTheMostSevere_data()
{
    // Calls the rule directly, without running the program. Each mix is given in more than one
    // order because the position of a file must not matter: { 3, 1, 0 } gives 3 although the last
    // file was fine. No files at all count as success.
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<int>("expected");
    QTest::newRow("none") << QList<int> {} << 0;
    QTest::newRow("all fine") << QList<int> { 0, 0 } << 0;
    QTest::newRow("failed after fine") << QList<int> { 0, 1 } << 1;
    QTest::newRow("failed before fine") << QList<int> { 1, 0 } << 1;
    QTest::newRow("file error after failed") << QList<int> { 1, 3 } << 3;
    QTest::newRow("file error before failed") << QList<int> { 3, 1, 0 } << 3;
}

void TestCommandLine::exitStatusIsTheMostSevere()
{
    QFETCH(QList<int>, statuses);
    QFETCH(int, expected);
    QCOMPARE(NPdfMainJob::combinedExitStatus(statuses), expected);
}

void TestCommandLine::severalFilesExitWithTheMostSevere_data()
{
    // The same rule through the real program: missing.pdf is never written and stands for status
    // 3, while a.pdf and b.pdf fail at recognition with status 1.
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<int>("expected");
    QTest::newRow("missing, then failing") << QStringList { "missing.pdf", "a.pdf" } << 3;
    QTest::newRow("failing, then missing") << QStringList { "a.pdf", "missing.pdf" } << 3;
    QTest::newRow("two failing") << QStringList { "a.pdf", "b.pdf" } << 1;
}

void TestCommandLine::severalFilesExitWithTheMostSevere()
{
    QFETCH(QStringList, inputs);
    QFETCH(int, expected);
    QVERIFY(!writePdf(chapters(1), QStringLiteral("a.pdf")).isEmpty());
    QVERIFY(!writePdf(chapters(2), QStringLiteral("b.pdf")).isEmpty());
    ScriptedService service(failingRecognition());
    QVERIFY(service.listen());
    // Two files are worked on at once, so their messages can arrive in either order. The checks
    // below count and search for lines and do not depend on their order.
    QStringList arguments { QStringLiteral("-j"), QStringLiteral("2"), QStringLiteral("--log"), path(QStringLiteral("run.log")),
        QStringLiteral("--service"), service.baseUrl() };
    for (const QString& input : inputs)
        arguments << path(input);

    const ProgramResult result = runProgram(arguments, environment());
    QCOMPARE(result.status, expected);
    // One line per file, whatever happened to it.
    for (const QString& input : inputs)
        QCOMPARE(result.err.count(QRegularExpression(QStringLiteral("^pdf-ai-bookmark: .*%1.*$").arg(QRegularExpression::escape(input)),
                     QRegularExpression::MultilineOption)),
            1);
    // With several files at once, the module's lines name theirs.
    QFile log(path(QStringLiteral("run.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString logText = QString::fromUtf8(log.readAll());
    for (const QString& input : inputs) {
        // missing.pdf is left out because it cannot be opened, so no log line from the module is
        // asked of it.
        if (input != QLatin1String("missing.pdf"))
            QVERIFY2(logText.contains(QStringLiteral("npdfaibookmark: %1: ").arg(path(input))), qPrintable(logText));
    }
}

// ---------------------------------------------------------------- options

void TestCommandLine::standardOutputGetsThePdfOnly()
{
    const QString input = writePdf(chapters(3), QStringLiteral("in.pdf"));
    QVERIFY(!input.isEmpty());
    // The run is handled directly because its output is a PDF: the bytes must be taken raw, while
    // the result of runProgram() holds text.
    ProgramRun run({ input, QStringLiteral("-o"), QStringLiteral("-") }, environment());
    QVERIFY(run.process().waitForFinished(ProgramRun::kTimeoutMs));
    const QByteArray pdf = run.process().readAllStandardOutput();
    const QString err = run.stderrSoFar();
    QVERIFY2(run.process().exitCode() == 0, qPrintable(err));
    // The summary goes to stderr; stdout holds the bookmarked PDF and nothing else.
    QVERIFY2(err.contains(QStringLiteral("6 bookmarks added (level 1: 3, level 2: 3), written to the standard output")),
        qPrintable(err));
    QVERIFY(pdf.startsWith("%PDF-"));
    // outlineOf() reads from a path, so the received bytes are stored first. This is why
    // received.pdf is in the final listing.
    QFile received(path(QStringLiteral("received.pdf")));
    QVERIFY(received.open(QIODevice::WriteOnly));
    received.write(pdf);
    received.close();
    // Three pages with two headings each. It shows that the PDF came through whole and readable,
    // which its first bytes alone would not.
    QCOMPARE(outlineOf(received.fileName()).size(), 6);
    QCOMPARE(entriesOf(m_dir->path()), (QStringList { "in.pdf", "received.pdf", "tmp" }));
}

void TestCommandLine::encryptedInput_data()
{
    // The option and its value form one list that is appended to the arguments, so the empty list
    // of the second row means that --password is not given at all.
    QTest::addColumn<QStringList>("password");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QString>("message");
    QTest::newRow("right password") << QStringList { "--password", "user-secret" } << 0 << "3 bookmarks added";
    QTest::newRow("no password") << QStringList {} << 3 << "it is encrypted; give its password with --password";
    QTest::newRow("wrong password") << QStringList { "--password", "guess" } << 3 << "the password is not right";
}

void TestCommandLine::encryptedInput()
{
    QFETCH(QStringList, password);
    QFETCH(int, expected);
    QFETCH(QString, message);
    QFile encrypted(path(QStringLiteral("locked.pdf")));
    QVERIFY(encrypted.open(QIODevice::WriteOnly));
    const std::string bytes = chapters(3).toEncryptedBytes();
    encrypted.write(bytes.data(), qint64(bytes.size()));
    encrypted.close();
    const QString output = path(QStringLiteral("out.pdf"));

    // --max-level 1 keeps only the chapter headings, so three pages give the 3 bookmarks of the
    // expected message and not 6.
    const ProgramResult result = runProgram(
        QStringList { encrypted.fileName(), QStringLiteral("-o"), output, QStringLiteral("--max-level"), QStringLiteral("1") }
            + password,
        environment());
    QCOMPARE(result.status, expected);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    // No decrypted copy stays behind.
    QCOMPARE(entriesOf(m_tmp), QStringList());
    if (expected != 0) {
        QVERIFY(!QFileInfo::exists(output));
        return;
    }
    QPDF written;
    written.setSuppressWarnings(true);
    // The output has to stay encrypted: opening it without a password must throw. Only then is its
    // outline read with the user password, which shows that the same password still opens it.
    QVERIFY_EXCEPTION_THROWN(written.processFile(QFile::encodeName(output).constData()), std::exception);
    QCOMPARE(outlineOf(output, QStringLiteral("user-secret")),
        (QStringList { "1 1 Chapter number 1 p1", "1 2 Chapter number 2 p2", "1 3 Chapter number 3 p3" }));
}

void TestCommandLine::dryRunPrintsAndWritesNothing()
{
    const QString input = writePdf(chapters(2), QStringLiteral("in.pdf"));
    QVERIFY(!input.isEmpty());
    const ProgramResult dry = runProgram({ input, QStringLiteral("--dry-run") }, environment());
    QVERIFY2(dry.status == 0, qPrintable(dry.err));
    // Without -o the output would have gone beside the input, so this listing would show it.
    QCOMPARE(entriesOf(m_dir->path()), (QStringList { "in.pdf", "tmp" }));
    QVERIFY2(dry.err.contains(QStringLiteral("4 bookmarks found (level 1: 2, level 2: 2), nothing written (dry run)")),
        qPrintable(dry.err));

    // Exactly what outline prints once the same bookmarks are written.
    const QString output = path(QStringLiteral("out.pdf"));
    QCOMPARE(runProgram({ input, QStringLiteral("-q"), QStringLiteral("-o"), output }, environment()).status, 0);
    const ProgramResult listed = runProgram({ QStringLiteral("outline"), output }, environment());
    QCOMPARE(listed.status, 0);
    QCOMPARE(dry.out, listed.out);
    // Two pages with two headings each. Without this count, two empty outputs would pass the
    // comparison above.
    QCOMPARE(dry.out.count(QLatin1Char('\n')), 4);
}

void TestCommandLine::maxLevelLeavesDeeperLevelsOut_data()
{
    QTest::addColumn<QString>("level");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("status");
    // Two pages have 2 headings on level 1 and 2 on level 2. Level 1 therefore leaves 2 lines, and
    // levels 2 and 5 both give all 4, as there is nothing deeper. In the rows with status 2 the
    // expected count is not used, because the test returns before it.
    QTest::newRow("1") << "1" << 2 << 0;
    QTest::newRow("2") << "2" << 4 << 0;
    QTest::newRow("5") << "5" << 4 << 0;
    QTest::newRow("0") << "0" << 0 << 2;
    QTest::newRow("6") << "6" << 0 << 2;
    QTest::newRow("not a number") << "two" << 0 << 2;
}

void TestCommandLine::maxLevelLeavesDeeperLevelsOut()
{
    QFETCH(QString, level);
    QFETCH(int, expected);
    QFETCH(int, status);
    const QString input = writePdf(chapters(2), QStringLiteral("in.pdf"));
    QVERIFY(!input.isEmpty());
    const ProgramResult result
        = runProgram({ input, QStringLiteral("--dry-run"), QStringLiteral("--max-level"), level }, environment());
    QCOMPARE(result.status, status);
    if (status != 0) {
        QVERIFY2(result.err.contains(QStringLiteral("--max-level takes a level from 1 to 5")), qPrintable(result.err));
        return;
    }
    // The text ends with a line break, which would otherwise add an empty last entry to the count.
    const QStringList lines = result.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), expected);
    // The count alone could be right with the wrong items, so the level is checked too. It is the
    // first field of each line, before the first tab.
    for (const QString& line : lines)
        QVERIFY2(line.section(QLatin1Char('\t'), 0, 0).toInt() <= level.toInt(), qPrintable(line));
}

// ---------------------------------------------------------------- progress

void TestCommandLine::progressLineFits_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("progress");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("expected");
    // 24 columns, so nothing is shortened.
    QTest::newRow("fits") << "a.pdf"
                          << "recognition 1.2 s" << 40 << "a.pdf: recognition 1.2 s";
    // Each of these characters takes two columns.
    QTest::newRow("wide name shortened, figures kept")
        << QStringLiteral("\u8a2d\u8a08\u66f8\u306e\u6700\u65b0\u7248\u3068\u305d\u306e\u4ed8\u9332.pdf")
        << "upload part 3/9, 2.1 MB of 9.4 MB" << 40 << QStringLiteral("\u8a2d\u8a08\u2026: upload part 3/9, 2.1 MB of 9.4 MB");
    // In the row above, 33 columns of figures and 2 for the colon and space leave 5 of 40: two
    // wide characters and the ellipsis. Here 21 + 2 leave 16 of 39, enough to keep the extension:
    // 6 + 1 + 4 + 4 = 15. The last column stays free because half a wide character cannot be
    // drawn.
    QTest::newRow("wide name with room for its extension")
        << QStringLiteral("\u8a2d\u8a08\u66f8\u306e\u6700\u65b0\u7248\u3068\u305d\u306e\u4ed8\u9332.pdf") << "upload 45 %, 2.1 MB/s"
        << 39 << QStringLiteral("\u8a2d\u8a08\u66f8\u2026\u4ed8\u9332.pdf: upload 45 %, 2.1 MB/s");
    // 18 columns of figures and 2 for the colon and space leave 20 for the name: 8 from its start,
    // the ellipsis, and 11 from its end, which keep the version and the extension visible.
    QTest::newRow("long name shortened in the middle")
        << "a-very-long-file-name-of-a-manual-v2.pdf"
        << "recognition 12.0 s" << 40 << QStringLiteral("a-very-l\u2026nual-v2.pdf: recognition 12.0 s");
    // Here the figures do not fit even without a name, so the whole line is cut at its end: 5 + 2
    // + 13 = 20 columns.
    QTest::newRow("figures alone too long") << "a.pdf"
                                            << "upload part 1/1, 159.1 kB of 159.1 kB, 100 %" << 20
                                            << QStringLiteral("a.pdf: upload part 1");
}

void TestCommandLine::progressLineFits()
{
    QFETCH(QString, name);
    QFETCH(QString, progress);
    QFETCH(int, width);
    QFETCH(QString, expected);
    const QString line = NPdfProgressDisplay::fitLine(name, progress, width);
    QCOMPARE(line, expected);
    // Measured in columns and not in characters, since a wide character counts as two.
    QVERIFY(NPdfProgressDisplay::displayWidth(line) <= width);
}

void TestCommandLine::progressOnANarrowTerminal()
{
    const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
    if (script.isEmpty())
        QSKIP("needs script(1) for a pseudo-terminal");
    const QString name = QStringLiteral("\u8a2d\u8a08\u66f8\u306e\u6700\u65b0\u7248\u3068\u305d\u306e\u4ed8\u9332.pdf");
    const QString input = writePdf(chapters(40), name);
    QVERIFY(!input.isEmpty());
    const QString transcript = path(QStringLiteral("transcript"));
    QProcess process;
    // With -e, script ends with the status of the command it ran, so the exit code checked below
    // is the program's. stty sets the width before the program starts, in the same
    // pseudo-terminal.
    process.setProcessEnvironment(environment());
    // script gives the program a pseudo-terminal, 40 columns wide.
    process.start(script, { QStringLiteral("-q"), QStringLiteral("-e"), QStringLiteral("-c"),
                              QStringLiteral("stty cols 40; '%1' '%2' --threads 1")
                                  .arg(QStringLiteral(PDF_AI_BOOKMARK_PROGRAM), input),
                              transcript });
    // script passes its own input on to the command, so it is given an end of input at once
    // instead of an open channel.
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(ProgramRun::kTimeoutMs));
    QCOMPARE(process.exitCode(), 0);
    QFile file(transcript);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // Every drawing of the progress line fits in 39 columns and names the file.
    const QStringList drawn = text.split(QStringLiteral("\r\x1b[K")).mid(1);
    // Each drawing starts with a carriage return and the sequence that clears the line, so the
    // text is split there. The first piece comes before any drawing and is dropped.
    QVERIFY(!drawn.isEmpty());
    int lines = 0;
    for (QString line : drawn) {
        // Cuts the piece at the next escape sequence, carriage return or line break, so that only
        // the progress text is measured and not the messages that follow it.
        line = line.section(QStringLiteral("\x1b["), 0, 0).section(QLatin1Char('\r'), 0, 0).section(QLatin1Char('\n'), 0, 0);
        // The line was cleared and nothing drawn in its place.
        if (line.isEmpty())
            continue;
        ++lines;
        QVERIFY2(NPdfProgressDisplay::displayWidth(line) <= 39, qPrintable(line));
        // The name shortened, the figures whole.
        QVERIFY2(line.startsWith(name.left(1)), qPrintable(line));
        // The $ at the end is what shows that the figures are whole: a line cut to "recognition
        // 3." does not match. New stages or a new form of the figures have to be added here.
        QVERIFY2(line.contains(QRegularExpression(QStringLiteral(": (opening|upload of [\\d.]+ [kM]?B|upload \\d+ %(, [\\d.]+ [kM]?B/s)?|"
                                                                 "recognition [\\d.]+ s|download|writing [\\d.]+ s(, [\\d.]+ [kM]?B)?)$"))),
            qPrintable(line));
    }
    // The loop skips empty pieces, so without this a run that drew no text at all would pass.
    QVERIFY(lines > 0);
}

// Gives the tests a QCoreApplication, which QProcess and the scripted service need for their
// events, without asking for a display.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
