#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace aiservice {

// A file that is either wholly on disk under its name or not there at all: the bytes go to
// a temporary name beside it (mode 0600), are synced, renamed over the name, and the folder
// is synced too, so that neither a full disk nor a crash leaves half a file under the name.
// Without syncing (data that lives no longer than the process that writes it) the rename
// alone still keeps a name from ever naming half a file.
class DurableFile {
public:
    // Asked before each write with the target path; a non-zero errno fails that write as
    // the system would (lets tests run out of space without a small file system).
    using WriteFault = std::function<int(const std::string& path)>;

    DurableFile(std::string path, WriteFault fault, bool sync = true);
    ~DurableFile(); // an uncommitted temporary file is removed
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;

    bool open();
    bool write(const char* data, size_t size);
    // For a file that grows piece by piece: writes at offset and returns 0, or the errno
    // of a failure, after which the file is cut back to offset and stays open, so that
    // the same piece can be written again.
    int writeAt(int64_t offset, const char* data, size_t size);
    // Sets disk space aside for size bytes at offset, without changing the file's size, so
    // that writing them cannot run out of space: 0, the errno of a failure (nothing is then
    // set aside), or kCannotReserve where the file system has no way to.
    int reserve(int64_t offset, size_t size);
    static const int kCannotReserve = -1;
    // Reads back size bytes written at offset; false where they cannot be read.
    bool readAt(int64_t offset, char* data, size_t size) const;
    // Whether the bytes at offset are exactly these.
    bool holdsAt(int64_t offset, const std::string& bytes) const;
    // Puts what has been written so far on the disk while the file still grows, so that
    // the sync of the commit waits for the last bytes only. May run beside writeAt and
    // readAt, not beside commit or discard. A failure is kept for the commit, which fails
    // with it: the system reports a failed write back once only. Does nothing for a file
    // that is not synced.
    void syncWritten();
    bool commit();
    void discard();
    int error() const { return m_error; } // errno of the first failure, 0 if none

    static int writeWhole(const std::string& path, const std::string& bytes, const WriteFault& fault,
                          bool sync = true);
    // The whole file in one read where its size allows (rather than a stream's small
    // blocks); false where it cannot be opened or read.
    static bool readWhole(const std::string& path, std::string* bytes);
    static int syncFolder(const std::string& folder);
    // errno values that mean the disk or the quota is full rather than a fault of the service.
    static bool isOutOfSpace(int error);

private:
    bool fail(int error);

    const std::string m_path;
    const WriteFault m_fault;
    const bool m_sync;
    std::string m_temporary;
    int m_fd = -1;
    int m_error = 0;
    std::atomic<int> m_syncError { 0 };
};

} // namespace aiservice
