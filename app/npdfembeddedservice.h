#ifndef NPDFEMBEDDEDSERVICE_H
#define NPDFEMBEDDEDSERVICE_H

#include <QString>

#include <memory>

namespace aiservice {
class Server;
}

// The reference AI service run inside pdf-ai-bookmark when no --service is given:
// 127.0.0.1, a free port, a temporary data folder that goes when it stops (or the
// folder given with setDataDir, which the caller removes). Its request lines go to
// the host logger as "ai-service: ...". It has a token of its own per run.
class NPdfEmbeddedService {
public:
    NPdfEmbeddedService();
    ~NPdfEmbeddedService();
    NPdfEmbeddedService(const NPdfEmbeddedService&) = delete;
    NPdfEmbeddedService& operator=(const NPdfEmbeddedService&) = delete;

    // Before start(): where the service keeps its data; how many worker threads
    // (0: one per core).
    void setDataDir(const QString& path) { m_dataDir = path; }
    void setThreads(int threads) { m_threads = threads; }
    // How many recognitions may run at once (one per file bookmarked at the same time).
    void setWorkers(int workers) { m_workers = workers; }
    // How many recognitions the run will ask for: that many worker processes are started
    // ahead, one at a time, so that each request finds one ready.
    void setExpectedRecognitions(int count) { m_expectedRecognitions = count; }

    // Where recognitions run, each in a process of its own: a program that runs
    // "PROGRAM worker ..." as ai-service does (the main job names ai-service itself). Empty
    // (the default) recognises inside this process. Set once, before any service starts.
    static void setWorkerProgram(const QString& program);

    bool start(QString* error);
    void stop();
    // Leaves the service's threads to their work without waiting for them, for a
    // process that is about to end with _exit: stop() would wait for a recognition
    // in progress to finish.
    void abandon();
    bool isRunning() const { return bool(m_server); }

    QString baseUrl() const;
    QString token() const; // what every request but an ndc download must carry
    qint64 chunkSize() const;
    QString dataDir() const;

private:
    std::unique_ptr<aiservice::Server> m_server;
    QString m_dataDir;
    int m_threads = 0;
    int m_workers = 1;
    int m_expectedRecognitions = 0;
};

#endif
