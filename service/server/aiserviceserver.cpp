/*
 * Runs the HTTP service that takes PDF uploads in parts, has their headings recognised and hands
 * out the resulting ndc documents. A request is first judged by its head in refused, then routed
 * by handle: initiate, part and complete pass uploads to the UploadStore, format joins or starts a
 * recognition, and ndc returns a stored document. A recognition runs on a detached thread, and
 * finish answers the requests waiting for it. The map of recognitions and their running count are
 * shared between threads under recognitionsMutex, while a janitor thread clears out what has
 * expired. start builds the parts in order of need, and stop takes them down with the recognitions
 * first and the data folder last.
 */
#include "aiserviceserver.h"

#include "accesspolicy.h"
#include "contentdigest.h"
#include "durablefile.h"
#include "headingmodelfile.h"
#include "httpexchange.h"
#include "httpserver.h"
#include "inprocessrecognition.h"
#include "randomid.h"
#include "uploadpartbody.h"
#include "uploadstore.h"
#include "workerpool.h"

#include <QJsonDocument>
#include <QJsonObject>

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
#include <thread>

namespace fs = std::filesystem;

namespace aiservice {

namespace {

const char kUploadsPath[] = "/office/v5/ai/ext/file/uploads";
const char kPartsPath[] = "/office/v5/ai/ext/file/uploads/parts";
const char kCompletePath[] = "/office/v5/ai/ext/file/uploads/complete";
const char kFormatPath[] = "/office/v5/ai/generator/document/format";
// The slash at the end is needed: formatAnswer appends the document's id directly, and ndc takes
// all that follows the prefix as the file name.
const char kNdcPrefix[] = "/office/v5/ai/ndc/";
const char kClientIdHeader[] = "X-Client-Id";

std::string jsonText(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

ServiceError parseBody(const HttpRequest& req, QJsonObject* body)
{
    // Qt's byte arrays are indexed by int: a larger body (possible with a huge --chunk-size)
    // cannot be parsed at all.
    if (req.body.size() > size_t(std::numeric_limits<int>::max()))
        return ServiceError::make(413, errors::UploadTooLarge, "request body too large to parse");
    // fromRawData wraps the request's bytes without copying them, so req.body has to stay in place
    // and unchanged while it is parsed.
    QJsonParseError parseError;
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(req.body.data(), int(req.body.size())), &parseError);
    // Valid JSON that is not an object, such as an array, is refused too, since the handlers look
    // up their fields by name.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return ServiceError::make(400, errors::BadRequest, "the request body must be a JSON object");
    *body = document.object();
    return ServiceError();
}

// A whole number given as a JSON number or as decimal text.
bool readInteger(const QJsonValue& value, int64_t* out)
{
    if (value.isDouble()) {
        const double d = value.toDouble();
        // 9e15 lies just below 2^53 (about 9.007e15), up to which a double holds each whole number
        // exactly. 3.5 differs from its floor of 3 and is refused.
        if (d != std::floor(d) || std::fabs(d) > 9e15)
            return false;
        *out = int64_t(d);
        return true;
    }
    // Decimal text serves numbers a client would rather not send as a double. When it does not
    // parse, *out has still been overwritten, with 0, so callers have to go by the returned value.
    if (value.isString()) {
        bool ok = false;
        *out = value.toString().toLongLong(&ok);
        return ok;
    }
    return false;
}

// what completes the sentence: for "size" the client reads that it must be a whole number of
// bytes.
ServiceError missing(const char* key, const char* what)
{
    return ServiceError::make(400, errors::BadRequest, std::string("\"") + key + "\" must be " + what);
}

std::string bearerToken(const HttpRequest& req)
{
    const std::string value = req.header("Authorization");
    const std::string scheme = "Bearer ";
    // The scheme with nothing after it counts as no token, just like a missing header or another
    // scheme.
    if (value.size() <= scheme.size() || value.compare(0, scheme.size(), scheme) != 0)
        return std::string();
    return value.substr(scheme.size());
}

// Whose request this is: a digest of the credentials it carries (the bearer token and the
// client id the copilot channel makes up per process), so that nothing secret is stored.
// Empty for a request without either; such requests own their uploads, but are never
// matched to content held.
std::string ownerOf(const HttpRequest& req)
{
    const std::string token = bearerToken(req);
    const std::string client = req.header(kClientIdHeader);
    if (token.empty() && client.empty())
        return std::string();
    // The line break keeps the two parts apart: token "ab" with client "c" and token "a" with
    // client "bc" would otherwise give the same owner.
    const std::string credentials = token + '\n' + client;
    ContentDigest digest;
    digest.add(credentials.data(), credentials.size());
    std::string md5, sha256;
    digest.finish(&md5, &sha256);
    return sha256;
}

ServiceError unknownFile(const std::string& fileId)
{
    // format gives this same answer for an id that does not exist and for a file of another owner,
    // so the reply does not tell the two apart.
    return ServiceError::make(404, errors::UnknownFile,
                              "unknown file id " + fileId
                                  + ": it was never uploaded by this client or has expired; upload the file first "
                                    "and use its upload_file_id");
}

} // namespace

// The server's whole state together with its request handlers. It has to be created by
// make_shared, because launch calls shared_from_this to let a recognition's thread hold on to it
// after the Server object is gone.
struct Server::Private : std::enable_shared_from_this<Server::Private> {
    ServerSettings settings;
    LogHook log;
    RecognitionFunction recognize;
    // Null when recognition runs in this process or through a function set from outside; test it
    // before use.
    std::shared_ptr<WorkerPool> workers;
    std::unique_ptr<HttpServer> http;
    std::unique_ptr<UploadStore> store;
    // Stays null when only worker processes use the model; they get modelPath on their command
    // line instead.
    std::shared_ptr<const HeadingClassifier> classifier;
    std::string modelPath; // what the classifier was loaded from, for the workers
    std::thread janitor;
    std::mutex janitorMutex;
    std::condition_variable janitorWake;
    // Guarded by janitorMutex, under which the janitor tests it before it goes to sleep.
    bool stopping = false;
    // Set and read by start and stop without a lock, so these two must not run at the same time.
    bool running = false;
    bool ownsDataDir = false;
    std::string dataDir;
    int port = 0;
    std::string boundAddress;
    // Built in start once the port is bound, because a Host that gives a port is compared with the
    // real one.
    AccessPolicy access;

    struct Outcome {
        ServiceError error;
        std::string ndcId;
        std::string formattingData;
        size_t pages = 0, blocks = 0, headings = 0;
    };
    // One recognition of a file, shared by every request for it while it runs; its outcome
    // answers the later ones while its ndc document is kept.
    struct Recognition {
        // The fields of a recognition are guarded by recognitionsMutex, except cancelled: that one
        // is atomic, since the recognising thread reads it without the lock.
        bool done = false;
        Outcome outcome;
        std::vector<std::shared_ptr<HttpExchange>> waiters;
        bool promised = false; // a waiter was told to ask again later
        std::atomic<bool> cancelled { false };
    };
    mutable std::mutex recognitionsMutex;
    std::condition_variable recognitionsEnded;
    // An entry can be erased while its recognition still runs, and a new one may then stand under
    // the same file id. Code that erases later must therefore check that the entry is still its
    // own.
    std::map<std::string, std::shared_ptr<Recognition>> recognitions; // by file id
    int recognitionsRunning = 0;

    void logLine(const std::string& line)
    {
        if (log)
            log(line);
    }

    std::string publicBase(const HttpRequest& req) const
    {
        // Answer with the address the client used, so the ndc link works from where it
        // came; only a Host that names this service gets this far.
        const std::string host = req.header("Host");
        if (access.isOwnHost(host))
            return "http://" + host;
        return baseUrl();
    }

    // Looks at a request before its body is read: a refused one never sends its body.
    bool refused(const HttpRequest& req, HttpResponse* refusal) const
    {
        AccessPolicy::Request request;
        request.method = req.method;
        request.path = req.path;
        request.host = req.header("Host");
        request.origin = req.header("Origin");
        request.contentType = req.header("Content-Type");
        request.authorization = req.header("Authorization");
        // A ServiceError converts to true when it holds an error, so an accepted request is the
        // one that gives none.
        const ServiceError error = access.check(request);
        if (!error)
            return false;
        *refusal = HttpResponse::error(error);
        // HTTP requires a 401 to name the scheme by which the client can authenticate.
        if (error.status == 401)
            refusal->headers.emplace_back("WWW-Authenticate", "Bearer");
        return true;
    }

    std::string baseUrl() const
    {
        std::string host = settings.listenAddress;
        // The wildcard addresses stand for all interfaces and are nothing a client can connect to,
        // so the loopback address of the same family takes their place.
        if (host == "0.0.0.0" || host.empty())
            host = "127.0.0.1";
        else if (host == "::")
            host = "::1";
        if (host.find(':') != std::string::npos)
            host = "[" + host + "]";
        return "http://" + host + ":" + std::to_string(port);
    }

    void answer(HttpExchange& exchange, HttpResponse response)
    {
        const HttpRequest& req = exchange.request();
        // Clients are told when to try again after a 503; a response that already carries headers
        // keeps them as they are.
        if (response.status == 503 && response.headers.empty())
            response.headers.emplace_back("Retry-After", "5");
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()
                                                                              - req.received)
                            .count();
        // Copied out because the response is moved away in the next step and the log line needs
        // the status after that.
        const int status = response.status;
        exchange.respond(std::move(response));
        logLine(req.method + " " + req.path + " -> " + std::to_string(status) + " (" + std::to_string(ms) + " ms)");
    }

    void answer(HttpExchange& exchange, const QJsonObject& object)
    {
        answer(exchange, HttpResponse::json(jsonText(object)));
    }

    void answer(HttpExchange& exchange, const ServiceError& error)
    {
        answer(exchange, HttpResponse::error(error));
    }

    void handle(const std::shared_ptr<HttpExchange>& exchange)
    {
        const HttpRequest& req = exchange->request();
        struct Route {
            const char* path;
            void (Private::*handler)(const std::shared_ptr<HttpExchange>&);
        };
        // The paths that take POST, matched as a whole. A new one needs an entry here and a
        // handler of the same signature.
        static const Route posts[] = {
            { kUploadsPath, &Private::initiate },
            { kPartsPath, &Private::part },
            { kCompletePath, &Private::complete },
            { kFormatPath, &Private::format },
        };
        for (const Route& route : posts) {
            if (req.path != route.path)
                continue;
            if (req.method == "POST")
                return (this->*route.handler)(exchange);
            // The path is known and only the method is wrong, so the answer is 405 with the Allow
            // header HTTP asks for, and not the 404 at the end.
            HttpResponse refusal = HttpResponse::error(
                ServiceError::make(405, errors::MethodNotAllowed, req.method + " " + req.path + ": use POST"));
            refusal.headers.emplace_back("Allow", "POST");
            return answer(*exchange, std::move(refusal));
        }
        // sizeof counts the terminating zero of the array, hence the minus one.
        if (req.path.compare(0, sizeof kNdcPrefix - 1, kNdcPrefix) == 0) {
            if (req.method == "GET")
                return ndc(*exchange);
            HttpResponse refusal = HttpResponse::error(
                ServiceError::make(405, errors::MethodNotAllowed, req.method + " " + req.path + ": use GET"));
            refusal.headers.emplace_back("Allow", "GET");
            return answer(*exchange, std::move(refusal));
        }
        answer(*exchange, ServiceError::make(404, errors::NotFound, "no such API: " + req.method + " " + req.path));
    }

    void initiate(const std::shared_ptr<HttpExchange>& exchange)
    {
        const HttpRequest& req = exchange->request();
        QJsonObject body;
        ServiceError error = parseBody(req, &body);
        UploadStore::Announcement announcement;
        if (!error) {
            // The first field that is wrong decides the message. Only the JSON types are looked at
            // here; the store receives the values as the client gave them.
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
            return answer(*exchange, error);
        QJsonObject out;
        // A file id means the store needs no parts: the client gets the same kind of
        // upload_file_id that complete returns and can go straight to format. Otherwise it gets an
        // upload id and the size in which to cut its parts.
        if (!result.fileId.empty()) {
            out.insert(QStringLiteral("upload_file_id"), QString::fromStdString(result.fileId));
            out.insert(QStringLiteral("file_name"), QString::fromStdString(announcement.fileName));
            out.insert(QStringLiteral("size"), double(announcement.size));
        } else {
            out.insert(QStringLiteral("upload_id"), QString::fromStdString(result.uploadId));
            out.insert(QStringLiteral("chunk_size"), double(store->chunkSize()));
        }
        answer(*exchange, out);
    }

    void part(const std::shared_ptr<HttpExchange>& exchange)
    {
        const HttpRequest& req = exchange->request();
        // Read in place: the Base64 text, nearly all of the body, is decoded where it lies.
        std::string text = exchange->takeBody();
        // Works on text where it lies, so text must stay alive and unchanged until addPart has
        // taken the data. The request has given up its body by now; only its headers are used
        // below.
        UploadPartBody body;
        ServiceError error = text.size() > size_t(std::numeric_limits<int>::max())
            ? ServiceError::make(413, errors::UploadTooLarge, "request body too large to parse")
            : body.parse(text);
        int64_t chunkNumber = 0;
        if (!error) {
            // Parts are numbered from 1, so 0 is refused along with fractions and text that is no
            // number. The upload id is checked before it and the data after it.
            if (!body.uploadId().isString())
                error = missing("upload_id", "a string");
            else if (!readInteger(body.chunkNumber(), &chunkNumber) || chunkNumber < 1)
                error = missing("chunk_number", "a whole number from 1");
            else if (!body.hasDataString())
                error = missing("data", "a Base64 string");
        }
        UploadStore::PartResult result;
        const QString uploadId = body.uploadId().toString();
        // The owner goes along with the upload id, so the store can tell whose upload the part is
        // meant for.
        if (!error)
            error = store->addPart(ownerOf(req), uploadId.toStdString(), chunkNumber, body.data(), body.dataSize(),
                                   &result);
        if (error)
            return answer(*exchange, error);
        QJsonObject out;
        out.insert(QStringLiteral("upload_id"), uploadId);
        out.insert(QStringLiteral("chunk_number"), double(chunkNumber));
        out.insert(QStringLiteral("received_size"), double(result.received));
        answer(*exchange, out);
    }

    void complete(const std::shared_ptr<HttpExchange>& exchange)
    {
        const HttpRequest& req = exchange->request();
        QJsonObject body;
        ServiceError error = parseBody(req, &body);
        if (!error && !body.value(QStringLiteral("upload_id")).isString())
            error = missing("upload_id", "a string");
        std::string fileId;
        if (!error)
            error = store->complete(ownerOf(req), body.value(QStringLiteral("upload_id")).toString().toStdString(),
                                    &fileId);
        if (error)
            return answer(*exchange, error);
        QJsonObject out;
        // This is the id that format expects as theme_params.theme_id.
        out.insert(QStringLiteral("upload_file_id"), QString::fromStdString(fileId));
        answer(*exchange, out);
    }

    // Never throws: whatever goes wrong becomes the answer of every request waiting for it.
    Outcome runRecognition(const UploadStore::StoredFile& file, const std::atomic<bool>& cancelled)
    {
        Outcome outcome;
        // An exception leaving the detached thread would end the whole process. Caught here, it
        // becomes an ordinary outcome, so finish still runs, answers the waiting requests and
        // lowers the running count.
        try {
            outcome = recognizeFile(file, cancelled);
        } catch (const std::exception& e) {
            logLine("recognition of " + file.fileId + " failed: " + e.what());
            outcome = Outcome();
            // Status 500 also makes finish forget this recognition, so that a later request for
            // the file starts a new one.
            outcome.error = ServiceError::make(500, errors::Internal,
                                               "the recognition failed inside the service; try again later");
        } catch (...) {
            logLine("recognition of " + file.fileId + " failed");
            outcome = Outcome();
            outcome.error = ServiceError::make(500, errors::Internal,
                                               "the recognition failed inside the service; try again later");
        }
        return outcome;
    }

    Outcome recognizeFile(const UploadStore::StoredFile& file, const std::atomic<bool>& cancelled)
    {
        Outcome outcome;
        Recognizer::Result result;
        const auto started = std::chrono::steady_clock::now();
        // Blocks until the recognition ends. cancelled may turn true at any moment from another
        // thread, when the last client waiting for the file has gone.
        outcome.error = recognize(file.path, &result, cancelled);
        if (outcome.error)
            return outcome;
        // This 422 is not worth another try, so finish keeps it: later requests for the same file
        // get the answer at once without a new run.
        if (result.blockCount == 0) {
            // Nothing to find headings in; saying so beats an empty catalog the client
            // cannot explain.
            outcome.error = ServiceError::make(422, errors::NoText,
                "the PDF holds no text on any of its " + std::to_string(result.pageCount)
                    + " pages (scanned pages need text recognition first)");
            return outcome;
        }
        // The document has to be stored before any request is answered, since the answer links to
        // it by the id assigned here. If storing fails, the recognition counts as failed.
        outcome.error = store->storeDocument(file.fileId, result.ndc, &outcome.ndcId);
        if (outcome.error)
            return outcome;
        outcome.formattingData = result.formattingData;
        outcome.pages = result.pageCount;
        outcome.blocks = result.blockCount;
        outcome.headings = result.headingCount;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        logLine("recognised " + file.fileId + ": " + std::to_string(result.pageCount) + " pages, "
                + std::to_string(result.blockCount) + " blocks, " + std::to_string(result.headingCount) + " headings in "
                + std::to_string(ms) + " ms");
        return outcome;
    }

    HttpResponse formatAnswer(const Outcome& outcome, const HttpRequest& req) const
    {
        if (outcome.error)
            return HttpResponse::error(outcome.error);
        // The JSON is put together by hand to avoid parsing formattingData again: it goes in
        // unquoted and must therefore be complete JSON text itself. The link is built per request,
        // so two clients that reached the service under different names each get one with their
        // own.
        return HttpResponse::json("{\"pdf_ndc_path\":\"" + publicBase(req) + kNdcPrefix + outcome.ndcId
                                  + ".json\",\"formatting_data\":" + outcome.formattingData + ",\"page_count\":"
                                  + std::to_string(outcome.pages) + ",\"block_count\":" + std::to_string(outcome.blocks)
                                  + "}");
    }

    // Recognition runs on a thread of its own, never on a connection's; the request waits
    // without holding any thread, with a time of its own, and its client going away cancels
    // a recognition nobody else waits for.
    void format(const std::shared_ptr<HttpExchange>& exchange)
    {
        const HttpRequest& req = exchange->request();
        QJsonObject body;
        ServiceError error = parseBody(req, &body);
        // If the body did not parse, these are empty objects, and the checks on them are skipped
        // because an error is already set.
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
        // A file belongs to the client that uploaded it: the owner computed from this request's
        // credentials must equal the one stored with the file.
        if (!error && (!store->findFile(fileId, &file) || file.owner != ownerOf(req)))
            error = unknownFile(fileId);
        if (error)
            return answer(*exchange, error);

        std::shared_ptr<Recognition> recognition;
        bool start = false;
        bool done = false;
        Outcome outcome;
        {
            // Looking up, creating and joining happen under one lock. finish sets done and takes
            // the waiters under the same lock, so a request either joins in time to be answered
            // there or sees done here; with separate locks it could join just after the waiters
            // were taken.
            std::lock_guard<std::mutex> lock(recognitionsMutex);
            auto found = recognitions.find(fileId);
            if (found != recognitions.end() && !stillStored(*found->second)) {
                recognitions.erase(found); // its ndc document has expired: recognise again
                found = recognitions.end();
            }
            if (found != recognitions.end()) {
                recognition = found->second;
            } else {
                recognition = std::make_shared<Recognition>();
                recognitions[fileId] = recognition;
                // Only the request that made the entry launches the work. Three requests for one
                // file give one recognition with three waiters.
                start = true;
            }
            done = recognition->done;
            // The outcome is copied while the lock is held and turned into an answer after it is
            // released.
            if (done)
                outcome = recognition->outcome;
            else
                recognition->waiters.push_back(exchange);
        }
        if (done)
            return answer(*exchange, formatAnswer(outcome, req));

        // Held weakly because the recognition owns its waiting exchanges: a shared pointer in an
        // exchange's handler would close a circle that keeps both alive.
        std::weak_ptr<Recognition> weakRecognition = recognition;
        // Used by waiterGone only to find the entry with the same address, never followed.
        HttpExchange* waiter = exchange.get();
        exchange->setClientGoneHandler([this, fileId, weakRecognition, waiter] {
            if (auto r = weakRecognition.lock())
                waiterGone(fileId, r, waiter);
        });
        HttpResponse later = HttpResponse::error(ServiceError::make(
            503, errors::StillRecognising,
            "the recognition is still running after " + std::to_string(settings.waitSeconds)
                + " s; ask again later with the same file id, it goes on"));
        later.headers.emplace_back("Retry-After", "10");
        // Starts the request's own time limit, at least one second. When it runs out only this
        // request is answered; the recognition goes on, and a repeated request joins it or gets
        // its outcome.
        exchange->respondAfter(std::chrono::seconds(std::max(1, settings.waitSeconds)), std::move(later));
        // Launched last, so that the handler and the time limit of this request are in place
        // before finish can answer it.
        if (start)
            launch(fileId, file, recognition);
    }

    void launch(const std::string& fileId, const UploadStore::StoredFile& file,
                const std::shared_ptr<Recognition>& recognition)
    {
        {
            std::lock_guard<std::mutex> lock(recognitionsMutex);
            // Counted before the thread exists. Counted inside the thread, the number could still
            // be 0 when stop looks, though a recognition is about to begin.
            ++recognitionsRunning;
        }
        // The thread keeps this service's state alive: a recognition in this process cannot
        // be stopped, and may outlast stop().
        std::shared_ptr<Private> self = shared_from_this();
        // The file's description and id are copied into the thread, since format's own variables
        // are gone once it returns. Nobody joins a detached thread; stop watches the running count
        // instead.
        std::thread([self, fileId, file, recognition] {
            Outcome outcome = self->runRecognition(file, recognition->cancelled);
            self->finish(fileId, recognition, std::move(outcome));
        }).detach();
    }

    void finish(const std::string& fileId, const std::shared_ptr<Recognition>& recognition, Outcome outcome)
    {
        std::vector<std::shared_ptr<HttpExchange>> waiters;
        {
            std::lock_guard<std::mutex> lock(recognitionsMutex);
            // Marking it done, storing the outcome and taking the waiters form one step under the
            // lock, the counterpart to the way format joins.
            recognition->done = true;
            recognition->outcome = outcome;
            waiters.swap(recognition->waiters);
            // Failures of the service, crashes (a worker killed from outside, say) and
            // cancelled work are worth another try; limits and unreadable files are not.
            const ServiceError& error = outcome.error;
            // A 500 from runRecognition is forgotten here, while a 422 for a PDF without text
            // stays and answers later requests.
            const bool retry = error
                && (error.status >= 500 || error.code == errors::RecognitionCrashed || error.code == errors::ClientGone);
            auto found = recognitions.find(fileId);
            // After a cancellation a newer recognition may stand under this file id; comparing the
            // pointers keeps it from being erased in place of this one.
            if (retry && found != recognitions.end() && found->second == recognition)
                recognitions.erase(found);
        }
        if (outcome.error.code == errors::ClientGone)
            logLine("recognition of " + fileId + " cancelled: its clients went away");
        // Answered after the lock is released, so that other requests can look up their
        // recognitions meanwhile.
        for (const auto& waiter : waiters)
            answer(*waiter, formatAnswer(outcome, waiter->request()));
        // Counted as running until its waiters have their answers: stop() waits for that
        // before it closes the connections, so none of them is closed unanswered.
        {
            std::lock_guard<std::mutex> lock(recognitionsMutex);
            --recognitionsRunning;
        }
        // Sent after every recognition, not just the last; stop tests the count again each time it
        // wakes.
        recognitionsEnded.notify_all();
    }

    void waiterGone(const std::string& fileId, const std::shared_ptr<Recognition>& recognition, HttpExchange* waiter)
    {
        bool cancel = false;
        {
            std::lock_guard<std::mutex> lock(recognitionsMutex);
            auto& waiters = recognition->waiters;
            // Besides the exchange that has gone, this drops those already answered, so that only
            // requests still owed an answer can keep the work alive.
            for (auto it = waiters.begin(); it != waiters.end();) {
                if (it->get() == waiter) {
                    it = waiters.erase(it);
                } else if ((*it)->answered()) {
                    recognition->promised = true; // timed out: its client asks again later
                    it = waiters.erase(it);
                } else {
                    ++it;
                }
            }
            // With two clients waiting, the first to leave changes nothing because the other is
            // still listed. When the second leaves the list is empty and the work is cancelled,
            // unless a client was promised that it goes on or it has just finished.
            cancel = waiters.empty() && !recognition->promised && !recognition->done;
            if (cancel) {
                // The flag is set and the entry erased in one step, so a new request for the file
                // starts afresh and does not join work that is being given up.
                recognition->cancelled = true;
                auto found = recognitions.find(fileId);
                if (found != recognitions.end() && found->second == recognition)
                    recognitions.erase(found);
            }
        }
        // Done outside the lock. Without a worker pool there is nobody to wake, and the flag alone
        // carries the message.
        if (cancel && workers)
            workers->wake();
    }

    // A finished recognition whose document is still there; one still running counts too.
    bool stillStored(const Recognition& recognition) const
    {
        if (!recognition.done)
            return true;
        std::string path;
        // A failure that was kept has no document that could expire, so it counts as stored;
        // cleanUp drops it when the uploaded file itself is gone.
        return recognition.outcome.error || store->findDocument(recognition.outcome.ndcId, &path);
    }

    void ndc(HttpExchange& exchange)
    {
        const HttpRequest& req = exchange.request();
        const std::string name = req.path.substr(sizeof kNdcPrefix - 1);
        // The name must end in the five characters ".json": "ab.json" has 7, so dot is 2 and the
        // id is "ab". A name of five characters or fewer gives 0 and is refused below.
        const size_t dot = name.size() > 5 ? name.size() - 5 : 0;
        const std::string id = name.substr(0, dot);
        // Only letters, digits and hyphens may form the id, so no slash or dot reaches the lookup
        // in the store.
        const bool wellFormed = dot > 0 && name.compare(dot, 5, ".json") == 0
            && std::all_of(id.begin(), id.end(), [](char c) {
                   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
               });
        if (!wellFormed)
            return answer(exchange, ServiceError::make(404, errors::NotFound, "no such API: " + req.method + " " + req.path));
        std::string path;
        std::string content;
        // A document can be found and then expire before it is read; a failed read therefore gets
        // the same answer as an unknown id.
        if (!store->findDocument(id, &path) || !DurableFile::readWhole(path, &content))
            return answer(exchange, ServiceError::make(404, errors::UnknownDocument,
                                                       "unknown or expired ndc document: documents are kept for "
                                                           + std::to_string(settings.keepSeconds)
                                                           + " s after their recognition; recognise the file again"));
        // Gzipped for clients elsewhere that accept it; on loopback the bytes cost less than
        // the compression.
        answer(exchange, HttpResponse::json(std::move(content)));
    }

    void sweep()
    {
        // A quarter of the shorter of the two lifetimes, kept between 1 and 60 seconds: with 3600
        // s for uploads and 100 s for documents the janitor runs every 25 s. A lifetime of 3 s
        // would give 0 and is raised to 1.
        const auto period =
            std::chrono::seconds(std::clamp(std::min(settings.uploadTtlSeconds, settings.keepSeconds) / 4, 1, 60));
        std::unique_lock<std::mutex> lock(janitorMutex);
        while (!stopping) {
            // The condition is tested before sleeping as well as after waking, so a stop requested
            // during a clean-up is not slept through.
            janitorWake.wait_for(lock, period, [this] { return stopping; });
            if (stopping)
                break;
            // Released while files are being removed, so that stop can set its flag without
            // waiting for the disk.
            lock.unlock();
            // A failed clean-up is logged and tried again in the next round; an exception leaving
            // this thread would end the process.
            try {
                cleanUp();
            } catch (const std::exception& e) {
                logLine(std::string("clean-up failed: ") + e.what());
            }
            lock.lock();
        }
    }

    void cleanUp()
    {
        // Abandoned uploads and stored files are aged by two different clocks of the store, so
        // each call needs the time of its own one.
        const int removed = store->removeStaleUploads(UploadStore::Clock::now());
        if (removed > 0)
            logLine("removed " + std::to_string(removed) + " abandoned uploads");
        const int expired = store->removeExpired(UploadStore::WallClock::now());
        if (expired > 0)
            logLine("removed " + std::to_string(expired) + " expired files and documents");
        // Comes after the store's own removal, so that recognitions whose file or document has
        // just expired go in the same round.
        std::lock_guard<std::mutex> lock(recognitionsMutex);
        for (auto it = recognitions.begin(); it != recognitions.end();) {
            UploadStore::StoredFile file;
            // done is tested first: a recognition still running keeps its entry even if its file
            // has expired, because requests may be waiting on it.
            if (it->second->done && (!store->findFile(it->first, &file) || !stillStored(*it->second)))
                it = recognitions.erase(it);
            else
                ++it;
        }
    }

    void removeOwnDataDir()
    {
        // Only the temporary folder that start made itself is removed; one named in the settings
        // belongs to the user and stays.
        if (ownsDataDir && !dataDir.empty()) {
            std::error_code ec;
            // The overload with an error code does not throw for a file it cannot delete, which
            // matters because this also runs from destructors.
            fs::remove_all(dataDir, ec);
            ownsDataDir = false;
        }
    }
};

Server::Server(ServerSettings settings)
    : d(std::make_shared<Private>())
{
    d->settings = std::move(settings);
}

Server::~Server()
{
    // Does nothing if the server never started or was stopped before.
    stop();
}

void Server::setLogHook(LogHook hook)
{
    d->log = std::move(hook);
}

void Server::setRecognitionFunction(RecognitionFunction recognize)
{
    // Must be set before start, which otherwise chooses between worker processes and recognition
    // in this process.
    d->recognize = std::move(recognize);
}

// Checks the settings, then prepares the model, the worker pool, the store and the HTTP server in
// that order, so that whatever a request needs exists before the first one is handled. On failure
// *error says why and the server stays not running; a second call while it runs just returns true.
bool Server::start(std::string* error)
{
    if (d->running)
        return true;
    ServerSettings& s = d->settings;
    if (s.chunkSize < 1 || s.maxUploadSize < 0 || s.threads < 0) {
        *error = "chunk size must be at least 1 byte, the upload limit and thread count not negative";
        return false;
    }
    // Without a token only this machine may reach the service, so any other listening address is
    // refused before anything is set up.
    if (s.token.empty() && !AccessPolicy::isLoopback(s.listenAddress)) {
        *error = "listening on " + s.listenAddress
            + " lets other machines in: give the service a token (--token-file) or listen on 127.0.0.1";
        return false;
    }
    // With workers doing all the recognition and at least one kept ready, this process need not
    // load the model itself.
    const bool workersOnly = !d->recognize && s.workers > 0 && !s.workerProgram.empty() && s.readyWorkers != 0;
    if (!d->classifier && workersOnly) {
        // Only the workers use the model, and the first reads it while the request that
        // needs it is still on its way; a model that does not load is that request's answer.
        d->modelPath = s.modelPath.empty() ? HeadingModelFile::defaultPath() : s.modelPath;
        // Only tests that the file can be opened, so that a wrong path is reported at start and
        // not with the first document.
        if (!std::ifstream(d->modelPath, std::ios::binary)) {
            *error = "cannot read the heading model " + d->modelPath;
            return false;
        }
    } else if (!d->classifier) {
        const std::string model = s.modelPath.empty() ? HeadingModelFile::defaultPath() : s.modelPath;
        d->classifier = InProcessRecognition::loadModel(model, error);
        if (!d->classifier)
            return false;
        d->modelPath = model;
    }
    // 0 means one per hardware thread. hardware_concurrency may itself return 0 when it cannot
    // tell, hence the lower bound of 1.
    const int threads = s.threads > 0 ? s.threads : int(std::max(1u, std::thread::hardware_concurrency()));
    if (!d->recognize && s.workers > 0 && !s.workerProgram.empty()) {
        WorkerPool::Limits limits;
        limits.workers = s.workers;
        limits.queueLength = std::max(0, s.queueLength);
        limits.maxMemoryBytes = s.maxMemoryBytes;
        limits.maxSeconds = std::max(1, s.maxSeconds);
        limits.maxPages = s.maxPages;
        limits.maxDecompressedBytes = s.maxDecompressedBytes;
        limits.readyWorkers = s.readyWorkers;
        // A thread count given in the settings goes to each worker as it is. Otherwise the machine
        // is shared out: 16 threads over 4 workers give 4 each, and 2 over 4 are raised to 1.
        const int perWorker = s.threads > 0 ? s.threads : std::max(1, threads / s.workers);
        d->workers = std::make_shared<WorkerPool>(
            s.workerProgram,
            std::vector<std::string> { "--threads", std::to_string(perWorker), "--model", d->modelPath, "--ndc-layout",
                                       s.ndcLayout == NdcLayout::Plain ? "plain" : "wrapped" },
            limits);
        // First of all: the worker started ahead takes longer to start than everything else
        // the service does before its first request.
        std::shared_ptr<WorkerPool> pool = d->workers;
        pool->prepareWorker();
        // The function shares ownership of the pool, so a call under way on a recognition's thread
        // does not lose it.
        d->recognize = [pool](const std::string& path, Recognizer::Result* result, const std::atomic<bool>& cancelled) {
            return pool->recognize(path, result, &cancelled);
        };
    }
    d->dataDir = s.dataDir;
    d->ownsDataDir = false;
    if (d->dataDir.empty()) {
        std::string pattern = (fs::temp_directory_path() / "ai-service-XXXXXX").string();
        // mkdtemp replaces the six X in place, so afterwards pattern holds the name of the folder
        // it made.
        if (!mkdtemp(pattern.data())) {
            *error = "cannot create a temporary data folder";
            return false;
        }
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
    // Counts and times are raised to at least 1 here, so that a 0 in the settings does not reach
    // the store as a limit that lets nothing through.
    UploadStore::Limits limits;
    limits.chunkSize = s.chunkSize;
    limits.maxUploadSize = s.maxUploadSize;
    limits.maxOpenUploads = s.maxOpenUploads;
    limits.maxOpenUploadsPerOwner = std::max(1, s.maxOpenUploadsPerClient);
    limits.uploadTtl = std::chrono::seconds(std::max(1, s.uploadTtlSeconds));
    limits.keep = std::chrono::seconds(std::max(1, s.keepSeconds));
    limits.maxStoredBytes = s.maxStoredBytes;
    limits.syncWrites = s.syncWrites;
    d->store.reset(new UploadStore(d->dataDir, limits));
    // Opened before the server listens, so that no request can meet a store that is not ready.
    if (!d->store->open(error))
        return false;
    // Reached only when no function was set and no pool was made. In that case the branch that
    // skips loading the model was not taken, so the classifier is there.
    if (!d->recognize) {
        // In this process at most as many at once as there are handler threads, as many as a
        // thread per request allowed; the others wait, and give up when their clients leave.
        d->recognize = InProcessRecognition::create(threads, s.ndcLayout, d->classifier);
    }

    HttpServer::Limits http;
    http.idleTime = std::chrono::milliseconds(std::max(1, s.idleTimeoutMs));
    http.headerTime = std::chrono::milliseconds(std::max(1, s.headerTimeoutMs));
    http.bodyGrace = std::chrono::milliseconds(std::max(0, s.bodyGraceMs));
    http.minBodyRate = std::max<int64_t>(0, s.minBodyBytesPerSecond);
    http.maxHeaderBytes = size_t(std::max(256, s.maxHeaderBytes));
    http.maxHeaderCount = size_t(std::max(1, s.maxHeaderCount));
    // A part is a chunk in Base64 plus its JSON frame.
    http.maxBodyBytes = uint64_t(s.chunkSize) / 3 * 4 + 8 + (1 << 20);
    http.maxConnections = std::max(1, s.maxConnections);
    // The handlers hold a plain pointer because this object owns the HTTP server: a shared one
    // would form a circle, and neither would ever be freed.
    Private* p = d.get();
    d->http = std::make_unique<HttpServer>(
        http, [p](const std::shared_ptr<HttpExchange>& exchange) { p->handle(exchange); },
        [p](const HttpRequest& head, HttpResponse* refusal) { return p->refused(head, refusal); });
    // A part is decoded and written in about a millisecond, less than the two hand-overs to
    // and from the pool cost on a busy machine.
    d->http->setInlineCheck([](const HttpRequest& request) { return request.path == kPartsPath; });
    if (!d->http->listen(s.listenAddress, s.port, error))
        return false;
    d->port = d->http->port();
    d->boundAddress = d->http->boundAddress();
    // Must be in place before the HTTP server starts its handlers, as refused consults it for each
    // request.
    d->access = AccessPolicy(s.token, s.allowedHosts, d->port);
    d->stopping = false;
    // At least four handler threads, however few the machine or the settings offer.
    d->http->start(std::max(4, s.handlerThreads > 0 ? s.handlerThreads : threads));
    d->janitor = std::thread([p] {
        // Every request of an upload takes digests; the first of them need not also wait
        // for OpenSSL to set itself up.
        ContentDigest::prepare();
        p->sweep();
    });
    d->running = true;
    // From here on the data folder is stop's to remove, no longer the guard's.
    guard.keep = true;
    return true;
}

void Server::stop()
{
    if (!d->running)
        return;
    // Workers first: the recognitions that wait for them end at once and answer 503.
    if (d->workers)
        d->workers->stop();
    std::vector<std::shared_ptr<HttpExchange>> waiters;
    {
        // A recognition in this process is given a moment, then left to finish on its own;
        // its waiters are told the service stops.
        std::unique_lock<std::mutex> lock(d->recognitionsMutex);
        // At most two seconds, ended early when the count reaches 0. The count falls only after a
        // recognition's waiters have been answered.
        d->recognitionsEnded.wait_for(lock, std::chrono::seconds(2), [this] { return d->recognitionsRunning == 0; });
        for (auto& entry : d->recognitions)
            for (auto& waiter : entry.second->waiters)
                waiters.push_back(std::move(waiter));
        d->recognitions.clear();
    }
    for (const auto& waiter : waiters)
        d->answer(*waiter, ServiceError::make(503, errors::Stopping, "the service is shutting down"));
    waiters.clear();
    // Closes the connections only now, after the waiting requests have been told, so that they get
    // a 503 and not a broken connection.
    d->http->stop();
    {
        std::lock_guard<std::mutex> lock(d->janitorMutex);
        // Set under the janitor's mutex: otherwise it could change between the janitor's test and
        // its falling asleep, and the wake-up would be lost for a whole period.
        d->stopping = true;
    }
    d->janitorWake.notify_all();
    if (d->janitor.joinable())
        d->janitor.join();
    d->running = false;
    // Comes after the janitor has been joined, since its clean-up works on files in this folder.
    d->removeOwnDataDir();
}

int Server::port() const
{
    // 0 until start has bound a port.
    return d->port;
}

std::string Server::baseUrl() const
{
    return d->baseUrl();
}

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

int Server::formatRequestsWaiting() const
{
    std::lock_guard<std::mutex> lock(d->recognitionsMutex);
    int waiting = 0;
    for (const auto& entry : d->recognitions)
        for (const auto& waiter : entry.second->waiters)
            waiting += waiter->answered() ? 0 : 1;
    // A request whose time ran out stays listed until its connection goes or the recognition ends,
    // but it has its answer and is not counted.
    return waiting;
}

int Server::recognitionsRunning() const
{
    std::lock_guard<std::mutex> lock(d->recognitionsMutex);
    return d->recognitionsRunning;
}

int Server::openConnections() const
{
    // There is no HTTP server before start has made one, and then the number is 0.
    return d->http ? d->http->openConnections() : 0;
}

WorkerPool* Server::workerPool()
{
    // Null when recognition does not go through worker processes. The pool stays owned by the
    // server.
    return d->workers.get();
}

UploadStore& Server::uploads()
{
    // The store is made in start, so this may be called only after start has succeeded.
    return *d->store;
}

} // namespace aiservice
