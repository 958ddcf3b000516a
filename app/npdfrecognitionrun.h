#ifndef NPDFRECOGNITIONRUN_H
#define NPDFRECOGNITIONRUN_H

#include "npdfdocument.h"

#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QString>

class NPdfModuleHost;
class NPdfModuleLog;

// One file of the main job: the document offered to the module, the callback
// object the module answers (onRecognizeFinished, called by name), the stages the
// run has passed with their times, and the written result.
class NPdfRecognitionRun : public QObject {
    Q_OBJECT
public:
    enum Stage { Queued, Upload, Recognition, Download, Writing, Ended };
    Q_ENUM(Stage)
    enum Outcome { Pending, Succeeded, Failed, FileError, Interrupted };

    // The name the module answers, with the signature it must have.
    static const char* const kCallbackMethod;

    NPdfRecognitionRun(int id, const QString& input, const QString& output, bool replaceOutline, QObject* parent = nullptr);
    ~NPdfRecognitionRun() override;

    int id() const { return m_id; }
    QString input() const { return m_input; }
    QString output() const { return m_output; }

    // Opens the document and checks that the output can be written; a failure ends
    // the run with FileError before anything is uploaded.
    bool prepare();
    // Hands the document to the module. The run may end inside (a file the module
    // cannot read, for example).
    void start(NPdfModuleHost* host, NPdfModuleLog* log);
    // Asks the module to stop the run; nothing is written afterwards.
    void stop(NPdfModuleHost* host, const QString& reason);
    // For the embedded service the number of upload parts is known in advance.
    void setChunkSize(qint64 chunkSize) { m_chunkSize = chunkSize; }

    // A report of the copilot library about one of this run's calls.
    void onTransfer(const QString& callId, const QString& apiPath, qint64 bytesSent, qint64 bytesTotal, bool done,
        int errorCode);

    Stage stage() const { return m_stage; }
    Outcome outcome() const { return m_outcome; }
    bool isActive() const { return m_stage != Queued && m_stage != Ended; }
    bool isEnded() const { return m_stage == Ended; }
    // Why the run failed: the module's log line, or the host's own reason.
    QString message() const { return m_message; }

    qint64 fileSize() const { return m_fileSize; }
    int partsSent() const { return m_partsSent; }
    // 0 when not known.
    int partsTotal() const;
    qint64 bytesUploaded() const;
    qint64 stageElapsedMs() const { return m_stageTimer.isValid() ? m_stageTimer.elapsed() : 0; }
    // -1 for a stage the run did not go through.
    qint64 stageMs(Stage stage) const { return m_stageMs.value(stage, -1); }
    qint64 totalMs() const { return m_totalMs; }
    // New bookmarks by outline level (1 for the top level).
    QMap<int, int> bookmarksByLevel() const { return m_levels; }
    int bookmarksAdded() const { return m_added; }

    // One line for the progress display: the stage and how far it has got.
    QString progressText() const;
    // The same as a stage begins, without the figures that keep moving.
    QString stageStartText() const;
    // The closing line of the run, without the file name.
    QString summaryText() const;

    static QString formatBytes(qint64 bytes);
    static QString formatSeconds(qint64 milliseconds);

public slots:
    // The module's answer: true once the catalog is in the document's outline.
    void onRecognizeFinished(bool ok);

signals:
    // A new stage, or an upload part sent.
    void progressed(bool stageChanged);
    void finished();

private:
    void setStage(Stage stage);
    void end(Outcome outcome, const QString& message);
    void writeOutput();

    int m_id;
    QString m_input;
    QString m_output;
    bool m_replaceOutline;
    NPdfDocument m_document;
    NPdfModuleLog* m_log = nullptr;

    Stage m_stage = Queued;
    Outcome m_outcome = Pending;
    QString m_message;
    bool m_stopped = false;
    bool m_answered = false;
    QElapsedTimer m_runTimer;
    QElapsedTimer m_stageTimer;
    QMap<int, qint64> m_stageMs;
    qint64 m_totalMs = 0;

    qint64 m_fileSize = 0;
    qint64 m_chunkSize = 0;
    int m_partsSent = 0;
    qint64 m_partWireSent = 0; // request bytes of the parts answered
    qint64 m_currentPartSent = 0;
    bool m_uploadComplete = false;

    QMap<int, int> m_levels;
    int m_added = 0;
};

#endif
