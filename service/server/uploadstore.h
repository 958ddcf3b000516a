#pragma once

#include "durablefile.h"
#include "serviceerror.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace aiservice {

// Chunked uploads, the complete files they produce and the ndc documents recognised from
// them, kept in a folder of the service's own. Client-given names are stored as data only:
// every path is made of a random id. Every upload and file belongs to an owner (the
// credentials of the requests that made it); no owner sees another's.
//
// Nothing is answered as stored before its room on disk is set aside: the parts are written
// one after another into the file they make, under a temporary name, and their digests are
// taken from the bytes written, on a thread of the store's own; completion waits for them,
// checks the digest, syncs the file and gives it its name, and metadata is replaced
// atomically. A restart finds complete files only.
// All members may be called from several threads.
class UploadStore {
public:
    using Clock = std::chrono::steady_clock;
    using WallClock = std::chrono::system_clock;

    struct Limits {
        int64_t chunkSize = 1 << 20;
        int64_t maxUploadSize = int64_t(512) << 20;
        int maxOpenUploads = 256;
        int maxOpenUploadsPerOwner = 32;
        std::chrono::seconds uploadTtl { 15 * 60 };
        std::chrono::seconds keep { 60 * 60 }; // complete files and ndc documents
        int64_t maxStoredBytes = int64_t(8) << 30;
        // Sync every file it stores; off for a store that is removed with its process.
        bool syncWrites = true;
    };
    struct Announcement {
        std::string owner; // empty: anonymous, never matched to content held
        std::string fileName;
        int64_t size = 0;
        std::string md5;
    };
    struct InitResult {
        std::string uploadId;   // set when parts are expected
        std::string fileId;     // set when the owner already holds the content
    };
    struct PartResult {
        int64_t received = 0;   // bytes stored so far
        bool repeated = false;  // the last part again, answered without storing it twice
    };
    struct StoredFile {
        std::string fileId;
        std::string owner;
        std::string path;
        std::string fileName;
        std::string md5;    // of the bytes as stored
        std::string sha256; // of the bytes as stored
        int64_t size = 0;
        WallClock::time_point stored;
    };

    UploadStore(std::string directory, Limits limits);
    ~UploadStore();
    UploadStore(const UploadStore&) = delete;
    UploadStore& operator=(const UploadStore&) = delete;

    // Creates the folders (0700) and reads back the complete files of an earlier run;
    // anything half-written is removed, and so are the documents, whose ids are gone.
    bool open(std::string* error);

    ServiceError initiate(const Announcement& announcement, InitResult* result);
    // Stores one part. With acknowledge, the part is answered through it as soon as it is
    // checked and its room in the file is set aside, and written after that; a write that
    // still fails then is the answer to the upload's next request, which waits for it. Where
    // the file system cannot set room aside, and without acknowledge, the part is written
    // before addPart returns, and any failure is its result.
    using Acknowledge = std::function<void(const PartResult&)>;
    ServiceError addPart(const std::string& owner, const std::string& uploadId, int64_t chunkNumber,
                         const char* base64, size_t base64Size, PartResult* result,
                         const Acknowledge& acknowledge = Acknowledge());
    ServiceError complete(const std::string& owner, const std::string& uploadId, std::string* fileId);

    // Any owner's file; callers that answer a client compare StoredFile::owner.
    bool findFile(const std::string& fileId, StoredFile* file) const;
    ServiceError storeDocument(const std::string& fileId, const std::string& text, std::string* ndcId);
    bool findDocument(const std::string& ndcId, std::string* path) const;

    int64_t chunkSize() const { return m_limits.chunkSize; }
    const Limits& limits() const { return m_limits; }
    int openUploads() const;
    int64_t storedBytes() const;

    // Removes unfinished uploads idle since before now - ttl; returns how many went.
    int removeStaleUploads(Clock::time_point now);
    // Removes files and documents stored before now - keep; returns how many went.
    int removeExpired(WallClock::time_point now);

    // Lets tests fail writes as a full disk would.
    void setWriteFault(DurableFile::WriteFault fault);

    const std::string& directory() const { return m_directory; }

private:
    struct Assembly;
    struct Upload;
    struct Document {
        std::string path;
        std::string fileId;
        int64_t size = 0;
        WallClock::time_point stored;
    };

    DurableFile::WriteFault writeFault() const;
    void digestLater(const std::shared_ptr<Assembly>& assembly);
    void runDigests();
    static void digestWritten(Assembly& assembly, std::vector<char>& buffer);
    void startDigestThreadLocked(); // with m_digestMutex held
    Upload* findUploadLocked(const std::string& owner, const std::string& uploadId);
    // The upload once no acknowledged part of it is still being written; null if gone.
    Upload* waitForWrittenLocked(std::unique_lock<std::mutex>& lock, const std::string& owner,
                                 const std::string& uploadId);
    static void recordPartLocked(Upload* upload, int64_t chunkNumber, int64_t size, PartResult* result);
    void removeUploadLocked(const std::string& uploadId);
    void removeFileLocked(const std::string& fileId);
    void removeDocumentLocked(const std::string& ndcId);
    void enforceByteCapLocked(const std::string& keepFileId, const std::string& keepNdcId);
    void readBackFiles();
    static ServiceError storageError(int error, const std::string& what);
    static std::string contentKey(const std::string& owner, const std::string& sha256, int64_t size);
    static std::string claimKey(const std::string& owner, const std::string& md5, int64_t size);

    const std::string m_directory;
    const Limits m_limits;

    mutable std::mutex m_mutex;
    std::condition_variable m_partWritten; // with m_mutex: an acknowledged part is in its file
    DurableFile::WriteFault m_writeFault;
    std::map<std::string, std::unique_ptr<Upload>> m_uploads;
    std::map<std::string, int> m_openByOwner;
    std::map<std::string, StoredFile> m_files;       // by file id
    std::map<std::string, std::string> m_byContent;  // owner, SHA-256 and size -> file id
    std::map<std::string, std::string> m_byClaim;    // owner, MD5 and size -> file id
    std::map<std::string, Document> m_documents;     // by ndc id
    int64_t m_storedBytes = 0;

    // The digests of the parts are taken here, behind the writes, so that a part's answer
    // does not wait for them; the completion waits for what is left.
    std::mutex m_digestMutex;
    std::condition_variable m_digestWake;
    std::deque<std::shared_ptr<Assembly>> m_digestQueue;
    bool m_digestStop = false;
    std::thread m_digestThread; // started by open(), or with the first part
};

} // namespace aiservice
