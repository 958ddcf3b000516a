#include "aiserver/npdfaibms3fileuploader.h"

#include "copilot/ncopilotclientrequestproxy.h"
#include "fakecopilotcontrol.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace {
// These paths serve twice: as the key under which a handler is installed and as the api_path
// expected in the envelope of a recorded call.
const QString kInitPath = QStringLiteral("/office/v5/ai/ext/file/uploads");
const QString kPartsPath = QStringLiteral("/office/v5/ai/ext/file/uploads/parts");
const QString kCompletePath = QStringLiteral("/office/v5/ai/ext/file/uploads/complete");

// The i / 7 term keeps the pattern from repeating every 256 bytes. Without it a chunk read from a
// wrong multiple of 256 would look right: byte 4096 would equal byte 0, whereas here they are 73
// and 0.
QByteArray sampleBytes(qint64 size)
{
    QByteArray bytes;
    bytes.reserve(int(size));
    for (qint64 i = 0; i < size; ++i)
        bytes.append(char((i * 131 + i / 7) & 0xff));
    return bytes;
}

// Lets a test compare the exact set of keys in a body, so a surplus key fails just as a missing
// one does, whatever order the object yields them in.
QStringList sortedKeys(const QJsonObject& object)
{
    QStringList keys = object.keys();
    keys.sort();
    return keys;
}

// The common part of a body whose base fields are all default.
void verifyDefaultCommonPart(const QJsonObject& body)
{
    // A failed QCOMPARE returns from this helper alone. The test is marked as failed, but its
    // caller carries on with the next check.
    const QJsonObject business = body.value("business_info").toObject();
    // The fields must be present with empty values, not left out: a missing billing_info would
    // read as an empty object and differ from one that holds two empty strings.
    QCOMPARE(business.value("billing_info").toObject(), (QJsonObject { { "product_name", "" }, { "intention_code", "" } }));
    QCOMPARE(business.value("audit_info").toObject(), (QJsonObject { { "scene", "" }, { "from", "" } }));
    const QJsonObject session = body.value("session_info").toObject();
    QCOMPARE(session.value("session_id"), QJsonValue(""));
    QCOMPARE(session.value("refs"), QJsonValue(QJsonArray()));
    // A missing version reads as undefined, which is not equal to 0, so this also checks that the
    // field is there.
    QCOMPARE(session.value("attr").toObject().value("version"), QJsonValue(0));
}

// Compared as a whole object with the ext of a call, so an additional entry in the envelope makes
// the test fail.
QJsonObject uploaderEnvelope(const QString& path)
{
    return { { "api_path", path }, { "api_method", "POST" }, { "use_http", true }, { "enable_v5", true } };
}
}

// Qt Test runs the private slots as tests, takes rows from the slot with the same name plus _data,
// and calls init and cleanup around each row. A new test therefore starts with a reset fake and an
// empty directory.
class TestNPdfAIBMS3FileUploader : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void initiationBody();
    void nameAndSuffix_data();
    void nameAndSuffix();
    void chunkArithmetic_data();
    void chunkArithmetic();
    void partsGoOutOneAfterAnother();
    void initiationWithUploadFileIdEndsAtOnce();
    void serviceErrors_data();
    void serviceErrors();
    void foreignAndRepeatedAnswersAreIgnored();
    void earlyFailures_data();
    void earlyFailures();
    void withoutProxy();
    void answersThatWouldHang_data();
    void answersThatWouldHang();
    void partPastTheLimitIsRefused();
    void fileChangesWhileUploading_data();
    void fileChangesWhileUploading();
    void channelTakesNoCall_data();
    void channelTakesNoCall();
    void newUploadIgnoresTheOldOne();
    void restartFromInsideTheSignal();

private:
    // Returns the full path, or an empty string if the file could not be opened or fully written.
    // The uploader answers an empty path with "file does not exist", so a failed write shows up as
    // that message in a test.
    QString writeFile(const QString& name, const QByteArray& bytes);
    // A service that answers every request at once; chunkSize goes out as given.
    void installService(const QJsonValue& chunkSize, const QString& uploadFileId = QStringLiteral("file-1"));
    // Gives copies of the recorded calls for one path, in the order they were made.
    QList<FakeCopilotCall> callsTo(const QString& path) const;

    // Obtained from load() and not deleted here, unlike the temporary directory, which the scoped
    // pointer owns.
    FakeCopilotControl* m_fake = nullptr;
    QScopedPointer<QTemporaryDir> m_dir;
};

void TestNPdfAIBMS3FileUploader::initTestCase()
{
    // A failure here makes Qt Test skip the test functions, so a fake that can't be loaded is
    // reported once.
    QVERIFY(FakeCopilotControl::load());
}

void TestNPdfAIBMS3FileUploader::init()
{
    m_fake = FakeCopilotControl::load();
    QVERIFY(m_fake);
    // Tests address calls by index from 0 and compare total counts, so calls and handlers left by
    // the previous row would break them.
    m_fake->reset();
    // A new directory per row matters to earlyFailures, whose mkdir("folder") would return false
    // on the second row if the first row's folder were still there.
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void TestNPdfAIBMS3FileUploader::cleanup()
{
    m_dir.reset();
}

QString TestNPdfAIBMS3FileUploader::writeFile(const QString& name, const QByteArray& bytes)
{
    const QString path = m_dir->filePath(name);
    QFile file(path);
    // Empty content passes, since write then returns 0 and the size is 0. The QFile closes when
    // the function returns, so the bytes are on file before the caller hands the path to the
    // uploader.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

void TestNPdfAIBMS3FileUploader::installService(const QJsonValue& chunkSize, const QString& uploadFileId)
{
    // The values are captured by copy because the handlers run long after this function has
    // returned. A test may call setHandler again afterwards to replace one step and keep the other
    // two working.
    m_fake->setHandler(kInitPath, [chunkSize](const FakeCopilotCall&) {
        return FakeCopilotAnswer::withData({ { "upload_id", "up-1" }, { "chunk_size", chunkSize } });
    });
    // Echoes the id and number of the part it was sent, so one handler serves a file of any number
    // of parts.
    m_fake->setHandler(kPartsPath, [](const FakeCopilotCall& call) {
        return FakeCopilotAnswer::withData(
            { { "upload_id", call.data.value("upload_id") }, { "chunk_number", call.data.value("chunk_number") } });
    });
    m_fake->setHandler(kCompletePath, [uploadFileId](const FakeCopilotCall&) {
        return FakeCopilotAnswer::withData({ { "upload_file_id", uploadFileId } });
    });
}

QList<FakeCopilotCall> TestNPdfAIBMS3FileUploader::callsTo(const QString& path) const
{
    QList<FakeCopilotCall> found;
    for (const FakeCopilotCall& call : m_fake->calls()) {
        if (call.apiPath() == path)
            found.append(call);
    }
    return found;
}

void TestNPdfAIBMS3FileUploader::initiationBody()
{
    const QByteArray content = sampleBytes(150000); // several digest blocks and a remainder
    const QString path = writeFile("report.pdf", content);
    // No handler is installed, so the initiation stays unanswered and the run stops there. That is
    // why exactly one call is expected, and it must already have been made when upload returns.
    NPdfAIBMS3FileUploader uploader;
    uploader.upload(path);
    QCOMPARE(m_fake->callCount(), 1);
    const FakeCopilotCall call = m_fake->call(0);
    QCOMPARE(call.ext, uploaderEnvelope(kInitPath)); // no "api_header"
    // The receiver and slot name say where the answer will be delivered: renaming the uploader's
    // slot without changing the name it passes on would break this.
    QCOMPARE(call.receiver.data(), &uploader);
    QCOMPARE(call.slotName, QStringLiteral("onUploadFileResult"));
    const QJsonObject body = call.data;
    QCOMPARE(sortedKeys(body),
        (QStringList { "business_info", "ext", "file_attributes", "file_name", "file_scene", "md5", "session_info", "size",
            "transformation" }));
    verifyDefaultCommonPart(body);
    QCOMPARE(body.value("file_name"), QJsonValue("report.pdf"));
    QCOMPARE(body.value("ext"), QJsonValue("pdf"));
    // The digest covers the whole file and is sent as lowercase hex, which is what toHex produces.
    QCOMPARE(body.value("md5"), QJsonValue(QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex())));
    QCOMPARE(body.value("file_scene"), QJsonValue("pdf_catalog"));
    QVERIFY(body.value("size").isDouble());
    QCOMPARE(body.value("size").toDouble(), 150000.0);
    QCOMPARE(body.value("file_attributes").toObject(), (QJsonObject { { "source_file_component", "pdf" } }));
    QCOMPARE(body.value("transformation").toObject(), (QJsonObject { { "target_format", "ndc" } }));
    // The name is available while the upload is still under way, not just after it has ended.
    QCOMPARE(uploader.fileName(), QStringLiteral("report.pdf"));
}

void TestNPdfAIBMS3FileUploader::nameAndSuffix_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("ext");
    // The suffix is what follows the last dot, with its case kept: "v1.2.final.PDF" gives "PDF".
    // No dot and a trailing dot both give an empty suffix, while the file name itself goes out
    // unchanged.
    QTest::newRow("plain") << "a.pdf" << "pdf";
    QTest::newRow("several dots") << "v1.2.final.PDF" << "PDF";
    QTest::newRow("no dot") << "README" << "";
    QTest::newRow("trailing dot") << "odd." << "";
}

void TestNPdfAIBMS3FileUploader::nameAndSuffix()
{
    QFETCH(QString, name);
    QFETCH(QString, ext);
    NPdfAIBMS3FileUploader uploader;
    uploader.upload(writeFile(name, "x"));
    QCOMPARE(m_fake->call(0).data.value("file_name"), QJsonValue(name));
    QCOMPARE(m_fake->call(0).data.value("ext"), QJsonValue(ext));
}

void TestNPdfAIBMS3FileUploader::chunkArithmetic_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QJsonValue>("chunkSize");
    QTest::addColumn<QList<int>>("partSizes");
    const int c = 4096;
    // The sizes are run twice because chunk_size may arrive as a JSON number or as text, and both
    // must lead to the same parts.
    for (bool asText : { false, true }) {
        const QJsonValue chunk = asText ? QJsonValue(QString::number(c)) : QJsonValue(c);
        const char* kind = asText ? "text" : "number";
        // An empty file has no parts at all: the completion follows the initiation directly.
        QTest::addRow("0 bytes, chunk_size as %s", kind) << qint64(0) << chunk << QList<int>();
        QTest::addRow("1 byte, chunk_size as %s", kind) << qint64(1) << chunk << QList<int> { 1 };
        QTest::addRow("C-1 bytes, chunk_size as %s", kind) << qint64(c - 1) << chunk << QList<int> { c - 1 };
        // An exact multiple must not leave an empty part at the end: 8192 bytes give 4096 and
        // 4096, while one byte more gives a third part of 1.
        QTest::addRow("2C bytes, chunk_size as %s", kind) << qint64(2 * c) << chunk << QList<int> { c, c };
        QTest::addRow("2C+1 bytes, chunk_size as %s", kind) << qint64(2 * c + 1) << chunk << QList<int> { c, c, 1 };
        // "Send it in one part": a chunk size far past what one part may carry.
        const QJsonValue huge = asText ? QJsonValue(QStringLiteral("4294967296")) : QJsonValue(1e15);
        // 4294967296 cut down to 32 bits would be 0, so the value has to be handled in a wider
        // type and then limited to what is left of the file, here 4097 bytes in one part.
        QTest::addRow("C+1 bytes, huge chunk_size as %s", kind) << qint64(c + 1) << huge << QList<int> { c + 1 };
    }
}

void TestNPdfAIBMS3FileUploader::chunkArithmetic()
{
    QFETCH(qint64, size);
    QFETCH(QJsonValue, chunkSize);
    QFETCH(QList<int>, partSizes);
    const QByteArray content = sampleBytes(size);
    installService(chunkSize);
    NPdfAIBMS3FileUploader uploader;
    QSignalSpy finished(&uploader, &NPdfAIBMS3FileUploader::uploadFinished);
    uploader.upload(writeFile("doc.pdf", content));
    QTRY_COMPARE(finished.count(), 1);
    // Success is code 0, an empty message and the id from the completion's answer.
    QCOMPARE(finished.first(), (QVariantList { 0, QString(), QStringLiteral("file-1") }));
    QCOMPARE(uploader.fileName(), QStringLiteral("doc.pdf"));

    const QList<FakeCopilotCall> calls = m_fake->calls();
    // The two extra calls are the initiation and the completion, so 8193 bytes in chunks of 4096
    // make 3 + 2 = 5 calls.
    QCOMPARE(calls.size(), partSizes.size() + 2);
    QCOMPARE(calls.first().apiPath(), kInitPath);
    QCOMPARE(calls.first().data.value("size").toDouble(), double(size));
    if (size == 0)
        QCOMPARE(calls.first().data.value("md5"), QJsonValue("d41d8cd98f00b204e9800998ecf8427e"));
    qint64 offset = 0;
    for (int k = 0; k < partSizes.size(); ++k) {
        // Call 0 is the initiation, so part k is call k + 1. Chunk numbers also start at 1, which
        // makes the expected number k + 1 as well.
        const FakeCopilotCall& part = calls.at(k + 1);
        QCOMPARE(part.apiPath(), kPartsPath);
        QCOMPARE(part.ext, uploaderEnvelope(kPartsPath));
        verifyDefaultCommonPart(part.data);
        QCOMPARE(sortedKeys(part.data), (QStringList { "business_info", "chunk_number", "data", "session_info", "upload_id" }));
        QCOMPARE(part.data.value("upload_id"), QJsonValue("up-1"));
        QVERIFY(part.data.value("chunk_number").isDouble());
        QCOMPARE(part.data.value("chunk_number").toInt(), k + 1);
        const QString base64 = part.data.value("data").toString();
        QVERIFY(!base64.contains('\n'));
        // With the abort option a stray character yields an empty array instead of being skipped,
        // so the size check below catches it.
        const QByteArray bytes = QByteArray::fromBase64(base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        QCOMPARE(base64, QString::fromLatin1(bytes.toBase64())); // padding kept, standard alphabet
        QCOMPARE(bytes.size(), partSizes.at(k));
        // The running offset ties each part to its place in the file, so swapped, overlapping or
        // repeated parts are noticed even when their sizes are right. The sum after the loop shows
        // that nothing is left over.
        QCOMPARE(bytes, content.mid(int(offset), partSizes.at(k)));
        offset += bytes.size();
    }
    QCOMPARE(offset, size);
    const FakeCopilotCall& complete = calls.last();
    QCOMPARE(complete.apiPath(), kCompletePath);
    QCOMPARE(complete.ext, uploaderEnvelope(kCompletePath));
    verifyDefaultCommonPart(complete.data);
    // The completion names the upload and nothing about the file: no data, size or digest.
    QCOMPARE(sortedKeys(complete.data), (QStringList { "business_info", "session_info", "upload_id" }));
    QCOMPARE(complete.data.value("upload_id"), QJsonValue("up-1"));
}

void TestNPdfAIBMS3FileUploader::partsGoOutOneAfterAnother()
{
    // No handlers: every call is held until the test answers it.
    NPdfAIBMS3FileUploader uploader;
    QSignalSpy finished(&uploader, &NPdfAIBMS3FileUploader::uploadFinished);
    // Ten bytes in chunks of 4 make parts of 4, 4 and 2, hence the five answers below: initiation,
    // three parts, completion.
    uploader.upload(writeFile("doc.pdf", sampleBytes(10)));
    const QList<QJsonObject> answers {
        { { "upload_id", "up-1" }, { "chunk_size", 4 } },
        { { "chunk_number", 1 } },
        { { "chunk_number", 2 } },
        { { "chunk_number", 3 } },
        { { "upload_file_id", "file-9" } },
    };
    for (int i = 0; i < answers.size(); ++i) {
        // Before answer i is given there must be exactly i + 1 calls, with call i the sole one
        // held. An uploader that sent parts ahead of their answers would fail here at i = 1, where
        // one part is allowed.
        QCOMPARE(m_fake->callCount(), i + 1);
        QCOMPARE(m_fake->heldCalls(), QList<int> { i });
        QVERIFY(m_fake->release(i, FakeCopilotAnswer::dataResult(answers.at(i))));
        // The last answer ends the run and brings no further call, so there is nothing to wait for
        // after it.
        if (i + 1 < answers.size())
            QTRY_COMPARE(m_fake->callCount(), i + 2);
    }
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(finished.first(), (QVariantList { 0, QString(), QStringLiteral("file-9") }));
    QCOMPARE(m_fake->callCount(), 5);
}

void TestNPdfAIBMS3FileUploader::initiationWithUploadFileIdEndsAtOnce()
{
    m_fake->setHandler(kInitPath, [](const FakeCopilotCall&) {
        // The answer also carries a usable upload_id and chunk_size. An upload_file_id must win
        // over them: with those two alone, 100 bytes would go out as 25 parts.
        return FakeCopilotAnswer::withData({ { "upload_id", "up-1" }, { "chunk_size", 4 }, { "upload_file_id", "known-7" } });
    });
    NPdfAIBMS3FileUploader uploader;
    QSignalSpy finished(&uploader, &NPdfAIBMS3FileUploader::uploadFinished);
    uploader.upload(writeFile("doc.pdf", sampleBytes(100)));
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(finished.first(), (QVariantList { 0, QString(), QStringLiteral("known-7") }));
    QCOMPARE(m_fake->callCount(), 1);
    QCOMPARE(uploader.fileName(), QStringLiteral("doc.pdf"));
}

void TestNPdfAIBMS3FileUploader::serviceErrors_data()
{
    QTest::addColumn<QString>("failingPath");
    QTest::addColumn<QVariant>("errorCode");
    QTest::addColumn<int>("expectedCode");
    QTest::newRow("initiation, number") << kInitPath << QVariant(500) << 500;
    QTest::newRow("part, numeric text") << kPartsPath << QVariant("413") << 413;
    QTest::newRow("completion, negative") << kCompletePath << QVariant(-3) << -3;
    // A code that reads as 0 equals the success code, so success can't be told from the code
    // alone. Such a run still reports the service's message and an empty file id.
    QTest::newRow("text 0 stays a failure") << kInitPath << QVariant("0") << 0;
    QTest::newRow("non-numeric text reads as 0") << kPartsPath << QVariant("E_BAD") << 0;
}

void TestNPdfAIBMS3FileUploader::serviceErrors()
{
    QFETCH(QString, failingPath);
    QFETCH(QVariant, errorCode);
    QFETCH(int, expectedCode);
    installService(8);
    // Has to come after installService, because it replaces the working handler for the path that
    // is to fail. Twenty bytes in chunks of 8 make three parts, so a run that went on after the
    // first part's error would show up as more calls.
    m_fake->setHandler(failingPath, [errorCode](const FakeCopilotCall&) {
        return FakeCopilotAnswer::withError(errorCode, QStringLiteral("service says no"));
    });
    NPdfAIBMS3FileUploader uploader;
    QString nameDuringSignal;
    // Reads the name inside the signal, since after a failure it is gone by the time the spy is
    // looked at. Receivers rely on being able to ask for it there.
    connect(&uploader, &NPdfAIBMS3FileUploader::uploadFinished, this,
        [&uploader, &nameDuringSignal]() { nameDuringSignal = uploader.fileName(); });
    QSignalSpy finished(&uploader, &NPdfAIBMS3FileUploader::uploadFinished);
    uploader.upload(writeFile("doc.pdf", sampleBytes(20)));
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(finished.first(), (QVariantList { expectedCode, QStringLiteral("service says no"), QString() }));
    QCOMPARE(nameDuringSignal, QStringLiteral("doc.pdf"));
    QCOMPARE(uploader.fileName(), QString()); // cleared after the signal
    QCOMPARE(callsTo(failingPath).size(), 1);
    // Waits until nothing is left to deliver, so that a further request or a second uploadFinished
    // would have shown up before the last checks.
    QTRY_COMPARE(m_fake->pendingDeliveries(), 0);
    QCOMPARE(m_fake->calls().last().apiPath(), failingPath);
    QCOMPARE(finished.count(), 1);
}

void TestNPdfAIBMS3FileUploader::foreignAndRepeatedAnswersAreIgnored()
{
    NPdfAIBMS3FileUploader uploader;
    QSignalSpy finished(&uploader, &NPdfAIBMS3FileUploader::uploadFinished);
    // Six bytes in chunks of 3 make two parts, so a complete run is four calls with indexes 0 to
    // 3.
    uploader.upload(writeFile("doc.pdf", sampleBytes(6)));
    const auto initAnswer = FakeCopilotAnswer::dataResult({ { "upload_id", "up-1" }, { "chunk_size", 3 } });
    // Foreign id, then the real answer.
    QVERIFY(m_fake->deliver(0, initAnswer, QStringLiteral("someone-else")));
    // An error under a foreign id must not end the run either. Call 0 can still be released
    // afterwards, as deliver doesn't use up the held call.
    QVERIFY(m_fake->deliver(0, FakeCopilotAnswer::errorResult(1, "not mine"), QStringLiteral("someone-else")));
    QVERIFY(m_fake->release(0, initAnswer));
    QTRY_COMPARE(m_fake->callCount(), 2);
    QTRY_COMPARE(m_fake->pendingDeliveries(), 0);
    QCOMPARE(finished.count(), 0);
    // The initiation's answer again, now stale: no second part 1.
    QVERIFY(m_fake->deliver(0, initAnswer));
    QVERIFY(m_fake->release(1, FakeCopilotAnswer::dataResult({ { "chunk_number", 1 } })));
    QTRY_COMPARE(m_fake->callCount(), 3);
    QTRY_COMPARE(m_fake->pendingDeliveries(), 0);
    // If the stale initiation answer had been accepted, part 1 would have been sent again and this
    // call would carry number 1.
    QCOMPARE(m_fake->call(2).data.value("chunk_number").toInt(), 2);
    QVERIFY(m_fake->release(2, FakeCopilotAnswer::dataResult({ { "chunk_number", 2 } })));
    QTRY_COMPARE(m_fake->callCount(), 4);
    const auto done = FakeCopilotAnswer::dataResult({ { "upload_file_id", "file-1" } });
    QVERIFY(m_fake->release(3, done));
    // The completion answered twice, then an error under its id: still one end.
    QVERIFY(m_fake->deliver(3, done));
    QVERIFY(m_fake->deliver(3, FakeCopilotAnswer::errorResult(9, "late")));
    QTRY_COMPARE(m_fake->pendingDeliveries(), 0);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first(), (QVariantList { 0, QString(), QStringLiteral("file-1") }));
    QCOMPARE(m_fake->callCount(), 4);
}

void TestNPdfAIBMS3FileUploader::earlyFailures_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty path") << QString() << "file does not exist";
    QTest::newRow("no such file") << "missing.pdf" << "file does not exist";
    // A directory passes the check for existence and fails on opening, which is why its message
    // differs from the two rows above.
    QTest::newRow("a directory") << "folder" << "file open failed";
}

void TestNPdfAIBMS3FileUploader::earlyFailures()
{
    QFETCH(QString, path);
    QFETCH(QString, message);
    QVERIFY(QDir(m_dir->path()).mkdir("folder"));
    NPdfAIBMS3FileUploader uploader;
    QSignalSpy finished(&uploader, &NPdfAIBMS3FileUploader::uploadFinished);
    // An empty path is passed on as it is, because filePath with an empty name would return the
    // temporary directory itself and test the wrong case.
    uploader.upload(path.isEmpty() ? path : m_dir->filePath(path));
    // Before upload returns.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first(), (QVariantList { -1, message, QString() }));
    QCOMPARE(m_fake->callCount(), 0);
}

void TestNPdfAIBMS3FileUploader::withoutProxy()
{
    NPdfAIBMS3FileUploader uploader;
    // The request proxy is a child object of the uploader, so it can be found and deleted from
    // outside. The uploader has to notice that it is gone and report that instead of using the old
    // pointer.
    delete uploader.findChild<NCopilotClientRequestProxy*>();
    QSignalSpy finished(&uploader, &NPdfAIBMS3FileUploader::uploadFinished);
    uploader.upload(writeFile("doc.pdf", "abc"));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first(), (QVariantList { -1, QStringLiteral("request is nullptr"), QString() }));
    QCOMPARE(m_fake->callCount(), 0);
}

void TestNPdfAIBMS3FileUploader::answersThatWouldHang_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QVariant>("answer"); // a QJsonObject, or a QString taken as the raw "data" text
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("expectedCalls");
    QTest::newRow("initiation data empty object") << qint64(10) << kInitPath << QVariant(QJsonObject()) << "upload answer has no data" << 1;
    QTest::newRow("initiation data not JSON") << qint64(10) << kInitPath << QVariant("<html>") << "upload answer has no data" << 1;
    // An invalid QVariant stands for a result without any "data" entry; the handler in the test
    // turns it into an empty result.
    QTest::newRow("initiation data missing") << qint64(10) << kInitPath << QVariant() << "upload answer has no data" << 1;
    // Two calls are expected here, as the initiation succeeds and the first part gets the bad
    // answer.
    QTest::newRow("part data a JSON array") << qint64(10) << kPartsPath << QVariant("[1]") << "upload answer has no data" << 2;
    QTest::newRow("no upload id, part due") << qint64(10) << kInitPath << QVariant(QJsonObject { { "chunk_size", 4 } })
                                            << "upload id is empty" << 1;
    // With 0 bytes no part is due, so this reaches the completion, which needs the upload id just
    // as a part does.
    QTest::newRow("no upload id, completion due") << qint64(0) << kInitPath
                                                  << QVariant(QJsonObject { { "chunk_size", 4 } }) << "upload id is empty" << 1;
    QTest::newRow("chunk_size missing") << qint64(10) << kInitPath << QVariant(QJsonObject { { "upload_id", "up-1" } })
                                        << "chunk size is invalid" << 1;
    QTest::newRow("chunk_size zero") << qint64(10) << kInitPath
                                     << QVariant(QJsonObject { { "upload_id", "up-1" }, { "chunk_size", 0 } })
                                     << "chunk size is invalid" << 1;
    QTest::newRow("chunk_size negative") << qint64(10) << kInitPath
                                         << QVariant(QJsonObject { { "upload_id", "up-1" }, { "chunk_size", "-4096" } })
                                         << "chunk size is invalid" << 1;
    // "4k" must be refused as a whole, not read as 4 from its leading digit.
    QTest::newRow("chunk_size not a number") << qint64(10) << kInitPath
                                             << QVariant(QJsonObject { { "upload_id", "up-1" }, { "chunk_size", "4k" } })
                                             << "chunk size is invalid" << 1;
}

void TestNPdfAIBMS3FileUploader::answersThatWouldHang()
{
    QFETCH(qint64, size);
    QFETCH(QString, path);
    QFETCH(QVariant, answer);
    QFETCH(QString, message);
    QFETCH(int, expectedCalls);
    installService(4);
    m_fake->setHandler(path, [answer](const FakeCopilotCall&) {
        // Text goes into the result directly, because withData takes an object and could not carry
        // "<html>" or "[1]".
        if (answer.type() == QVariant::String) {
            ncopilot::NCopilotIpcResult raw;
            raw.results.insert("data", answer.toString());
            return FakeCopilotAnswer::withResult(raw);
        }
        if (!answer.isValid())
            return FakeCopilotAnswer::withResult({});
        return FakeCopilotAnswer::withData(answer.toJsonObject());
    });
    NPdfAIBMS3FileUploader uploader;
    QSignalSpy finished(&uploader, &NPdfAIBMS3FileUploader::uploadFinished);
    uploader.upload(writeFile("doc.pdf", sampleBytes(size)));
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(finished.first(), (QVariantList { -1, message, QString() }));
    QCOMPARE(uploader.fileName(), QString());
    QTRY_COMPARE(m_fake->pendingDeliveries(), 0);
    QCOMPARE(m_fake->callCount(), expectedCalls);
}

void TestNPdfAIBMS3FileUploader::partPastTheLimitIsRefused()
{
    // A file one byte larger than a part may be (sparse: it takes no disk space), with a
    // chunk size that would send it whole.
    const qint64 limit = qint64(512) * 1024 * 1024;
    const QString path = m_dir->filePath("large.pdf");
    QFile file(path);
    // The limit is 536870912 bytes, so the file has 536870913. resize sets the length without
    // writing that much content.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(limit + 1));
    file.close();
    // Four times the limit is 2147483648, one more than a signed 32-bit integer can hold, so the
    // chunk size must not be narrowed before it is compared with the file size.
    installService(QJsonValue(double(limit) * 4));
    NPdfAIBMS3FileUploader uploader;
    QSignalSpy finished(&uploader, &NPdfAIBMS3FileUploader::uploadFinished);
    uploader.upload(path);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
    QCOMPARE(finished.first(),
        (QVariantList { -1, QStringLiteral("upload part of 536870913 bytes is larger than 536870912 bytes"), QString() }));
    // The initiation does go out, as the chunk size is known just from its answer. The refusal
    // comes before the part is sent.
    QCOMPARE(callsTo(kPartsPath).size(), 0);
}

void TestNPdfAIBMS3FileUploader::fileChangesWhileUploading_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("answeredCalls"); // calls answered before the change
    QTest::addColumn<QString>("message");
    // Eight bytes in chunks of 4 give the calls initiation, part 1, part 2, completion. A change
    // at answer 1 therefore hits part 1, at answer 2 part 2, and at answer 3 the completion.
    QTest::newRow("removed before the first part") << "remove" << 1 << "file does not exist";
    // The completion sends no file content, yet the file must still exist when it is due.
    QTest::newRow("removed before the completion") << "remove" << 3 << "file does not exist";
    QTest::newRow("replaced by a folder before a part") << "folder" << 2 << "file open failed";
    // Cut to 4 bytes, the file still opens, but part 2 starts at offset 4 and finds nothing to
    // read.
    QTest::newRow("shrunk before the last part") << "shrink" << 2 << "file read failed";
}

void TestNPdfAIBMS3FileUploader::fileChangesWhileUploading()
{
    QFETCH(QString, change);
    QFETCH(int, answeredCalls);
    QFETCH(QString, message);
    const QString path = writeFile("doc.pdf", sampleBytes(8)); // two parts of 4
    installService(4);
    NPdfAIBMS3FileUploader uploader;
    QSignalSpy finished(&uploader, &NPdfAIBMS3FileUploader::uploadFinished);
    int answered = 0;
    m_fake->setFallbackHandler(nullptr);
    // Change the file right before the answer that makes the next request due.
    const auto changeFile = [&]() {
        // The folder case removes the file first, as a directory can't be created under a name
        // that is in use.
        if (change == "remove" || change == "folder")
            QFile::remove(path);
        if (change == "folder")
            QDir().mkdir(path);
        if (change == "shrink")
            QFile::resize(path, 4);
    };
    for (const QString& apiPath : { kInitPath, kPartsPath, kCompletePath }) {
        // apiPath is captured by copy because the loop variable is gone when the handler runs. The
        // other captures refer to locals that live until the test ends.
        m_fake->setHandler(apiPath, [&, apiPath](const FakeCopilotCall& call) {
            // The equality makes the change happen once, on the chosen answer, and not again on
            // later ones.
            if (++answered == answeredCalls)
                changeFile();
            if (apiPath == kInitPath)
                return FakeCopilotAnswer::withData({ { "upload_id", "up-1" }, { "chunk_size", 4 } });
            if (apiPath == kPartsPath)
                return FakeCopilotAnswer::withData({ { "chunk_number", call.data.value("chunk_number") } });
            return FakeCopilotAnswer::withData({ { "upload_file_id", "file-1" } });
        });
    }
    uploader.upload(path);
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(finished.first(), (QVariantList { -1, message, QString() }));
    // The request that met the changed file was not sent, so the count stays at the number of
    // answered calls.
    QCOMPARE(m_fake->callCount(), answeredCalls);
    QCOMPARE(uploader.fileName(), QString());
}

void TestNPdfAIBMS3FileUploader::channelTakesNoCall_data()
{
    // The number of calls that get an id before the channel starts handing out empty ones; the row
    // name tells which request is then refused.
    QTest::addColumn<int>("acceptedCalls");
    QTest::newRow("initiation") << 0;
    QTest::newRow("part") << 1;
    QTest::newRow("completion") << 2;
}

void TestNPdfAIBMS3FileUploader::channelTakesNoCall()
{
    QFETCH(int, acceptedCalls);
    installService(4);
    FakeCopilotControl* fake = m_fake;
    int accepted = 0;
    m_fake->setFallbackHandler(nullptr);
    const auto refuseLater = [&](const FakeCopilotCall&) {
        // Takes effect for the next call. With acceptedCalls = 1 the initiation sets it and the
        // part is refused; with 2 the initiation counts 1, the part counts 2, and the completion
        // is refused.
        if (++accepted >= acceptedCalls)
            fake->setEmptyCallIds(true);
    };
    m_fake->setHandler(kInitPath, [&](const FakeCopilotCall& call) {
        refuseLater(call);
        return FakeCopilotAnswer::withData({ { "upload_id", "up-1" }, { "chunk_size", 4 } });
    });
    m_fake->setHandler(kPartsPath, [&](const FakeCopilotCall& call) {
        refuseLater(call);
        return FakeCopilotAnswer::withData({ { "chunk_number", 1 } });
    });
    if (acceptedCalls == 0)
        m_fake->setEmptyCallIds(true);
    NPdfAIBMS3FileUploader uploader;
    QSignalSpy finished(&uploader, &NPdfAIBMS3FileUploader::uploadFinished);
    uploader.upload(writeFile("doc.pdf", sampleBytes(4)));
    if (acceptedCalls == 0)
        QCOMPARE(finished.count(), 1); // inside upload
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(finished.first(), (QVariantList { -1, QStringLiteral("upload request was not sent"), QString() }));
    // The refused call is recorded too, with an empty id, which accounts for the additional one.
    // No answer can be matched to an empty id, so the uploader has to end the run itself.
    QCOMPARE(m_fake->callCount(), acceptedCalls + 1);
    QVERIFY(m_fake->calls().last().id.isEmpty());
    QCOMPARE(uploader.fileName(), QString());
}

void TestNPdfAIBMS3FileUploader::newUploadIgnoresTheOldOne()
{
    NPdfAIBMS3FileUploader uploader;
    QSignalSpy finished(&uploader, &NPdfAIBMS3FileUploader::uploadFinished);
    uploader.upload(writeFile("old.pdf", sampleBytes(4))); // held
    // The handlers are installed after the first upload has started. Its initiation therefore
    // stays held while the second run is answered.
    installService(4, QStringLiteral("file-new"));
    uploader.upload(writeFile("new.pdf", sampleBytes(4)));
    // The old answer arrives while the same object is busy with the new file. Accepting it would
    // send a part under "up-old" or end the run twice, which the checks on the single part call
    // and its upload_id rule out.
    QVERIFY(m_fake->release(0, FakeCopilotAnswer::dataResult({ { "upload_id", "up-old" }, { "chunk_size", 4 } })));
    QTRY_COMPARE(finished.count(), 1);
    QTRY_COMPARE(m_fake->pendingDeliveries(), 0);
    QCOMPARE(finished.first(), (QVariantList { 0, QString(), QStringLiteral("file-new") }));
    QCOMPARE(uploader.fileName(), QStringLiteral("new.pdf"));
    QCOMPARE(callsTo(kPartsPath).size(), 1);
    QCOMPARE(callsTo(kPartsPath).first().data.value("upload_id"), QJsonValue("up-1"));
}

void TestNPdfAIBMS3FileUploader::restartFromInsideTheSignal()
{
    NPdfAIBMS3FileUploader uploader;
    const QString path = writeFile("doc.pdf", sampleBytes(4));
    m_fake->setHandler(kInitPath, [](const FakeCopilotCall&) { return FakeCopilotAnswer::withError(503, "busy"); });
    QList<QVariantList> results;
    connect(&uploader, &NPdfAIBMS3FileUploader::uploadFinished, this,
        [&](int code, const QString& message, const QString& id) {
            results.append({ code, message, id });
            // Restarts after the first result only; the second result must not start another run.
            if (results.size() == 1) {
                // Replaces the handler that answers 503 before the retry begins, otherwise the
                // second run would fail the same way.
                installService(4);
                uploader.upload(path); // the retry must survive the end of the failed run
            }
        });
    uploader.upload(path);
    QTRY_COMPARE(results.size(), 2);
    QCOMPARE(results.at(0), (QVariantList { 503, QStringLiteral("busy"), QString() }));
    QCOMPARE(results.at(1), (QVariantList { 0, QString(), QStringLiteral("file-1") }));
    // A failed run clears the name after its signal. That clearing must not touch the name set by
    // the run started within the signal.
    QCOMPARE(uploader.fileName(), QStringLiteral("doc.pdf"));
}

QTEST_MAIN(TestNPdfAIBMS3FileUploader)
#include "tst_npdfaibms3fileuploader.moc"
