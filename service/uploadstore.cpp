/*
 * Takes a file through three steps under one mutex: initiate opens a .part file, addPart appends
 * decoded bytes in strict part order while feeding a running MD5, and complete checks size and
 * digest before it renames the .part file into the files folder and writes a .meta file beside it.
 * open has to run first, since it creates the folders and rebuilds the maps of complete files from
 * the .meta files. Abandoned and failed uploads leave through removeUploadLocked, which relies on
 * its caller holding the mutex.
 */
#include "uploadstore.h"

#include "base64.h"
#include "md5digest.h"
#include "randomid.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace aiservice {

namespace {

const char kUploadPrefix[] = "up-";
const char kFilePrefix[] = "file-";

// Fills why only when it returns false. The limit of 255 counts bytes, not characters.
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
        // A line break in the name would split the name line of the .meta file, and open would
        // read back only the first piece. Because c is unsigned, UTF-8 bytes from 0x80 up pass; as
        // negative chars they would fall below 0x20.
        if (c < 0x20 || c == 0x7F) {
            *why = "file_name contains control characters";
            return false;
        }
        if (c == '/' || c == '\\') {
            *why = "file_name must be a bare file name without folders";
            return false;
        }
    }
    // These two contain no separator, so the loop above lets them through.
    if (name == "." || name == "..") {
        *why = "file_name must name a file";
        return false;
    }
    return true;
}

} // namespace

// State of one unfinished upload. It owns the open .part file, which the destructor closes, so
// erasing the map entry is enough to release the handle.
struct UploadStore::Upload {
    std::string id;
    Announcement announcement;
    std::string path;
    std::FILE* file = nullptr;
    Md5Digest digest;
    int64_t received = 0;
    // 0 means that no part is stored yet; parts are numbered from 1.
    int64_t lastChunkNumber = 0;
    // Tells a harmless resend of the last part from a different part under the same number.
    std::string lastChunkMd5;
    Clock::time_point lastActivity;

    ~Upload()
    {
        // Null once complete has closed the file itself, which prevents a second fclose.
        if (file)
            std::fclose(file);
    }
};

UploadStore::UploadStore(std::string directory, int64_t chunkSize, int64_t maxUploadSize, int maxOpenUploads,
                         std::chrono::seconds uploadTtl)
    : m_directory(std::move(directory))
    , m_chunkSize(chunkSize)
    , m_maxUploadSize(maxUploadSize)
    , m_maxOpenUploads(maxOpenUploads)
    , m_uploadTtl(uploadTtl)
{
}

// Defined here because destroying the map of unique_ptr needs the full Upload type, which the
// header only declares.
UploadStore::~UploadStore() = default;

bool UploadStore::open(std::string* error)
{
    std::error_code ec;
    fs::create_directories(fs::path(m_directory) / "uploads", ec);
    // Skipped after a failure, so that ec still holds the first error for the message below.
    if (!ec)
        fs::create_directories(fs::path(m_directory) / "files", ec);
    if (ec) {
        *error = "cannot create the data folder " + m_directory + ": " + ec.message();
        return false;
    }
    // Unfinished uploads of an earlier run cannot be resumed: their ids are gone.
    for (const auto& entry : fs::directory_iterator(fs::path(m_directory) / "uploads", ec))
        fs::remove(entry.path(), ec);

    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : fs::directory_iterator(fs::path(m_directory) / "files", ec)) {
        if (entry.path().extension() != ".meta")
            continue;
        StoredFile file;
        file.fileId = entry.path().stem().string();
        // Ignores .meta files whose name does not have the form of an id issued here.
        if (!RandomId::looksValid(file.fileId, kFilePrefix))
            continue;
        std::ifstream meta(entry.path());
        meta >> file.md5 >> file.size;
        // Eats the line break after the size; without this, getline would return an empty file
        // name.
        meta.ignore(1);
        std::getline(meta, file.fileName);
        file.path = (fs::path(m_directory) / "files" / (file.fileId + ".pdf")).string();
        std::error_code sizeError;
        // The operands run left to right, so file_size has set sizeError before it is tested. A
        // stored file that is missing or whose length differs from its .meta entry is left out,
        // and findFile will not know its id.
        if (!meta || !Md5Digest::isValidHex(file.md5) || int64_t(fs::file_size(file.path, sizeError)) != file.size
            || sizeError)
            continue;
        // If two files have the same content, the one read later answers new uploads, while both
        // ids stay valid in m_files.
        m_byContent[contentKey(file.md5, file.size)] = file.fileId;
        m_files[file.fileId] = file;
    }
    return true;
}

// open, initiate and complete must all build the key here, or known content would not be
// recognised. The colon cannot occur in a hex digest, so digest and size stay apart.
std::string UploadStore::contentKey(const std::string& md5, int64_t size)
{
    return md5 + ":" + std::to_string(size);
}

ServiceError UploadStore::initiate(const Announcement& announcement, InitResult* result)
{
    std::string why;
    if (!validFileName(announcement.fileName, &why))
        return ServiceError::make(400, errors::BadFileName, why);
    if (announcement.size < 0)
        return ServiceError::make(400, errors::BadSize, "size must be a whole number of bytes, 0 or more");
    if (announcement.size > m_maxUploadSize)
        return ServiceError::make(413, errors::UploadTooLarge,
                                  "upload too large: " + std::to_string(announcement.size)
                                      + " bytes announced, this service accepts at most "
                                      + std::to_string(m_maxUploadSize));
    if (!Md5Digest::isValidHex(announcement.md5))
        return ServiceError::make(400, errors::BadDigest, "md5 must be 32 lower-case hexadecimal digits");

    std::lock_guard<std::mutex> lock(m_mutex);
    const auto held = m_byContent.find(contentKey(announcement.md5, announcement.size));
    // Nothing is stored in this case, so the file keeps the name it was first uploaded under,
    // whatever name is announced now.
    if (held != m_byContent.end()) {
        result->fileId = held->second;
        return ServiceError();
    }
    // Comes after the lookup above, so content already held is answered even when the limit is
    // reached.
    if (int(m_uploads.size()) >= m_maxOpenUploads)
        return ServiceError::make(429, errors::TooManyUploads,
                                  "too many unfinished uploads; finish or abandon one and try again later");

    auto upload = std::make_unique<Upload>();
    upload->id = RandomId::generate(kUploadPrefix);
    upload->announcement = announcement;
    upload->path = (fs::path(m_directory) / "uploads" / (upload->id + ".part")).string();
    upload->file = std::fopen(upload->path.c_str(), "wb");
    if (!upload->file)
        return ServiceError::make(500, errors::Internal, "the service cannot store uploads at the moment");
    upload->lastActivity = Clock::now();
    result->uploadId = upload->id;
    // std::move is only a cast here; the pointer changes hands inside the assignment, after
    // upload->id has served as the key.
    m_uploads[upload->id] = std::move(upload);
    return ServiceError();
}

ServiceError UploadStore::addPart(const std::string& uploadId, int64_t chunkNumber, const std::string& base64,
                                  PartResult* result)
{
    // Decoding needs no lock and is the costly part of a request.
    std::string bytes;
    // A decoding failure is reported only after the id lookup, so an unknown upload gets 404 even
    // when its data is bad.
    const bool decoded = Base64::decode(base64, &bytes);

    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_uploads.find(uploadId);
    if (it == m_uploads.end())
        return ServiceError::make(404, errors::UnknownUpload,
                                  "unknown upload id: it was never issued, is finished or expired; start a new upload");
    Upload& upload = *it->second;
    // Refused parts count as activity too and put off the expiry of the upload.
    upload.lastActivity = Clock::now();
    if (!decoded)
        return ServiceError::make(400, errors::BadBase64,
                                  "data of part " + std::to_string(chunkNumber)
                                      + " is not valid standard Base64 (RFC 4648, padded, no line breaks)");

    // If the answer to part 3 got lost and the client sends part 3 again, it gets the unchanged
    // byte count. The test for > 0 keeps part 0 from passing as a repeat while nothing has been
    // received; it falls through to the order check, which expects part 1.
    if (chunkNumber == upload.lastChunkNumber && chunkNumber > 0) {
        if (Md5Digest::of(bytes) != upload.lastChunkMd5)
            return ServiceError::make(409, errors::PartConflict,
                                      "part " + std::to_string(chunkNumber)
                                          + " was already received with other content");
        result->received = upload.received;
        result->repeated = true;
        return ServiceError();
    }
    if (chunkNumber != upload.lastChunkNumber + 1)
        return ServiceError::make(409, errors::PartOutOfOrder,
                                  "part out of order: expected part " + std::to_string(upload.lastChunkNumber + 1)
                                      + ", got " + std::to_string(chunkNumber));
    // Only an upper bound: a shorter part is accepted at any position.
    if (int64_t(bytes.size()) > m_chunkSize)
        return ServiceError::make(400, errors::ChunkTooLarge,
                                  "part " + std::to_string(chunkNumber) + " carries " + std::to_string(bytes.size())
                                      + " bytes, more than the chunk size " + std::to_string(m_chunkSize));
    // With 10 bytes announced and 8 received, a part of 3 bytes is refused because 11 > 10. The
    // upload stays open.
    if (upload.received + int64_t(bytes.size()) > upload.announcement.size)
        return ServiceError::make(400, errors::ChunkTooLarge,
                                  "part " + std::to_string(chunkNumber) + " goes past the announced size of "
                                      + std::to_string(upload.announcement.size) + " bytes");
    // A file announced with size 0 needs no parts and can go straight to complete.
    if (bytes.empty())
        return ServiceError::make(400, errors::BadRequest, "part " + std::to_string(chunkNumber) + " carries no data");
    if (std::fwrite(bytes.data(), 1, bytes.size(), upload.file) != bytes.size())
        return ServiceError::make(500, errors::Internal, "the service could not store the part; try again later");
    // The digest depends on the order of the bytes, which the check of the part number above
    // guarantees.
    upload.digest.add(bytes);
    upload.received += int64_t(bytes.size());
    upload.lastChunkNumber = chunkNumber;
    upload.lastChunkMd5 = Md5Digest::of(bytes);
    result->received = upload.received;
    result->repeated = false;
    return ServiceError();
}

// Once the id is found, each way out of this method ends the upload, so a second call with the
// same id gets 404. After a success, initiate with the same digest and size returns the file id
// again.
ServiceError UploadStore::complete(const std::string& uploadId, std::string* fileId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_uploads.find(uploadId);
    if (it == m_uploads.end())
        return ServiceError::make(404, errors::UnknownUpload,
                                  "unknown upload id: it was never issued, is finished or expired; start a new upload");
    Upload& upload = *it->second;
    if (upload.received != upload.announcement.size) {
        // The message is built before the removal, because removing the upload destroys the object
        // that the reference points to.
        const ServiceError error = ServiceError::make(
            422, errors::SizeMismatch,
            "size mismatch: " + std::to_string(upload.received) + " bytes received, "
                + std::to_string(upload.announcement.size) + " announced; upload the file again");
        removeUploadLocked(uploadId);
        return error;
    }
    const std::string md5 = upload.digest.hex();
    if (md5 != upload.announcement.md5) {
        const ServiceError error = ServiceError::make(
            422, errors::DigestMismatch,
            "digest mismatch: the received bytes have MD5 " + md5 + ", " + upload.announcement.md5
                + " was announced; upload the file again");
        removeUploadLocked(uploadId);
        return error;
    }
    // fclose writes out what is still buffered, so a late write error shows up here, before the
    // file is published.
    const bool closed = std::fclose(upload.file) == 0;
    upload.file = nullptr;
    if (!closed) {
        removeUploadLocked(uploadId);
        return ServiceError::make(500, errors::Internal, "the service could not store the file; try again later");
    }

    const std::string key = contentKey(md5, upload.announcement.size);
    const auto held = m_byContent.find(key);
    if (held != m_byContent.end()) {
        // The same content finished meanwhile through another upload: keep one copy.
        *fileId = held->second;
        removeUploadLocked(uploadId);
        return ServiceError();
    }

    StoredFile file;
    file.fileId = RandomId::generate(kFilePrefix);
    file.fileName = upload.announcement.fileName;
    file.md5 = md5;
    file.size = upload.announcement.size;
    const fs::path filesDir = fs::path(m_directory) / "files";
    file.path = (filesDir / (file.fileId + ".pdf")).string();
    std::error_code ec;
    // Both folders lie under m_directory, so the file is moved by name.
    fs::rename(upload.path, file.path, ec);
    if (ec) {
        removeUploadLocked(uploadId);
        return ServiceError::make(500, errors::Internal, "the service could not store the file; try again later");
    }
    {
        // The layout must match what open parses: digest and size on the first line, the file name
        // on the second. The inner block closes the stream before the maps are updated.
        std::ofstream meta(filesDir / (file.fileId + ".meta"));
        meta << file.md5 << ' ' << file.size << '\n' << file.fileName << '\n';
    }
    // Erased directly, since the .part file has already been renamed. The reference upload dangles
    // from here on; key and file are copies.
    m_uploads.erase(it);
    m_byContent[key] = file.fileId;
    m_files[file.fileId] = file;
    *fileId = file.fileId;
    return ServiceError();
}

// Hands out a copy made under the lock, so the caller keeps no reference into the map.
bool UploadStore::findFile(const std::string& fileId, StoredFile* file) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_files.find(fileId);
    if (it == m_files.end())
        return false;
    *file = it->second;
    return true;
}

int UploadStore::openUploads() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_uploads.size());
}

int UploadStore::removeStaleUploads(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int removed = 0;
    for (auto it = m_uploads.begin(); it != m_uploads.end();) {
        // The id is copied and the iterator advanced before the removal, because erasing a map
        // entry invalidates only iterators to that entry.
        const std::string id = it->first;
        ++it;
        // An upload idle for exactly the time limit goes as well.
        if (now - m_uploads[id]->lastActivity >= m_uploadTtl) {
            removeUploadLocked(id);
            ++removed;
        }
    }
    return removed;
}

// The caller must hold m_mutex; std::mutex is not recursive, so locking again here would be an
// error. An unknown id is ignored.
void UploadStore::removeUploadLocked(const std::string& uploadId)
{
    const auto it = m_uploads.find(uploadId);
    if (it == m_uploads.end())
        return;
    // Copied because the erase below destroys the Upload that holds it.
    const std::string path = it->second->path;
    m_uploads.erase(it); // closes the file first
    std::error_code ec;
    // A failure is ignored; open clears leftovers from this folder at the next start.
    fs::remove(path, ec);
}

} // namespace aiservice
