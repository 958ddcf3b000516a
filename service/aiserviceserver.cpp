/*
 * Answers uploads, recognition requests and document downloads over HTTP. Each request passes the
 * access policy first; then a handler in Private reads it, calls the upload store and answers with
 * JSON. A client announces a file, sends its parts, completes it, asks for its format and fetches
 * the ndc document from the link it gets. Recognition results are shared through a map keyed by
 * file id, which a janitor thread clears of expired entries. start() prepares the store,
 * recognition and socket before it launches threads, and stop() ends workers, server and janitor
 * in that order.
 */
#include "aiserviceserver.h"

#include "accesspolicy.h"
#include "contentdigest.h"
#include "headingclassifier.h"
#include "headingfeatures.h"
#include "recognizer.h"
#include "uploadstore.h"
#include "workerpool.h"

#include <httplib.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace aiservice {

namespace {

const char kUploadsPath[] = "/office/v5/ai/ext/file/uploads";
const char kPartsPath[] = "/office/v5/ai/ext/file/uploads/parts";
const char kCompletePath[] = "/office/v5/ai/ext/file/uploads/complete";
const char kFormatPath[] = "/office/v5/ai/generator/document/format";
// Used for the download route and for the link that format() builds, so both change together.
const char kNdcPrefix[] = "/office/v5/ai/ndc/";
const char kClientIdHeader[] = "X-Client-Id";

std::string jsonText(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

void answer(httplib::Response& res, const QJsonObject& object)
{
    res.status = 200;
    res.set_content(jsonText(object), "application/json");
}

void answerError(httplib::Response& res, const ServiceError& error)
{
    QJsonObject body;
    body.insert(QStringLiteral("error_code"), error.code);
    body.insert(QStringLiteral("error_message"), QString::fromStdString(error.message));
    res.status = error.status;
    res.set_content(jsonText(body), "application/json");
}

// Returns an empty error on success. On failure *body keeps its empty object, so handlers may go
// on reading values from it without a check of their own.
ServiceError parseBody(const httplib::Request& req, QJsonObject* body)
{
    // Qt's byte arrays are indexed by int: a larger body (possible with a huge --chunk-size)
    // cannot be parsed at all.
    if (req.body.size() > size_t(std::numeric_limits<int>::max()))
        return ServiceError::make(413, errors::UploadTooLarge, "request body too large to parse");
    // fromRawData() wraps the request's bytes without copying them, which holds because req
    // outlives the parse.
    QJsonParseError parseError;
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(req.body.data(), int(req.body.size())), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return ServiceError::make(400, errors::BadRequest, "the request body must be a JSON object");
    *body = document.object();
    return ServiceError();
}

// A whole number given as a JSON number or as decimal text.
bool readInteger(const QJsonValue& value, int64_t* out)
{
    // 1048576 passes, while 1.5 fails because its floor is 1. The bound of 9e15 lies below 2^53,
    // up to which a double holds every whole number exactly.
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (d != std::floor(d) || std::fabs(d) > 9e15)
            return false;
        *out = int64_t(d);
        return true;
    }
    // Text carries the full 64-bit range. A failed conversion still writes to *out, so callers
    // must go by the return value. Negative numbers pass and are left to the caller.
    if (value.isString()) {
        bool ok = false;
        *out = value.toString().toLongLong(&ok);
        return ok;
    }
    return false;
}

// missing("size", "a whole number of bytes") reads: "size" must be a whole number of bytes. It
// serves absent keys and values of the wrong type alike.
ServiceError missing(const char* key, const char* what)
{
    return ServiceError::make(400, errors::BadRequest, std::string("\"") + key + "\" must be " + what);
}

// The scheme is compared with its case. A header with nothing after "Bearer " gives an empty
// token, the same as no header.
std::string bearerToken(const httplib::Request& req)
{
    const std::string value = req.get_header_value("Authorization");
    const std::string scheme = "Bearer ";
    if (value.size() <= scheme.size() || value.compare(0, scheme.size(), scheme) != 0)
        return std::string();
    return value.substr(scheme.size());
}

// Whose request this is: a digest of the credentials it carries (the bearer token and the
// client id the copilot channel makes up per process), so that nothing secret is stored.
// Empty for a request without either; such requests own their uploads, but are never
// matched to content held.
std::string ownerOf(const httplib::Request& req)
{
    const std::string token = bearerToken(req);
    const std::string client = req.get_header_value(kClientIdHeader);
    if (token.empty() && client.empty())
        return std::string();
    // The line break keeps the two parts apart: token "ab" with client "c" and token "a" with
    // client "bc" would otherwise give the same digest.
    const std::string credentials = token + '\n' + client;
    ContentDigest digest;
    digest.add(credentials.data(), credentials.size());
    std::string md5, sha256;
    digest.finish(&md5, &sha256);
    return sha256;
}

// Answers both for an id that is not stored and for one that belongs to another client, so the
// reply does not tell the two cases apart.
ServiceError unknownFile(const std::string& fileId)
{
    return ServiceError::make(404, errors::UnknownFile,
                              "unknown file id " + fileId
                                  + ": it was never uploaded by this client or has expired; upload the file first "
                                    "and use its upload_file_id");
}

// The address a socket is bound to, as text ("127.0.0.1", "::").
std::string socketAddress(int socket)
{
    // Large enough for either address family. A failed call or another family yields an empty
    // string.
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::string();
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
    return text;
}

} // namespace

// Handlers run on the HTTP pool's threads and sweep() on the janitor's. What they change together
// is guarded: recognitions by recognitionsMutex, stopping by janitorMutex, and the count of
// waiting requests by being atomic. start() fills members such as store and access before it
// launches those threads.
struct Server::Private {
    ServerSettings settings;
    LogHook log;
    // Called from several request threads at once when different files are recognised, so the
    // function must allow that.
    RecognitionFunction recognize;
    std::shared_ptr<WorkerPool> workers;
    httplib::Server http;
    std::unique_ptr<UploadStore> store;
    std::shared_ptr<const HeadingClassifier> classifier;
    std::string modelPath;
    std::thread serving;
    std::thread janitor;
    std::mutex janitorMutex;
    std::condition_variable janitorWake;
    bool stopping = false;
    // Read and written without a lock, so start() and stop() must not be called at the same time
    // from different threads.
    bool running = false;
    // True only while dataDir is a temporary folder made by start(); a folder named in the
    // settings is not deleted.
    bool ownsDataDir = false;
    std::string dataDir;
    int port = 0;
    std::string boundAddress;
    AccessPolicy access;

    // The outcome shared by all requests for one file. The other fields mean something only while
    // error is empty.
    struct Recognition {
        ServiceError error;
        std::string ndcId;
        std::string formattingData;
        size_t pages = 0, blocks = 0, headings = 0;
    };
    // Guards the map alone. Recognitions run without it, or one long file would hold up requests
    // for all others.
    std::mutex recognitionsMutex;
    std::map<std::string, std::shared_future<Recognition>> recognitions; // by file id
    std::atomic<int> formatRequestsWaiting { 0 };

    // Called from request threads and the janitor, so the hook must cope with calls at the same
    // time.
    void logLine(const std::string& line)
    {
        if (log)
            log(line);
    }

    std::string publicBase(const httplib::Request& req) const
    {
        // Answer with the address the client used, so the ndc link works from where it
        // came; only a Host that names this service gets this far.
        const std::string host = req.get_header_value("Host");
        if (access.isOwnHost(host))
            return "http://" + host;
        return baseUrl();
    }

    // True means that the response is already filled in and no handler may run.
    bool refused(const httplib::Request& req, httplib::Response& res) const
    {
        AccessPolicy::Request request;
        request.method = req.method;
        request.path = req.path;
        request.host = req.get_header_value("Host");
        request.origin = req.get_header_value("Origin");
        request.contentType = req.get_header_value("Content-Type");
        request.authorization = req.get_header_value("Authorization");
        const ServiceError error = access.check(request);
        if (!error)
            return false;
        // HTTP requires a 401 answer to name the scheme the client should authenticate with.
        if (error.status == 401)
            res.set_header("WWW-Authenticate", "Bearer");
        answerError(res, error);
        return true;
    }

    std::string baseUrl() const
    {
        // A wildcard address can be listened on but is no address to connect to, so the loopback
        // address of the same family takes its place.
        std::string host = settings.listenAddress;
        if (host == "0.0.0.0" || host.empty())
            host = "127.0.0.1";
        else if (host == "::")
            host = "::1";
        if (host.find(':') != std::string::npos)
            host = "[" + host + "]";
        return "http://" + host + ":" + std::to_string(port);
    }

    // Announces a file. Each check runs only while no error is set, so the client hears of the
    // first thing wrong and the store sees only complete announcements.
    void initiate(const httplib::Request& req, httplib::Response& res)
    {
        QJsonObject body;
        ServiceError error = parseBody(req, &body);
        UploadStore::Announcement announcement;
        if (!error) {
            if (!body.value(QStringLiteral("file_name")).isString())
                error = missing("file_name", "a string");
            else if (!readInteger(body.value(QStringLiteral("size")), &announcement.size))
                error = missing("size", "a whole number of bytes");
            else if (!body.value(QStringLiteral("md5")).isString())
                error = missing("md5", "a string of 32 lower-case hexadecimal digits");
        }
        UploadStore::InitResult result;
        if (!error) {
            announcement.owner = ownerOf(req);
            announcement.fileName = body.value(QStringLiteral("file_name")).toString().toStdString();
            announcement.md5 = body.value(QStringLiteral("md5")).toString().toStdString();
            error = store->initiate(announcement, &result);
        }
        if (error)
            return answerError(res, error);
        QJsonObject out;
        // A file id means that no parts are needed and the client can go straight to format().
        // Otherwise it gets an upload id and the chunk size to cut the file by.
        if (!result.fileId.empty()) {
            out.insert(QStringLiteral("upload_file_id"), QString::fromStdString(result.fileId));
            out.insert(QStringLiteral("file_name"), QString::fromStdString(announcement.fileName));
            out.insert(QStringLiteral("size"), double(announcement.size));
        } else {
            out.insert(QStringLiteral("upload_id"), QString::fromStdString(result.uploadId));
            out.insert(QStringLiteral("chunk_size"), double(store->chunkSize()));
        }
        answer(res, out);
    }

    // Takes one numbered chunk of an open upload. The Base64 text goes to the store as it came;
    // nothing is decoded here.
    void part(const httplib::Request& req, httplib::Response& res)
    {
        QJsonObject body;
        ServiceError error = parseBody(req, &body);
        int64_t chunkNumber = 0;
        if (!error) {
            if (!body.value(QStringLiteral("upload_id")).isString())
                error = missing("upload_id", "a string");
            else if (!readInteger(body.value(QStringLiteral("chunk_number")), &chunkNumber) || chunkNumber < 1)
                error = missing("chunk_number", "a whole number from 1");
            else if (!body.value(QStringLiteral("data")).isString())
                error = missing("data", "a Base64 string");
        }
        UploadStore::PartResult result;
        // Read before the error check because the answer repeats it. With a bad body it is just an
        // empty string that goes nowhere.
        const QString uploadId = body.value(QStringLiteral("upload_id")).toString();
        if (!error)
            error = store->addPart(ownerOf(req), uploadId.toStdString(), chunkNumber,
                                   body.value(QStringLiteral("data")).toString().toStdString(), &result);
        if (error)
            return answerError(res, error);
        QJsonObject out;
        out.insert(QStringLiteral("upload_id"), uploadId);
        out.insert(QStringLiteral("chunk_number"), double(chunkNumber));
        out.insert(QStringLiteral("received_size"), double(result.received));
        answer(res, out);
    }

    // Closes an upload. The id returned is the one that format() expects as theme_id.
    void complete(const httplib::Request& req, httplib::Response& res)
    {
        QJsonObject body;
        ServiceError error = parseBody(req, &body);
        if (!error && !body.value(QStringLiteral("upload_id")).isString())
            error = missing("upload_id", "a string");
        std::string fileId;
        if (!error)
            error = store->complete(ownerOf(req), body.value(QStringLiteral("upload_id")).toString().toStdString(),
                                    &fileId);
        if (error)
            return answerError(res, error);
        QJsonObject out;
        out.insert(QStringLiteral("upload_file_id"), QString::fromStdString(fileId));
        answer(res, out);
    }

    // Never throws: whatever goes wrong becomes the answer of every request waiting for it.
    Recognition runRecognition(const UploadStore::StoredFile& file)
    {
        Recognition recognition;
        try {
            // The exception's text goes to the log only; clients get a general sentence.
            recognition = recognizeFile(file);
        } catch (const std::exception& e) {
            logLine("recognition of " + file.fileId + " failed: " + e.what());
            recognition = Recognition();
            recognition.error = ServiceError::make(500, errors::Internal,
                                                   "the recognition failed inside the service; try again later");
        } catch (...) {
            // Also covers exceptions not derived from std::exception. One that escaped would
            // destroy the promise in format() unfulfilled and leave a broken future in the map.
            logLine("recognition of " + file.fileId + " failed");
            recognition = Recognition();
            recognition.error = ServiceError::make(500, errors::Internal,
                                                   "the recognition failed inside the service; try again later");
        }
        return recognition;
    }

    // Recognises the file, refuses one without text, stores the ndc document and only then copies
    // the remaining results, so a success always has a stored document behind it.
    Recognition recognizeFile(const UploadStore::StoredFile& file)
    {
        Recognition recognition;
        Recognizer::Result result;
        const auto started = std::chrono::steady_clock::now();
        recognition.error = recognize(file.path, &result);
        if (recognition.error)
            return recognition;
        if (result.blockCount == 0) {
            // Nothing to find headings in; saying so beats an empty catalog the client
            // cannot explain.
            recognition.error = ServiceError::make(422, errors::NoText,
                "the PDF holds no text on any of its " + std::to_string(result.pageCount)
                    + " pages (scanned pages need text recognition first)");
            return recognition;
        }
        // The document goes to the store and only its id stays in memory, which is why
        // stillStored() has to look for it before a result is used again.
        recognition.error = store->storeDocument(file.fileId, result.ndc, &recognition.ndcId);
        if (recognition.error)
            return recognition;
        recognition.formattingData = result.formattingData;
        recognition.pages = result.pageCount;
        recognition.blocks = result.blockCount;
        recognition.headings = result.headingCount;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        logLine("recognised " + file.fileId + ": " + std::to_string(result.pageCount) + " pages, "
                + std::to_string(result.blockCount) + " blocks, " + std::to_string(result.headingCount) + " headings in "
                + std::to_string(ms) + " ms");
        return recognition;
    }

    // Answers with the headings of an uploaded file. The first request for a file runs the
    // recognition on its own thread; others for the same file wait for that result or find it
    // ready.
    void format(const httplib::Request& req, httplib::Response& res)
    {
        QJsonObject body;
        ServiceError error = parseBody(req, &body);
        // A missing or mistyped member gives an empty object, so the checks below report it as a
        // missing field.
        const QJsonObject theme = body.value(QStringLiteral("theme_params")).toObject();
        const QJsonObject doc = body.value(QStringLiteral("doc_params")).toObject();
        if (!error && !theme.value(QStringLiteral("theme_id")).isString())
            error = missing("theme_params.theme_id", "the upload file id, a string");
        if (!error && doc.value(QStringLiteral("format_type")).toString() != QLatin1String("catalog"))
            error = ServiceError::make(400, errors::BadFormatType,
                                       "doc_params.format_type must be \"catalog\", the only format this service "
                                       "recognises");
        UploadStore::StoredFile file;
        const std::string fileId = theme.value(QStringLiteral("theme_id")).toString().toStdString();
        // Knowing a file id is not enough: the credentials must give the same owner digest as
        // those the file was uploaded with.
        if (!error && (!store->findFile(fileId, &file) || file.owner != ownerOf(req)))
            error = unknownFile(fileId);
        if (error)
            return answerError(res, error);

        // One recognition per file, also when two requests for it arrive at once; a stored
        // result answers every later request.
        std::shared_future<Recognition> future;
        // True for the one request that put the future into the map and therefore has to fulfil
        // the promise.
        bool mine = false;
        std::promise<Recognition> promise;
        {
            // Lookup and insertion share one lock; between two separate ones a second request
            // could start the same recognition.
            std::lock_guard<std::mutex> lock(recognitionsMutex);
            auto found = recognitions.find(fileId);
            if (found != recognitions.end() && !stillStored(found->second)) {
                recognitions.erase(found); // its ndc document has expired: recognise again
                found = recognitions.end();
            }
            if (found != recognitions.end()) {
                future = found->second;
            } else {
                future = promise.get_future().share();
                recognitions[fileId] = future;
                mine = true;
            }
        }
        // Counts in its constructor and down in its destructor, so every way out of the handler is
        // covered, early returns and exceptions included.
        struct Waiting {
            std::atomic<int>& count;
            explicit Waiting(std::atomic<int>& c) : count(c) { ++count; }
            ~Waiting() { --count; }
        } waiting(formatRequestsWaiting);
        if (mine) {
            // Runs without the lock. Requests for the same file block in get() below, each holding
            // a thread of the HTTP pool meanwhile.
            Recognition recognition = runRecognition(file);
            // Failures of the service and crashes (a worker killed from outside, say) are
            // worth another try; limits and unreadable files are not.
            if (recognition.error
                && (recognition.error.status >= 500 || recognition.error.code == errors::RecognitionCrashed)) {
                // A 503 is forgotten here, so the next request tries again, while a 422 for a PDF
                // without text stays and is repeated. Requests that already hold the future still
                // get this failure.
                std::lock_guard<std::mutex> lock(recognitionsMutex);
                recognitions.erase(fileId); // worth another try later
            }
            promise.set_value(std::move(recognition));
        }
        // The reference points into the shared state, which the local future keeps alive even if
        // the janitor erases the map entry meanwhile.
        const Recognition& recognition = future.get();
        if (recognition.error.status == 503)
            res.set_header("Retry-After", "5");
        if (recognition.error)
            return answerError(res, recognition.error);
        // Put together as text because formattingData already is JSON; parsing it just to write it
        // out again would cost time on large documents.
        const std::string text = "{\"pdf_ndc_path\":\"" + publicBase(req) + kNdcPrefix + recognition.ndcId
            + ".json\",\"formatting_data\":" + recognition.formattingData + ",\"page_count\":"
            + std::to_string(recognition.pages) + ",\"block_count\":" + std::to_string(recognition.blocks) + "}";
        res.status = 200;
        res.set_content(text, "application/json");
    }

    // A finished recognition whose document is still there; one still running counts too.
    bool stillStored(const std::shared_future<Recognition>& future) const
    {
        // A wait of zero only polls. Blocking here would stall every format request, since both
        // callers hold recognitionsMutex.
        if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return true;
        const Recognition& recognition = future.get();
        std::string path;
        // A failure has no document that could expire, so it counts as stored and is repeated
        // until the file itself goes.
        return recognition.error || store->findDocument(recognition.ndcId, &path);
    }

    void ndc(const httplib::Request& req, httplib::Response& res)
    {
        // The route's pattern admits only letters, digits and hyphens, so the name holds neither a
        // dot nor a path separator.
        const std::string name = req.matches[1];
        std::string path;
        std::ifstream in;
        const bool found = store->findDocument(name, &path);
        if (found)
            in.open(path, std::ios::binary);
        // The janitor may delete the document between the lookup and the opening, so a failed open
        // gets the same answer as an unknown name.
        if (!found || !in)
            return answerError(res, ServiceError::make(404, errors::UnknownDocument,
                                                       "unknown or expired ndc document: documents are kept for "
                                                           + std::to_string(settings.keepSeconds)
                                                           + " s after their recognition; recognise the file again"));
        std::ostringstream content;
        content << in.rdbuf();
        res.status = 200;
        // The library gzips a bare "application/json" answer for every client that accepts
        // it; on a loopback connection that costs more time than the bytes it saves. The
        // same type with its charset spelled out goes as it is.
        const bool loopback = req.remote_addr.compare(0, 4, "127.") == 0 || req.remote_addr == "::1"
            || req.remote_addr.compare(0, 11, "::ffff:127.") == 0;
        res.set_content(content.str(), loopback ? "application/json; charset=utf-8" : "application/json");
    }

    // Body of the janitor thread; returns once stop() has set stopping.
    void sweep()
    {
        // A quarter of the shorter lifetime, kept within 1 to 60 seconds: 100 s gives 25, 3600 s
        // gives 900 and so 60, and 2 s gives 0 and so 1.
        const auto period =
            std::chrono::seconds(std::clamp(std::min(settings.uploadTtlSeconds, settings.keepSeconds) / 4, 1, 60));
        std::unique_lock<std::mutex> lock(janitorMutex);
        while (!stopping) {
            // The wait releases the mutex while it sleeps. The predicate ignores spurious wake-ups
            // and returns at once if stopping was set before the wait began.
            janitorWake.wait_for(lock, period, [this] { return stopping; });
            if (stopping)
                break;
            // Cleaning works on files and may take a while; without the lock held, stop() can set
            // its flag meanwhile.
            lock.unlock();
            try {
                // An exception leaving a thread function would end the process. A failed round is
                // logged instead, and the next one tries again.
                cleanUp();
            } catch (const std::exception& e) {
                logLine(std::string("clean-up failed: ") + e.what());
            }
            lock.lock();
        }
    }

    void cleanUp()
    {
        const int removed = store->removeStaleUploads(UploadStore::Clock::now());
        if (removed > 0)
            logLine("removed " + std::to_string(removed) + " abandoned uploads");
        const int expired = store->removeExpired(UploadStore::WallClock::now());
        if (expired > 0)
            logLine("removed " + std::to_string(expired) + " expired files and documents");
        // Comes after the removals above, so entries whose file or document has just expired go in
        // the same round. Requests still waiting on an erased entry hold their own copy of the
        // future.
        std::lock_guard<std::mutex> lock(recognitionsMutex);
        for (auto it = recognitions.begin(); it != recognitions.end();) {
            UploadStore::StoredFile file;
            if (!store->findFile(it->first, &file) || !stillStored(it->second))
                it = recognitions.erase(it);
            else
                ++it;
        }
    }

    // Uses the error_code form of remove_all because it is reached from destructors, where a throw
    // would end the process. Clearing the flag makes a second call do nothing.
    void removeOwnDataDir()
    {
        if (ownsDataDir && !dataDir.empty()) {
            std::error_code ec;
            fs::remove_all(dataDir, ec);
            ownsDataDir = false;
        }
    }
};

Server::Server(ServerSettings settings)
    : d(new Private)
{
    d->settings = std::move(settings);
}

// The threads must be joined before Private goes, since destroying a joinable std::thread
// terminates the process.
Server::~Server()
{
    stop();
}

// To be called before start(): the threads read the hook without a lock.
void Server::setLogHook(LogHook hook)
{
    d->log = std::move(hook);
}

// A function set before start() takes precedence over both the worker pool and the recognizer in
// this process.
void Server::setRecognitionFunction(RecognitionFunction recognize)
{
    d->recognize = std::move(recognize);
}

// Checks the settings, loads the model, opens the store, chooses how to recognise and binds the
// port before any thread runs. A failure returns false with *error set; calling it on a running
// server returns true and changes nothing.
bool Server::start(std::string* error)
{
    if (d->running)
        return true;
    ServerSettings& s = d->settings;
    if (s.chunkSize < 1 || s.maxUploadSize < 0 || s.threads < 0) {
        *error = "chunk size must be at least 1 byte, the upload limit and thread count not negative";
        return false;
    }
    if (s.token.empty() && !AccessPolicy::isLoopback(s.listenAddress)) {
        *error = "listening on " + s.listenAddress
            + " lets other machines in: give the service a token (--token-file) or listen on 127.0.0.1";
        return false;
    }
    // The model is loaded here also where workers recognise, so that a bad one stops the
    // service at start rather than every recognition later.
    if (!d->classifier) {
        // The classifier stays loaded after stop(), so a later start() does not read the model
        // again.
        auto classifier = std::make_shared<HeadingClassifier>();
        d->modelPath = s.modelPath.empty() ? HeadingClassifier::defaultModelPath() : s.modelPath;
        if (!classifier->load(d->modelPath, HeadingFeatures::names(), error))
            return false;
        d->classifier = std::move(classifier);
    }
    d->dataDir = s.dataDir;
    d->ownsDataDir = false;
    if (d->dataDir.empty()) {
        std::string pattern = (fs::temp_directory_path() / "ai-service-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            *error = "cannot create a temporary data folder";
            return false;
        }
        // mkdtemp() has replaced the X's in the buffer, so pattern now holds the real folder name.
        d->dataDir = pattern;
        d->ownsDataDir = true;
    }
    // From here on every failure removes the temporary folder again.
    struct FolderGuard {
        Private* p;
        bool keep = false;
        ~FolderGuard()
        {
            if (!keep)
                p->removeOwnDataDir();
        }
    } guard { d.get() };
    UploadStore::Limits limits;
    limits.chunkSize = s.chunkSize;
    limits.maxUploadSize = s.maxUploadSize;
    limits.maxOpenUploads = s.maxOpenUploads;
    // Here and for the two lifetimes below, a setting of zero or less is raised to 1.
    limits.maxOpenUploadsPerOwner = std::max(1, s.maxOpenUploadsPerClient);
    limits.uploadTtl = std::chrono::seconds(std::max(1, s.uploadTtlSeconds));
    limits.keep = std::chrono::seconds(std::max(1, s.keepSeconds));
    limits.maxStoredBytes = s.maxStoredBytes;
    d->store.reset(new UploadStore(d->dataDir, limits));
    if (!d->store->open(error))
        return false;
    // Zero asks for one thread per hardware thread. hardware_concurrency() may itself return 0
    // when the number is unknown, hence the lower bound.
    const int threads = s.threads > 0 ? s.threads : int(std::max(1u, std::thread::hardware_concurrency()));
    // Worker processes are used only if no function was set and both a worker count and a program
    // are given; otherwise recognition runs in this process.
    if (!d->recognize && s.workers > 0 && !s.workerProgram.empty()) {
        WorkerPool::Limits limits;
        limits.workers = s.workers;
        limits.queueLength = std::max(0, s.queueLength);
        limits.maxMemoryBytes = s.maxMemoryBytes;
        limits.maxSeconds = std::max(1, s.maxSeconds);
        limits.maxPages = s.maxPages;
        limits.maxDecompressedBytes = s.maxDecompressedBytes;
        // An explicit thread count applies to each worker. Otherwise the hardware threads are
        // shared out: 16 threads and 4 workers give 4 each, while 2 threads and 4 workers give 0,
        // raised to 1.
        const int perWorker = s.threads > 0 ? s.threads : std::max(1, threads / s.workers);
        d->workers = std::make_shared<WorkerPool>(
            s.workerProgram,
            std::vector<std::string> { "--threads", std::to_string(perWorker), "--ndc-layout",
                                       s.ndcLayout == NdcLayout::Plain ? "plain" : "wrapped", "--model",
                                       d->modelPath },
            limits, (fs::path(d->dataDir) / "work").string());
        // The lambda holds its own reference, so the pool lives as long as the function that uses
        // it.
        std::shared_ptr<WorkerPool> pool = d->workers;
        d->recognize = [pool](const std::string& path, Recognizer::Result* result) {
            return pool->recognize(path, result);
        };
    }
    if (!d->recognize) {
        // One recognizer serves all requests, which may call it from several threads at once.
        auto recognizer = std::make_shared<Recognizer>(threads, s.ndcLayout, d->classifier);
        d->recognize = [recognizer](const std::string& path, Recognizer::Result* result) {
            return recognizer->recognize(path, result);
        };
    }

    httplib::Server& http = d->http;
    // A format request keeps its thread until the recognition ends, so a minimum of four leaves
    // room for uploads and downloads on small machines.
    http.new_task_queue = [threads] { return new httplib::ThreadPool(size_t(std::max(4, threads))); };
    // A part is a chunk in Base64 plus its JSON frame.
    http.set_payload_max_length(size_t(s.chunkSize) / 3 * 4 + 8 + (1 << 20));
    // The handlers and threads keep this bare pointer; it stays valid because the destructor stops
    // and joins them before Private is destroyed.
    Private* p = d.get();
    // Wraps a handler so that its status and duration are logged. If the handler throws, the line
    // is skipped and the exception handler below answers.
    auto logged = [p](void (Private::*handler)(const httplib::Request&, httplib::Response&)) {
        return [p, handler](const httplib::Request& req, httplib::Response& res) {
            const auto started = std::chrono::steady_clock::now();
            (p->*handler)(req, res);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()
                                                                                  - started)
                                .count();
            p->logLine(req.method + " " + req.path + " -> " + std::to_string(res.status) + " (" + std::to_string(ms)
                       + " ms)");
        };
    };
    http.Post(kUploadsPath, logged(&Private::initiate));
    http.Post(kPartsPath, logged(&Private::part));
    http.Post(kCompletePath, logged(&Private::complete));
    http.Post(kFormatPath, logged(&Private::format));
    http.Get(std::string(kNdcPrefix) + "([A-Za-z0-9-]+)\\.json", logged(&Private::ndc));
    http.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        // The library calls this for every error status, also for those a handler has answered,
        // whose body must not be replaced.
        if (!res.body.empty())
            return;
        // The library refuses an oversized body before a handler runs, so the explanation has to
        // be added here.
        if (res.status == 413)
            return answerError(res, ServiceError::make(413, errors::UploadTooLarge,
                                                       "request body too large: send at most chunk_size bytes a part"));
        answerError(res, ServiceError::make(res.status == 404 ? 404 : res.status,
                                            res.status == 404 ? errors::NotFound : errors::BadRequest,
                                            "no such API: " + req.method + " " + req.path));
    });
    // The exception itself is not passed on to the client.
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        answerError(res, ServiceError::make(500, errors::Internal, "internal error of the service"));
    });

    // The library listens with a backlog of 5, too few for a burst of clients that
    // connect at once; the socket is listened on again with the system's limit. The
    // library keeps the callback, so it owns what it writes to.
    auto listening = std::make_shared<int>(-1);
    http.set_socket_options([listening](socket_t sock) {
        // Setting a callback replaces the library's own, so its default options have to be applied
        // by hand.
        httplib::default_socket_options(sock);
        *listening = int(sock);
    });
    // Headers and bodies go out in separate writes; without this each answer would wait
    // for the client's delayed acknowledgement of the first.
    http.set_tcp_nodelay(true);
    // Port 0 lets the system choose, and the call returns the number or a negative value. The
    // other branch is brought to the same form so that one check serves both.
    if (s.port == 0) {
        d->port = http.bind_to_any_port(s.listenAddress);
    } else {
        d->port = http.bind_to_port(s.listenAddress, s.port) ? s.port : -1;
    }
    if (d->port <= 0) {
        *error = "cannot listen on " + s.listenAddress + ":" + std::to_string(s.port);
        return false;
    }
    // Still -1 if the callback never ran; the backlog and the bound address are then left as they
    // are.
    const int listeningSocket = *listening;
    if (listeningSocket >= 0) {
        ::listen(listeningSocket, SOMAXCONN);
        d->boundAddress = socketAddress(listeningSocket);
    }
    // Created only after binding, because with port 0 the real port is not known earlier.
    d->access = AccessPolicy(s.token, s.allowedHosts, d->port);
    // Runs before routing, so a refused request reaches no handler, and unknown paths are checked
    // as well.
    http.set_pre_routing_handler([p](const httplib::Request& req, httplib::Response& res) {
        return p->refused(req, res) ? httplib::Server::HandlerResponse::Handled
                                    : httplib::Server::HandlerResponse::Unhandled;
    });
    // Reset before the janitor starts; a value left from an earlier stop() would end it at once.
    d->stopping = false;
    d->serving = std::thread([p] {
        try {
            p->http.listen_after_bind();
        } catch (const std::exception& e) {
            p->logLine(std::string("serving stopped: ") + e.what());
        }
    });
    d->janitor = std::thread([p] { p->sweep(); });
    d->running = true;
    // From here the temporary folder belongs to the running server, and stop() removes it.
    guard.keep = true;
    // stop() only reaches a server that has entered its accept loop; wait for that here, so
    // that a start() followed at once by stop() cannot hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!http.is_running() && d->serving.joinable() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    return true;
}

// Does nothing unless the server is running, so calling it twice or before start() has no effect.
void Server::stop()
{
    if (!d->running)
        return;
    // Workers first: the requests that wait for them are answered at once, so that the
    // serving threads can end.
    if (d->workers)
        d->workers->stop();
    // Makes listen_after_bind() return, which lets the serving thread be joined.
    d->http.stop();
    if (d->serving.joinable())
        d->serving.join();
    {
        // The flag changes under the mutex; otherwise the janitor could test it, miss the
        // notification and sleep for a whole period more.
        std::lock_guard<std::mutex> lock(d->janitorMutex);
        d->stopping = true;
    }
    d->janitorWake.notify_all();
    if (d->janitor.joinable())
        d->janitor.join();
    d->running = false;
    // Comes last, when neither request threads nor the janitor use the store's files any more.
    d->removeOwnDataDir();
}

// Zero before start(), then the port really bound, also where the settings asked for port 0.
int Server::port() const
{
    return d->port;
}

std::string Server::baseUrl() const
{
    return d->baseUrl();
}

// The numeric address the socket got, wildcards included, whereas baseUrl() replaces those with a
// loopback address.
std::string Server::boundAddress() const
{
    return d->boundAddress;
}

const ServerSettings& Server::settings() const
{
    return d->settings;
}

std::string Server::dataDir() const
{
    return d->dataDir;
}

// Includes the request that runs the recognition itself, not only those waiting for its result.
int Server::formatRequestsWaiting() const
{
    return d->formatRequestsWaiting.load();
}

// Null before start() and wherever recognition does not go through worker processes. The server
// keeps ownership.
WorkerPool* Server::workerPool()
{
    return d->workers.get();
}

// To be called only after start() has created the store, as there is nothing to refer to before
// that.
UploadStore& Server::uploads()
{
    return *d->store;
}

} // namespace aiservice
