#include "uploadstore.h"

#include "base64.h"
#include "contentdigest.h"
#include "randomid.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace aiservice {

namespace {

const char kUploadPrefix[] = "up-";
const char kFilePrefix[] = "file-";
const char kNdcPrefix[] = "ndc-";

bool validFileName(const std::string& name, std::string* why)
{
    if (name.empty()) {
        *why = "file_name is empty";
        return false;
    }
    if (name.size() > 255) {
        *why = "file_name is longer than 255 bytes";
        return false;
    }
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            *why = "file_name contains control characters";
            return false;
        }
        if (c == '/' || c == '\\') {
            *why = "file_name must be a bare file name without folders";
            return false;
        }
    }
    if (name == "." || name == "..") {
        *why = "file_name must name a file";
        return false;
    }
    return true;
}

ServiceError unknownUpload()
{
    return ServiceError::make(404, errors::UnknownUpload,
                              "unknown upload id: it was never issued, is finished or expired; start a new upload");
}

// From this much Base64 text on, a part answered ahead of its write is decoded after its
// answer as well (a third of a millisecond a megabyte); bad Base64 is then the answer to the
// upload's next request. A smaller part is decoded first: it costs next to nothing.
const size_t kDecodeAfterAnswerBytes = 256 * 1024;
// How many bytes of a growing upload may wait in caches for the completion's sync: 16 to
// 128 MiB left 0.02 to 0.17 s for it at a GiB written in 3.6 s, against 0.14 to 1.4 s
// without syncing on the way.
const int64_t kSyncStep = int64_t(32) << 20;

ServiceError badBase64(const std::string& number)
{
    return ServiceError::make(400, errors::BadBase64,
                              "data of part " + number + " is not valid standard Base64 (RFC 4648, padded, no line breaks)");
}

ServiceError busyUpload(const std::string& what)
{
    return ServiceError::make(409, errors::PartOutOfOrder,
                              "the upload is still storing its last part; send " + what + " after that part's answer");
}

bool makePrivateFolder(const fs::path& folder, std::error_code& ec)
{
    fs::create_directories(folder, ec);
    if (ec)
        return false;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    return !ec;
}

int64_t millisecondsOf(UploadStore::WallClock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::string metadataText(const UploadStore::StoredFile& file)
{
    QJsonObject meta;
    meta.insert(QStringLiteral("file_name"), QString::fromStdString(file.fileName));
    meta.insert(QStringLiteral("size"), QString::number(file.size));
    meta.insert(QStringLiteral("md5"), QString::fromStdString(file.md5));
    meta.insert(QStringLiteral("sha256"), QString::fromStdString(file.sha256));
    meta.insert(QStringLiteral("owner"), QString::fromStdString(file.owner));
    meta.insert(QStringLiteral("stored"), QString::number(millisecondsOf(file.stored)));
    return QJsonDocument(meta).toJson(QJsonDocument::Compact).toStdString();
}

bool parseMetadata(const std::string& text, UploadStore::StoredFile* file)
{
    const QJsonObject meta = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
    bool sizeOk = false, storedOk = false;
    file->fileName = meta.value(QStringLiteral("file_name")).toString().toStdString();
    file->size = meta.value(QStringLiteral("size")).toString().toLongLong(&sizeOk);
    file->md5 = meta.value(QStringLiteral("md5")).toString().toStdString();
    file->sha256 = meta.value(QStringLiteral("sha256")).toString().toStdString();
    file->owner = meta.value(QStringLiteral("owner")).toString().toStdString();
    const qint64 stored = meta.value(QStringLiteral("stored")).toString().toLongLong(&storedOk);
    file->stored = UploadStore::WallClock::time_point(std::chrono::milliseconds(stored));
    return sizeOk && storedOk && file->size >= 0 && !file->fileName.empty() && ContentDigest::isValidMd5Hex(file->md5)
        && file->sha256.size() == 64;
}

} // namespace

// The file an upload grows into, with the digests of the bytes written so far: shared
// with a part being written, so that removing the upload meanwhile leaves it intact.
struct UploadStore::Assembly {
    Assembly(const std::string& path, DurableFile::WriteFault fault, bool sync)
        : file(path, std::move(fault), sync)
    {
    }
    DurableFile file;
    ContentDigest digest;
    std::mutex mutex; // guards the four below
    std::condition_variable caughtUp;
    int64_t written = 0;  // bytes in the file from its start
    int64_t digested = 0; // of those, fed to the digest
    int64_t synced = 0;   // of those, put on the disk; only whoever digests touches it
    bool queued = false;  // someone digests the rest; only it touches digest
    bool readFailed = false;
    bool finished = false; // the digest is taken
    std::string md5, sha256;
};

struct UploadStore::Upload {
    std::string id;
    std::string fileId; // what the complete file will be called
    Announcement announcement;
    std::shared_ptr<Assembly> assembly;
    int64_t received = 0;
    int64_t lastChunkNumber = 0;
    int64_t lastPartOffset = 0;
    Clock::time_point lastActivity;
    bool busy = false; // a part or the completion is being written outside the lock
    bool writing = false; // an acknowledged part is being written; requests wait for it
    ServiceError writeError; // of an acknowledged part: the answer to the next request
    int64_t partOffsetBefore = 0; // lastPartOffset before the part being written
};

UploadStore::UploadStore(std::string directory, Limits limits)
    : m_directory(std::move(directory))
    , m_limits(limits)
{
}

UploadStore::~UploadStore()
{
    {
        std::lock_guard<std::mutex> lock(m_digestMutex);
        m_digestStop = true;
    }
    m_digestWake.notify_all();
    if (m_digestThread.joinable())
        m_digestThread.join();
}

void UploadStore::startDigestThreadLocked()
{
    if (!m_digestThread.joinable())
        m_digestThread = std::thread([this] { runDigests(); });
}

void UploadStore::digestLater(const std::shared_ptr<Assembly>& assembly)
{
    {
        std::lock_guard<std::mutex> lock(m_digestMutex);
        startDigestThreadLocked();
        m_digestQueue.push_back(assembly);
    }
    m_digestWake.notify_one();
}

void UploadStore::runDigests()
{
    std::vector<char> buffer(1 << 20);
    std::unique_lock<std::mutex> lock(m_digestMutex);
    for (;;) {
        m_digestWake.wait(lock, [this] { return m_digestStop || !m_digestQueue.empty(); });
        if (m_digestStop)
            break;
        const std::shared_ptr<Assembly> assembly = std::move(m_digestQueue.front());
        m_digestQueue.pop_front();
        lock.unlock();
        digestWritten(*assembly, buffer);
        lock.lock();
    }
    // Nobody waits in vain for what is left: a completion digests it itself.
    for (const std::shared_ptr<Assembly>& assembly : m_digestQueue) {
        std::lock_guard<std::mutex> hold(assembly->mutex);
        assembly->queued = false;
        assembly->caughtUp.notify_all();
    }
    m_digestQueue.clear();
}

void UploadStore::digestWritten(Assembly& assembly, std::vector<char>& buffer)
{
    for (;;) {
        int64_t from = 0, to = 0;
        {
            std::lock_guard<std::mutex> lock(assembly.mutex);
            from = assembly.digested;
            to = assembly.written;
            if (from >= to || assembly.readFailed) {
                assembly.queued = false;
                assembly.caughtUp.notify_all();
                return;
            }
        }
        const size_t size = size_t(std::min<int64_t>(to - from, int64_t(buffer.size())));
        const bool read = assembly.file.readAt(from, buffer.data(), size);
        if (read)
            assembly.digest.add(buffer.data(), size);
        // A large upload's bytes go to the disk while it goes on: the disk's cache, which
        // only a sync empties, would otherwise hold most of the file when the completion
        // syncs it (seconds for a GiB on a virtual disk, against hundredths this way).
        if (read && from + int64_t(size) - assembly.synced >= kSyncStep) {
            assembly.file.syncWritten();
            assembly.synced = from + int64_t(size);
        }
        std::lock_guard<std::mutex> lock(assembly.mutex);
        if (read)
            assembly.digested = from + int64_t(size);
        else
            assembly.readFailed = true;
    }
}

bool UploadStore::open(std::string* error)
{
    std::error_code ec;
    const fs::path root(m_directory);
    for (const char* sub : { "", "uploads", "files", "ndc" }) {
        if (!makePrivateFolder(root / sub, ec)) {
            *error = "cannot create the data folder " + (root / sub).string() + ": " + ec.message();
            return false;
        }
    }
    // Unfinished uploads of an earlier run cannot be resumed, nor documents found: their
    // ids are gone.
    for (const char* sub : { "uploads", "ndc" })
        for (const auto& entry : fs::directory_iterator(root / sub, ec))
            fs::remove_all(entry.path(), ec);
    // The folder where an older service had its workers leave their results goes too.
    fs::remove_all(root / "work", ec);
    {
        // Started now, it waits for the first part: started with it, it took a millisecond
        // to begin, which the completion of a one-part upload waited for.
        std::lock_guard<std::mutex> lock(m_digestMutex);
        startDigestThreadLocked();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    readBackFiles();
    return true;
}

void UploadStore::readBackFiles()
{
    std::error_code ec;
    const fs::path filesDir = fs::path(m_directory) / "files";
    std::vector<fs::path> leftovers;
    for (const auto& entry : fs::directory_iterator(filesDir, ec)) {
        const fs::path path = entry.path();
        const std::string stem = path.stem().string();
        if (!RandomId::looksValid(stem, kFilePrefix)) {
            leftovers.push_back(path); // temporary files of a write that never finished
            continue;
        }
        if (path.extension() != ".meta") {
            if (path.extension() != ".pdf" || !fs::exists(filesDir / (stem + ".meta"), ec))
                leftovers.push_back(path);
            continue;
        }
        StoredFile file;
        file.fileId = stem;
        file.path = (filesDir / (stem + ".pdf")).string();
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::error_code sizeError;
        const auto onDisk = fs::file_size(file.path, sizeError);
        if (!parseMetadata(text, &file) || sizeError || int64_t(onDisk) != file.size) {
            leftovers.push_back(path);
            leftovers.push_back(file.path);
            continue;
        }
        m_files[file.fileId] = file;
        m_byContent[contentKey(file.owner, file.sha256, file.size)] = file.fileId;
        if (!file.owner.empty())
            m_byClaim[claimKey(file.owner, file.md5, file.size)] = file.fileId;
        m_storedBytes += file.size;
    }
    for (const fs::path& path : leftovers)
        fs::remove(path, ec);
}

std::string UploadStore::contentKey(const std::string& owner, const std::string& sha256, int64_t size)
{
    return owner + ":" + sha256 + ":" + std::to_string(size);
}

std::string UploadStore::claimKey(const std::string& owner, const std::string& md5, int64_t size)
{
    return owner + ":" + md5 + ":" + std::to_string(size);
}

ServiceError UploadStore::storageError(int error, const std::string& what)
{
    if (DurableFile::isOutOfSpace(error))
        return ServiceError::make(507, errors::InsufficientStorage,
                                  "the service's storage is full: " + what
                                      + " was not kept; try again later");
    return ServiceError::make(500, errors::Internal,
                              "the service could not store " + what + " (" + std::generic_category().message(error)
                                  + "); try again later");
}

DurableFile::WriteFault UploadStore::writeFault() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writeFault;
}

void UploadStore::setWriteFault(DurableFile::WriteFault fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writeFault = std::move(fault);
}

ServiceError UploadStore::initiate(const Announcement& announcement, InitResult* result)
{
    std::string why;
    if (!validFileName(announcement.fileName, &why))
        return ServiceError::make(400, errors::BadFileName, why);
    if (announcement.size < 0)
        return ServiceError::make(400, errors::BadSize, "size must be a whole number of bytes, 0 or more");
    if (announcement.size > m_limits.maxUploadSize)
        return ServiceError::make(413, errors::UploadTooLarge,
                                  "upload too large: " + std::to_string(announcement.size)
                                      + " bytes announced, this service accepts at most "
                                      + std::to_string(m_limits.maxUploadSize));
    if (!ContentDigest::isValidMd5Hex(announcement.md5))
        return ServiceError::make(400, errors::BadDigest, "md5 must be 32 lower-case hexadecimal digits");
    // Without waiting for OpenSSL, which a thread of the service loads meanwhile; the
    // completion, which needs the digests, waits for it.
    if (ContentDigest::knownUnavailable(&why))
        return ServiceError::make(500, errors::Internal, "the service cannot check uploads: " + why);

    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the owner's own files are matched, and only by the digest of their stored bytes:
    // knowing someone's MD5 and size gets nobody their file.
    if (!announcement.owner.empty()) {
        const auto held = m_byClaim.find(claimKey(announcement.owner, announcement.md5, announcement.size));
        if (held != m_byClaim.end()) {
            result->fileId = held->second;
            return ServiceError();
        }
    }
    if (int(m_uploads.size()) >= m_limits.maxOpenUploads)
        return ServiceError::make(429, errors::TooManyUploads,
                                  "too many unfinished uploads; finish or abandon one and try again later");
    int& open = m_openByOwner[announcement.owner];
    if (open >= m_limits.maxOpenUploadsPerOwner)
        return ServiceError::make(429, errors::TooManyUploads,
                                  "this client has " + std::to_string(open)
                                      + " unfinished uploads, the most it may have; finish one first");

    auto upload = std::make_unique<Upload>();
    upload->id = RandomId::generate(kUploadPrefix);
    upload->fileId = RandomId::generate(kFilePrefix);
    upload->announcement = announcement;
    // The parts are written where the complete file will be, under a temporary name.
    upload->assembly = std::make_shared<Assembly>(
        (fs::path(m_directory) / "files" / (upload->fileId + ".pdf")).string(), m_writeFault, m_limits.syncWrites);
    if (!upload->assembly->file.open())
        return storageError(upload->assembly->file.error(), "the upload");
    upload->lastActivity = Clock::now();
    result->uploadId = upload->id;
    ++open;
    m_uploads[upload->id] = std::move(upload);
    return ServiceError();
}

UploadStore::Upload* UploadStore::findUploadLocked(const std::string& owner, const std::string& uploadId)
{
    const auto it = m_uploads.find(uploadId);
    if (it == m_uploads.end() || it->second->announcement.owner != owner)
        return nullptr;
    return it->second.get();
}

ServiceError UploadStore::addPart(const std::string& owner, const std::string& uploadId, int64_t chunkNumber,
                                  const char* base64, size_t base64Size, PartResult* result,
                                  const Acknowledge& acknowledge)
{
    const std::string number = std::to_string(chunkNumber);
    // Decoding needs no lock and is the costly part of a request. A large part that is
    // answered ahead of its write is decoded after its answer too: its size follows from its
    // text, and the client makes its next part meanwhile.
    std::string bytes;
    bool decoded = !acknowledge || base64Size < kDecodeAfterAnswerBytes;
    bool valid = decoded ? Base64::decode(base64, base64Size, &bytes) : true;
    const int64_t size = decoded ? int64_t(bytes.size()) : Base64::decodedSize(base64, base64Size);
    valid = valid && size >= 0;

    std::shared_ptr<Assembly> assembly;
    int64_t offset = 0;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        Upload* upload = nullptr;
        for (;;) {
            upload = waitForWrittenLocked(lock, owner, uploadId);
            if (!upload)
                return unknownUpload();
            if (upload->writeError)
                return std::exchange(upload->writeError, ServiceError());
            // A rejected part does not keep an upload alive: only stored parts count.
            if (!valid)
                return badBase64(number);
            if (upload->busy)
                return busyUpload("part " + number);
            // A repeat is compared with the stored part, which takes its bytes.
            if (decoded || chunkNumber != upload->lastChunkNumber || chunkNumber <= 0)
                break;
            lock.unlock();
            valid = Base64::decode(base64, base64Size, &bytes);
            decoded = true;
            lock.lock();
        }
        if (chunkNumber == upload->lastChunkNumber && chunkNumber > 0) {
            // A repeat (an answer the client did not get) is rare, so it is compared with the
            // stored part rather than every part paying for a digest of its own.
            if (int64_t(bytes.size()) != upload->received - upload->lastPartOffset
                || !upload->assembly->file.holdsAt(upload->lastPartOffset, bytes))
                return ServiceError::make(409, errors::PartConflict,
                                          "part " + number + " was already received with other content");
            result->received = upload->received;
            result->repeated = true;
            return ServiceError();
        }
        if (chunkNumber != upload->lastChunkNumber + 1)
            return ServiceError::make(409, errors::PartOutOfOrder,
                                      "part out of order: expected part " + std::to_string(upload->lastChunkNumber + 1)
                                          + ", got " + number);
        if (size > m_limits.chunkSize)
            return ServiceError::make(400, errors::ChunkTooLarge,
                                      "part " + number + " carries " + std::to_string(size)
                                          + " bytes, more than the chunk size " + std::to_string(m_limits.chunkSize));
        if (upload->received + size > upload->announcement.size)
            return ServiceError::make(400, errors::ChunkTooLarge,
                                      "part " + number + " goes past the announced size of "
                                          + std::to_string(upload->announcement.size) + " bytes");
        if (size == 0)
            return ServiceError::make(400, errors::BadRequest, "part " + number + " carries no data");
        upload->busy = true;
        assembly = upload->assembly;
        offset = upload->received;
    }

    // With its room set aside, only a fault of the disk itself can keep the part from its
    // file: it is answered now, and the client makes its next part while this one is written.
    const int reserved = acknowledge ? assembly->file.reserve(offset, size_t(size)) : DurableFile::kCannotReserve;
    if (reserved == 0) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            Upload* upload = findUploadLocked(owner, uploadId);
            if (!upload)
                return unknownUpload();
            upload->writing = true;
            upload->partOffsetBefore = upload->lastPartOffset;
            recordPartLocked(upload, chunkNumber, size, result);
        }
        acknowledge(*result);
    }
    if (!decoded)
        valid = Base64::decode(base64, base64Size, &bytes);
    // Not synced one by one: a restart drops unfinished uploads whatever is on disk, and the
    // completion syncs the file. A part that fails to be written leaves no trace in it.
    int writeError = 0;
    if (valid) {
        writeError = reserved > 0 ? reserved : assembly->file.writeAt(offset, bytes.data(), bytes.size());
        if (!writeError) {
            bool start = false;
            {
                std::lock_guard<std::mutex> lock(assembly->mutex);
                assembly->written = offset + size;
                start = !assembly->queued;
                assembly->queued = true;
            }
            if (start)
                digestLater(assembly);
        }
    }
    const ServiceError failure = !valid ? badBase64(number)
        : writeError                    ? storageError(writeError, "part " + number)
                                        : ServiceError();

    std::lock_guard<std::mutex> lock(m_mutex);
    if (reserved == 0)
        m_partWritten.notify_all();
    Upload* upload = findUploadLocked(owner, uploadId);
    if (!upload)
        return unknownUpload();
    upload->busy = false;
    if (reserved == 0) {
        upload->writing = false;
        if (failure) {
            // As if the part had never come: the client may send it again.
            upload->received = offset;
            upload->lastPartOffset = upload->partOffsetBefore;
            upload->lastChunkNumber = chunkNumber - 1;
            upload->writeError = failure;
        }
        return ServiceError();
    }
    if (failure)
        return failure;
    recordPartLocked(upload, chunkNumber, size, result);
    return ServiceError();
}

void UploadStore::recordPartLocked(Upload* upload, int64_t chunkNumber, int64_t size, PartResult* result)
{
    upload->lastPartOffset = upload->received;
    upload->received += size;
    upload->lastChunkNumber = chunkNumber;
    upload->lastActivity = Clock::now();
    result->received = upload->received;
    result->repeated = false;
}

UploadStore::Upload* UploadStore::waitForWrittenLocked(std::unique_lock<std::mutex>& lock, const std::string& owner,
                                                       const std::string& uploadId)
{
    Upload* upload = nullptr;
    m_partWritten.wait(lock, [&] {
        upload = findUploadLocked(owner, uploadId);
        return !upload || !upload->writing;
    });
    return upload;
}

ServiceError UploadStore::complete(const std::string& owner, const std::string& uploadId, std::string* fileId)
{
    Announcement announcement;
    std::shared_ptr<Assembly> assembly;
    StoredFile file;
    DurableFile::WriteFault fault;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        Upload* upload = waitForWrittenLocked(lock, owner, uploadId);
        if (!upload)
            return unknownUpload();
        if (upload->writeError)
            return std::exchange(upload->writeError, ServiceError());
        if (upload->busy)
            return busyUpload("the completion");
        if (upload->received != upload->announcement.size) {
            const ServiceError error = ServiceError::make(
                422, errors::SizeMismatch,
                "size mismatch: " + std::to_string(upload->received) + " bytes received, "
                    + std::to_string(upload->announcement.size) + " announced; upload the file again");
            removeUploadLocked(uploadId);
            return error;
        }
        upload->busy = true;
        announcement = upload->announcement;
        assembly = upload->assembly;
        file.fileId = upload->fileId;
        fault = m_writeFault;
    }
    auto release = [&](bool remove) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (remove) {
            removeUploadLocked(uploadId);
        } else if (Upload* upload = findUploadLocked(owner, uploadId)) {
            upload->busy = false;
        }
    };

    // The digests are those of the bytes as written, read back part by part behind the
    // writes; what is left is digested here. A completion tried again finds them taken.
    bool readFailed = false;
    {
        std::unique_lock<std::mutex> lock(assembly->mutex);
        assembly->caughtUp.wait(lock, [&] { return !assembly->queued; });
        assembly->queued = true;
    }
    {
        std::vector<char> buffer;
        if (assembly->digested < assembly->written)
            buffer.resize(size_t(std::min<int64_t>(assembly->written - assembly->digested, 1 << 20)));
        digestWritten(*assembly, buffer);
        std::lock_guard<std::mutex> lock(assembly->mutex);
        readFailed = assembly->readFailed;
        if (!readFailed && !assembly->finished) {
            assembly->digest.finish(&assembly->md5, &assembly->sha256);
            assembly->finished = true;
        }
    }
    if (readFailed) {
        release(true);
        return ServiceError::make(500, errors::Internal,
                                  "the stored parts of the upload could not be read back; upload the file again");
    }
    std::string why;
    if (!ContentDigest::isAvailable(&why)) {
        release(true);
        return ServiceError::make(500, errors::Internal, "the service cannot check uploads: " + why);
    }
    file.owner = owner;
    file.fileName = announcement.fileName;
    file.size = announcement.size;
    file.md5 = assembly->md5;
    file.sha256 = assembly->sha256;
    const fs::path filesDir = fs::path(m_directory) / "files";
    file.path = (filesDir / (file.fileId + ".pdf")).string();
    if (file.md5 != announcement.md5) {
        release(true);
        return ServiceError::make(422, errors::DigestMismatch,
                                  "digest mismatch: the received bytes have MD5 " + file.md5 + ", "
                                      + announcement.md5 + " was announced; upload the file again");
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto held = m_byContent.find(contentKey(owner, file.sha256, file.size));
        if (held != m_byContent.end()) {
            // The same content of the same owner finished before: keep one copy.
            *fileId = held->second;
            removeUploadLocked(uploadId);
            return ServiceError();
        }
    }
    // The metadata first, then the file under its name, which makes it count: a crash in
    // between leaves metadata without its file, which the next start removes, and a
    // metadata write that fails leaves the upload as it was, to be completed again.
    file.stored = WallClock::now();
    const std::string metaPath = (filesDir / (file.fileId + ".meta")).string();
    if (const int error = DurableFile::writeWhole(metaPath, metadataText(file), fault, m_limits.syncWrites)) {
        release(false);
        return storageError(error, "the file");
    }
    if (!assembly->file.commit()) {
        std::error_code ec;
        fs::remove(metaPath, ec);
        DurableFile::syncFolder(filesDir.string());
        release(true);
        return storageError(assembly->file.error(), "the file");
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    removeUploadLocked(uploadId);
    m_files[file.fileId] = file;
    m_byContent[contentKey(owner, file.sha256, file.size)] = file.fileId;
    if (!owner.empty())
        m_byClaim[claimKey(owner, file.md5, file.size)] = file.fileId;
    m_storedBytes += file.size;
    enforceByteCapLocked(file.fileId, std::string());
    *fileId = file.fileId;
    return ServiceError();
}

bool UploadStore::findFile(const std::string& fileId, StoredFile* file) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_files.find(fileId);
    if (it == m_files.end())
        return false;
    *file = it->second;
    return true;
}

ServiceError UploadStore::storeDocument(const std::string& fileId, const std::string& text, std::string* ndcId)
{
    Document document;
    const std::string id = RandomId::generate(kNdcPrefix);
    document.fileId = fileId;
    document.path = (fs::path(m_directory) / "ndc" / (id + ".json")).string();
    document.size = int64_t(text.size());
    if (const int error = DurableFile::writeWhole(document.path, text, writeFault(), m_limits.syncWrites)) {
        std::error_code ec;
        fs::remove(document.path, ec);
        return storageError(error, "the ndc document");
    }
    document.stored = WallClock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_documents[id] = document;
    m_storedBytes += document.size;
    enforceByteCapLocked(fileId, id);
    *ndcId = id;
    return ServiceError();
}

bool UploadStore::findDocument(const std::string& ndcId, std::string* path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_documents.find(ndcId);
    if (it == m_documents.end())
        return false;
    *path = it->second.path;
    return true;
}

int UploadStore::openUploads() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_uploads.size());
}

int64_t UploadStore::storedBytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_storedBytes;
}

int UploadStore::removeStaleUploads(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> stale;
    for (const auto& entry : m_uploads)
        if (!entry.second->busy && now - entry.second->lastActivity >= m_limits.uploadTtl)
            stale.push_back(entry.first);
    for (const std::string& id : stale)
        removeUploadLocked(id);
    return int(stale.size());
}

int UploadStore::removeExpired(WallClock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> files, documents;
    for (const auto& entry : m_files)
        if (now - entry.second.stored >= m_limits.keep)
            files.push_back(entry.first);
    for (const auto& entry : m_documents)
        if (now - entry.second.stored >= m_limits.keep)
            documents.push_back(entry.first);
    for (const std::string& id : files)
        removeFileLocked(id);
    for (const std::string& id : documents)
        removeDocumentLocked(id);
    return int(files.size() + documents.size());
}

void UploadStore::enforceByteCapLocked(const std::string& keepFileId, const std::string& keepNdcId)
{
    while (m_storedBytes > m_limits.maxStoredBytes) {
        // The oldest file or document goes first; what was just stored stays.
        const StoredFile* oldestFile = nullptr;
        for (const auto& entry : m_files)
            if (entry.first != keepFileId && (!oldestFile || entry.second.stored < oldestFile->stored))
                oldestFile = &entry.second;
        const Document* oldestDocument = nullptr;
        std::string oldestDocumentId;
        for (const auto& entry : m_documents)
            if (entry.first != keepNdcId && (!oldestDocument || entry.second.stored < oldestDocument->stored)) {
                oldestDocument = &entry.second;
                oldestDocumentId = entry.first;
            }
        if (oldestFile && (!oldestDocument || oldestFile->stored <= oldestDocument->stored))
            removeFileLocked(oldestFile->fileId);
        else if (oldestDocument)
            removeDocumentLocked(oldestDocumentId);
        else
            break;
    }
}

void UploadStore::removeUploadLocked(const std::string& uploadId)
{
    const auto it = m_uploads.find(uploadId);
    if (it == m_uploads.end())
        return;
    const auto open = m_openByOwner.find(it->second->announcement.owner);
    if (open != m_openByOwner.end() && --open->second <= 0)
        m_openByOwner.erase(open);
    // Its file goes with the last holder: a part still being written keeps it until then.
    m_uploads.erase(it);
    // Requests waiting for its part to be written wait no more.
    m_partWritten.notify_all();
}

void UploadStore::removeFileLocked(const std::string& fileId)
{
    const auto it = m_files.find(fileId);
    if (it == m_files.end())
        return;
    // fileId may live in the entry erased here (the byte cap passes the stored one).
    const StoredFile file = it->second;
    const std::string id = fileId;
    m_files.erase(it);
    m_byContent.erase(contentKey(file.owner, file.sha256, file.size));
    const auto claim = m_byClaim.find(claimKey(file.owner, file.md5, file.size));
    if (claim != m_byClaim.end() && claim->second == id)
        m_byClaim.erase(claim);
    m_storedBytes -= file.size;
    // The metadata first: without it a restart treats the file as never finished.
    std::error_code ec;
    fs::remove(fs::path(m_directory) / "files" / (id + ".meta"), ec);
    fs::remove(file.path, ec);
}

void UploadStore::removeDocumentLocked(const std::string& ndcId)
{
    const auto it = m_documents.find(ndcId);
    if (it == m_documents.end())
        return;
    m_storedBytes -= it->second.size;
    std::error_code ec;
    fs::remove(it->second.path, ec);
    m_documents.erase(it);
}

} // namespace aiservice
