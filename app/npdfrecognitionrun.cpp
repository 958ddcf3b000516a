/*
 * Takes one input file from the queue to a written output, or to a printed outline in a dry run.
 * start() opens the document and hands it to the module. After that the run advances through
 * callbacks: transfer reports move the stage, the module's answer queues the writing, and a stop
 * can come in between. The stage only moves forward, and end() is where an outcome is set. Work
 * that was queued therefore checks first whether the run has ended or been stopped. The text
 * methods at the end turn the same counters and timers into progress lines and the final summary.
 */
#include "npdfrecognitionrun.h"

#include "npdfhostapplication.h"
#include "npdfmodulehost.h"
#include "npdfmodulelog.h"
#include "npdfofflinecommands.h"
#include "npdfoutlinewriter.h"
#include "npdfstopsignals.h"
#include "npdfworkfolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QStringList>

namespace {
// onTransfer() compares these with the end of the reported path, so a prefix in front of them does
// not matter.
const char kPartsPath[] = "/office/v5/ai/ext/file/uploads/parts";
const char kCompletePath[] = "/office/v5/ai/ext/file/uploads/complete";
const char kFormatPath[] = "/office/v5/ai/generator/document/format";
}

// Passed to the host as text, so the compiler does not notice when it and onRecognizeFinished() no
// longer match.
const char* const NPdfRecognitionRun::kCallbackMethod = "onRecognizeFinished";

NPdfRecognitionRun::NPdfRecognitionRun(int id, const Settings& settings, QObject* parent)
    : QObject(parent)
    , m_id(id)
    , m_settings(settings)
{
    // A request while Queued must not count: it would move the run to Writing, and start() accepts
    // a Queued run only.
    m_document.setOutlineRequestHandler([this]() {
        if (m_stage != Queued && m_stage != Ended)
            setStage(Writing);
    });
}

NPdfRecognitionRun::~NPdfRecognitionRun()
{
    // The handler captures this, so it goes before the members it uses are destroyed.
    m_document.setOutlineRequestHandler({});
    // Still set only when the run is destroyed without having passed through end().
    if (!m_decryptedCopy.isEmpty())
        QFile::remove(m_decryptedCopy);
}

// Checks the files before the run is started. A failure ends the run as FileError, and a later
// start() then does nothing; on success the run stays Queued.
bool NPdfRecognitionRun::prepare()
{
    const QString& input = m_settings.input;
    const QFileInfo source(input);
    QFile probe(input);
    if (!source.exists() || !source.isFile()) {
        end(FileError, QStringLiteral("cannot read %1: no such file").arg(input));
        return false;
    }
    if (!probe.open(QIODevice::ReadOnly)) {
        end(FileError, QStringLiteral("cannot read %1: %2").arg(input, probe.errorString()));
        return false;
    }
    // The base for part counts and percentages; openDocument() replaces it when a decrypted copy
    // is uploaded.
    m_fileSize = source.size();
    if (m_settings.dryRun)
        return true;
    // Found out now rather than after a long recognition.
    const QString problem = NPdfOutlineWriter::checkWritable(m_settings.output);
    if (!problem.isEmpty()) {
        end(FileError, QStringLiteral("cannot write %1: %2").arg(m_settings.output, problem));
        return false;
    }
    return true;
}

// Leaves ending the run to start(): a failure only fills error and returns false.
bool NPdfRecognitionRun::openDocument(QString* error)
{
    const QString& input = m_settings.input;
    QString reason;
    if (!m_document.open(input, &reason, m_settings.password)) {
        *error = QStringLiteral("cannot read %1: %2").arg(input, reason);
        return false;
    }
    if (m_settings.replaceOutline && !m_document.dropOutline(&reason)) {
        *error = QStringLiteral("cannot drop the outline of %1: %2").arg(input, reason);
        return false;
    }
    if (m_document.isEncrypted()) {
        // The service reads no encrypted file; it gets a copy without the
        // encryption, which lives in the private work folder for this run only.
        if (!m_settings.workFolder || !m_settings.workFolder->isValid()) {
            *error = QStringLiteral("cannot read %1: no folder for a decrypted copy").arg(input);
            return false;
        }
        // The run's id keeps inputs with the same file name from different folders apart in the
        // shared work folder.
        const QString copy
            = m_settings.workFolder->filePath(QStringLiteral("decrypted-%1-%2").arg(m_id).arg(QFileInfo(input).fileName()));
        // Remembered before the write, so that end() also removes a copy that was only partly
        // written.
        m_decryptedCopy = copy;
        if (!m_document.writeDecryptedCopy(copy, &reason)) {
            *error = QStringLiteral("cannot write a decrypted copy of %1: %2").arg(input, reason);
            return false;
        }
        // The copy can differ in size from the input, and upload progress is measured against what
        // is sent.
        m_fileSize = QFileInfo(copy).size();
    }
    return true;
}

// Returns once the module has taken the document; the result comes later through
// onRecognizeFinished(). A run already ended by prepare() or stop() is left alone.
void NPdfRecognitionRun::start(NPdfModuleHost* host, NPdfModuleLog* log)
{
    if (m_stage != Queued)
        return;
    m_log = log;
    m_host = host;
    // The file's time starts before it is opened: opening a large PDF is part of the work.
    m_runTimer.start();
    m_activityTimer.start();
    setStage(Opening);
    QString error;
    if (!openDocument(&error)) {
        end(FileError, error);
        return;
    }
    setStage(Upload);

    NPdfHostApplication* application = NPdfHostApplication::hostInstance();
    // Tasks missing from this list after the call are taken as belonging to this run and
    // registered under its id.
    const QList<QObject*> before = host->tasks();
    bool invoked = false;
    {
        NPdfHostApplication::RunScope scope(application, m_id);
        invoked = host->recognizeDocument(&m_document, this, QString::fromLatin1(kCallbackMethod));
    }
    if (!invoked) {
        end(Failed, QStringLiteral("the module did not take the document (no recognizeDocument)"));
        return;
    }
    if (application) {
        for (QObject* task : host->tasks()) {
            if (!before.contains(task))
                application->addRunObject(task, m_id);
        }
    }
}

void NPdfRecognitionRun::stop(NPdfModuleHost* host, const QString& reason)
{
    if (m_stage == Ended)
        return;
    // Set before the module is told, so that an answer it gives during stopRecognize() is ignored.
    m_stopped = true;
    // A queued run never reached the module, and one that has answered has nothing left to stop.
    if (m_stage != Queued && !m_answered && host)
        host->stopRecognize(this, reason);
    end(Interrupted, reason);
}

// The first answer counts and later ones are dropped. It is recorded even for a stopped run, so
// that the module is not asked to stop again.
void NPdfRecognitionRun::onRecognizeFinished(bool ok)
{
    if (m_answered)
        return;
    m_answered = true;
    if (m_stopped || m_stage == Ended)
        return;
    if (!ok) {
        const QString line = m_log ? m_log->takeLastLine() : QString();
        end(Failed, line.isEmpty() ? QStringLiteral("the module answered false and logged no reason") : line);
        return;
    }
    setStage(Writing);
    // The module is still on the call stack; the file is written once it is done.
    QMetaObject::invokeMethod(this, &NPdfRecognitionRun::writeOutput, Qt::QueuedConnection);
}

// Counts the new items per depth for the summary: depths 1, 2 and 2 give one item at level 1 and
// two at level 2. It must run before end(), which may close the document.
void NPdfRecognitionRun::countNewItems()
{
    m_levels.clear();
    const std::vector<const NPdfOutlineManager::Node*> added = m_document.outline().newItems();
    for (const NPdfOutlineManager::Node* node : added)
        ++m_levels[NPdfOutlineManager::depthOf(node)];
    m_added = int(added.size());
}

void NPdfRecognitionRun::writeOutput()
{
    // The call was queued, so the run may have been stopped since the module answered.
    if (m_stage == Ended || m_stopped)
        return;
    NPdfOutlineManager& outline = m_document.outline();
    if (!outline.hasNewItems()) {
        end(Failed, QStringLiteral("the module answered true but wrote no outline item"));
        return;
    }
    // Trimmed before the dry run branches off, so that its text, the saved file and the counts
    // agree. A limit of 5 or more drops nothing.
    if (m_settings.maxLevel < 5)
        outline.dropNewItemsDeeperThan(m_settings.maxLevel);
    if (m_settings.dryRun) {
        NPdfOutlineWriter writer(*m_document.pdf());
        m_dryRunText = NPdfOfflineCommands::outlineText(writer.newEntries(outline));
        countNewItems();
        end(Succeeded, QString());
        return;
    }
    QString error;
    bool stopped = false;
    const bool saved = m_document.save(
        m_settings.output, &error,
        [this](qint64 bytes) {
            m_bytesWritten = bytes;
            emit progressed(false);
        },
        &stopped);
    // A write cut short by a stop signal counts as Interrupted, other failures as FileError.
    if (!saved) {
        if (stopped)
            end(Interrupted, NPdfStopSignals::reasonFor(NPdfStopSignals::pendingSignal()));
        else
            end(FileError, QStringLiteral("cannot write %1: %2").arg(outputName(), error));
        return;
    }
    countNewItems();
    end(Succeeded, QString());
}

QString NPdfRecognitionRun::outputName() const
{
    return NPdfOutlineWriter::isStandardOutput(m_settings.output) ? QStringLiteral("the standard output")
                                                                  : m_settings.output;
}

// Time since the last transfer report, in the stages that wait for the service; 0 in the others,
// where silence means nothing.
qint64 NPdfRecognitionRun::silentMs() const
{
    const bool waiting = m_stage == Upload || m_stage == Recognition || m_stage == Download;
    return waiting && m_activityTimer.isValid() ? m_activityTimer.elapsed() : 0;
}

void NPdfRecognitionRun::onTransfer(
    const QString& callId, const QString& apiPath, qint64 bytesSent, qint64 bytesTotal, bool done, int errorCode)
{
    Q_UNUSED(callId)
    if (m_stage == Ended || m_stage == Queued)
        return;
    // Each report restarts the silence clock, whatever its path and even when it carries an error.
    m_activityTimer.start();
    if (apiPath.endsWith(QLatin1String(kPartsPath))) {
        if (!done) {
            m_currentPartSent = bytesSent;
            emit progressed(false);
            return;
        }
        // Cleared before the error check: a failed part's bytes leave the estimate, and only a
        // successful part moves into m_partWireSent.
        m_currentPartSent = 0;
        if (errorCode == 0) {
            m_partWireSent += bytesSent;
            ++m_partsSent;
            emit progressed(false);
        }
    } else if (apiPath.endsWith(QLatin1String(kCompletePath))) {
        if (done && errorCode == 0)
            m_uploadComplete = true;
    } else if (apiPath.endsWith(QLatin1String(kFormatPath))) {
        // An unfinished request means recognition is under way, a successful end means the
        // download. A failed one leaves the stage as it is; the module's answer decides the
        // outcome.
        if (!done) {
            setStage(Recognition);
            // Once the request is out, and not before: this thread is the one that sends it.
            if (bytesTotal > 0 && bytesSent >= bytesTotal && !m_readAheadQueued) {
                // Progress reports can repeat with all bytes sent; the flag keeps readAhead() to
                // one call.
                m_readAheadQueued = true;
                QMetaObject::invokeMethod(this, &NPdfRecognitionRun::readAhead, Qt::QueuedConnection);
            }
        } else if (errorCode == 0) {
            setStage(Download);
        }
    }
}

// Rounds up: with a chunk size of 1000, 2500 bytes give 3499 / 1000 = 3 parts and 2000 bytes give
// 2. Returns 0 while no chunk size is set.
int NPdfRecognitionRun::partsTotal() const
{
    if (m_chunkSize <= 0)
        return 0;
    return int((m_fileSize + m_chunkSize - 1) / m_chunkSize);
}

qint64 NPdfRecognitionRun::bytesUploaded() const
{
    if (m_uploadComplete)
        return m_fileSize;
    // Parts travel as Base64 in a small JSON object: three file bytes per four sent.
    const qint64 estimate = (m_partWireSent + m_currentPartSent) * 3 / 4;
    // The JSON around the data is counted too, so the estimate can exceed the file; the cap keeps
    // the percentage at 100 or below.
    return qMin(estimate, m_fileSize);
}

// Relies on the order in which the stages are declared. Stages may be skipped, and a skipped one
// gets no time in m_stageMs.
void NPdfRecognitionRun::setStage(Stage stage)
{
    // Reports can come late; a run never goes back to an earlier stage.
    if (stage <= m_stage)
        return;
    // The time is stored under the stage being left; waiting in the queue is not recorded.
    if (m_stage != Queued && m_stageTimer.isValid())
        m_stageMs.insert(m_stage, m_stageTimer.elapsed());
    m_stage = stage;
    m_stageTimer.start();
    // The end is announced by finished(), which end() emits.
    if (stage != Ended)
        emit progressed(true);
}

// Uses the wait for the service to read what writing will need, so that an unreadable outline
// shows up early.
void NPdfRecognitionRun::readAhead()
{
    if (m_stage == Ended || m_stopped)
        return;
    QString reason;
    if (!m_document.readOutline(&reason)) {
        // Nothing could be written: the run ends now rather than after the recognition.
        m_stopped = true;
        // m_stopped is already set, so an answer given during this call cannot change the outcome.
        if (m_host && !m_answered)
            m_host->stopRecognize(this, reason);
        end(FileError, QStringLiteral("cannot read %1: %2").arg(m_settings.input, reason));
        return;
    }
    // Where the new items' destinations go is read now, not while the file is written.
    m_document.preparePageGeometries();
    if (NPdfHostApplication* application = NPdfHostApplication::hostInstance())
        application->startNetwork();
}

// The first outcome stands; later calls return at once. Outcome, message and total time are set,
// and the decrypted copy is removed, before finished() is emitted, so receivers see the final
// state.
void NPdfRecognitionRun::end(Outcome outcome, const QString& message)
{
    if (m_stage == Ended)
        return;
    m_outcome = outcome;
    m_message = message;
    // Taken before the document is closed; 0 for a run that ended without being started.
    m_totalMs = m_runTimer.isValid() ? m_runTimer.elapsed() : 0;
    // Memory follows the work: a finished file holds nothing of its document.
    if (!m_keepDocumentAtEnd)
        m_document.close();
    if (!m_decryptedCopy.isEmpty()) {
        QFile::remove(m_decryptedCopy);
        m_decryptedCopy.clear();
    }
    setStage(Ended);
    emit finished();
}

// Decimal units: 1500 is "1.5 kB" and 2500000 is "2.5 MB".
QString NPdfRecognitionRun::formatBytes(qint64 bytes)
{
    if (bytes < 1000)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < 1000 * 1000)
        return QStringLiteral("%1 kB").arg(double(bytes) / 1000, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(double(bytes) / (1000 * 1000), 0, 'f', 1);
}

QString NPdfRecognitionRun::formatSeconds(qint64 milliseconds)
{
    if (milliseconds < 60 * 1000)
        return QStringLiteral("%1 s").arg(double(milliseconds) / 1000, 0, 'f', 1);
    // Rounded to whole seconds before the split, so the seconds never read 60: 119600 ms becomes
    // 120 s, shown as "2 min 0 s".
    const qint64 seconds = (milliseconds + 500) / 1000;
    return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
}

QString NPdfRecognitionRun::progressText(bool compact) const
{
    QString text;
    switch (m_stage) {
    case Queued:
        return QStringLiteral("waiting");
    case Opening:
        return QStringLiteral("opening");
    case Upload: {
        // Nothing sent yet, so there is no percentage or rate to show.
        if (m_partsSent == 0 && m_currentPartSent == 0) {
            text = QStringLiteral("upload of %1").arg(formatBytes(m_fileSize));
            break;
        }
        const qint64 uploaded = bytesUploaded();
        // An empty file counts as fully uploaded, which also avoids dividing by zero.
        const int percent = m_fileSize > 0 ? int(uploaded * 100 / m_fileSize) : 100;
        const qint64 elapsed = stageElapsedMs();
        const QString rate = elapsed > 0 ? QStringLiteral(", %1/s").arg(formatBytes(uploaded * 1000 / elapsed)) : QString();
        if (compact) {
            // The first percent sign of "%%2" stays as text and %2 takes the rate: "upload 25 %,
            // 2.0 MB/s", or "upload 25 %" without one.
            text = QStringLiteral("upload %1 %%2").arg(percent).arg(rate);
            break;
        }
        const int total = partsTotal();
        const QString parts = total > 0 ? QStringLiteral("%1/%2").arg(m_partsSent).arg(total)
                                        : QString::number(m_partsSent);
        // The first arg() fills %1 to %3 together, leaving %4 and %5: "upload part 2/8, 3.0 MB of
        // 12.0 MB, 25 %, 2.0 MB/s".
        text = QStringLiteral("upload part %1, %2 of %3, %4 %%5")
                   .arg(parts, formatBytes(uploaded), formatBytes(m_fileSize))
                   .arg(percent)
                   .arg(rate);
        break;
    }
    case Recognition:
        text = QStringLiteral("recognition %1").arg(formatSeconds(stageElapsedMs()));
        break;
    case Download:
        text = QStringLiteral("download");
        break;
    case Writing:
        text = QStringLiteral("%1 %2").arg(compact ? QStringLiteral("writing") : QStringLiteral("writing bookmarks"),
            formatSeconds(stageElapsedMs()));
        if (m_bytesWritten > 0)
            text += QStringLiteral(", %1").arg(formatBytes(m_bytesWritten));
        return text;
    case Ended:
        return summaryText();
    }
    // Reached only by the upload, recognition and download texts; the other stages have returned
    // above.
    const qint64 silent = silentMs();
    if (silent >= kSilentServiceMs)
        text += QStringLiteral(", no answer for %1 s").arg(silent / 1000);
    return text;
}

// For the line printed when a stage begins: the elapsed time would be about zero there, so
// recognition and writing leave it out.
QString NPdfRecognitionRun::stageStartText() const
{
    switch (m_stage) {
    case Recognition:
        return QStringLiteral("recognition");
    case Writing:
        return QStringLiteral("writing bookmarks");
    default:
        return progressText();
    }
}

QString NPdfRecognitionRun::summaryText() const
{
    switch (m_outcome) {
    case Pending:
        return QStringLiteral("not finished");
    case Failed:
        return QStringLiteral("recognition failed: %1").arg(m_message);
    case FileError:
        return m_message;
    case Interrupted:
        return QStringLiteral("stopped (%1), nothing written").arg(m_message);
    case Succeeded:
        break;
    }
    QStringList levels;
    for (auto it = m_levels.cbegin(); it != m_levels.cend(); ++it)
        levels << QStringLiteral("level %1: %2").arg(it.key()).arg(it.value());
    QStringList stages;
    const QList<QPair<Stage, QString>> names { { Opening, QStringLiteral("opening") }, { Upload, QStringLiteral("upload") },
        { Recognition, QStringLiteral("recognition") }, { Download, QStringLiteral("download") },
        { Writing, QStringLiteral("writing") } };
    for (const auto& name : names) {
        const qint64 ms = stageMs(name.first);
        // A negative time leaves the stage out of the list.
        if (ms >= 0)
            stages << QStringLiteral("%1 %2").arg(name.second, formatSeconds(ms));
    }
    const QString where = m_settings.dryRun ? QStringLiteral("nothing written (dry run)")
                                            : QStringLiteral("written to %1").arg(outputName());
    // The last five values go in with one arg() call, so a percent sign and digit in the output's
    // name are not taken for a placeholder.
    return QStringLiteral("%1 bookmark%2 %3 (%4), %5 in %6 (%7)")
        .arg(m_added)
        .arg(m_added == 1 ? QString() : QStringLiteral("s"))
        .arg(m_settings.dryRun ? QStringLiteral("found") : QStringLiteral("added"), levels.join(QStringLiteral(", ")),
            where, formatSeconds(m_totalMs), stages.join(QStringLiteral(", ")));
}
