#include "npdfrecognitionrun.h"

#include "npdfhostapplication.h"
#include "npdfmodulehost.h"
#include "npdfmodulelog.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QStringList>

namespace {
const char kPartsPath[] = "/office/v5/ai/ext/file/uploads/parts";
const char kCompletePath[] = "/office/v5/ai/ext/file/uploads/complete";
const char kFormatPath[] = "/office/v5/ai/generator/document/format";
}

const char* const NPdfRecognitionRun::kCallbackMethod = "onRecognizeFinished";

NPdfRecognitionRun::NPdfRecognitionRun(
    int id, const QString& input, const QString& output, bool replaceOutline, QObject* parent)
    : QObject(parent)
    , m_id(id)
    , m_input(input)
    , m_output(output)
    , m_replaceOutline(replaceOutline)
{
    m_document.setOutlineRequestHandler([this]() {
        if (m_stage != Queued && m_stage != Ended)
            setStage(Writing);
    });
}

NPdfRecognitionRun::~NPdfRecognitionRun()
{
    m_document.setOutlineRequestHandler({});
}

bool NPdfRecognitionRun::prepare()
{
    QString error;
    if (!m_document.open(m_input, &error)) {
        end(FileError, QStringLiteral("cannot read %1: %2").arg(m_input, error));
        return false;
    }
    m_fileSize = QFileInfo(m_input).size();
    if (m_replaceOutline && !m_document.dropOutline(&error)) {
        end(FileError, QStringLiteral("cannot drop the outline of %1: %2").arg(m_input, error));
        return false;
    }
    // Found out now rather than after a long recognition.
    const QFileInfo target(m_output);
    const QFileInfo folder(target.absolutePath());
    if (target.isDir()) {
        end(FileError, QStringLiteral("cannot write %1: it is a folder").arg(m_output));
        return false;
    }
    // A device or a pipe is written to in place; only a file is replaced.
    const bool inPlace = target.exists() && !target.isFile();
    if (inPlace && !target.isWritable()) {
        end(FileError, QStringLiteral("cannot write %1: permission denied").arg(m_output));
        return false;
    }
    if (!inPlace && (!folder.isDir() || !folder.isWritable())) {
        end(FileError,
            QStringLiteral("cannot write %1: the folder %2 %3")
                .arg(m_output, QDir::toNativeSeparators(folder.absoluteFilePath()),
                    folder.isDir() ? QStringLiteral("is not writable") : QStringLiteral("does not exist")));
        return false;
    }
    return true;
}

void NPdfRecognitionRun::start(NPdfModuleHost* host, NPdfModuleLog* log)
{
    if (m_stage != Queued)
        return;
    m_log = log;
    m_runTimer.start();
    setStage(Upload);

    NPdfHostApplication* application = NPdfHostApplication::hostInstance();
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
    m_stopped = true;
    if (m_stage != Queued && !m_answered && host)
        host->stopRecognize(this, reason);
    end(Interrupted, reason);
}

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

void NPdfRecognitionRun::writeOutput()
{
    if (m_stage == Ended || m_stopped)
        return;
    const NPdfOutlineManager& outline = m_document.outline();
    if (!outline.hasNewItems()) {
        end(Failed, QStringLiteral("the module answered true but wrote no outline item"));
        return;
    }
    QString error;
    if (!m_document.save(m_output, &error)) {
        end(FileError, QStringLiteral("cannot write %1: %2").arg(m_output, error));
        return;
    }
    m_levels.clear();
    const std::vector<const NPdfOutlineManager::Node*> added = outline.newItems();
    for (const NPdfOutlineManager::Node* node : added)
        ++m_levels[NPdfOutlineManager::depthOf(node)];
    m_added = int(added.size());
    end(Succeeded, QString());
}

void NPdfRecognitionRun::onTransfer(
    const QString& callId, const QString& apiPath, qint64 bytesSent, qint64 bytesTotal, bool done, int errorCode)
{
    Q_UNUSED(callId)
    Q_UNUSED(bytesTotal)
    if (m_stage == Ended || m_stage == Queued)
        return;
    if (apiPath.endsWith(QLatin1String(kPartsPath))) {
        if (!done) {
            m_currentPartSent = bytesSent;
            emit progressed(false);
            return;
        }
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
        if (!done)
            setStage(Recognition);
        else if (errorCode == 0)
            setStage(Download);
    }
}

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
    return qMin(estimate, m_fileSize);
}

void NPdfRecognitionRun::setStage(Stage stage)
{
    // Reports can come late; a run never goes back to an earlier stage.
    if (stage <= m_stage)
        return;
    if (m_stage != Queued && m_stageTimer.isValid())
        m_stageMs.insert(m_stage, m_stageTimer.elapsed());
    m_stage = stage;
    m_stageTimer.start();
    if (stage != Ended)
        emit progressed(true);
}

void NPdfRecognitionRun::end(Outcome outcome, const QString& message)
{
    if (m_stage == Ended)
        return;
    m_outcome = outcome;
    m_message = message;
    m_totalMs = m_runTimer.isValid() ? m_runTimer.elapsed() : 0;
    setStage(Ended);
    emit finished();
}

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
    const qint64 seconds = (milliseconds + 500) / 1000;
    return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
}

QString NPdfRecognitionRun::progressText() const
{
    switch (m_stage) {
    case Queued:
        return QStringLiteral("waiting");
    case Upload: {
        if (m_partsSent == 0 && m_currentPartSent == 0)
            return QStringLiteral("upload of %1").arg(formatBytes(m_fileSize));
        const int total = partsTotal();
        const QString parts = total > 0 ? QStringLiteral("%1/%2").arg(m_partsSent).arg(total)
                                        : QString::number(m_partsSent);
        return QStringLiteral("upload part %1, %2 of %3")
            .arg(parts, formatBytes(bytesUploaded()), formatBytes(m_fileSize));
    }
    case Recognition:
        return QStringLiteral("recognition %1").arg(formatSeconds(stageElapsedMs()));
    case Download:
        return QStringLiteral("download");
    case Writing:
        return QStringLiteral("writing bookmarks");
    case Ended:
        return summaryText();
    }
    return QString();
}

QString NPdfRecognitionRun::stageStartText() const
{
    return m_stage == Recognition ? QStringLiteral("recognition") : progressText();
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
    const QList<QPair<Stage, QString>> names { { Upload, QStringLiteral("upload") },
        { Recognition, QStringLiteral("recognition") }, { Download, QStringLiteral("download") },
        { Writing, QStringLiteral("writing") } };
    for (const auto& name : names) {
        const qint64 ms = stageMs(name.first);
        if (ms >= 0)
            stages << QStringLiteral("%1 %2").arg(name.second, formatSeconds(ms));
    }
    return QStringLiteral("%1 bookmark%2 added (%3), written to %4 in %5 (%6)")
        .arg(m_added)
        .arg(m_added == 1 ? QString() : QStringLiteral("s"))
        .arg(levels.join(QStringLiteral(", ")), m_output, formatSeconds(m_totalMs), stages.join(QStringLiteral(", ")));
}
