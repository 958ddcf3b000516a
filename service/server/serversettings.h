#pragma once

#include "ndclayout.h"

#include <cstdint>
#include <string>
#include <vector>

namespace aiservice {

// Everything `ai-service` takes from its command line; the embedding host fills it itself.
struct ServerSettings {
    std::string listenAddress = "127.0.0.1";
    int port = 0; // 0: any free port, see Server::port()
    std::string dataDir; // empty: a fresh temporary folder, removed when the server stops
    int64_t chunkSize = 1 << 20;
    int64_t maxUploadSize = int64_t(512) << 20;
    NdcLayout ndcLayout = NdcLayout::Wrapped;
    int threads = 0; // HTTP and text extraction workers; 0: one per core
    // Threads that handle requests; 0: as many as threads. Never fewer than four.
    int handlerThreads = 0;
    int uploadTtlSeconds = 15 * 60; // unfinished uploads idle this long are removed
    int maxOpenUploads = 256;
    int maxOpenUploadsPerClient = 32;
    int keepSeconds = 60 * 60; // complete files and ndc documents are removed this long after they were stored
    int64_t maxStoredBytes = int64_t(8) << 30; // beyond this the oldest files and documents go first
    // Connections: a request head must arrive whole within headerTimeoutMs of its first
    // byte, a connection may wait idleTimeoutMs for it, a body must average at least
    // minBodyBytesPerSecond once bodyGraceMs have passed; beyond maxConnections open at once
    // new ones are answered 503.
    int headerTimeoutMs = 10000;
    int idleTimeoutMs = 20000;
    int bodyGraceMs = 10000;
    int64_t minBodyBytesPerSecond = 16384;
    int maxHeaderBytes = 65536;
    int maxHeaderCount = 100;
    int maxConnections = 1024;
    // How long one format request waits for its recognition before it is answered 503
    // with Retry-After; the recognition goes on, and asking again gets its result.
    int waitSeconds = 300;
    std::string token; // non-empty: every request but an ndc download needs "Authorization: Bearer TOKEN"
    std::vector<std::string> allowedHosts; // host names besides localhost that requests may give in Host
    // Recognitions run in worker processes of this program (`ai-service worker`), at most
    // `workers` at once, when both are set; otherwise in the serving process, unbounded.
    std::string workerProgram;
    int workers = 0;
    int queueLength = 64; // recognitions that wait for a worker; beyond them 503
    // Recognitions for which a worker is started before it is asked for, one at a time, so
    // that the request finds it with its heading model loaded (0: none, -1: every one). The
    // model is then only looked for at the start, and read by the workers alone.
    int64_t readyWorkers = 0;
    // Address space of one worker. A recognition of a 1600-page manual touches up to 900 MB,
    // and the address space of a process with threads is larger than what it touches.
    int64_t maxMemoryBytes = int64_t(2) << 30;
    int maxSeconds = 120; // CPU and wall time of one recognition
    int64_t maxPages = 20000;
    int64_t maxDecompressedBytes = int64_t(2) << 30; // all streams of one PDF, unpacked
    // Sync every stored file to disk, so that a restart finds what was answered as stored.
    // A service whose data folder goes with its process can do without.
    bool syncWrites = true;
    // The heading model; empty: <program folder>/../share/npdfaibookmark/heading-model.ubj.
    std::string modelPath;
};

} // namespace aiservice
