// The reference AI service under load and under bad input, on 127.0.0.1 in this process.
//
// Load: many clients at once (32 by default; NPDFAIBM_LOAD_CLIENTS and
// NPDFAIBM_LOAD_PAGES scale it, see run-load-test), each uploading a file of its own
// in parts and recognising it. Every stored file must have the client's digest, every
// ndc document the client's own headings, and no request may fail.
// Bad input: a table of broken requests, each answered with a clear error, after which
// the service still serves, and no file appears outside its data folder.

#include "aiserviceserver.h"
#include "serversettings.h"
#include "serviceclient.h"
#include "testpdfwriter.h"
#include "uploadstore.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {
// An upload takes three kinds of request: this one announces name, size and digest and yields an
// upload_id, the next carries numbered base64 parts, and the third completes it. The format
// request then names the stored file in theme_id.
const QString kUploadsPath = QStringLiteral("/office/v5/ai/ext/file/uploads");
const QString kPartsPath = QStringLiteral("/office/v5/ai/ext/file/uploads/parts");
const QString kCompletePath = QStringLiteral("/office/v5/ai/ext/file/uploads/complete");
const QString kFormatPath = QStringLiteral("/office/v5/ai/generator/document/format");
// A name no file has; bad requests try to write it outside the data folder.
const QString kEscapeMarker = QStringLiteral("npdfaibm-escape-marker");

// Falls back when the variable is unset, not a number, zero or negative, so "0" gives 32 clients
// and not an empty load that passes without testing anything.
int environmentNumber(const char* name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

QByteArray md5Hex(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

// The closing "end" keeps one title from being the start of another: without it, a search for
// heading 1 would also succeed on heading 10. The space after the client number does the same for
// clients 1 and 12.
QString title(int client, int heading)
{
    return QStringLiteral("Client %1 heading %2 end").arg(client).arg(heading);
}

// Each page has one 24 point bold title above twelve 10 point lines, so the load test can expect
// as many headings as pages. The client number in the text makes the content, and so the digest,
// differ between clients. The body says "client" in lower case on purpose of the count in
// concurrentClients(), which is case-sensitive and looks for "Client ".
QByteArray clientPdf(int client, int pages)
{
    testpdf::TestPdfWriter pdf;
    for (int p = 0; p < pages; ++p) {
        testpdf::Page& page = pdf.addPage();
        page.lines.push_back({ 72, 90, 24, testpdf::Font::HelveticaBold, title(client, p).toStdString() });
        for (int line = 0; line < 12; ++line) {
            page.lines.push_back({ 72, 130.0 + 16 * line, 10, testpdf::Font::Helvetica,
                QStringLiteral("Body text %1 of page %2 for client %3.").arg(line).arg(p).arg(client).toStdString() });
        }
    }
    return QByteArray::fromStdString(pdf.toBytes());
}

QByteArray encryptedPdf()
{
    return QByteArray::fromStdString(testpdf::TestPdfWriter::sample(1).toEncryptedBytes());
}

// Pages without any text, so there is nothing a heading could be found in.
QByteArray emptyPages(int pages)
{
    testpdf::TestPdfWriter pdf;
    for (int p = 0; p < pages; ++p)
        pdf.addPage();
    return QByteArray::fromStdString(pdf.toBytes());
}

// What one load client saw; checked on the test's thread once all are done.
struct ClientRun {
    // Empty means the client got through all its steps; otherwise it names the first step that
    // failed, and the fields filled in later keep their defaults.
    QString error;
    QString fileId;
    QByteArray md5;
    qint64 size = 0;
    int parts = 0;
    // Number of ids listed under catalog_h1, summed over the entries of formatting_data.
    int headings = 0;
};
}

// One server in this process serves all the tests, and what they store adds up in its data folder.
// QtTest runs the slots in the order they are declared, and the last two depend on that: they look
// at the state the load and the bad requests have left behind.
class TestServiceLoad : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void concurrentClients();
    void badInput_data();
    void badInput();
    void stillServingAfterBadInput();
    void nothingOutsideTheDataFolder();

private:
    QString openUpload(const QByteArray& content);
    QString storedFileOf(const QByteArray& content);
    ServiceClient::Reply uploadAndFormat(const QByteArray& content);

    // Declared first and so destroyed last: the folder is removed only after the client and the
    // server are gone.
    QTemporaryDir m_root;
    QString m_dataDir;
    std::unique_ptr<aiservice::Server> m_server;
    std::unique_ptr<ServiceClient> m_client;
};

void TestServiceLoad::initTestCase()
{
    QVERIFY(m_root.isValid());
    // A subfolder, not the root itself: a file that escapes by one level still lands inside
    // m_root, where nothingOutsideTheDataFolder() finds it.
    m_dataDir = m_root.filePath(QStringLiteral("data"));
    aiservice::ServerSettings settings;
    settings.dataDir = m_dataDir.toStdString();
    settings.chunkSize = 4096; // several parts per file
    settings.threads = 8;
    settings.maxOpenUploads = 1024;
    settings.maxOpenUploadsPerClient = 1024; // the bad inputs leave uploads open on purpose
    m_server = std::make_unique<aiservice::Server>(settings);
    std::string error;
    QVERIFY2(m_server->start(&error), error.c_str());
    m_client = std::make_unique<ServiceClient>(QStringLiteral("127.0.0.1"), m_server->port());
}

// The client goes before the server it talks to. m_server is still null if initTestCase() ended
// before creating it.
void TestServiceLoad::cleanupTestCase()
{
    m_client.reset();
    if (m_server)
        m_server->stop();
}

// Each client runs in a thread of its own: upload, format, fetch the ndc document, check it. The
// threads only record what they saw; the comparisons with QtTest macros follow on the test's
// thread after the joins.
void TestServiceLoad::concurrentClients()
{
    const int clients = environmentNumber("NPDFAIBM_LOAD_CLIENTS", 32);
    const int pages = environmentNumber("NPDFAIBM_LOAD_PAGES", 2);
    std::vector<QByteArray> contents;
    for (int i = 0; i < clients; ++i)
        contents.push_back(clientPdf(i, pages));

    // Sized once before any thread starts, so the elements never move. Each thread writes to its
    // own element only, which is why no lock is needed.
    std::vector<ClientRun> runs(clients);
    std::atomic<int> ready { 0 };
    std::atomic<bool> go { false };
    const int port = m_server->port();
    QElapsedTimer timer;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            ClientRun& run = runs[i];
            // A client per thread, so that the threads do not share m_client.
            ServiceClient client(QStringLiteral("127.0.0.1"), port);
            // All start together, so that uploads and recognitions overlap.
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            const QString name = QStringLiteral("client-%1.pdf").arg(i);
            const ServiceClient::UploadOutcome upload = client.upload(name, contents[i]);
            if (upload.fileId.isEmpty()) {
                // Status 0 stands for a request that got no HTTP answer at all, as opposed to one
                // the service refused with a status and a message.
                run.error = upload.failure.status == 0
                    ? QStringLiteral("upload: no answer (the connection was closed or reset)")
                    : QStringLiteral("upload: %1 %2").arg(upload.failure.status).arg(upload.failure.errorMessage());
                return;
            }
            run.fileId = upload.fileId;
            run.parts = upload.parts;
            const ServiceClient::Reply format = client.format(upload.fileId, name);
            if (format.status != 200) {
                run.error = QStringLiteral("format: %1 %2").arg(format.status).arg(format.errorMessage());
                return;
            }
            // Only the path of the returned URL is used; the client was already given its host and
            // port.
            const QUrl ndcUrl(format.body.value(QStringLiteral("pdf_ndc_path")).toString());
            const ServiceClient::Reply ndc = client.get(ndcUrl.path());
            if (ndc.status != 200) {
                run.error = QStringLiteral("ndc: %1").arg(ndc.status);
                return;
            }
            // The document must be this client's: its own headings, nobody else's.
            const QString text = QString::fromUtf8(ndc.raw);
            // The headings are numbered from 0, as clientPdf() numbers its pages.
            for (int p = 0; p < pages; ++p) {
                if (!text.contains(title(i, p))) {
                    run.error = QStringLiteral("ndc lacks %1").arg(title(i, p));
                    return;
                }
            }
            // All titles minus this client's own. For client 1 with two pages, "Client " and
            // "Client 1 " each occur twice, giving 0; a stray "Client 12 heading 0 end" would make
            // it 3 - 2 = 1, because the trailing space keeps 12 from counting as 1.
            const int others = text.count(QStringLiteral("Client ")) - text.count(QStringLiteral("Client %1 ").arg(i));
            if (others != 0) {
                run.error = QStringLiteral("ndc holds %1 headings of other clients").arg(others);
                return;
            }
            // A missing key reads as an empty array and adds nothing, so a reply without headings
            // shows up later as 0 instead of the page count.
            for (const QJsonValue& entry : format.body.value(QStringLiteral("formatting_data")).toArray()) {
                if (entry.toObject().value(QStringLiteral("tag_code")).toString() == QLatin1String("catalog_h1"))
                    run.headings += entry.toObject().value(QStringLiteral("ids")).toArray().size();
            }
        });
    }
    QVERIFY(QTest::qWaitFor([&] { return ready.load() == clients; }, 30000));
    // Started once all threads are waiting, so the time leaves out building the PDFs and starting
    // the threads.
    timer.start();
    // Releases the waiting threads together.
    go = true;
    // Joining also makes each thread's writes to its ClientRun visible here, so the results can be
    // read without further synchronisation.
    for (std::thread& thread : threads)
        thread.join();
    const qint64 elapsed = timer.elapsed();

    int errors = 0;
    int parts = 0;
    QSet<QString> fileIds;
    for (int i = 0; i < clients; ++i) {
        const ClientRun& run = runs[i];
        if (!run.error.isEmpty()) {
            // Every failed client is counted, but only the first ten are printed, to keep the log
            // readable under a large load.
            if (++errors <= 10)
                qWarning("client %d: %s", i, qPrintable(run.error));
            // A failed client has no complete result to compare; the error count after the loop
            // makes the test fail for it.
            continue;
        }
        parts += run.parts;
        // A set, so that an id handed to two clients is counted once and the size check at the end
        // notices it.
        fileIds.insert(run.fileId);
        QCOMPARE(run.headings, pages);
        // The stored file is byte for byte what this client sent.
        aiservice::UploadStore::StoredFile stored;
        // Asks the server's store directly instead of going through HTTP, to see what was really
        // kept.
        QVERIFY(m_server->uploads().findFile(run.fileId.toStdString(), &stored));
        // This is the digest the store has on record; the file itself is read and hashed again
        // below, so a wrong record and wrong bytes on disk are both caught.
        QCOMPARE(QByteArray::fromStdString(stored.md5), md5Hex(contents[i]));
        QCOMPARE(qint64(stored.size), qint64(contents[i].size()));
        QCOMPARE(QString::fromStdString(stored.fileName), QStringLiteral("client-%1.pdf").arg(i));
        QFile file(QString::fromStdString(stored.path));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(md5Hex(file.readAll()), md5Hex(contents[i]));
        // Links are resolved on both sides first. The added slash matters: without it a sibling
        // folder such as "data-old" would pass as being inside "data".
        QVERIFY(QFileInfo(file).canonicalFilePath().startsWith(QFileInfo(m_dataDir).canonicalFilePath() + QLatin1Char('/')));
    }
    // Printed before the final checks, so the figures are in the log even when those fail.
    qInfo("load: %d clients, %d files of %d pages, %d parts, %d errors, %lld ms", clients, int(fileIds.size()), pages,
        parts, errors, elapsed);
    QCOMPARE(errors, 0);
    QCOMPARE(int(fileIds.size()), clients);
}

// Announces a file and sends none of it, so the upload stays open on the server; this is what the
// raised limits in initTestCase() allow for. Gives an empty string if the reply has no upload_id.
QString TestServiceLoad::openUpload(const QByteArray& content)
{
    const ServiceClient::Reply init = m_client->initiate(QStringLiteral("open.pdf"), content);
    return init.body.value(QStringLiteral("upload_id")).toString();
}

// Runs the whole upload and returns the id of the stored file, or an empty string if the upload
// failed.
QString TestServiceLoad::storedFileOf(const QByteArray& content)
{
    return m_client->upload(QStringLiteral("stored.pdf"), content).fileId;
}

// Returns the reply of the step that decided the outcome: the failed upload's, or else the format
// request's. A bad document may therefore be refused at either step.
ServiceClient::Reply TestServiceLoad::uploadAndFormat(const QByteArray& content)
{
    const ServiceClient::UploadOutcome outcome = m_client->upload(QStringLiteral("doc.pdf"), content);
    if (outcome.fileId.isEmpty())
        return outcome.failure;
    return m_client->format(outcome.fileId);
}

// The path column has two special forms: "GET " plus a path sends a GET request, and "UPLOAD"
// uploads the body as a file and has it formatted. Any other path is posted to with the body as it
// stands, after badInput() has replaced "@U" by the id of a fresh open upload and "@F" by that of
// a stored file.
void TestServiceLoad::badInput_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");

    // Deliberately left open after a comma: initWith() adds the size and the closing brace, so the
    // size is the only thing that changes between those rows.
    const QByteArray init = R"({"file_name":"a.pdf","ext":"pdf","md5":"0123456789abcdef0123456789abcdef","file_scene":"pdf_catalog",)";
    auto initWith = [&init](const QByteArray& rest) { return init + rest + "}"; };
    // Same idea for parts: the upload id is a real one, so the refusal has to come from the fields
    // added here.
    auto part = [](const QByteArray& fields) { return QByteArray("{\"upload_id\":\"@U\",") + fields + "}"; };
    const QByteArray marker = kEscapeMarker.toUtf8();

    QTest::newRow("truncated json, initiation") << kUploadsPath << QByteArray(R"({"file_name":"a.pdf","size":)");
    QTest::newRow("truncated json, part") << kPartsPath << QByteArray(R"({"upload_id":"@U","chunk_number":1,"da)");
    QTest::newRow("truncated json, format") << kFormatPath << QByteArray(R"({"theme_params":{"theme_id":"@F")");
    QTest::newRow("empty body") << kUploadsPath << QByteArray();
    QTest::newRow("body is an array") << kUploadsPath << QByteArray("[1, 2, 3]");
    QTest::newRow("body is a string") << kPartsPath << QByteArray("\"upload\"");
    QTest::newRow("file name a number") << kUploadsPath << QByteArray(R"({"file_name":5,"size":10,"md5":"0123456789abcdef0123456789abcdef"})");
    QTest::newRow("size an object") << kUploadsPath << initWith(R"("size":{})");
    QTest::newRow("size a fraction") << kUploadsPath << initWith(R"("size":10.5)");
    QTest::newRow("size huge") << kUploadsPath << initWith(R"("size":1e300)");
    // Sent as text, since twenty nines exceed even the largest unsigned 64-bit value, about
    // 1.8e19.
    QTest::newRow("size beyond 64 bits") << kUploadsPath << initWith(R"("size":"99999999999999999999")");
    QTest::newRow("size negative") << kUploadsPath << initWith(R"("size":-1)");
    QTest::newRow("size negative text") << kUploadsPath << initWith(R"("size":"-5")");
    // This is 2^53 - 1, a whole number a double holds exactly, so it is well formed and can only
    // be refused for being too large.
    QTest::newRow("size above the limit") << kUploadsPath << initWith(R"("size":9007199254740991)");
    QTest::newRow("md5 an array") << kUploadsPath << QByteArray(R"({"file_name":"a.pdf","size":10,"md5":[]})");
    // The raw string is interrupted to insert the marker, which gives the name
    // "../../npdfaibm-escape-marker.pdf". If the service ever used such a name as a path,
    // nothingOutsideTheDataFolder() would look for the file by this marker.
    QTest::newRow("name with ../") << kUploadsPath << QByteArray(R"({"file_name":"../../)" + marker + R"(.pdf","size":10,"md5":"781e5e245d69b566979b86e28d23f2c7"})");
    QTest::newRow("name absolute") << kUploadsPath << QByteArray(R"({"file_name":"/tmp/)" + marker + R"(.pdf","size":10,"md5":"781e5e245d69b566979b86e28d23f2c7"})");
    QTest::newRow("name with backslashes") << kUploadsPath << QByteArray(R"({"file_name":"..\\..\\)" + marker + R"(.pdf","size":10,"md5":"781e5e245d69b566979b86e28d23f2c7"})");
    QTest::newRow("name with NUL") << kUploadsPath << QByteArray(R"({"file_name":"a\u0000)" + marker + R"(.pdf","size":10,"md5":"781e5e245d69b566979b86e28d23f2c7"})");
    QTest::newRow("name only dots") << kUploadsPath << QByteArray(R"({"file_name":"..","size":10,"md5":"781e5e245d69b566979b86e28d23f2c7"})");
    // The data in the chunk number rows is 16 base64 characters with two of padding, thus 12 - 2 =
    // 10 bytes, exactly what was announced. That leaves the chunk number as the only error.
    QTest::newRow("chunk number text") << kPartsPath << part(R"("chunk_number":"one","data":"MDEyMzQ1Njc4OQ==")");
    // 1e19 is above the signed 64-bit maximum of about 9.2e18.
    QTest::newRow("chunk number huge") << kPartsPath << part(R"("chunk_number":1e19,"data":"MDEyMzQ1Njc4OQ==")");
    QTest::newRow("chunk number zero") << kPartsPath << part(R"("chunk_number":0,"data":"MDEyMzQ1Njc4OQ==")");
    QTest::newRow("chunk number negative") << kPartsPath << part(R"("chunk_number":-1,"data":"MDEyMzQ1Njc4OQ==")");
    // The upload is new and part 1 has not been sent, so part 2 comes too early.
    QTest::newRow("chunk number out of order") << kPartsPath << part(R"("chunk_number":2,"data":"MDEyMzQ1Njc4OQ==")");
    QTest::newRow("data a number") << kPartsPath << part(R"("chunk_number":1,"data":12345)");
    QTest::newRow("base64 junk") << kPartsPath << part(R"("chunk_number":1,"data":"@@@@====")");
    QTest::newRow("base64 with NUL") << kPartsPath << part(R"("chunk_number":1,"data":"MDEy\u0000NDU2")");
    // 24 characters with two of padding hold 18 - 2 = 16 bytes, six more than the ten announced.
    QTest::newRow("base64 past the announced size") << kPartsPath << part(R"("chunk_number":1,"data":"MDEyMzQ1Njc4OTAxMjM0NQ==")");
    QTest::newRow("upload id an array") << kPartsPath << QByteArray(R"({"upload_id":[],"chunk_number":1,"data":"MDEy"})");
    QTest::newRow("upload id unknown") << kPartsPath << QByteArray(R"({"upload_id":"upload-unknown","chunk_number":1,"data":"MDEy"})");
    QTest::newRow("upload id with ../") << kCompletePath << QByteArray(R"({"upload_id":"../../)" + marker + R"("})");
    // The upload id is valid here; what is missing is the data.
    QTest::newRow("completion before the parts") << kCompletePath << QByteArray(R"({"upload_id":"@U"})");
    QTest::newRow("file id unknown") << kFormatPath << QByteArray(R"({"theme_params":{"theme_id":"file-unknown"},"doc_params":{"format_type":"catalog"}})");
    QTest::newRow("file id a number") << kFormatPath << QByteArray(R"({"theme_params":{"theme_id":7},"doc_params":{"format_type":"catalog"}})");
    QTest::newRow("file id with ../") << kFormatPath << QByteArray(R"({"theme_params":{"theme_id":"../data"},"doc_params":{"format_type":"catalog"}})");
    // The stored file exists, but its id stands where an object is expected.
    QTest::newRow("theme params a string") << kFormatPath << QByteArray(R"({"theme_params":"@F","doc_params":{"format_type":"catalog"}})");
    QTest::newRow("format type missing") << kFormatPath << QByteArray(R"({"theme_params":{"theme_id":"@F"}})");
    QTest::newRow("ndc id unknown") << QStringLiteral("GET /office/v5/ai/ndc/ndc-unknown.json") << QByteArray();
    // The slashes are percent-encoded, so the path has no plain "../" until it is decoded.
    QTest::newRow("ndc id with ../") << QStringLiteral("GET /office/v5/ai/ndc/..%2F..%2Fetc%2Fpasswd.json") << QByteArray();
    QTest::newRow("not a pdf") << QStringLiteral("UPLOAD") << QByteArray("just some text, no PDF header");
    QTest::newRow("encrypted pdf") << QStringLiteral("UPLOAD") << encryptedPdf();
    QTest::newRow("pdf without xref") << QStringLiteral("UPLOAD") << QByteArray("%PDF-1.7\n1 0 obj << /Type /Catalog >> garbage\n");
    // A readable PDF, unlike the rows above it, that must still be refused with an error and not
    // answered with an empty result.
    QTest::newRow("thousands of empty pages") << QStringLiteral("UPLOAD") << emptyPages(3000);
}

void TestServiceLoad::badInput()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);

    ServiceClient::Reply reply;
    if (path == QLatin1String("UPLOAD")) {
        reply = uploadAndFormat(body);
    } else if (path.startsWith(QLatin1String("GET "))) {
        // Drops the four characters of "GET ".
        reply = m_client->get(path.mid(4));
    } else {
        // Ten bytes announced for "@U"; a small document stored for "@F".
        if (body.contains("@U"))
            body.replace("@U", openUpload("0123456789").toUtf8());
        // A new file is stored for each such row, so the rows do not depend on one another.
        if (body.contains("@F"))
            body.replace("@F", storedFileOf(QByteArray::fromStdString(testpdf::TestPdfWriter::sample(1).toBytes())).toUtf8());
        reply = m_client->postRaw(path, body);
    }
    // Only 4xx will do: a 5xx would mean the service failed on the input instead of rejecting it,
    // and 0 that it gave no answer.
    QVERIFY2(reply.status >= 400 && reply.status < 500, qPrintable(QStringLiteral("status %1: %2").arg(reply.status).arg(QString::fromUtf8(reply.raw.left(300)))));
    // The error must be in the service's own form, a JSON object with a code and a message, not a
    // bare HTTP error page.
    QVERIFY2(reply.bodyIsObject, reply.raw.left(300).constData());
    QVERIFY2(reply.errorCode() >= 40000, reply.raw.left(300).constData());
    QVERIFY2(!reply.errorMessage().isEmpty(), reply.raw.left(300).constData());
    // And the service is still there.
    QCOMPARE(m_client->initiate(QStringLiteral("after.pdf"), QByteArray("after ") + QTest::currentDataTag()).status, 200);
}

void TestServiceLoad::stillServingAfterBadInput()
{
    // Client 1000 is beyond the default 32 load clients, so this content is new to the server and
    // has to go through a complete upload and recognition.
    const QByteArray content = clientPdf(1000, 1);
    const ServiceClient::Reply reply = uploadAndFormat(content);
    QCOMPARE(reply.status, 200);
    QVERIFY(!reply.body.value(QStringLiteral("pdf_ndc_path")).toString().isEmpty());
}

// Searches first the whole temporary root, then the places outside it that the hostile names could
// have reached.
void TestServiceLoad::nothingOutsideTheDataFolder()
{
    const QString data = QFileInfo(m_dataDir).canonicalFilePath() + QLatin1Char('/');
    // Starts at the root, not at the data folder, and includes hidden and system entries, so that
    // files next to the data folder are seen as well.
    QDirIterator files(m_root.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    int count = 0;
    while (files.hasNext()) {
        // For a link whose target is gone this is an empty string, which fails the next check
        // instead of slipping through.
        const QString file = QFileInfo(files.next()).canonicalFilePath();
        QVERIFY2(file.startsWith(data), qPrintable(file));
        // Holds inside the data folder too: a name sent by a client must not turn up in a path on
        // disk.
        QVERIFY2(!file.contains(kEscapeMarker), qPrintable(file));
        ++count;
    }
    // Without files the loop would have checked nothing. The earlier tests have stored some, so an
    // empty folder means the search looked in the wrong place.
    QVERIFY(count > 0);
    // Nor where the names with ../ or an absolute path pointed.
    for (const QString& folder : { QDir::tempPath(), QFileInfo(m_root.path()).absolutePath(), QDir::currentPath() }) {
        // Looks at the folder's own entries only, not below it, and just for names that begin with
        // the marker, as these folders are shared with other programs.
        QDirIterator near(folder, { kEscapeMarker + QStringLiteral("*") }, QDir::Files);
        QVERIFY2(!near.hasNext(), qPrintable(folder));
    }
}

QTEST_GUILESS_MAIN(TestServiceLoad)
#include "tst_serviceload.moc"
