#pragma once

// The reference AI service, embeddable: chunked upload, format recognition, ndc documents.
//
//     aiservice::ServerSettings settings;          // 127.0.0.1, a free port, a temporary folder
//     aiservice::Server server(settings);
//     std::string error;
//     if (!server.start(&error)) ...               // listens and serves on its own threads
//     std::string url = server.baseUrl();          // "http://127.0.0.1:PORT"
//     ...
//     server.stop();                               // also done by the destructor
//
// The API, every answer a non-empty JSON object (failures: HTTP 4xx/5xx with
// {"error_code": N, "error_message": TEXT}):
//   POST /office/v5/ai/ext/file/uploads           {"file_name","size","md5",...}
//        -> {"upload_id","chunk_size"} or, for content already held, {"upload_file_id"}
//   POST /office/v5/ai/ext/file/uploads/parts     {"upload_id","chunk_number","data"(Base64)}
//        -> {"upload_id","chunk_number","received_size"}
//   POST /office/v5/ai/ext/file/uploads/complete  {"upload_id"} -> {"upload_file_id"}
//   POST /office/v5/ai/generator/document/format  {"theme_params":{"theme_id"},"doc_params":{"format_type":"catalog"}}
//        -> {"pdf_ndc_path": absolute URL, "formatting_data": [{"tag_code":"catalog_hN","ids":[...]}]}
//   GET  /office/v5/ai/ndc/<id>.json              the ndc document

#include "recognizer.h"
#include "serversettings.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace aiservice {

class UploadStore;
class WorkerPool;

class Server {
public:
    // Called from the serving threads with one line per request and per recognition.
    using LogHook = std::function<void(const std::string& line)>;

    explicit Server(ServerSettings settings);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Runs one recognition; called on a thread of its own, never a connection's, may throw.
    // `cancelled` turns true when every client that waited for it has gone away; the
    // function may then give up early. The default runs the settings' worker processes
    // where it has them, else recognises in this process (which cannot be cancelled).
    using RecognitionFunction = std::function<ServiceError(const std::string& pdfPath, Recognizer::Result* result,
                                                           const std::atomic<bool>& cancelled)>;

    void setLogHook(LogHook hook); // before start()
    void setRecognitionFunction(RecognitionFunction recognize); // before start()
    bool start(std::string* error);
    void stop();

    int port() const;
    std::string baseUrl() const;      // where a client on this machine reaches the service
    std::string boundAddress() const; // the address the socket is bound to ("0.0.0.0", "127.0.0.1")
    const ServerSettings& settings() const;
    std::string dataDir() const;
    UploadStore& uploads();
    WorkerPool* workerPool(); // null where recognitions run in this process
    // Format requests that wait for a recognition at this moment.
    int formatRequestsWaiting() const;
    // Recognitions running or queued at this moment.
    int recognitionsRunning() const;
    int openConnections() const;

private:
    struct Private;
    std::shared_ptr<Private> d; // shared with recognitions that outlast stop()
};

} // namespace aiservice
