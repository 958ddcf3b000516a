#pragma once

#include <cstdint>
#include <string>

namespace aiservice {

enum class NdcLayout {
    Wrapped, // "version" "1.0.0", "doc" {"prop", "tree"}, runs directly under a block's "runs"
    Plain,   // "prop" and "tree" at the top level, runs under a block's "para"."runs"
};

// Everything `ai-service` takes from its command line; the embedding host fills it itself.
struct ServerSettings {
    std::string listenAddress = "127.0.0.1";
    int port = 0; // 0: any free port, see Server::port()
    std::string dataDir; // empty: a fresh temporary folder, removed when the server stops
    int64_t chunkSize = 1 << 20;
    int64_t maxUploadSize = int64_t(512) << 20;
    NdcLayout ndcLayout = NdcLayout::Wrapped;
    int threads = 0; // HTTP and text extraction workers; 0: one per core
    int uploadTtlSeconds = 15 * 60; // unfinished uploads idle this long are removed
    int maxOpenUploads = 256;
    // The heading model; empty: <program folder>/../share/npdfaibookmark/heading-model.json.
    std::string modelPath;
};

} // namespace aiservice
