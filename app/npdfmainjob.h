#ifndef NPDFMAINJOB_H
#define NPDFMAINJOB_H

#include "npdfcommanddispatcher.h"
#include "npdfrecognitionrun.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <thread>

class NPdfEmbeddedService;
class NPdfModuleHost;
class NPdfModuleLog;
class NPdfProgressDisplay;
class NPdfStopSignals;
class NPdfTransferMonitor;
class NPdfRunLogWriter;
class NPdfWorkFolder;
class QEventLoop;

// The main job, pdf-ai-bookmark INPUT.pdf...: plays the office suite's host for
// every file. It loads the module through the plug-in registry, offers each
// document with its own callback object, runs the event loop until the module has
// answered every run, and writes the bookmarked copies. The AI service is the
// embedded reference service unless --service names another.
class NPdfMainJob : public QObject {
    Q_OBJECT
public:
    struct Options {
        QStringList inputs;
        QString output; // only with one input
        bool outputGiven = false; // else INPUT-bookmarked.pdf
        QString serviceUrl;
        bool serviceGiven = false; // else the embedded service
        bool quiet = false;
        bool verbose = false; // log lines on stderr: progress then as plain lines
        bool replaceOutline = false;
        int jobs = 1;
        QString password; // null: none given
        bool dryRun = false;
        int maxLevel = 5;
        double timeoutSeconds = 0; // one service call without progress; 0: the library's default
        int threads = 0; // the embedded service's workers; 0: one per core
        bool threadsGiven = false;
        QString logFile; // --log, empty: none
    };

    static void registerCommand(NPdfCommandDispatcher& dispatcher);
    static int runCommand(const NPdfCommandDispatcher::Invocation& invocation);

    NPdfMainJob(const Options& options, QObject* parent = nullptr);
    ~NPdfMainJob() override;

    // Runs every file, then ends the process with the exit status once everything
    // it wrote is complete and its temporary files are gone; the memory, threads and
    // sockets of the module and the service go with the process.
    [[noreturn]] void exec();

    // Checks the options that need no file; empty when fine, else the usage error.
    static QString checkOptions(const Options& options);
    // A first argument that is neither an existing file nor looks like a path was
    // most likely meant as a command.
    static bool looksLikePath(const QString& argument);
    static QString outputFor(const Options& options, const QString& input);
    // The exit status of one file, and of several: the most severe of theirs
    // (3 over 1 over 0).
    static int exitStatusOf(NPdfRecognitionRun::Outcome outcome);
    static int combinedExitStatus(const QList<int>& statuses);

private:
    bool startService(QString* error);
    NPdfRecognitionRun::Settings settingsFor(const QString& input) const;
    void startNext();
    void onRunFinished(NPdfRecognitionRun* run);
    void quitWhenDone();
    void shutDown();
    void onStopRequested(int signalNumber);
    void updateSoleActiveRun();
    void markLastRun();
    void onRunStage(NPdfRecognitionRun* run);
    void finishServiceDataRemoval();
    int exitStatus() const;

    Options m_options;
    QList<NPdfRecognitionRun*> m_runs;
    QList<NPdfRecognitionRun*> m_queue;
    QSet<NPdfRecognitionRun*> m_active;
    NPdfProgressDisplay* m_display = nullptr;
    NPdfModuleHost* m_host = nullptr;
    NPdfModuleLog* m_log = nullptr;
    NPdfEmbeddedService* m_service = nullptr;
    NPdfTransferMonitor* m_monitor = nullptr;
    NPdfStopSignals* m_signals = nullptr;
    NPdfWorkFolder* m_workFolder = nullptr;
    NPdfRunLogWriter* m_runLog = nullptr;
    QEventLoop* m_loop = nullptr;
    qint64 m_chunkSize = 0;
    int m_stopSignal = 0;
    bool m_moduleUnavailable = false;
    bool m_serviceAbandoned = false;
    // Removes the embedded service's data once the last file has its bookmarks (see onRunStage).
    std::thread m_serviceDataRemoval;
};

#endif
