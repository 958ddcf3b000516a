// Fuzz target: HTTP request bodies -> every endpoint of the reference AI service, served
// in this process on 127.0.0.1 and called over its real HTTP interface.
//
// Input: one byte choosing the endpoint, then the request body (for the ndc endpoint: the
// document id). In the body, "@U" stands for the id of an upload just opened and "@F" for
// the id of a file the service holds, so fuzzed parts, completions and recognitions reach
// real uploads. Every answer must be a non-empty JSON object, and the service must keep
// answering.

#include "aiserviceserver.h"
#include "serversettings.h"
#include "uploadstore.h"

#include <httplib.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {
const char kUploadsPath[] = "/office/v5/ai/ext/file/uploads";
const char kPartsPath[] = "/office/v5/ai/ext/file/uploads/parts";
const char kCompletePath[] = "/office/v5/ai/ext/file/uploads/complete";
const char kFormatPath[] = "/office/v5/ai/generator/document/format";

aiservice::Server* g_server = nullptr;
httplib::Client* g_client = nullptr;
std::string g_fileId;

QJsonObject post(const char* path, const std::string& body, int* status)
{
    httplib::Result result = g_client->Post(path, body, "application/json");
    if (!result)
        std::abort(); // the service stopped answering
    *status = result->status;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(result->body), &error);
    // Every answer, success or failure, is a non-empty JSON object.
    if (error.error != QJsonParseError::NoError || !document.isObject() || document.object().isEmpty())
        std::abort();
    if (*status >= 400 && !document.object().contains(QStringLiteral("error_code")))
        std::abort();
    return document.object();
}

std::string announcement(const QByteArray& content, const char* name)
{
    QJsonObject body;
    body.insert(QStringLiteral("file_name"), QString::fromLatin1(name));
    body.insert(QStringLiteral("ext"), QStringLiteral("pdf"));
    body.insert(QStringLiteral("size"), double(content.size()));
    body.insert(QStringLiteral("md5"),
        QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex()));
    body.insert(QStringLiteral("file_scene"), QStringLiteral("pdf_catalog"));
    return QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
}

std::string openUpload()
{
    static int serial = 0;
    const QByteArray content = QByteArray("%PDF-1.4 fuzz ") + QByteArray::number(++serial);
    int status = 0;
    const QJsonObject answer = post(kUploadsPath, announcement(content, "fuzz.pdf"), &status);
    return answer.value(QStringLiteral("upload_id")).toString().toStdString();
}

void replaceAll(std::string* text, const std::string& from, const std::string& to)
{
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    aiservice::ServerSettings settings;
    settings.threads = 2;
    settings.chunkSize = 256;
    settings.maxUploadSize = 1 << 20;
    g_server = new aiservice::Server(settings);
    std::string error;
    if (!g_server->start(&error))
        std::abort();
    g_client = new httplib::Client("127.0.0.1", g_server->port());
    g_client->set_read_timeout(30, 0);
    // The service removes its temporary data folder when it stops; the objects themselves
    // stay, as the recognition's process-wide parts may already be gone at exit.
    std::atexit([] { g_server->stop(); });

    // One small file the recognitions can name.
    const QByteArray pdf("%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                         "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                         "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj\n"
                         "trailer<</Root 1 0 R>>\n%%EOF\n");
    int status = 0;
    const std::string uploadId = post(kUploadsPath, announcement(pdf, "seed.pdf"), &status)
                                     .value(QStringLiteral("upload_id")).toString().toStdString();
    QJsonObject part;
    part.insert(QStringLiteral("upload_id"), QString::fromStdString(uploadId));
    part.insert(QStringLiteral("chunk_number"), 1);
    part.insert(QStringLiteral("data"), QString::fromLatin1(pdf.toBase64()));
    post(kPartsPath, QJsonDocument(part).toJson().toStdString(), &status);
    QJsonObject complete;
    complete.insert(QStringLiteral("upload_id"), QString::fromStdString(uploadId));
    g_fileId = post(kCompletePath, QJsonDocument(complete).toJson().toStdString(), &status)
                   .value(QStringLiteral("upload_file_id")).toString().toStdString();
    if (g_fileId.empty())
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t endpoint = data[0] % 5;
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    if (body.find("@U") != std::string::npos)
        replaceAll(&body, "@U", openUpload());
    replaceAll(&body, "@F", g_fileId);

    int status = 0;
    switch (endpoint) {
    case 0:
        post(kUploadsPath, body, &status);
        break;
    case 1:
        post(kPartsPath, body, &status);
        break;
    case 2:
        post(kCompletePath, body, &status);
        break;
    case 3:
        post(kFormatPath, body, &status);
        break;
    case 4: {
        std::string id;
        for (char c : body)
            id += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '-';
        if (id.size() > 200)
            id.resize(200);
        httplib::Result result = g_client->Get(("/office/v5/ai/ndc/" + id + ".json").c_str());
        if (!result)
            std::abort();
        break;
    }
    }
    // Unfinished uploads would otherwise fill the service's table of open uploads.
    g_server->uploads().removeStaleUploads(aiservice::UploadStore::Clock::now() + std::chrono::hours(24));
    return 0;
}
