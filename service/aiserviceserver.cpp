#include "aiserviceserver.h"

#include "headingclassifier.h"
#include "headingfeatures.h"
#include "randomid.h"
#include "recognizer.h"
#include "uploadstore.h"

#include <httplib.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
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
const char kNdcPrefix[] = "/office/v5/ai/ndc/";
const char kNdcIdPrefix[] = "ndc-";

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

ServiceError parseBody(const httplib::Request& req, QJsonObject* body)
{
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
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (d != std::floor(d) || std::fabs(d) > 9e15)
            return false;
        *out = int64_t(d);
        return true;
    }
    if (value.isString()) {
        bool ok = false;
        *out = value.toString().toLongLong(&ok);
        return ok;
    }
    return false;
}

ServiceError missing(const char* key, const char* what)
{
    return ServiceError::make(400, errors::BadRequest, std::string("\"") + key + "\" must be " + what);
}

} // namespace

struct Server::Private {
    ServerSettings settings;
    LogHook log;
    httplib::Server http;
    std::unique_ptr<UploadStore> store;
    std::unique_ptr<Recognizer> recognizer;
    std::shared_ptr<const HeadingClassifier> classifier;
    std::thread serving;
    std::thread janitor;
    std::mutex janitorMutex;
    std::condition_variable janitorWake;
    bool stopping = false;
    bool running = false;
    bool ownsDataDir = false;
    std::string dataDir;
    int port = 0;

    struct Recognition {
        ServiceError error;
        std::string ndcId;
        std::string formattingData;
        size_t pages = 0, blocks = 0, headings = 0;
    };
    std::mutex recognitionsMutex;
    std::map<std::string, std::shared_future<Recognition>> recognitions; // by file id
    std::map<std::string, std::string> ndcPaths;                         // by ndc id

    void logLine(const std::string& line)
    {
        if (log)
            log(line);
    }

    std::string publicBase(const httplib::Request& req) const
    {
        // Answer with the address the client used, so the ndc link works from where it
        // came; a Host header with anything but host-name characters is not echoed.
        const std::string host = req.get_header_value("Host");
        const bool clean = !host.empty() && host.size() < 256 && std::all_of(host.begin(), host.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '['
                || c == ']';
        });
        if (clean)
            return "http://" + host;
        return baseUrl();
    }

    std::string baseUrl() const
    {
        std::string host = settings.listenAddress;
        if (host == "0.0.0.0" || host.empty())
            host = "127.0.0.1";
        else if (host == "::")
            host = "::1";
        if (host.find(':') != std::string::npos)
            host = "[" + host + "]";
        return "http://" + host + ":" + std::to_string(port);
    }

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
            announcement.fileName = body.value(QStringLiteral("file_name")).toString().toStdString();
            announcement.md5 = body.value(QStringLiteral("md5")).toString().toStdString();
            error = store->initiate(announcement, &result);
        }
        if (error)
            return answerError(res, error);
        QJsonObject out;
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
        const QString uploadId = body.value(QStringLiteral("upload_id")).toString();
        if (!error)
            error = store->addPart(uploadId.toStdString(), chunkNumber,
                                   body.value(QStringLiteral("data")).toString().toStdString(), &result);
        if (error)
            return answerError(res, error);
        QJsonObject out;
        out.insert(QStringLiteral("upload_id"), uploadId);
        out.insert(QStringLiteral("chunk_number"), double(chunkNumber));
        out.insert(QStringLiteral("received_size"), double(result.received));
        answer(res, out);
    }

    void complete(const httplib::Request& req, httplib::Response& res)
    {
        QJsonObject body;
        ServiceError error = parseBody(req, &body);
        if (!error && !body.value(QStringLiteral("upload_id")).isString())
            error = missing("upload_id", "a string");
        std::string fileId;
        if (!error)
            error = store->complete(body.value(QStringLiteral("upload_id")).toString().toStdString(), &fileId);
        if (error)
            return answerError(res, error);
        QJsonObject out;
        out.insert(QStringLiteral("upload_file_id"), QString::fromStdString(fileId));
        answer(res, out);
    }

    Recognition runRecognition(const UploadStore::StoredFile& file)
    {
        Recognition recognition;
        Recognizer::Result result;
        const auto started = std::chrono::steady_clock::now();
        recognition.error = recognizer->recognize(file.path, &result);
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
        recognition.ndcId = RandomId::generate(kNdcIdPrefix);
        const fs::path ndcDir = fs::path(dataDir) / "ndc";
        std::error_code ec;
        fs::create_directories(ndcDir, ec);
        const std::string path = (ndcDir / (recognition.ndcId + ".json")).string();
        std::ofstream out(path, std::ios::binary);
        out.write(result.ndc.data(), std::streamsize(result.ndc.size()));
        out.close();
        if (!out) {
            recognition.error = ServiceError::make(500, errors::Internal, "the service could not store the ndc document");
            return recognition;
        }
        recognition.formattingData = result.formattingData;
        recognition.pages = result.pageCount;
        recognition.blocks = result.blockCount;
        recognition.headings = result.headingCount;
        {
            std::lock_guard<std::mutex> lock(recognitionsMutex);
            ndcPaths[recognition.ndcId] = path;
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        logLine("recognised " + file.fileId + ": " + std::to_string(result.pageCount) + " pages, "
                + std::to_string(result.blockCount) + " blocks, " + std::to_string(result.headingCount) + " headings in "
                + std::to_string(ms) + " ms");
        return recognition;
    }

    void format(const httplib::Request& req, httplib::Response& res)
    {
        QJsonObject body;
        ServiceError error = parseBody(req, &body);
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
        if (!error && !store->findFile(fileId, &file))
            error = ServiceError::make(404, errors::UnknownFile,
                                       "unknown file id " + fileId + ": upload the file first and use its upload_file_id");
        if (error)
            return answerError(res, error);

        // One recognition per file, also when two requests for it arrive at once; a stored
        // result answers every later request.
        std::shared_future<Recognition> future;
        bool mine = false;
        std::promise<Recognition> promise;
        {
            std::lock_guard<std::mutex> lock(recognitionsMutex);
            const auto found = recognitions.find(fileId);
            if (found != recognitions.end()) {
                future = found->second;
            } else {
                future = promise.get_future().share();
                recognitions[fileId] = future;
                mine = true;
            }
        }
        if (mine) {
            Recognition recognition = runRecognition(file);
            if (recognition.error && recognition.error.status >= 500) {
                std::lock_guard<std::mutex> lock(recognitionsMutex);
                recognitions.erase(fileId); // worth another try later
            }
            promise.set_value(std::move(recognition));
        }
        const Recognition& recognition = future.get();
        if (recognition.error)
            return answerError(res, recognition.error);
        const std::string text = "{\"pdf_ndc_path\":\"" + publicBase(req) + kNdcPrefix + recognition.ndcId
            + ".json\",\"formatting_data\":" + recognition.formattingData + ",\"page_count\":"
            + std::to_string(recognition.pages) + ",\"block_count\":" + std::to_string(recognition.blocks) + "}";
        res.status = 200;
        res.set_content(text, "application/json");
    }

    void ndc(const httplib::Request& req, httplib::Response& res)
    {
        const std::string name = req.matches[1];
        std::string path;
        {
            std::lock_guard<std::mutex> lock(recognitionsMutex);
            const auto found = ndcPaths.find(name);
            if (found != ndcPaths.end())
                path = found->second;
        }
        std::ifstream in(path, std::ios::binary);
        if (path.empty() || !in)
            return answerError(res, ServiceError::make(404, errors::UnknownDocument,
                                                       "unknown ndc document; recognise the file again"));
        std::ostringstream content;
        content << in.rdbuf();
        res.status = 200;
        res.set_content(content.str(), "application/json");
    }

    void sweep()
    {
        const auto period = std::chrono::seconds(std::clamp(settings.uploadTtlSeconds / 4, 1, 60));
        std::unique_lock<std::mutex> lock(janitorMutex);
        while (!stopping) {
            janitorWake.wait_for(lock, period, [this] { return stopping; });
            if (stopping)
                break;
            const int removed = store->removeStaleUploads(UploadStore::Clock::now());
            if (removed > 0)
                logLine("removed " + std::to_string(removed) + " abandoned uploads");
        }
    }
};

Server::Server(ServerSettings settings)
    : d(new Private)
{
    d->settings = std::move(settings);
}

Server::~Server()
{
    stop();
}

void Server::setLogHook(LogHook hook)
{
    d->log = std::move(hook);
}

bool Server::start(std::string* error)
{
    if (d->running)
        return true;
    ServerSettings& s = d->settings;
    if (s.chunkSize < 1 || s.maxUploadSize < 0 || s.threads < 0) {
        *error = "chunk size must be at least 1 byte, the upload limit and thread count not negative";
        return false;
    }
    if (!d->classifier) {
        auto classifier = std::make_shared<HeadingClassifier>();
        const std::string model = s.modelPath.empty() ? HeadingClassifier::defaultModelPath() : s.modelPath;
        if (!classifier->load(model, HeadingFeatures::names(), error))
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
        d->dataDir = pattern;
        d->ownsDataDir = true;
    }
    d->store.reset(new UploadStore(d->dataDir, s.chunkSize, s.maxUploadSize, s.maxOpenUploads,
                                   std::chrono::seconds(std::max(1, s.uploadTtlSeconds))));
    if (!d->store->open(error))
        return false;
    const int threads = s.threads > 0 ? s.threads : int(std::max(1u, std::thread::hardware_concurrency()));
    d->recognizer.reset(new Recognizer(threads, s.ndcLayout, d->classifier));

    httplib::Server& http = d->http;
    http.new_task_queue = [threads] { return new httplib::ThreadPool(size_t(std::max(4, threads))); };
    // A part is a chunk in Base64 plus its JSON frame.
    http.set_payload_max_length(size_t(s.chunkSize) / 3 * 4 + 8 + (1 << 20));
    Private* p = d.get();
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
        if (!res.body.empty())
            return;
        if (res.status == 413)
            return answerError(res, ServiceError::make(413, errors::UploadTooLarge,
                                                       "request body too large: send at most chunk_size bytes a part"));
        answerError(res, ServiceError::make(res.status == 404 ? 404 : res.status,
                                            res.status == 404 ? errors::NotFound : errors::BadRequest,
                                            "no such API: " + req.method + " " + req.path));
    });
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        answerError(res, ServiceError::make(500, errors::Internal, "internal error of the service"));
    });

    // The library listens with a backlog of 5, too few for a burst of clients that
    // connect at once; the socket is listened on again with the system's limit.
    int listeningSocket = -1;
    http.set_socket_options([&listeningSocket](socket_t sock) {
        httplib::default_socket_options(sock);
        listeningSocket = int(sock);
    });
    if (s.port == 0) {
        d->port = http.bind_to_any_port(s.listenAddress);
    } else {
        d->port = http.bind_to_port(s.listenAddress, s.port) ? s.port : -1;
    }
    if (d->port <= 0) {
        *error = "cannot listen on " + s.listenAddress + ":" + std::to_string(s.port);
        return false;
    }
    if (listeningSocket >= 0)
        ::listen(listeningSocket, SOMAXCONN);
    d->stopping = false;
    d->serving = std::thread([p] { p->http.listen_after_bind(); });
    d->janitor = std::thread([p] { p->sweep(); });
    d->running = true;
    // stop() only reaches a server that has entered its accept loop; wait for that here, so
    // that a start() followed at once by stop() cannot hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!http.is_running() && d->serving.joinable() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    return true;
}

void Server::stop()
{
    if (!d->running)
        return;
    d->http.stop();
    if (d->serving.joinable())
        d->serving.join();
    {
        std::lock_guard<std::mutex> lock(d->janitorMutex);
        d->stopping = true;
    }
    d->janitorWake.notify_all();
    if (d->janitor.joinable())
        d->janitor.join();
    d->running = false;
    if (d->ownsDataDir) {
        std::error_code ec;
        fs::remove_all(d->dataDir, ec);
    }
}

int Server::port() const
{
    return d->port;
}

std::string Server::baseUrl() const
{
    return d->baseUrl();
}

const ServerSettings& Server::settings() const
{
    return d->settings;
}

std::string Server::dataDir() const
{
    return d->dataDir;
}

UploadStore& Server::uploads()
{
    return *d->store;
}

} // namespace aiservice
