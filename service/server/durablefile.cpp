/*
 * Builds a file under a generated temporary name beside the target and renames it into place at
 * commit. The calls run in order: open, then the writing, then commit; they share one descriptor,
 * and -1 there means no file is open. Failures of open, write and commit go through fail, which
 * records an errno and discards the temporary file, so that later writes fail as well. writeAt and
 * reserve return their errno instead and normally leave the file open for another try.
 */
#include "durablefile.h"

#include "randomid.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace aiservice {

DurableFile::DurableFile(std::string path, WriteFault fault, bool sync)
    : m_path(std::move(path))
    , m_fault(std::move(fault))
    , m_sync(sync)
{
}

DurableFile::~DurableFile()
{
    // After a successful commit the descriptor and the temporary name are both cleared, so nothing
    // is left to remove.
    discard();
}

bool DurableFile::fail(int error)
{
    // The first errno is kept, so a later failure cannot hide the cause. Zero, as when write() is
    // called before open(), becomes EIO so that error() still reports a failure.
    if (!m_error)
        m_error = error ? error : EIO;
    discard();
    return false;
}

bool DurableFile::open()
{
    m_temporary = m_path + RandomId::generate(".tmp-");
    // O_EXCL refuses a name that already exists. The name is then cleared below, so that discard()
    // cannot unlink a file this object did not create.
    m_fd = ::open(m_temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        const int error = errno;
        m_temporary.clear();
        return fail(error);
    }
    return true;
}

bool DurableFile::write(const char* data, size_t size)
{
    if (m_fd < 0)
        return fail(m_error);
    if (m_fault) {
        if (const int injected = m_fault(m_path))
            return fail(injected);
    }
    while (size > 0) {
        const ssize_t written = ::write(m_fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        // A write that takes no bytes counts as a full disk, which also keeps the loop from
        // running forever.
        if (written <= 0)
            return fail(written < 0 ? errno : ENOSPC);
        data += written;
        size -= size_t(written);
    }
    return true;
}

int DurableFile::writeAt(int64_t offset, const char* data, size_t size)
{
    if (m_fd < 0)
        return m_error ? m_error : EBADF;
    int error = m_fault ? m_fault(m_path) : 0;
    size_t done = 0;
    while (!error && done < size) {
        // pwrite leaves the descriptor's own position alone, so a write() after this would not
        // continue behind the piece.
        const ssize_t written = ::pwrite(m_fd, data + done, size - done, off_t(offset + int64_t(done)));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            error = written < 0 ? errno : ENOSPC;
        else
            done += size_t(written);
    }
    if (error) {
        // With offset 1000 and a failure after 200 bytes, the file is cut back to 1000, dropping
        // the partial piece and anything behind it. If even that fails, the whole file is
        // discarded.
        if (::ftruncate(m_fd, off_t(offset)) != 0) {
            fail(errno);
            return m_error;
        }
        return error;
    }
    // Where the file is to be synced, its pages start on their way to the disk now, so
    // that the sync at the end finds little left to write.
    if (m_sync)
        ::sync_file_range(m_fd, off_t(offset), off_t(size), SYNC_FILE_RANGE_WRITE);
    return 0;
}

int DurableFile::reserve(int64_t offset, size_t size)
{
    if (m_fd < 0)
        return m_error ? m_error : EBADF;
    if (const int injected = m_fault ? m_fault(m_path) : 0)
        return injected;
    if (::fallocate(m_fd, FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(size)) == 0)
        return 0;
    const int error = errno;
    if (error == EOPNOTSUPP || error == ENOSYS)
        return kCannotReserve;
    // What was set aside before the failure is given back.
    ::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(size));
    return error;
}

bool DurableFile::readAt(int64_t offset, char* data, size_t size) const
{
    if (m_fd < 0)
        return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(m_fd, data + done, size - done, off_t(offset + int64_t(done)));
        if (got < 0 && errno == EINTR)
            continue;
        // Reaching the end of the file early is a failure too; data may then be partly filled.
        if (got <= 0)
            return false;
        done += size_t(got);
    }
    return true;
}

bool DurableFile::holdsAt(int64_t offset, const std::string& bytes) const
{
    std::string stored(bytes.size(), '\0');
    return readAt(offset, &stored[0], stored.size()) && stored == bytes;
}

void DurableFile::syncWritten()
{
    if (!m_sync || m_fd < 0)
        return;
    if (::fdatasync(m_fd) != 0) {
        // The exchange succeeds only while the stored value is still 0, so the first failure is
        // the one commit() sees.
        int expected = 0;
        m_syncError.compare_exchange_strong(expected, errno);
    }
}

bool DurableFile::commit()
{
    if (m_fd < 0)
        return fail(m_error);
    if (const int error = m_syncError.load())
        return fail(error);
    if (m_sync && ::fsync(m_fd) != 0)
        return fail(errno);
    const int fd = m_fd;
    // Cleared before close(), so that discard() on a failure cannot close the same number again
    // after another thread has been given it.
    m_fd = -1;
    if (::close(fd) != 0)
        return fail(errno);
    if (std::rename(m_temporary.c_str(), m_path.c_str()) != 0)
        return fail(errno);
    // The temporary name no longer exists, so a later discard() has nothing to unlink.
    m_temporary.clear();
    if (!m_sync)
        return true;
    // For "a/b.json" the folder is "a"; a bare "b.json" lies in the current folder, ".".
    const size_t slash = m_path.rfind('/');
    if (const int error = syncFolder(slash == std::string::npos ? std::string(".") : m_path.substr(0, slash)))
        return fail(error);
    return true;
}

void DurableFile::discard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_temporary.empty()) {
        ::unlink(m_temporary.c_str());
        m_temporary.clear();
    }
}

int DurableFile::writeWhole(const std::string& path, const std::string& bytes, const WriteFault& fault, bool sync)
{
    DurableFile file(path, fault, sync);
    if (file.open() && file.write(bytes.data(), bytes.size()) && file.commit())
        return 0;
    return file.error();
}

bool DurableFile::readWhole(const std::string& path, std::string* bytes)
{
    bytes->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0)
        bytes->resize(size_t(info.st_size));
    size_t got = 0;
    bool ok = true;
    for (;;) {
        // A 100-byte file fills the buffer in one read; the buffer then grows to 65636 so that the
        // next read can return 0 and prove the end, and the final resize cuts it back to 100.
        if (got == bytes->size())
            bytes->resize(got + 65536); // it grew since, or its size was not known
        const ssize_t n = ::read(fd, &(*bytes)[got], bytes->size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        got += size_t(n);
    }
    ::close(fd);
    bytes->resize(got);
    return ok;
}

int DurableFile::syncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // errno is read before close(), which could overwrite it.
    const int result = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

bool DurableFile::isOutOfSpace(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

} // namespace aiservice
