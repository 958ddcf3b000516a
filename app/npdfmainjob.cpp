/*
 * Bookmarks the input files of the default command, several at a time if asked. runCommand() turns
 * the command line into Options, has checkOptions() look for conflicts, and hands over to exec(),
 * which sets up the runs and what they share, drives them from a local event loop and ends the
 * process with their combined status. A run waits in m_queue, moves to m_active in startNext() and
 * leaves it in onRunFinished(), which posts the next startNext() while the loop runs. A stop
 * signal empties the queue and stops the runs, and the loop quits once none is active.
 */
#include "npdfmainjob.h"

#include "npdfdocument.h"
#include "npdfembeddedservice.h"
#include "npdfmodulehost.h"
#include "npdfmodulelog.h"
#include "npdfofflinecommands.h"
#include "npdfprogressdisplay.h"
#include "npdfrecognitionrun.h"
#include "npdfrunlogwriter.h"
#include "npdfstopsignals.h"
#include "npdfoutlinewriter.h"
#include "npdfprocessend.h"
#include "npdftransfermonitor.h"
#include "npdfworkfolder.h"
#include "nxloggerlite.h"

#include <QCommandLineOption>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QMetaObject>
#include <QSet>
#include <QUrl>

#include <cmath>
#include <filesystem>
#include <system_error>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {
const QString outputOption = QStringLiteral("output");
const QString serviceOption = QStringLiteral("service");
const QString quietOption = QStringLiteral("quiet");
const QString replaceOption = QStringLiteral("replace");
const QString jobsOption = QStringLiteral("jobs");
const QString passwordOption = QStringLiteral("password");
const QString timeoutOption = QStringLiteral("timeout");
const QString threadsOption = QStringLiteral("threads");
const QString dryRunOption = QStringLiteral("dry-run");
const QString maxLevelOption = QStringLiteral("max-level");
const int kMaxJobs = 64;
const int kMaxThreads = 256;
// Seven days, 604800 seconds; as the milliseconds startService() passes on, that still fits a
// 32-bit int.
const double kMaxTimeoutSeconds = 7 * 24 * 3600;

void hostLog(const QString& message)
{
    NxLoggerLite::writeInfo(toWideString(NPdfCommandDispatcher::programName()), toWideString(message));
}

// A number option: false when given but not a number in [low, high].
bool readNumber(const NPdfCommandDispatcher::Invocation& invocation, const QString& option, double low, double high,
    double* value)
{
    // An option that is not given counts as valid and leaves *value alone, so callers put their
    // default there first.
    if (!invocation.isSet(option))
        return true;
    bool ok = false;
    *value = invocation.value(option).trimmed().toDouble(&ok);
    return ok && std::isfinite(*value) && *value >= low && *value <= high;
}
}

// After NPdfOfflineCommands::registerCommands, which adds -o and --replace.
void NPdfMainJob::registerCommand(NPdfCommandDispatcher& dispatcher)
{
    dispatcher.addOption(QCommandLineOption(serviceOption,
        QStringLiteral("Use the AI service at URL instead of the embedded one (http://HOST:PORT)."),
        QStringLiteral("URL")));
    dispatcher.addOption(QCommandLineOption({ QStringLiteral("j"), jobsOption },
        QStringLiteral("Bookmark up to N files at once (default 1)."), QStringLiteral("N")));
    dispatcher.addOption(QCommandLineOption({ QStringLiteral("q"), quietOption },
        QStringLiteral("No progress and no summary; errors only.")));
    dispatcher.addOption(QCommandLineOption(passwordOption,
        QStringLiteral("Open encrypted inputs with PW; the output keeps the encryption."), QStringLiteral("PW")));
    dispatcher.addOption(QCommandLineOption(timeoutOption,
        QStringLiteral("Give up on a service call that makes no progress for SECONDS (default 600)."),
        QStringLiteral("SECONDS")));
    dispatcher.addOption(QCommandLineOption(threadsOption,
        QStringLiteral("Worker threads of the embedded service (default: one per core)."), QStringLiteral("N")));
    dispatcher.addOption(QCommandLineOption(dryRunOption,
        QStringLiteral("Print the bookmarks that would be added (as outline prints them); write nothing.")));
    dispatcher.addOption(QCommandLineOption(maxLevelOption,
        QStringLiteral("Add bookmarks of levels 1 to N only (1-5, default 5)."), QStringLiteral("N")));
    dispatcher.setDefaultCommand(
        QStringLiteral("INPUT.pdf... [-o OUTPUT.pdf|-] [--service URL] [--replace] [-j N] [-q] [--dry-run] [--max-level N]\n"
                       "                  [--password PW] [--timeout SECONDS] [--threads N]"),
        QStringLiteral("INPUT.pdf...  recognise each file's headings with the AI service and write a copy with them\n"
                       "                as bookmarks, after the old ones, to INPUT-bookmarked.pdf (or -o OUTPUT.pdf,\n"
                       "                -o - for the standard output)"),
        { outputOption, serviceOption, quietOption, replaceOption, jobsOption, passwordOption, timeoutOption,
            threadsOption, dryRunOption, maxLevelOption },
        &NPdfMainJob::runCommand);
    dispatcher.addExample(QStringLiteral("manual.pdf"),
        QStringLiteral("bookmarks manual.pdf into manual-bookmarked.pdf with the embedded service"));
    dispatcher.addExample(QStringLiteral("manual.pdf -o out.pdf --replace"),
        QStringLiteral("writes out.pdf with the recognised bookmarks only"));
    dispatcher.addExample(QStringLiteral("manual.pdf --dry-run --max-level 2"),
        QStringLiteral("lists the chapters and sections it would add, writes nothing"));
    dispatcher.addExample(QStringLiteral("-j 4 --service http://127.0.0.1:8720 a.pdf b.pdf c.pdf"),
        QStringLiteral("three files, up to four at once, through a running ai-service"));
    dispatcher.addExample(QStringLiteral("outline manual-bookmarked.pdf"), QStringLiteral("lists the bookmarks written"));
    dispatcher.addExample(QStringLiteral("apply manual.pdf ndc.json formatting.json -o out.pdf"),
        QStringLiteral("bookmarks from a saved ndc document, no service"));
}

bool NPdfMainJob::looksLikePath(const QString& argument)
{
    // Tells a mistyped file name from a mistyped command: "manul.pdf" and "docs/manual" look like
    // paths, "outlin" does not.
    return argument.contains(QLatin1Char('.')) || argument.contains(QLatin1Char('/'));
}

int NPdfMainJob::runCommand(const NPdfCommandDispatcher::Invocation& invocation)
{
    Options options;
    options.inputs = invocation.arguments;
    options.outputGiven = invocation.isSet(outputOption);
    options.output = invocation.value(outputOption);
    options.serviceGiven = invocation.isSet(serviceOption);
    options.serviceUrl = invocation.value(serviceOption).trimmed();
    options.quiet = invocation.isSet(quietOption);
    options.verbose = invocation.isSet(QStringLiteral("verbose"));
    options.logFile = invocation.value(QStringLiteral("log"));
    options.replaceOutline = invocation.isSet(replaceOption);
    options.dryRun = invocation.isSet(dryRunOption);
    if (invocation.isSet(passwordOption))
        options.password = invocation.value(passwordOption);
    // A bad value becomes 0, which checkOptions() refuses with its own message. "2.5" lies in the
    // range but is not whole, so it ends up as 0 too.
    double jobs = 1;
    if (!readNumber(invocation, jobsOption, 1, kMaxJobs, &jobs) || jobs != std::floor(jobs))
        jobs = 0;
    options.jobs = int(jobs);
    // The default that stays when the option is absent. A fraction such as 2.5 is refused rather
    // than rounded down.
    double maxLevel = 5;
    if (!readNumber(invocation, maxLevelOption, 1, 5, &maxLevel) || maxLevel != std::floor(maxLevel)) {
        invocation.error(QStringLiteral("--max-level takes a level from 1 to 5"));
        return NPdfCommandDispatcher::ExitUsage;
    }
    options.maxLevel = int(maxLevel);
    // The lower limit of 0.001 seconds is one millisecond, the unit startService() passes the
    // timeout on in.
    if (!readNumber(invocation, timeoutOption, 0.001, kMaxTimeoutSeconds, &options.timeoutSeconds)) {
        invocation.error(QStringLiteral("--timeout takes a number of seconds, more than 0 and at most %1")
                             .arg(kMaxTimeoutSeconds, 0, 'f', 0));
        return NPdfCommandDispatcher::ExitUsage;
    }
    // 0 means that --threads was not given; a value that was given is at least 1.
    double threads = 0;
    options.threadsGiven = invocation.isSet(threadsOption);
    if (!readNumber(invocation, threadsOption, 1, kMaxThreads, &threads) || threads != std::floor(threads)) {
        invocation.error(QStringLiteral("--threads takes a number from 1 to %1").arg(kMaxThreads));
        return NPdfCommandDispatcher::ExitUsage;
    }
    options.threads = int(threads);
    // These checks look at several options together, or at the files, and come before the job
    // exists, so a usage error leaves nothing to clean up.
    const QString problem = checkOptions(options);
    if (!problem.isEmpty()) {
        invocation.error(problem);
        return NPdfCommandDispatcher::ExitUsage;
    }
    // Everything from here writes to the C streams; nothing may wait in Qt's buffers.
    invocation.out->flush();
    invocation.err->flush();
    // exec() leaves through NPdfProcessEnd::exitNow(), so the job's result becomes the exit status
    // there and not through a value returned here.
    NPdfMainJob job(options);
    job.exec();
}

QString NPdfMainJob::outputFor(const Options& options, const QString& input)
{
    // One -o path can stand for whatever input is asked about, because checkOptions() refuses -o
    // with more than one input.
    return options.outputGiven ? options.output : NPdfOfflineCommands::defaultOutputPath(input);
}

// Returns the message for the first problem found, or an empty string when the job may start. The
// order matters: the list must be known not to be empty before its first element is read.
QString NPdfMainJob::checkOptions(const Options& options)
{
    if (options.inputs.isEmpty())
        return QStringLiteral("no input file given");
    const QString first = options.inputs.first();
    // A first argument that neither exists nor looks like a path is taken for a mistyped command.
    // A missing "manual.pdf" passes here and is left to its run.
    if (!QFileInfo::exists(first) && !looksLikePath(first))
        return QStringLiteral("unknown command '%1'").arg(first);
    if (options.jobs < 1 || options.jobs > kMaxJobs)
        return QStringLiteral("-j takes a number of files from 1 to %1").arg(kMaxJobs);
    if (options.serviceGiven) {
        const QUrl url(options.serviceUrl, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty()
            || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
            return QStringLiteral("--service takes an http or https URL such as http://127.0.0.1:8720, not '%1'")
                .arg(options.serviceUrl);
    }
    if (options.threadsGiven && options.serviceGiven)
        return QStringLiteral("--threads sets up the embedded service; a service given with --service has its own");
    if (options.outputGiven) {
        if (options.inputs.size() > 1)
            return QStringLiteral("-o names the output of one input file; with several, each gets INPUT-bookmarked.pdf");
        if (options.output.isEmpty())
            return QStringLiteral("the output file name is empty");
        if (NPdfOutlineWriter::isStandardOutput(options.output)) {
            if (options.dryRun)
                return QStringLiteral("--dry-run prints the bookmarks on the standard output; -o - would write the PDF there too");
            if (::isatty(STDOUT_FILENO))
                return QStringLiteral("-o - writes a PDF to the standard output, which is a terminal; redirect it to a file or a pipe");
            // The standard output has no path that could collide with an input, so the comparisons
            // below are skipped. There is only one input at this point.
            return QString();
        }
    }
    QHash<QString, QString> outputs; // absolute output path: its input
    for (const QString& input : options.inputs) {
        const QString output = outputFor(options, input);
        const QString absoluteOutput = QFileInfo(output).absoluteFilePath();
        // Any input, not only this output's own: a.pdf a-bookmarked.pdf would
        // otherwise overwrite the second input before it is read.
        for (const QString& other : options.inputs) {
            // The absolute paths are compared as text, which also works for a file that does not
            // exist yet.
            if (!NPdfDocument::isSameFile(other, output) && QFileInfo(other).absoluteFilePath() != absoluteOutput)
                continue;
            // The two messages differ because the ways out do: an output that hits its own input
            // needs another name, while one that hits a different input can also be solved by
            // leaving that input out.
            if (other == input)
                return QStringLiteral("the output %1 would replace the input; choose another -o").arg(output);
            return QStringLiteral("the output %1 of %2 is the input %3 too; leave it out or choose another -o")
                .arg(output, input, other);
        }
        // The same file given twice ends here, since both times it leads to the same default
        // output.
        if (outputs.contains(absoluteOutput))
            return QStringLiteral("%1 and %2 would both be written to %3").arg(outputs.value(absoluteOutput), input, output);
        outputs.insert(absoluteOutput, input);
    }
    return QString();
}

NPdfMainJob::NPdfMainJob(const Options& options, QObject* parent)
    : QObject(parent)
    , m_options(options)
{
}

NPdfMainJob::~NPdfMainJob()
{
    // shutDown() sets what it deletes to null, so a call after an earlier one finds those members
    // gone and passes over them.
    shutDown();
}

// Settles which service the runs will use and puts its address into the environment, starting the
// embedded service first unless --service was given. The embedded one keeps its data in the work
// folder, so m_workFolder must exist by now. On false, *error holds the reason.
bool NPdfMainJob::startService(QString* error)
{
    QString url = m_options.serviceUrl;
    if (!m_options.serviceGiven) {
        m_service = new NPdfEmbeddedService;
        const QString dataDir = m_workFolder->filePath(QStringLiteral("service"));
        if (!QDir().mkpath(dataDir)) {
            *error = QStringLiteral("cannot create %1").arg(dataDir);
            return false;
        }
        m_service->setDataDir(dataDir);
        m_service->setThreads(m_options.threads);
        m_service->setWorkers(m_options.jobs);
        // No run has started yet, so the queue still holds each one that passed prepare().
        m_service->setExpectedRecognitions(int(m_queue.size()));
        if (!m_service->start(error))
            return false;
        url = m_service->baseUrl();
        m_chunkSize = m_service->chunkSize();
        // Set for the embedded service only; with --service the variable stays as the environment
        // of the process has it.
        qputenv("NCOPILOT_SERVICE_TOKEN", m_service->token().toUtf8());
        hostLog(QStringLiteral("embedded ai service at %1, data in %2").arg(url, m_service->dataDir()));
    }
    // The copilot library reads these for every call; the module never sees them.
    qputenv("NCOPILOT_SERVICE_URL", url.toUtf8());
    // Rounded up, so a fraction of a millisecond is not lost: 0.0015 seconds become 2 ms. With 0
    // or less the variable is left as it is.
    if (m_options.timeoutSeconds > 0)
        qputenv("NCOPILOT_TIMEOUT_MS", QByteArray::number(qint64(std::ceil(m_options.timeoutSeconds * 1000))));
    return true;
}

NPdfRecognitionRun::Settings NPdfMainJob::settingsFor(const QString& input) const
{
    NPdfRecognitionRun::Settings settings;
    settings.input = input;
    const QString output = outputFor(m_options, input);
    // "-" must stay as it is, since QFileInfo would make it a file of that name in the current
    // folder.
    settings.output = NPdfOutlineWriter::isStandardOutput(output) ? output : QFileInfo(output).absoluteFilePath();
    settings.replaceOutline = m_options.replaceOutline;
    settings.password = m_options.password;
    settings.dryRun = m_options.dryRun;
    settings.maxLevel = m_options.maxLevel;
    // Still null while exec() creates the runs; they get the folder through setWorkFolder() once
    // it exists.
    settings.workFolder = m_workFolder;
    return settings;
}

// The process ends at the bottom of this method and not in main(), so whatever has to be removed
// from the disk must be gone before the last line.
void NPdfMainJob::exec()
{
    QElapsedTimer clock;
    clock.start();
    NPdfProgressDisplay::Mode mode = NPdfProgressDisplay::modeFor(stderr, m_options.quiet);
    // Echoed log lines would break into a line that is redrawn in place.
    if (mode == NPdfProgressDisplay::Terminal && m_options.verbose)
        mode = NPdfProgressDisplay::Plain;
    m_display = new NPdfProgressDisplay(mode, stderr, this);

    // From the start: a signal during the checks is seen once the event loop
    // runs, and stops everything before any upload.
    m_signals = new NPdfStopSignals(this);
    QString signalError;
    // Not fatal: the job goes on without a clean stop, and the log says so.
    if (!m_signals->install(&signalError))
        hostLog(QStringLiteral("Ctrl-C will not stop the recognition cleanly: %1").arg(signalError));
    connect(m_signals, &NPdfStopSignals::stopRequested, this, &NPdfMainJob::onStopRequested);

    // Whatever earlier runs that were killed left behind goes now.
    const int stale = NPdfWorkFolder::removeStale();
    if (stale > 0)
        hostLog(QStringLiteral("removed %1 temporary folder%2 of earlier runs").arg(stale).arg(stale == 1 ? "" : "s"));

    // Only runs that overlap can mix their lines, and only if log lines are asked for: -j 4 with a
    // single file needs no names.
    if (m_options.jobs > 1 && m_options.inputs.size() > 1 && (m_options.verbose || !m_options.logFile.isEmpty())) {
        // Lines of runs that go on at the same time must say whose they are.
        m_runLog = new NPdfRunLogWriter(m_options.inputs);
        if (!m_runLog->install(m_options.logFile, m_options.verbose))
            hostLog(QStringLiteral("log lines do not name their files: cannot open %1").arg(m_options.logFile));
    }

    for (int i = 0; i < m_options.inputs.size(); ++i) {
        // The run's id is its index in m_runs, which the transfer callback below uses to find it.
        // Runs that fail prepare() stay in the list, so the indices hold.
        auto* run = new NPdfRecognitionRun(i, settingsFor(m_options.inputs.at(i)), this);
        m_runs.append(run);
        m_display->addRun(run);
        // Connected before prepare() is called, so that a result reported from inside it is not
        // missed.
        connect(run, &NPdfRecognitionRun::finished, this, [this, run]() { onRunFinished(run); });
        connect(run, &NPdfRecognitionRun::progressed, this, [this, run](bool stageChanged) {
            if (stageChanged)
                onRunStage(run);
        });
        // A run that is not ready is never queued, but it still counts in the summary and in the
        // exit status.
        if (run->prepare())
            m_queue.append(run);
    }

    // Folder, module and service are set up only if some run can go ahead; when no input passed
    // prepare(), none of that start-up is paid for.
    if (!m_queue.isEmpty()) {
        QString error;
        // Cleared when the folder, the module or the service cannot be had, since no run works
        // without them. A monitor that cannot be installed costs only the upload progress.
        bool ready = true;
        m_workFolder = new NPdfWorkFolder;
        if (!m_workFolder->create(&error)) {
            m_display->error(QStringLiteral("%1: %2").arg(NPdfCommandDispatcher::programName(), error));
            ready = false;
        }
        for (NPdfRecognitionRun* run : qAsConst(m_runs))
            run->setWorkFolder(m_workFolder);
        if (ready) {
            m_monitor = new NPdfTransferMonitor(this);
            connect(m_monitor, &NPdfTransferMonitor::transfer, this,
                [this](int run, const QString& callId, const QString& apiPath, qint64 sent, qint64 total, bool done,
                    int errorCode) {
                    // A run number outside the list, such as -1 for a transfer that belongs to no
                    // known run, is dropped.
                    if (run >= 0 && run < m_runs.size())
                        m_runs.at(run)->onTransfer(callId, apiPath, sent, total, done, errorCode);
                });
            if (!m_monitor->install(&error))
                hostLog(QStringLiteral("no upload progress: %1").arg(error));
            m_log = new NPdfModuleLog;
            m_host = new NPdfModuleHost;
            if (!m_host->load(NPdfModuleHost::defaultMetadataPath(), &error)) {
                m_display->error(QStringLiteral("%1: cannot load the module: %2")
                                     .arg(NPdfCommandDispatcher::programName(), error));
                ready = false;
            }
        }
        // After the module: the service's threads load libraries of their own as it starts
        // (OpenSSL's), and the loading of one library waits for that of another.
        if (ready && !startService(&error)) {
            m_display->error(QStringLiteral("%1: cannot start the embedded AI service: %2")
                                 .arg(NPdfCommandDispatcher::programName(), error));
            ready = false;
        }
        if (!ready) {
            // Set before the runs are stopped, because onRunFinished() reads it: the cause has
            // been shown once already and is not repeated for each file.
            m_moduleUnavailable = true;
            for (NPdfRecognitionRun* run : qAsConst(m_queue))
                run->stop(nullptr, QStringLiteral("no recognition was possible"));
            m_queue.clear();
        } else if (!m_stopSignal) {
            // The chunk size is settled in startService(), after the runs were created, so they
            // get it only now.
            for (NPdfRecognitionRun* run : qAsConst(m_queue))
                run->setChunkSize(m_chunkSize);
            QEventLoop loop;
            m_loop = &loop;
            // Posted rather than called, so that the first run starts inside the loop, where its
            // answers and a quit can be delivered.
            QMetaObject::invokeMethod(this, &NPdfMainJob::startNext, Qt::QueuedConnection);
            loop.exec();
            // The loop is a local object about to go out of scope; the null keeps a run that
            // finishes later from posting another start.
            m_loop = nullptr;
        }
    }
    // A signal that came while nothing ran the event loop.
    if (!m_stopSignal && NPdfStopSignals::stopPending())
        onStopRequested(NPdfStopSignals::pendingSignal());
    // Comes after a late stop has been handled, since the runs stopped there may still report
    // through the display.
    m_display->finish();
    if (m_stopSignal) {
        shutDown();
    } else {
        // Every output is written and in place; only what is on disk needs taking down.
        // The service's threads are left to the process's end (it has nothing to do), and
        // so is the module.
        if (m_service) {
            m_service->abandon();
            m_serviceAbandoned = true;
        }
        // The run objects outlive the folder, so they let go of their pointer before it is
        // deleted.
        for (NPdfRecognitionRun* run : qAsConst(m_runs))
            run->setWorkFolder(nullptr);
        // The removal thread works inside the work folder and has to be done before the folder
        // itself is deleted.
        finishServiceDataRemoval();
        delete m_workFolder;
        m_workFolder = nullptr;
    }

    // Files that failed the first checks count too: two good files and one that failed give "2 of
    // 3 files". A single file has its own line and needs no total.
    if (m_runs.size() > 1) {
        int succeeded = 0;
        for (const NPdfRecognitionRun* run : qAsConst(m_runs))
            succeeded += run->outcome() == NPdfRecognitionRun::Succeeded ? 1 : 0;
        m_display->summary(QStringLiteral("%1 of %2 files %3 in %4")
                               .arg(succeeded)
                               .arg(m_runs.size())
                               .arg(m_options.dryRun ? QStringLiteral("recognised") : QStringLiteral("bookmarked"),
                                   NPdfRecognitionRun::formatSeconds(clock.elapsed())));
    }
    // The service's threads may still be at work in memory that exit() would free
    // under them; nothing of the job's own is left to clean up.
    std::fflush(stdout);
    std::fflush(stderr);
    NPdfProcessEnd::exitNow(exitStatus());
}

// Serves both a stopped job and the destructor. The null checks let it follow a set-up that ended
// early, when some of the members were never created.
void NPdfMainJob::shutDown()
{
    // The module's tasks go first (they are deleted later, or with the module),
    // then the library that carried their calls stops reporting, then the service.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (m_monitor)
        m_monitor->uninstall();
    // The destructors of the module's tasks are module code, so the module may go only after the
    // deferred deletions above have run.
    if (m_host) {
        m_host->unload();
        delete m_host;
        m_host = nullptr;
    }
    if (m_service) {
        if (m_stopSignal) {
            // Stopping would wait for a recognition in progress, which can take
            // many seconds; the process ends instead (see exec()).
            m_service->abandon();
            // Remembered beyond the deletion of m_service, as the steps below depend on it: with
            // service threads still alive, the log writer and the signal handling stay in place
            // until the process ends.
            m_serviceAbandoned = true;
        } else {
            m_service->stop();
        }
        delete m_service;
        m_service = nullptr;
    }
    delete m_log;
    m_log = nullptr;
    // Abandoned service threads may still log through it.
    if (!m_serviceAbandoned) {
        delete m_runLog;
        m_runLog = nullptr;
    }
    // The service's data and any decrypted copies go with the folder.
    for (NPdfRecognitionRun* run : qAsConst(m_runs))
        run->setWorkFolder(nullptr);
    // With a stop the removal may still be under way in its thread; deleting the folder waits for
    // it.
    finishServiceDataRemoval();
    delete m_workFolder;
    m_workFolder = nullptr;
    if (m_signals && !m_serviceAbandoned)
        m_signals->uninstall();
}

// Fills the free places from the front of the queue: with -j 3 and one run active, up to two more
// start. It is posted to the event loop by exec() and again after a run finishes.
void NPdfMainJob::startNext()
{
    // onStopRequested() has emptied the queue already; what is left is to quit the loop once the
    // active runs are done.
    if (m_stopSignal) {
        quitWhenDone();
        return;
    }
    while (m_active.size() < m_options.jobs && !m_queue.isEmpty()) {
        NPdfRecognitionRun* run = m_queue.takeFirst();
        // Entered before start(), because a run may finish inside it and onRunFinished() must then
        // find it here to remove. The loop condition counts again afterwards and can take another
        // run.
        m_active.insert(run);
        // Told to the monitor before start(), so that a transfer that begins inside it can already
        // be put down to this run.
        updateSoleActiveRun();
        markLastRun();
        run->start(m_host, m_log);
    }
    updateSoleActiveRun();
    quitWhenDone();
}

void NPdfMainJob::onRunFinished(NPdfRecognitionRun* run)
{
    const QString name = run->input();
    // The report comes before the run leaves m_active and before another one can start.
    switch (run->outcome()) {
    case NPdfRecognitionRun::Succeeded:
        if (m_options.dryRun) {
            // The data on stdout: with several files, each block names its file.
            QByteArray text = run->dryRunText().toUtf8();
            // "# " and the input's name go in front only when there are several files, so the text
            // for a single file is the plain outline.
            if (m_runs.size() > 1)
                text.prepend("# " + name.toUtf8() + '\n');
            std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
            std::fflush(stdout);
        }
        m_display->summary(QStringLiteral("%1: %2").arg(name, run->summaryText()));
        break;
    case NPdfRecognitionRun::FileError:
        m_display->error(QStringLiteral("%1: %2").arg(NPdfCommandDispatcher::programName(), run->summaryText()));
        break;
    case NPdfRecognitionRun::Interrupted:
        // exec() has already printed why nothing could run, so this run adds no line of its own.
        // An interruption by a signal falls through and is reported like a failure.
        if (m_moduleUnavailable)
            break;
        Q_FALLTHROUGH();
    default:
        m_display->error(
            QStringLiteral("%1: %2: %3").arg(NPdfCommandDispatcher::programName(), name, run->summaryText()));
        break;
    }
    // Frees the place that startNext() counts, and may leave a single run, which the two calls
    // below then pass on.
    m_active.remove(run);
    updateSoleActiveRun();
    markLastRun();
    // Null while exec() is still preparing runs and after its loop has ended; a run that finishes
    // then starts no other.
    if (m_loop) {
        // Not from inside the module's answer: the next run starts from the event loop.
        QMetaObject::invokeMethod(this, &NPdfMainJob::startNext, Qt::QueuedConnection);
    }
}

void NPdfMainJob::quitWhenDone()
{
    // An active run always holds the loop open. Waiting runs do so only without a stop, since
    // after one they will not be started.
    if (!m_loop || !m_active.isEmpty() || (!m_queue.isEmpty() && !m_stopSignal))
        return;
    // Posted, because this can be reached from within a call made by a run; the loop returns only
    // after that call has unwound.
    QMetaObject::invokeMethod(m_loop, "quit", Qt::QueuedConnection);
}

void NPdfMainJob::onStopRequested(int signalNumber)
{
    // The first signal decides the reason and the exit status; later ones change neither.
    if (m_stopSignal)
        return;
    // Set before any run is stopped: a run may finish inside stop(), and startNext() and
    // quitWhenDone() must see the stop by then.
    m_stopSignal = signalNumber;
    const QString reason = NPdfStopSignals::reasonFor(signalNumber);
    hostLog(QStringLiteral("stopping: %1").arg(reason));
    const QList<NPdfRecognitionRun*> runs = m_runs;
    // Emptied before the runs are stopped, so that none of those waiting can be started in the
    // place of one that ends.
    m_queue.clear();
    // All runs are told, the waiting ones too. m_host is still null when the signal came before
    // the module was set up.
    for (NPdfRecognitionRun* run : runs)
        run->stop(m_host, reason);
    quitWhenDone();
}

void NPdfMainJob::onRunStage(NPdfRecognitionRun* run)
{
    // Once the last file has its bookmarks the embedded service has nothing left to serve:
    // its stored upload and document go while the file is written (much of which is a wait
    // for the disk), rather than after it, with the rest of the temporary folder.
    if (run->stage() != NPdfRecognitionRun::Writing || !m_service || m_serviceDataRemoval.joinable()
        || !m_queue.isEmpty() || m_active.size() != 1 || m_stopSignal)
        return;
    // The thread gets its own copy of the path and never touches m_service, which may be deleted
    // while it is still running.
    const std::string dataDir = QFile::encodeName(m_service->dataDir()).toStdString();
    if (dataDir.empty())
        return;
    // The joinable() test above keeps this to one thread: assigning to a std::thread that is still
    // joinable would terminate the program.
    try {
        m_serviceDataRemoval = std::thread([dataDir]() {
            std::error_code ignored;
            // An error is ignored because the data lies inside the work folder, whose own removal
            // comes later and takes in what is left.
            std::filesystem::remove_all(dataDir, ignored);
        });
    } catch (const std::system_error&) {
        // No thread to be had: the folder goes at the end with the rest.
    }
}

// Has to run before the work folder is deleted and before the thread object is destroyed, since
// destroying a joinable std::thread terminates the program. It does nothing when no thread was
// started or it was joined already.
void NPdfMainJob::finishServiceDataRemoval()
{
    if (m_serviceDataRemoval.joinable())
        m_serviceDataRemoval.join();
}

// Asked both when a run starts and when one finishes, as either can show which is the last: with
// -j 2 and two files, the one still active when the other finishes is marked then.
void NPdfMainJob::markLastRun()
{
    // The process ends with the last run: its document is not worth freeing first.
    if (m_queue.isEmpty() && m_active.size() == 1)
        (*m_active.cbegin())->setKeepDocumentAtEnd(true);
}

void NPdfMainJob::updateSoleActiveRun()
{
    // -1 stands for none or several active runs, when no single one can be named as the owner of a
    // transfer. Without a monitor there is nobody to tell.
    if (m_monitor)
        m_monitor->setSoleActiveRun(m_active.size() == 1 ? (*m_active.cbegin())->id() : -1);
}

int NPdfMainJob::exitStatusOf(NPdfRecognitionRun::Outcome outcome)
{
    switch (outcome) {
    case NPdfRecognitionRun::Succeeded:
        return NPdfCommandDispatcher::ExitSuccess;
    case NPdfRecognitionRun::FileError:
        return NPdfCommandDispatcher::ExitFileError;
    case NPdfRecognitionRun::Failed:
    case NPdfRecognitionRun::Interrupted:
    // A run that never got to a result counts as failed, so an incomplete job cannot end with
    // success.
    case NPdfRecognitionRun::Pending:
        break;
    }
    return NPdfCommandDispatcher::ExitFailed;
}

int NPdfMainJob::combinedExitStatus(const QList<int>& statuses)
{
    // The most severe, whatever the order of the files: a file that cannot be
    // read or written over a failed recognition over success.
    int combined = NPdfCommandDispatcher::ExitSuccess;
    // Failed, FileError, Succeeded gives ExitFileError: the second file sets it, and the third
    // keeps it because combined is tested along with status. An empty list gives success.
    for (int status : statuses) {
        if (status == NPdfCommandDispatcher::ExitFileError || combined == NPdfCommandDispatcher::ExitFileError)
            combined = NPdfCommandDispatcher::ExitFileError;
        else if (status != NPdfCommandDispatcher::ExitSuccess)
            combined = NPdfCommandDispatcher::ExitFailed;
    }
    return combined;
}

int NPdfMainJob::exitStatus() const
{
    // A stop outranks the results of the files, even if each of them had succeeded before the
    // signal came.
    if (m_stopSignal)
        return NPdfStopSignals::exitStatusFor(m_stopSignal);
    QList<int> statuses;
    for (const NPdfRecognitionRun* run : m_runs)
        statuses << exitStatusOf(run->outcome());
    return combinedExitStatus(statuses);
}
