#include "npdfmainjob.h"

#include "npdfdocument.h"
#include "npdfembeddedservice.h"
#include "npdfmodulehost.h"
#include "npdfmodulelog.h"
#include "npdfofflinecommands.h"
#include "npdfprogressdisplay.h"
#include "npdfrecognitionrun.h"
#include "npdfstopsignals.h"
#include "npdftransfermonitor.h"
#include "nxloggerlite.h"

#include <QCommandLineOption>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QMetaObject>
#include <QSet>
#include <QUrl>

#include <csignal>

namespace {
const QString outputOption = QStringLiteral("output");
const QString serviceOption = QStringLiteral("service");
const QString quietOption = QStringLiteral("quiet");
const QString replaceOption = QStringLiteral("replace");
const QString jobsOption = QStringLiteral("jobs");
const int kMaxJobs = 64;

void hostLog(const QString& message)
{
    NxLoggerLite::writeInfo(toWideString(NPdfCommandDispatcher::programName()), toWideString(message));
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
    dispatcher.setDefaultCommand(QStringLiteral("INPUT.pdf... [-o OUTPUT.pdf] [--service URL] [--replace] [-j N] [-q]"),
        QStringLiteral("INPUT.pdf...  recognise each file's headings with the AI service and write a copy with them\n"
                       "                as bookmarks, after the old ones, to INPUT-bookmarked.pdf (or -o OUTPUT.pdf)"),
        { outputOption, serviceOption, quietOption, replaceOption, jobsOption }, &NPdfMainJob::runCommand);
    dispatcher.addExample(QStringLiteral("manual.pdf"),
        QStringLiteral("bookmarks manual.pdf into manual-bookmarked.pdf with the embedded service"));
    dispatcher.addExample(QStringLiteral("manual.pdf -o out.pdf --replace"),
        QStringLiteral("writes out.pdf with the recognised bookmarks only"));
    dispatcher.addExample(QStringLiteral("-j 4 --service http://127.0.0.1:8720 a.pdf b.pdf c.pdf"),
        QStringLiteral("three files, up to four at once, through a running ai-service"));
    dispatcher.addExample(QStringLiteral("outline manual-bookmarked.pdf"), QStringLiteral("lists the bookmarks written"));
    dispatcher.addExample(QStringLiteral("apply manual.pdf ndc.json formatting.json -o out.pdf"),
        QStringLiteral("bookmarks from a saved ndc document, no service"));
}

bool NPdfMainJob::looksLikePath(const QString& argument)
{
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
    options.replaceOutline = invocation.isSet(replaceOption);
    if (invocation.isSet(jobsOption)) {
        bool ok = false;
        options.jobs = invocation.value(jobsOption).toInt(&ok);
        if (!ok)
            options.jobs = 0;
    }
    const QString problem = checkOptions(options);
    if (!problem.isEmpty()) {
        invocation.error(problem);
        return NPdfCommandDispatcher::ExitUsage;
    }
    // Everything from here writes to the C streams; nothing may wait in Qt's buffers.
    invocation.out->flush();
    invocation.err->flush();
    NPdfMainJob job(options);
    return job.exec();
}

QString NPdfMainJob::outputFor(const Options& options, const QString& input)
{
    return options.outputGiven ? options.output : NPdfOfflineCommands::defaultOutputPath(input);
}

QString NPdfMainJob::checkOptions(const Options& options)
{
    if (options.inputs.isEmpty())
        return QStringLiteral("no input file given");
    const QString first = options.inputs.first();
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
    if (options.outputGiven) {
        if (options.inputs.size() > 1)
            return QStringLiteral("-o names the output of one input file; with several, each gets INPUT-bookmarked.pdf");
        if (options.output.isEmpty())
            return QStringLiteral("the output file name is empty");
    }
    QHash<QString, QString> outputs; // absolute output path: its input
    for (const QString& input : options.inputs) {
        const QString output = outputFor(options, input);
        const QString absoluteOutput = QFileInfo(output).absoluteFilePath();
        if (NPdfDocument::isSameFile(input, output) || QFileInfo(input).absoluteFilePath() == absoluteOutput)
            return QStringLiteral("the output %1 would replace the input; choose another -o").arg(output);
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
    shutDown();
}

bool NPdfMainJob::startService(QString* error)
{
    QString url = m_options.serviceUrl;
    if (!m_options.serviceGiven) {
        m_service = new NPdfEmbeddedService;
        if (!m_service->start(error))
            return false;
        url = m_service->baseUrl();
        m_chunkSize = m_service->chunkSize();
        qputenv("NCOPILOT_SERVICE_TOKEN", m_service->token().toUtf8());
        hostLog(QStringLiteral("embedded ai service at %1, data in %2").arg(url, m_service->dataDir()));
    }
    // The copilot library reads it for every call; the module never sees it.
    qputenv("NCOPILOT_SERVICE_URL", url.toUtf8());
    return true;
}

int NPdfMainJob::exec()
{
    QElapsedTimer clock;
    clock.start();
    NPdfProgressDisplay::Mode mode = NPdfProgressDisplay::modeFor(stderr, m_options.quiet);
    // Echoed log lines would break into a line that is redrawn in place.
    if (mode == NPdfProgressDisplay::Terminal && m_options.verbose)
        mode = NPdfProgressDisplay::Plain;
    m_display = new NPdfProgressDisplay(mode, stderr, stdout, this);

    // From the start: a signal during the opening of a large file is seen once the
    // event loop runs, and stops everything before any upload.
    m_signals = new NPdfStopSignals(this);
    QString signalError;
    if (!m_signals->install(&signalError))
        hostLog(QStringLiteral("Ctrl-C will not stop the recognition cleanly: %1").arg(signalError));
    connect(m_signals, &NPdfStopSignals::stopRequested, this, &NPdfMainJob::onStopRequested);

    for (int i = 0; i < m_options.inputs.size(); ++i) {
        const QString input = m_options.inputs.at(i);
        const QString output = QFileInfo(outputFor(m_options, input)).absoluteFilePath();
        auto* run = new NPdfRecognitionRun(i, input, output, m_options.replaceOutline, this);
        m_runs.append(run);
        m_display->addRun(run);
        connect(run, &NPdfRecognitionRun::finished, this, [this, run]() { onRunFinished(run); });
        if (run->prepare())
            m_queue.append(run);
    }

    if (!m_queue.isEmpty()) {
        QString error;
        bool ready = true;
        if (!startService(&error)) {
            m_display->error(QStringLiteral("%1: cannot start the embedded AI service: %2")
                                 .arg(NPdfCommandDispatcher::programName(), error));
            ready = false;
        }
        if (ready) {
            m_monitor = new NPdfTransferMonitor(this);
            connect(m_monitor, &NPdfTransferMonitor::transfer, this,
                [this](int run, const QString& callId, const QString& apiPath, qint64 sent, qint64 total, bool done,
                    int errorCode) {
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
        if (!ready) {
            m_moduleUnavailable = true;
            for (NPdfRecognitionRun* run : qAsConst(m_queue))
                run->stop(nullptr, QStringLiteral("no recognition was possible"));
            m_queue.clear();
        } else {
            for (NPdfRecognitionRun* run : qAsConst(m_queue))
                run->setChunkSize(m_chunkSize);
            QEventLoop loop;
            m_loop = &loop;
            QMetaObject::invokeMethod(this, &NPdfMainJob::startNext, Qt::QueuedConnection);
            loop.exec();
            m_loop = nullptr;
        }
    }
    m_display->finish();
    shutDown();

    if (m_runs.size() > 1) {
        int succeeded = 0;
        for (const NPdfRecognitionRun* run : qAsConst(m_runs))
            succeeded += run->outcome() == NPdfRecognitionRun::Succeeded ? 1 : 0;
        m_display->summary(QStringLiteral("%1 of %2 files bookmarked in %3")
                               .arg(succeeded)
                               .arg(m_runs.size())
                               .arg(NPdfRecognitionRun::formatSeconds(clock.elapsed())));
    }
    return exitStatus();
}

void NPdfMainJob::shutDown()
{
    // The module's tasks go first (they are deleted later, or with the module),
    // then the library that carried their calls stops reporting, then the service.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (m_monitor)
        m_monitor->uninstall();
    if (m_host) {
        m_host->unload();
        delete m_host;
        m_host = nullptr;
    }
    if (m_service) {
        m_service->stop();
        delete m_service;
        m_service = nullptr;
    }
    delete m_log;
    m_log = nullptr;
    if (m_signals)
        m_signals->uninstall();
}

void NPdfMainJob::startNext()
{
    if (m_stopSignal) {
        quitWhenDone();
        return;
    }
    while (m_active.size() < m_options.jobs && !m_queue.isEmpty()) {
        NPdfRecognitionRun* run = m_queue.takeFirst();
        m_active.insert(run);
        updateSoleActiveRun();
        run->start(m_host, m_log);
    }
    updateSoleActiveRun();
    quitWhenDone();
}

void NPdfMainJob::onRunFinished(NPdfRecognitionRun* run)
{
    const QString name = run->input();
    switch (run->outcome()) {
    case NPdfRecognitionRun::Succeeded:
        m_display->summary(QStringLiteral("%1: %2").arg(name, run->summaryText()));
        break;
    case NPdfRecognitionRun::FileError:
        m_display->error(QStringLiteral("%1: %2").arg(NPdfCommandDispatcher::programName(), run->summaryText()));
        break;
    case NPdfRecognitionRun::Interrupted:
        if (m_moduleUnavailable)
            break;
        Q_FALLTHROUGH();
    default:
        m_display->error(
            QStringLiteral("%1: %2: %3").arg(NPdfCommandDispatcher::programName(), name, run->summaryText()));
        break;
    }
    m_active.remove(run);
    updateSoleActiveRun();
    if (m_loop) {
        // Not from inside the module's answer: the next run starts from the event loop.
        QMetaObject::invokeMethod(this, &NPdfMainJob::startNext, Qt::QueuedConnection);
    }
}

void NPdfMainJob::quitWhenDone()
{
    if (!m_loop || !m_active.isEmpty() || (!m_queue.isEmpty() && !m_stopSignal))
        return;
    QMetaObject::invokeMethod(m_loop, "quit", Qt::QueuedConnection);
}

void NPdfMainJob::onStopRequested(int signalNumber)
{
    if (m_stopSignal)
        return;
    m_stopSignal = signalNumber;
    const QString reason = QStringLiteral("%1 by %2")
                               .arg(signalNumber == SIGTERM ? QStringLiteral("terminated") : QStringLiteral("interrupted"),
                                   NPdfStopSignals::nameOf(signalNumber));
    hostLog(QStringLiteral("stopping: %1").arg(reason));
    const QList<NPdfRecognitionRun*> runs = m_runs;
    m_queue.clear();
    for (NPdfRecognitionRun* run : runs)
        run->stop(m_host, reason);
    quitWhenDone();
}

void NPdfMainJob::updateSoleActiveRun()
{
    if (m_monitor)
        m_monitor->setSoleActiveRun(m_active.size() == 1 ? (*m_active.cbegin())->id() : -1);
}

int NPdfMainJob::exitStatus() const
{
    if (m_stopSignal)
        return NPdfStopSignals::exitStatusFor(m_stopSignal);
    for (const NPdfRecognitionRun* run : m_runs) {
        switch (run->outcome()) {
        case NPdfRecognitionRun::Succeeded:
            break;
        case NPdfRecognitionRun::FileError:
            return NPdfCommandDispatcher::ExitFileError;
        case NPdfRecognitionRun::Failed:
        case NPdfRecognitionRun::Interrupted:
        case NPdfRecognitionRun::Pending:
            return NPdfCommandDispatcher::ExitFailed;
        }
    }
    return NPdfCommandDispatcher::ExitSuccess;
}
