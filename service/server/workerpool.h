#pragma once

#include "recognizer.h"
#include "serviceerror.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace aiservice {

// Runs each recognition in a process of its own (`ai-service worker`), at most `workers`
// at once, each with an address-space and CPU-time limit, a wall-clock limit and the page
// and decompressed-size checks of the worker. A worker that breaks a limit or crashes ends
// with it; its request gets a 422 naming the limit and the next request a fresh process.
// Requests beyond the running ones wait in a bounded queue; beyond that they are answered
// 503. May be called from several threads.
class WorkerPool {
public:
    struct Limits {
        int workers = 2;
        int queueLength = 64;
        int64_t maxMemoryBytes = int64_t(8) << 30;
        int maxSeconds = 120;
        int64_t maxPages = 20000;
        int64_t maxDecompressedBytes = int64_t(2) << 30;
        // Recognitions for which a worker is started ahead of the request, one at a time:
        // it loads its model and waits, so the request finds it ready. 0: none; -1: for
        // every one, always one waiting.
        int64_t readyWorkers = 0;
    };

    // program: the ai-service executable; arguments: recognition options passed on to
    // every worker (threads, ndc layout). Workers hand their results back on their answer
    // pipe, after the answer line.
    WorkerPool(std::string program, std::vector<std::string> arguments, Limits limits);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Gives up, killing its worker, once *cancelled turns true (call wake() after setting it).
    ServiceError recognize(const std::string& pdfPath, Recognizer::Result* result,
                           const std::atomic<bool>* cancelled = nullptr);
    void wake();
    // Has the worker that waits ready for the next request started, if Limits::readyWorkers
    // asks for one and none waits yet; returns at once.
    void prepareWorker();
    // Kills every worker and answers every waiting request 503; later requests too.
    void stop();

    std::vector<int> workerPids() const;
    int waiting() const;
    const Limits& limits() const { return m_limits; }

private:
    // A worker process: its answer comes on answerFd; one started ahead reads its job
    // (the PDF) on jobFd.
    struct Worker {
        int pid = -1;
        int answerFd = -1;
        int jobFd = -1;
    };

    // With an empty path the worker waits for its job (see handOver).
    bool spawn(const std::string& pdfPath, Worker* worker);
    // Gives the waiting worker its job; false when it cannot take it (it is gone), with
    // *error set when it left an answer that concerns every job (its model is broken).
    bool handOver(Worker& worker, const std::string& pdfPath, ServiceError* error);
    ServiceError runWorker(const std::string& pdfPath, Recognizer::Result* result, const std::atomic<bool>* cancelled);
    ServiceError await(Worker& worker, Recognizer::Result* result, const std::atomic<bool>* cancelled);
    void reap(Worker& worker);
    // A worker that has answered in full is left to end on its own (letting go of a large
    // document's memory takes milliseconds); the reaper thread waits for it.
    void reapLater(int pid);
    void runReaper();
    // Forks the workers started ahead (see prepareWorker) on a thread of the pool's own.
    void runStarter();
    ServiceError interpret(int status, bool timedOut, const std::string& output, Recognizer::Result* result) const;

    const std::string m_program;
    const std::vector<std::string> m_arguments;
    const Limits m_limits;

    mutable std::mutex m_mutex;
    std::condition_variable m_slotFree;
    int m_running = 0;
    int m_waiting = 0;
    bool m_stopping = false;
    std::set<int> m_pids;
    Worker m_ready; // started ahead, waiting for its job
    int64_t m_readyLeft = 0; // workers still to start ahead; negative: no end
    std::vector<int> m_ending; // answered, still to be reaped
    std::condition_variable m_endingAdded;
    std::thread m_reaper;
    bool m_readyWanted = false; // prepareWorker() asked the starter thread for a worker
    std::condition_variable m_readyWantedChanged;
    std::thread m_starter;
};

} // namespace aiservice
