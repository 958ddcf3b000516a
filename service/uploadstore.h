#pragma once

#include "serviceerror.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace aiservice {

class Md5Digest;

// Chunked uploads and the complete files they produce, kept in a folder of the service's
// own. Client-given names are stored as data only: every path is made of a random id.
// Complete content is kept once per (MD5, size), so a second upload of it is answered at once.
// All members may be called from several threads.
class UploadStore {
public:
    using Clock = std::chrono::steady_clock;

    struct Announcement {
        std::string fileName;
        int64_t size = 0;
        std::string md5;
    };
    struct InitResult {
        std::string uploadId;   // set when parts are expected
        std::string fileId;     // set when the content is already held
    };
    struct PartResult {
        int64_t received = 0;   // bytes stored so far
        bool repeated = false;  // the last part again, answered without storing it twice
    };
    struct StoredFile {
        std::string fileId;
        std::string path;
        std::string fileName;
        std::string md5;
        int64_t size = 0;
    };

    UploadStore(std::string directory, int64_t chunkSize, int64_t maxUploadSize, int maxOpenUploads,
                std::chrono::seconds uploadTtl);
    ~UploadStore();

    // Creates the folders and reads back the complete files of an earlier run.
    bool open(std::string* error);

    ServiceError initiate(const Announcement& announcement, InitResult* result);
    ServiceError addPart(const std::string& uploadId, int64_t chunkNumber, const std::string& base64,
                         PartResult* result);
    ServiceError complete(const std::string& uploadId, std::string* fileId);

    bool findFile(const std::string& fileId, StoredFile* file) const;
    int64_t chunkSize() const { return m_chunkSize; }
    int openUploads() const;

    // Removes unfinished uploads idle since before now - ttl; returns how many went.
    int removeStaleUploads(Clock::time_point now);

    const std::string& directory() const { return m_directory; }

private:
    struct Upload;

    void removeUploadLocked(const std::string& uploadId);
    static std::string contentKey(const std::string& md5, int64_t size);

    const std::string m_directory;
    const int64_t m_chunkSize;
    const int64_t m_maxUploadSize;
    const int m_maxOpenUploads;
    const std::chrono::seconds m_uploadTtl;

    mutable std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<Upload>> m_uploads;
    std::map<std::string, StoredFile> m_files;       // by file id
    std::map<std::string, std::string> m_byContent;  // content key -> file id
};

} // namespace aiservice
