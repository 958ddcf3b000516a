#ifndef NPDFRECOGNITIONRUN_H
#define NPDFRECOGNITIONRUN_H

#include "npdfdocument.h"

#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QString>

class NPdfModuleHost;
class NPdfModuleLog;
class NPdfWorkFolder;

// One file of the main job: the document offered to the module, the callback
// object the module answers (onRecognizeFinished, called by name), the stages the
// run has passed with their times, and the written result.
class NPdfRecognitionRun : public QObject {
    Q_OBJECT
public:
    enum Stage { Queued, Opening, Upload, Recognition, Download, Writing, Ended };
    Q_ENUM(Stage)
    enum Outcome { Pending, Succeeded, Failed, FileError, Interrupted };

    // The name the module answers, with the signature it must have.
    static const char* const kCallbackMethod;

    struct Settings {
        QString input;
        QString output; // absolute, or "-" for the standard output
        bool replaceOutline = false;
        QString password; // null: none given
        bool dryRun = false; // find the bookmarks, write nothing
        int maxLevel = 5; // new bookmarks nested deeper are left out
        // Where a decrypted copy of an encrypted input goes while the run lasts.
        NPdfWorkFolder* workFolder = nullptr;
    };

    // A service call that has not answered for this long is said so.
    static const qint64 kSilentServiceMs = 30000;

    NPdfRecognitionRun(int id, const Settings& settings, QObject* parent = nullptr);
    ~NPdfRecognitionRun() override;

    int id() const { return m_id; }
    QString input() const { return m_settings.input; }
    QString output() const { return m_settings.output; }
    // The output as messages name it.
    QString outputName() const;

    // The checks that need no reading of the document: the input is a readable
    // file and the output can be written. A failure ends the run with FileError
    // before anything is uploaded.
    bool prepare();
    // Opens the document and hands it to the module; the document stays open
    // only until the run ends. The run may end inside (a file that is no PDF, a
    // file the module cannot read, for example).
    void start(NPdfModuleHost* host, NPdfModuleLog* log);
    // Asks the module to stop the run; nothing is written afterwards.
    void stop(NPdfModuleHost* host, const QString& reason);
    // The folder comes once the checks have passed (see Settings::workFolder).
    void setWorkFolder(NPdfWorkFolder* folder) { m_settings.workFolder = folder; }
    // The last run of a process that ends after it leaves its document to the process's
    // end: letting go of a large document object by object would only delay the exit.
    void setKeepDocumentAtEnd(bool keep) { m_keepDocumentAtEnd = keep; }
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

    // How long no report of the service came while a call was under way.
    qint64 silentMs() const;
    // With a dry run: the bookmarks found, in the outline command's format.
    QString dryRunText() const { return m_dryRunText; }

    // One line for the progress display: the stage and how far it has got, and
    // when the service has not answered for a while. Compact: the figures that
    // matter in fewer words, for a line redrawn on a terminal.
    QString progressText(bool compact = false) const;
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
    // While the service recognises: what the writing will need, read now.
    void readAhead();
    void end(Outcome outcome, const QString& message);
    void writeOutput();
    bool openDocument(QString* error);
    void countNewItems();

    int m_id;
    Settings m_settings;
    NPdfDocument m_document;
    QString m_decryptedCopy;
    NPdfModuleLog* m_log = nullptr;
    NPdfModuleHost* m_host = nullptr;

    Stage m_stage = Queued;
    Outcome m_outcome = Pending;
    QString m_message;
    bool m_stopped = false;
    bool m_answered = false;
    bool m_keepDocumentAtEnd = false;
    bool m_readAheadQueued = false;
    QElapsedTimer m_runTimer;
    QElapsedTimer m_stageTimer;
    QMap<int, qint64> m_stageMs;
    qint64 m_totalMs = 0;
    QElapsedTimer m_activityTimer; // since the last report of the service
    qint64 m_bytesWritten = 0;
    QString m_dryRunText;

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
