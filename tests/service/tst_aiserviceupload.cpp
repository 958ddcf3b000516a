/*
 * Checks that uploaded bytes come back unchanged and that bad requests get the right status and
 * error code, and tests the base64, digest and part-body helpers directly. An upload is announced
 * with name, size and digest, sent as numbered base64 parts and then completed; the stored file is
 * read back through the server's own store, not over HTTP. The slots that talk to the service
 * share one server, one client and one data directory, so files and unfinished uploads left by one
 * slot are still there for the next. Test content therefore has to differ between slots unless a
 * repeated upload is what is being tested.
 */
#include "aiserviceserver.h"
#include "base64.h"
#include "contentdigest.h"
#include "serviceclient.h"
#include "storedfile.h"
#include "testpdfwriter.h"
#include "uploadpartbody.h"
#include "uploadstore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The upload API against a running service on 127.0.0.1, with a small chunk size so that
// files of a few kilobytes already take several parts.
class TestAiServiceUpload : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs the slots in the order they are declared here, with initTestCase() first and
    // cleanupTestCase() last. Moving a slot changes what the shared server already holds when it
    // runs.
    void initTestCase();
    void cleanupTestCase();

    // A slot ending in _data fills a table, and the slot of the same name without the ending runs
    // once for each row, reading its columns with QFETCH.
    void wholeUpload_data();
    void wholeUpload();
    void secondUploadOfSameContentIsAnsweredAtOnce();
    void repeatedLastPartIsAnsweredAgainAndNotStoredTwice();
    void partAnswersAreNonEmptyObjects();
    void idsAreRandomAndNamesNeverBecomePaths();
    void staleUploadsAreRemoved();
    void errors_data();
    void errors();
    void sizeAsNumericTextIsAccepted();
    void base64Decoding_data();
    void base64Decoding();
    void base64RoundTripsEveryTailLength();
    void base64RejectsEveryLetterOutsideTheAlphabet();
    void contentDigestOfSmallAndLargeBlocks();
    void partBody_data();
    void partBody();

private:
    static QByteArray content(int size, char seed);
    QByteArray storedBytes(const QString& fileId) const;

    // The size limit of one part. The part counts in wholeUpload_data() and the slices sent by
    // hand depend on it: 1500 bytes make one part of 1000 and one of 500.
    static constexpr int kChunk = 1000;
    // Declared before the server and the client because members are destroyed in reverse order:
    // the directory is deleted only after both are gone.
    QTemporaryDir m_dataDir;
    std::unique_ptr<aiservice::Server> m_server;
    std::unique_ptr<ServiceClient> m_client;
};

void TestAiServiceUpload::initTestCase()
{
    QVERIFY(m_dataDir.isValid());
    aiservice::ServerSettings settings;
    settings.dataDir = m_dataDir.path().toStdString();
    settings.chunkSize = kChunk;
    // The "too-large" row announces 100001, one byte above this limit, so the two numbers must
    // change together.
    settings.maxUploadSize = 100000;
    settings.threads = 2;
    // staleUploadsAreRemoved() asks for a cleanup 601 seconds ahead, just past this idle time. A
    // larger value here would leave its upload open and make that test fail.
    settings.uploadTtlSeconds = 600;
    m_server.reset(new aiservice::Server(settings));
    std::string error;
    QVERIFY2(m_server->start(&error), error.c_str());
    QVERIFY(m_server->port() > 0);
    // The port is not set in the settings, so it is read back from the started server; the base
    // URL must name that same port.
    QCOMPARE(QString::fromStdString(m_server->baseUrl()),
             QStringLiteral("http://127.0.0.1:%1").arg(m_server->port()));
    m_client.reset(new ServiceClient(QStringLiteral("127.0.0.1"), m_server->port()));
}

void TestAiServiceUpload::cleanupTestCase()
{
    // The client goes first, so that it no longer exists when the service stops. The server
    // pointer is still null if initTestCase() failed before creating it, hence the check below.
    m_client.reset();
    if (m_server)
        m_server->stop();
}

// Makes repeatable bytes from a position and a seed. As 31 is odd, the pattern repeats only after
// 256 bytes, and neighbouring bytes differ, so a shifted or swapped slice shows up. As 7 is odd
// too, two seeds that differ as bytes give different content: 'x' starts with 72 (120 * 7 = 840,
// modulo 256) and 'y' with 79. The product i * 31 must fit an int, which holds up to about 69
// million bytes.
QByteArray TestAiServiceUpload::content(int size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + seed * 7) & 0xFF);
    return bytes;
}

// Reads from the store inside the server object, so a comparison covers what was really kept and
// not merely what an answer claimed.
QByteArray TestAiServiceUpload::storedBytes(const QString& fileId) const
{
    return StoredFile::bytes(m_server->uploads(), fileId);
}

// Sizes on both sides of a part boundary. The expected count is the size divided by kChunk,
// rounded up: 2001 bytes need two full parts and a third of one byte, while an empty file is
// completed without sending any part.
void TestAiServiceUpload::wholeUpload_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("parts");
    QTest::newRow("0 bytes") << 0 << 0;
    QTest::newRow("1 byte") << 1 << 1;
    QTest::newRow("C bytes") << kChunk << 1;
    QTest::newRow("2C bytes") << 2 * kChunk << 2;
    QTest::newRow("2C+1 bytes") << 2 * kChunk + 1 << 3;
}

void TestAiServiceUpload::wholeUpload()
{
    QFETCH(int, size);
    QFETCH(int, parts);
    // The seed follows the size, so each row has its own content. Content already stored would be
    // answered without a transfer, and the check on deduplicated below would fail.
    const QByteArray bytes = content(size, char(size % 251));
    const ServiceClient::UploadOutcome outcome = m_client->upload(QStringLiteral("whole.pdf"), bytes);
    // A failure status of 0 means that no step failed; otherwise the raw answer is printed as the
    // reason.
    QVERIFY2(outcome.failure.status == 0, outcome.failure.raw.constData());
    QVERIFY(!outcome.deduplicated);
    QCOMPARE(outcome.parts, parts);
    QVERIFY(!outcome.fileId.isEmpty());
    QCOMPARE(storedBytes(outcome.fileId), bytes);
}

void TestAiServiceUpload::secondUploadOfSameContentIsAnsweredAtOnce()
{
    const QByteArray bytes = content(2500, 'd');
    const ServiceClient::UploadOutcome first = m_client->upload(QStringLiteral("a.pdf"), bytes);
    QVERIFY(!first.fileId.isEmpty());
    // Only the content decides: the other file name does not matter, and the answer names the
    // first file's id. There is no upload_id, since nothing is left to send.
    const ServiceClient::Reply again = m_client->initiate(QStringLiteral("other-name.pdf"), bytes);
    QCOMPARE(again.status, 200);
    QCOMPARE(again.body.value(QStringLiteral("upload_file_id")).toString(), first.fileId);
    QVERIFY(!again.body.contains(QStringLiteral("upload_id")));

    // Same digest but another size is other content.
    QJsonObject body = ServiceClient::initiation(QStringLiteral("a.pdf"), bytes);
    // The real size is 2500. With 2501 the service must open a normal upload instead of handing
    // out the stored file. That upload is never finished, so it is still open when
    // staleUploadsAreRemoved() runs.
    body.insert(QStringLiteral("size"), 2501);
    const ServiceClient::Reply sized = m_client->post(QStringLiteral("/office/v5/ai/ext/file/uploads"), body);
    QCOMPARE(sized.status, 200);
    QVERIFY(sized.body.value(QStringLiteral("upload_file_id")).toString().isEmpty());
    QVERIFY(!sized.body.value(QStringLiteral("upload_id")).toString().isEmpty());
}

void TestAiServiceUpload::repeatedLastPartIsAnsweredAgainAndNotStoredTwice()
{
    const QByteArray bytes = content(1500, 'r');
    const ServiceClient::Reply init = m_client->initiate(QStringLiteral("r.pdf"), bytes);
    const QString uploadId = init.body.value(QStringLiteral("upload_id")).toString();
    QVERIFY(!uploadId.isEmpty());
    const ServiceClient::Reply first = m_client->sendPart(uploadId, 1, bytes.left(kChunk));
    QCOMPARE(first.status, 200);
    // A client that lost the answer may send the same part again. The service has to give the same
    // answer without appending the bytes, or the file would grow to 2500 bytes and the comparison
    // at the end would fail.
    const ServiceClient::Reply repeat = m_client->sendPart(uploadId, 1, bytes.left(kChunk));
    QCOMPARE(repeat.status, 200);
    QCOMPARE(repeat.body, first.body);
    // Part 2 is still the next expected number after the repeat, so the repeat must not advance
    // the count.
    QCOMPARE(m_client->sendPart(uploadId, 2, bytes.mid(kChunk)).status, 200);
    const ServiceClient::Reply done = m_client->complete(uploadId);
    QCOMPARE(done.status, 200);
    QCOMPARE(storedBytes(done.body.value(QStringLiteral("upload_file_id")).toString()), bytes);
}

void TestAiServiceUpload::partAnswersAreNonEmptyObjects()
{
    const QByteArray bytes = content(10, 'p');
    const ServiceClient::Reply init = m_client->initiate(QStringLiteral("p.pdf"), bytes);
    QVERIFY(init.bodyIsObject);
    // The answer to the initiation tells the client how large its parts may be; it has to match
    // the server setting.
    QCOMPARE(init.body.value(QStringLiteral("chunk_size")).toInt(), kChunk);
    const QString uploadId = init.body.value(QStringLiteral("upload_id")).toString();
    const ServiceClient::Reply part = m_client->sendPart(uploadId, 1, bytes);
    QVERIFY(part.bodyIsObject);
    QCOMPARE(part.body.value(QStringLiteral("upload_id")).toString(), uploadId);
    QCOMPARE(part.body.value(QStringLiteral("chunk_number")).toInt(), 1);
    const ServiceClient::Reply done = m_client->complete(uploadId);
    QVERIFY(done.bodyIsObject);
    QVERIFY(!done.body.value(QStringLiteral("upload_file_id")).toString().isEmpty());
}

void TestAiServiceUpload::idsAreRandomAndNamesNeverBecomePaths()
{
    const QString name = QStringLiteral("report-name-%1.pdf").arg(QCoreApplication::applicationPid());
    // Same name but different content: with equal bytes the second upload would be answered with
    // the first id, and the ids could not differ.
    const ServiceClient::UploadOutcome a = m_client->upload(name, content(5, 'x'));
    const ServiceClient::UploadOutcome b = m_client->upload(name, content(5, 'y'));
    QVERIFY(!a.fileId.isEmpty() && !b.fileId.isEmpty());
    QVERIFY(a.fileId != b.fileId);
    const QRegularExpression random(QStringLiteral("^file-[0-9a-f]{32}$"));
    QVERIFY2(random.match(a.fileId).hasMatch(), qPrintable(a.fileId));
    QVERIFY(random.match(b.fileId).hasMatch());
    // Walks every file below the data directory and looks for the client's name anywhere in the
    // path. The process id makes the name unlikely to occur by chance.
    QDirIterator it(m_dataDir.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        QVERIFY2(!it.next().contains(QStringLiteral("report-name")), qPrintable(it.filePath()));
}

void TestAiServiceUpload::staleUploadsAreRemoved()
{
    const QByteArray bytes = content(10, 's');
    const QString uploadId = m_client->initiate(QStringLiteral("s.pdf"), bytes).body.value("upload_id").toString();
    QVERIFY(!uploadId.isEmpty());
    // The count may include uploads that earlier slots left open, so the checks below compare with
    // it and use "at least one" instead of exact numbers.
    const int open = m_server->uploads().openUploads();
    // Nothing is stale yet...
    QCOMPARE(m_server->uploads().removeStaleUploads(aiservice::UploadStore::Clock::now()), 0);
    // ...but once the idle time has passed, the upload and the file it grows into are gone.
    const auto later = aiservice::UploadStore::Clock::now() + std::chrono::seconds(601);
    QVERIFY(m_server->uploads().removeStaleUploads(later) >= 1);
    QVERIFY(m_server->uploads().openUploads() < open);
    // A removed upload must look the same to the client as one that never existed: 404 with code
    // 40401, as in the "unknown upload id" rows.
    const ServiceClient::Reply part = m_client->sendPart(uploadId, 1, bytes);
    QCOMPARE(part.status, 404);
    QCOMPARE(part.errorCode(), 40401);
    // Unfinished uploads are looked for by the ".tmp-" in their names; none may be left in the
    // files folder after the cleanup.
    QVERIFY(QDir(m_dataDir.filePath(QStringLiteral("files"))).entryList({ "*.tmp-*" }, QDir::Files).isEmpty());
}

void TestAiServiceUpload::sizeAsNumericTextIsAccepted()
{
    const QByteArray bytes = content(3, 'n');
    QJsonObject body = ServiceClient::initiation(QStringLiteral("n.pdf"), bytes);
    // Replaces the JSON number with the string "3"; the service must read both forms as the same
    // size and open the upload.
    body.insert(QStringLiteral("size"), QStringLiteral("3"));
    const ServiceClient::Reply init = m_client->post(QStringLiteral("/office/v5/ai/ext/file/uploads"), body);
    QCOMPARE(init.status, 200);
    QVERIFY(!init.body.value(QStringLiteral("upload_id")).toString().isEmpty());
}

namespace {

QByteArray encryptedPdf()
{
    return QByteArray::fromStdString(testpdf::TestPdfWriter::sample(1).toEncryptedBytes());
}

} // namespace

// Each row names a branch in errors() and the answer it must end in. The first three digits of a
// code are the HTTP status: 40902 comes with 409. A new row needs a branch of the same name,
// otherwise the test stops at "unknown scenario".
void TestAiServiceUpload::errors_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");
    QTest::newRow("unknown upload id, part") << "unknown-upload-part" << 404 << 40401;
    QTest::newRow("unknown upload id, completion") << "unknown-upload-complete" << 404 << 40401;
    QTest::newRow("part out of order") << "out-of-order" << 409 << 40901;
    QTest::newRow("part repeated with other bytes") << "repeat-conflict" << 409 << 40902;
    QTest::newRow("bad base64, stray letter") << "base64-letter" << 400 << 40005;
    QTest::newRow("bad base64, no padding") << "base64-unpadded" << 400 << 40005;
    QTest::newRow("bad base64, url-safe alphabet") << "base64-urlsafe" << 400 << 40005;
    QTest::newRow("bad base64, line break") << "base64-newline" << 400 << 40005;
    QTest::newRow("part larger than chunk size") << "chunk-too-large" << 400 << 40006;
    QTest::newRow("part past announced size") << "past-size" << 400 << 40006;
    QTest::newRow("size mismatch") << "size-mismatch" << 422 << 42201;
    QTest::newRow("digest mismatch") << "digest-mismatch" << 422 << 42202;
    QTest::newRow("upload too large") << "too-large" << 413 << 41301;
    QTest::newRow("md5 not lower-case hex") << "bad-md5" << 400 << 40003;
    QTest::newRow("file name with folders") << "path-name" << 400 << 40002;
    QTest::newRow("empty file name") << "empty-name" << 400 << 40002;
    QTest::newRow("negative size") << "negative-size" << 400 << 40004;
    QTest::newRow("body not JSON") << "not-json" << 400 << 40001;
    QTest::newRow("not a PDF") << "not-pdf" << 415 << 41501;
    QTest::newRow("encrypted PDF") << "encrypted" << 422 << 42203;
    QTest::newRow("unreadable PDF") << "unreadable" << 422 << 42204;
    QTest::newRow("unknown file id") << "unknown-file" << 404 << 40402;
    QTest::newRow("format type not catalog") << "format-type" << 400 << 40007;
    QTest::newRow("unknown API path") << "unknown-path" << 404 << 40400;
    QTest::newRow("unknown ndc document") << "unknown-ndc" << 404 << 40403;
}

void TestAiServiceUpload::errors()
{
    QFETCH(QString, scenario);
    QFETCH(int, status);
    QFETCH(int, code);
    // 1500 bytes make two parts, which leaves room for wrong order, a missing part and a repeated
    // part. The seed comes from the scenario name, so that rows differ in content.
    const QByteArray bytes = content(1500, char(qHash(scenario)));
    const QString fakeUpload = QStringLiteral("up-00000000000000000000000000000000");
    // Opens an upload and returns its id, which is empty if the service refused or already had the
    // content.
    auto begin = [&](const QByteArray& data) {
        return m_client->initiate(QStringLiteral("e.pdf"), data).body.value(QStringLiteral("upload_id")).toString();
    };
    // Sends the text exactly as given, so that malformed base64 reaches the service; sendPart()
    // takes plain bytes instead.
    auto rawPart = [&](const QString& id, int number, const QString& data) {
        QJsonObject body{{"upload_id", id}, {"chunk_number", number}, {"data", data}};
        return m_client->post(QStringLiteral("/office/v5/ai/ext/file/uploads/parts"), body);
    };
    // The service takes any bytes as an upload and judges the PDF only when formatting is asked
    // for. If the upload itself fails, its answer is returned, and the status check then shows
    // that unexpected error.
    auto uploadAndFormat = [&](const QByteArray& data) {
        const ServiceClient::UploadOutcome outcome = m_client->upload(QStringLiteral("e.pdf"), data);
        if (outcome.fileId.isEmpty())
            return outcome.failure;
        return m_client->format(outcome.fileId);
    };

    ServiceClient::Reply reply;
    if (scenario == "unknown-upload-part") {
        reply = m_client->sendPart(fakeUpload, 1, bytes);
    } else if (scenario == "unknown-upload-complete") {
        reply = m_client->complete(fakeUpload);
    } else if (scenario == "out-of-order") {
        reply = m_client->sendPart(begin(bytes), 2, bytes.mid(kChunk));
    } else if (scenario == "repeat-conflict") {
        const QString id = begin(bytes);
        QCOMPARE(m_client->sendPart(id, 1, bytes.left(kChunk)).status, 200);
        // The same length as the accepted part 1 but shifted by one byte, so only the content can
        // give the conflict away.
        reply = m_client->sendPart(id, 1, bytes.mid(1, kChunk));
    } else if (scenario == "base64-letter") {
        reply = rawPart(begin(bytes), 1, QStringLiteral("AAA*"));
    } else if (scenario == "base64-unpadded") {
        reply = rawPart(begin(bytes), 1, QStringLiteral("AAE"));
    } else if (scenario == "base64-urlsafe") {
        // In the standard alphabet these letters would be "+/+/"; the service must not accept the
        // URL-safe variant.
        reply = rawPart(begin(bytes), 1, QStringLiteral("-_-_"));
    } else if (scenario == "base64-newline") {
        reply = rawPart(begin(bytes), 1, QStringLiteral("AAAA\nAAAA"));
    } else if (scenario == "chunk-too-large") {
        // 1001 bytes stay below the 1500 announced, so only the part limit is broken. The next
        // branch does the reverse: 11 bytes fit into a part but not into an upload of 10.
        reply = m_client->sendPart(begin(bytes), 1, bytes.left(kChunk + 1));
    } else if (scenario == "past-size") {
        const QByteArray small = bytes.left(10);
        reply = m_client->sendPart(begin(small), 1, bytes.left(11));
    } else if (scenario == "size-mismatch") {
        const QString id = begin(bytes);
        QCOMPARE(m_client->sendPart(id, 1, bytes.left(kChunk)).status, 200);
        // Completes with 1000 of the 1500 announced bytes.
        reply = m_client->complete(id);
    } else if (scenario == "digest-mismatch") {
        const QString id = begin(bytes);
        QByteArray other = bytes;
        // Flips one bit and keeps the length, so the size check passes and the digest check has to
        // catch it.
        other[5] = char(other[5] ^ 1);
        QCOMPARE(m_client->sendPart(id, 1, other.left(kChunk)).status, 200);
        QCOMPARE(m_client->sendPart(id, 2, other.mid(kChunk)).status, 200);
        reply = m_client->complete(id);
    } else if (scenario == "too-large") {
        QJsonObject body = ServiceClient::initiation(QStringLiteral("big.pdf"), bytes);
        // Only the announced size is too big; the refusal comes at the initiation, before any part
        // is sent.
        body.insert(QStringLiteral("size"), 100001);
        reply = m_client->post(QStringLiteral("/office/v5/ai/ext/file/uploads"), body);
    } else if (scenario == "bad-md5" || scenario == "path-name" || scenario == "empty-name"
               || scenario == "negative-size") {
        // Starts from a valid request and spoils a single field, so that the returned code can
        // only belong to that field.
        QJsonObject body = ServiceClient::initiation(QStringLiteral("x.pdf"), bytes);
        if (scenario == "bad-md5")
            body.insert(QStringLiteral("md5"), body.value(QStringLiteral("md5")).toString().toUpper());
        if (scenario == "path-name")
            body.insert(QStringLiteral("file_name"), QStringLiteral("../../etc/x.pdf"));
        if (scenario == "empty-name")
            body.insert(QStringLiteral("file_name"), QString());
        if (scenario == "negative-size")
            body.insert(QStringLiteral("size"), -1);
        reply = m_client->post(QStringLiteral("/office/v5/ai/ext/file/uploads"), body);
    } else if (scenario == "not-json") {
        // This is valid JSON, but an array; a body that is not an object gets the same code as one
        // that cannot be parsed.
        reply = m_client->postRaw(QStringLiteral("/office/v5/ai/ext/file/uploads"), "[1, 2]");
    } else if (scenario == "not-pdf") {
        reply = uploadAndFormat("just some text, no PDF header");
    } else if (scenario == "encrypted") {
        reply = uploadAndFormat(encryptedPdf());
    } else if (scenario == "unreadable") {
        reply = uploadAndFormat("%PDF-1.7\n1 0 obj << /Type /Catalog >> garbage without xref\n");
    } else if (scenario == "unknown-file") {
        reply = m_client->format(QStringLiteral("file-00000000000000000000000000000000"));
    } else if (scenario == "format-type") {
        const ServiceClient::UploadOutcome outcome =
            m_client->upload(QStringLiteral("f.pdf"), QByteArray::fromStdString(testpdf::TestPdfWriter::sample(1).toBytes()));
        // The file id is real and the PDF is readable, so the unsupported format_type is the only
        // thing left to refuse.
        QJsonObject body{{"theme_params", QJsonObject{{"theme_id", outcome.fileId}}},
                         {"doc_params", QJsonObject{{"format_type", "summary"}}}};
        reply = m_client->post(QStringLiteral("/office/v5/ai/generator/document/format"), body);
    } else if (scenario == "unknown-path") {
        reply = m_client->post(QStringLiteral("/office/v5/ai/nothing/here"), QJsonObject{{"a", 1}});
    } else if (scenario == "unknown-ndc") {
        reply = m_client->get(QStringLiteral("/office/v5/ai/ndc/ndc-00000000000000000000000000000000.json"));
    } else {
        QFAIL("unknown scenario");
    }
    QCOMPARE(reply.status, status);
    // Errors must be JSON objects as well, with a code and a message long enough to say something.
    QVERIFY2(reply.bodyIsObject, reply.raw.constData());
    QCOMPARE(reply.errorCode(), code);
    QVERIFY2(reply.errorMessage().size() > 10, qPrintable(reply.errorMessage()));
}


void TestAiServiceUpload::base64Decoding_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray() << true << QByteArray();
    QTest::newRow("one group") << QByteArray("TWFu") << true << QByteArray("Man");
    QTest::newRow("one padding") << QByteArray("TWE=") << true << QByteArray("Ma");
    QTest::newRow("two paddings") << QByteArray("TQ==") << true << QByteArray("M");
    QTest::newRow("all bits set") << QByteArray("////") << true << QByteArray("\xff\xff\xff");
    QTest::newRow("length not a multiple of four") << QByteArray("TWFuT") << false << QByteArray();
    QTest::newRow("padding in the middle") << QByteArray("TQ==TWFu") << false << QByteArray();
    QTest::newRow("letter after padding") << QByteArray("TQ=u") << false << QByteArray();
    QTest::newRow("three paddings") << QByteArray("T===") << false << QByteArray();
    QTest::newRow("only padding") << QByteArray("====") << false << QByteArray();
    // With one padding letter the last two bits of the third letter are unused and must be zero. E
    // is 4 (000100), which is fine; F is 5 (000101) and leaves a bit set. With two padding letters
    // four bits are unused: Q is 16 (010000), while R is 17 (010001).
    QTest::newRow("unused bits set, one padding") << QByteArray("TWF=") << false << QByteArray();
    QTest::newRow("unused bits set, two paddings") << QByteArray("TR==") << false << QByteArray();
    QTest::newRow("letter outside the alphabet, first group") << QByteArray("TW*uTWFu") << false << QByteArray();
    QTest::newRow("letter outside the alphabet, last group") << QByteArray("TWFuTW-u") << false << QByteArray();
    // The explicit length keeps the zero byte and the letter after it; without it the text would
    // end at "TW".
    QTest::newRow("NUL byte") << QByteArray("TW\0u", 4) << false << QByteArray();
    QTest::newRow("byte above 127") << QByteArray("TW\xc3u") << false << QByteArray();
}

void TestAiServiceUpload::base64Decoding()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QFETCH(QByteArray, bytes);
    // Starts filled so that the comparison proves the decoder replaces old content, and that a
    // refused text leaves an empty string behind.
    std::string decoded = "left over";
    QCOMPARE(aiservice::Base64::decode(text.toStdString(), &decoded), valid);
    QCOMPARE(QByteArray::fromStdString(decoded), bytes);
}

void TestAiServiceUpload::base64RoundTripsEveryTailLength()
{
    // Lengths around a few groups and the blocks of sixteen letters that the decoder may take
    // at a time, so every tail (none, one and two padding letters) follows whole groups and
    // blocks, compared with Qt's encoder; the size known from the text alone is the same.
    for (int size = 0; size < 100; ++size) {
        const QByteArray bytes = content(size, char(size));
        std::string decoded;
        const QByteArray text = bytes.toBase64();
        QVERIFY(aiservice::Base64::decode(text.toStdString(), &decoded));
        QCOMPARE(QByteArray::fromStdString(decoded), bytes);
        // What a part is checked against before it is decoded.
        QCOMPARE(aiservice::Base64::decodedSize(text.constData(), size_t(text.size())), int64_t(size));
        QCOMPARE(QByteArray::fromStdString(aiservice::Base64::encode(bytes.toStdString())), bytes.toBase64());
    }
}

void TestAiServiceUpload::base64RejectsEveryLetterOutsideTheAlphabet()
{
    // Every byte value at every place of a text of several blocks but its last group (where
    // '=' may be padding): only the 64 letters of the alphabet decode, to what Qt makes of them.
    const QByteArray alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    const QByteArray text = content(60, 'b').toBase64();
    QCOMPARE(text.size(), 80);
    int failures = 0;
    // 60 bytes encode to 80 letters without padding, so places 0 to 75 are tried with all 256
    // values. In the last group an '=' could be legal, which is why it is left out.
    for (int place = 0; place < text.size() - 4; ++place) {
        for (int value = 0; value < 256; ++value) {
            QByteArray changed = text;
            changed[place] = char(value);
            const bool letter = alphabet.contains(char(value));
            std::string decoded;
            const bool valid = aiservice::Base64::decode(changed.toStdString(), &decoded);
            const QByteArray expected = letter ? QByteArray::fromBase64(changed) : QByteArray();
            // Mismatches are counted and only the first five printed, so a broken decoder does not
            // flood the log with thousands of lines.
            if (valid != letter || QByteArray::fromStdString(decoded) != expected) {
                if (++failures <= 5)
                    qWarning("byte %d at %d: decoded %s", value, place, valid ? "valid" : "invalid");
            }
        }
    }
    QCOMPARE(failures, 0);
}

void TestAiServiceUpload::contentDigestOfSmallAndLargeBlocks()
{
    // Blocks below and above the size from which the two digests are taken side by side,
    // in one stream, against Qt's digests of the whole.
    const QByteArray bytes = content(3 * (1 << 20) + 12345, 'd');
    aiservice::ContentDigest digest;
    int at = 0;
    // The sizes add up to more than the 3158073 bytes available, so the last block is cut: 1572841
    // bytes are taken before it, leaving 1585232. The check after the loop makes sure nothing was
    // left out.
    for (const int size : { 1, 1000, 1 << 20, 255 * 1024, 256 * 1024, 2 * (1 << 20) }) {
        const int take = qMin(size, bytes.size() - at);
        digest.add(bytes.constData() + at, size_t(take));
        at += take;
    }
    QCOMPARE(at, bytes.size());
    std::string md5, sha256;
    digest.finish(&md5, &sha256);
    QCOMPARE(QByteArray::fromStdString(md5), QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
    QCOMPARE(QByteArray::fromStdString(sha256), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

void TestAiServiceUpload::partBody_data()
{
    // A refused body has no values; "-" stands for a key that is missing or not a string.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("uploadId");
    QTest::addColumn<QVariant>("chunkNumber");
    QTest::addColumn<QByteArray>("data");
    const QByteArray plain = R"({"upload_id":"up-1","chunk_number":3,"data":"TWFu"})";
    QTest::newRow("plain") << plain << true << "up-1" << QVariant(3.0) << QByteArray("TWFu");
    QTest::newRow("whitespace around and between")
        << QByteArray(" \r\n{ \"data\" : \"TWFu\" ,\t\"upload_id\":\"u\", \"chunk_number\" : 1 }\n")
        << true << "u" << QVariant(1.0) << QByteArray("TWFu");
    // The parser passes the number on as it was written, text or fraction, without judging it;
    // JSON numbers arrive as doubles, hence 3.0 in the first row.
    QTest::newRow("chunk number as text")
        << QByteArray(R"({"upload_id":"u","chunk_number":"7","data":""})") << true << "u"
        << QVariant(QStringLiteral("7")) << QByteArray("");
    QTest::newRow("chunk number with a fraction")
        << QByteArray(R"({"upload_id":"u","chunk_number":2.5,"data":"TWFu"})") << true << "u"
        << QVariant(2.5) << QByteArray("TWFu");
    QTest::newRow("escaped letters in data and id")
        << QByteArray(R"({"upload_id":"u\u002d1","chunk_number":1,"data":"TW\/u\u0041AAA"})")
        << true << "u-1" << QVariant(1.0) << QByteArray("TW/uAAAA");
    // Only keys of the outermost object count; the "X", "no" and 9 inside session_info must not be
    // picked up.
    QTest::newRow("same keys deeper down do not count") << QByteArray(
        R"({"session_info":{"data":"X","upload_id":"no","refs":[{"chunk_number":9}]},)"
        R"("business_info":{"billing_info":{}},"upload_id":"u","chunk_number":1,"data":"TWFu"})")
                                                        << true << "u" << QVariant(1.0)
                                                        << QByteArray("TWFu");
    QTest::newRow("data not a string")
        << QByteArray(R"({"upload_id":"u","chunk_number":1,"data":{"a":"TWFu"}})") << true << "u"
        << QVariant(1.0) << QByteArray("-");
    // The later null and 7 replace valid strings, so both fields count as not being strings.
    // Falling back to the earlier values would be wrong.
    QTest::newRow("repeated key: the last counts")
        << QByteArray(
               R"({"upload_id":"u","chunk_number":1,"data":"TWFu","data":null,"upload_id":7})")
        << true << "-" << QVariant(1.0) << QByteArray("-");
    QTest::newRow("keys missing") << QByteArray("{}") << true << "-" << QVariant()
                                  << QByteArray("-");
    // Puts a key with nested arrays before the closing brace: depth 2 appends ,"a":[[]] to the
    // plain body. The deep row checks that extreme nesting ends in a refusal and not in an
    // exhausted stack.
    const auto nested = [&plain](int depth) {
        return plain.left(plain.size() - 1) + ",\"a\":" + QByteArray(depth, '[') + QByteArray(depth, ']') + "}";
    };
    QTest::newRow("nested 1000 deep") << nested(1000) << true << "up-1" << QVariant(3.0) << QByteArray("TWFu");
    QTest::newRow("refused: nested 100000 deep")
        << nested(100000) << false << "-" << QVariant() << QByteArray("-");
    const QStringList refused
        = { "", "[]", "3", "\"text\"", "{", "{} {}", "{} x", "{\"data\":\"TW\nu\"}",
              "{\"data\":\"TWFu}", "{\"a\":tru}", "{\"a\":[1,}", "{'a':1}", "{\"a\":\"\\q\"}" };
    // Line breaks are written as \n in the row name, so each name stays on one line in the test
    // output.
    for (const QString& body : refused)
        QTest::newRow(qPrintable(
            "refused: " + QString(body).replace(QLatin1Char('\n'), QLatin1String("\\n"))))
            << body.toUtf8() << false << "-" << QVariant() << QByteArray("-");
    QTest::newRow("refused: zero byte after the object")
        << plain + QByteArray("\0{}", 3) << false << "-" << QVariant() << QByteArray("-");
    QTest::newRow("refused: zero byte inside the object")
        << QByteArray("{\"a\":1,\0\"b\":2}", 14) << false << "-" << QVariant() << QByteArray("-");
    // The byte C3 opens a two-byte sequence, but 28 is a plain '(' and cannot continue it. The
    // next row uses FF, which never occurs in UTF-8, in a value that the part itself does not
    // need.
    QTest::newRow("refused: invalid UTF-8 in a key")
        << QByteArray("{\"\xc3\x28\":1}") << false << "-" << QVariant() << QByteArray("-");
    QTest::newRow("refused: invalid UTF-8 in a value deeper down")
        << QByteArray("{\"a\":{\"b\":\"\xff\"},\"data\":\"TWFu\"}") << false << "-" << QVariant()
        << QByteArray("-");
}

void TestAiServiceUpload::partBody()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, accepted);
    QFETCH(QString, uploadId);
    QFETCH(QVariant, chunkNumber);
    QFETCH(QByteArray, data);
    // Declared before part, so the text outlives the object that parsed it.
    std::string text = body.toStdString();
    aiservice::UploadPartBody part;
    const aiservice::ServiceError error = part.parse(text);
    QCOMPARE(!error, accepted);
    if (!accepted)
        QCOMPARE(error.status, 400);
    // These checks run for refused bodies too: after an error the object must not expose values
    // read before the fault was found.
    QCOMPARE(
        part.uploadId().isString() ? part.uploadId().toString() : QStringLiteral("-"), uploadId);
    QCOMPARE(part.chunkNumber().toVariant(), chunkNumber);
    QCOMPARE(part.hasDataString() ? QByteArray(part.data(), int(part.dataSize())) : QByteArray("-"),
        data);
}

// Supplies main() with a QCoreApplication and no GUI, so the test runs without a display. The moc
// file included after it is needed because the Q_OBJECT class is defined in a source file and not
// in a header.
QTEST_GUILESS_MAIN(TestAiServiceUpload)
#include "tst_aiserviceupload.moc"
