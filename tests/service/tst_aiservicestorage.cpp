/*
 * Runs the service against a fresh data folder for each test and compares its answers with the
 * files that are really on disk. Tests change m_settings first and then call startServer(), which
 * also serves as a restart when given the same folder again. Failures are brought about by a tiny
 * tmpfs, by a write fault set on the upload store, or by a recognition function that throws.
 * Expiry is tested by handing the store a later time, so no test has to wait for it. The store is
 * reached directly through m_server->uploads(), next to the HTTP requests of m_client.
 */
#include "aiserviceserver.h"
#include "serviceclient.h"
#include "storedfile.h"
#include "testpdfwriter.h"
#include "uploadstore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>

// What the service keeps on disk and for whom: full disks, restarts, other clients' files,
// expiry, and recognitions that throw.
class TestAiServiceStorage : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs all tests on one object, so the settings are built anew here; otherwise a limit
    // lowered by one test would hold in the next.
    void init();
    void cleanup();

    void fullDiskStoresNothingHalfWritten_data();
    void fullDiskStoresNothingHalfWritten();
    void writeFailingAfterItsAnswerIsTheNextAnswer_data();
    void writeFailingAfterItsAnswerIsTheNextAnswer();
    void largePartRepeatedIsComparedWithItsStoredBytes_data();
    void largePartRepeatedIsComparedWithItsStoredBytes();
    void uploadSyncedOnTheWayIsStoredWhole();
    void contentIsMatchedOnlyForItsOwner();
    void otherClientsCannotReachAnUpload();
    void foldersAndFilesArePrivate();
    void expiredFilesAndDocumentsAreGone();
    void rejectedPartsDoNotRenewAnUpload();
    void storedBytesAreCappedOldestFirst();
    void openUploadsAreCappedPerClient();
    void throwingRecognitionAnswersEveryWaiter();

private:
    bool startServer(const QString& dataDir, std::string* error = nullptr);
    QByteArray storedBytes(const QString& fileId) const;
    static QByteArray content(int size, char seed);
    static QStringList filesUnder(const QString& folder);

    // Small enough that files of several parts stay under init's 1 MiB limit, and a whole number
    // of 4 KiB pages, so that a tmpfs sized in chunks is filled exactly.
    static constexpr int kChunk = 16 * 1024;
    aiservice::ServerSettings m_settings;
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<aiservice::Server> m_server;
    std::unique_ptr<ServiceClient> m_client;
};

void TestAiServiceStorage::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_settings = aiservice::ServerSettings();
    m_settings.chunkSize = kChunk;
    m_settings.maxUploadSize = 1 << 20;
    m_settings.threads = 2;
}

// The order matters: the server goes first because it works in the folder, then the mount, then
// the folder, which can't be removed while something is mounted in it. Qt Test calls this after a
// failed or skipped test too.
void TestAiServiceStorage::cleanup()
{
    m_client.reset();
    m_server.reset();
    // Only the small file system rows mount anything here; for the other tests the call fails and
    // its result is ignored. MNT_DETACH takes the mount away even if a file in it is still open.
    const QByteArray mounted = m_root->filePath(QStringLiteral("small")).toLocal8Bit();
    ::umount2(mounted.constData(), MNT_DETACH);
    m_root.reset();
}

// Ends the running server before the new one is built, so two never work in the same folder. Given
// the folder of the last call, this is a restart with whatever m_settings now holds. On failure
// m_client stays null and the reason goes to error, if one was passed.
bool TestAiServiceStorage::startServer(const QString& dataDir, std::string* error)
{
    m_client.reset();
    m_server.reset();
    m_settings.dataDir = dataDir.toStdString();
    m_server = std::make_unique<aiservice::Server>(m_settings);
    std::string why;
    if (!m_server->start(&why)) {
        if (error)
            *error = why;
        return false;
    }
    m_client = std::make_unique<ServiceClient>(QStringLiteral("127.0.0.1"), m_server->port());
    return true;
}

// Repeatable bytes that differ by seed and by position. 131 is odd, so the first term alone would
// repeat every 256 bytes and make all chunks equal; the i / 251 term prevents that. For seed 'f'
// (102), byte 0 is 198, but byte 16384, the first of the second chunk, is 198 + 65 = 263, which
// wraps to 7. Parts stored in the wrong order therefore show up.
QByteArray TestAiServiceStorage::content(int size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((uint(i) * 131u + uint(seed) * 17u + uint(i) / 251u) & 0xFFu);
    return bytes;
}

// Reads through the store, not through HTTP. For an id that is no longer stored the result is
// "<missing>", which the cap test relies on.
QByteArray TestAiServiceStorage::storedBytes(const QString& fileId) const
{
    return StoredFile::bytes(m_server->uploads(), fileId);
}

// Includes hidden files, so leftovers can't escape the check, and sorts, as the iterator promises
// no order and the result is compared with fixed lists.
QStringList TestAiServiceStorage::filesUnder(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

void TestAiServiceStorage::fullDiskStoresNothingHalfWritten_data()
{
    QTest::addColumn<bool>("smallFileSystem"); // otherwise writes fail by injection
    QTest::addColumn<QString>("failing");      // which write runs out of space
    QTest::newRow("small file system, a part") << true << "part";
    QTest::newRow("small file system, the completion") << true << "meta";
    QTest::newRow("injected, a part") << false << "part";
    QTest::newRow("injected, the metadata") << false << "meta";
}

// The disk runs full at one step: that step is answered 507, nothing half-written is left
// or recorded, and once there is room again the same requests store the file exactly.
void TestAiServiceStorage::fullDiskStoresNothingHalfWritten()
{
    QFETCH(bool, smallFileSystem);
    QFETCH(QString, failing);
    const QString dataDir = m_root->filePath(QStringLiteral("small"));
    QVERIFY(QDir().mkpath(dataDir));
    // A part fails once 5 parts fill the disk; the completion's metadata once all 4 parts
    // fill it.
    const int fileSize = failing == QLatin1String("part") ? 8 * kChunk : 4 * kChunk;
    // With parts of 16384 bytes, the "part" rows send 131072 bytes to a disk of 81920, so part 6
    // is the first without room. The "meta" rows send 65536 bytes to a disk of 65536: every part
    // fits and nothing is left for the metadata.
    const QByteArray bytes = content(fileSize, 'f');
    if (smallFileSystem) {
        const QByteArray target = dataDir.toLocal8Bit();
        const QByteArray options = "size=" + QByteArray::number(failing == QLatin1String("part") ? 5 * kChunk : 4 * kChunk)
            + ",mode=0700";
        // Mounted before the server starts, so that everything it creates lands on the small disk.
        // Mounting needs privileges that a test run often lacks, hence the skip.
        if (::mount("tmpfs", target.constData(), "tmpfs", 0, options.constData()) != 0)
            QSKIP("cannot mount a small tmpfs here; the injected rows cover the same steps");
    }
    std::string error;
    QVERIFY2(startServer(dataDir, &error), error.c_str());
    // Atomic because the test clears it while the service's threads may be asking for it.
    std::atomic<bool> full { !smallFileSystem };
    if (!smallFileSystem) {
        // Parts are written into the file they make.
        const std::string suffix = failing == QLatin1String("part") ? ".pdf" : "." + failing.toStdString();
        // The function returns the errno a write should fail with, or 0 to let it go ahead. It
        // matches on the ending, so the path it is given has to be the final name and not the
        // ".pdf.tmp-" name the file has on disk until it is complete.
        m_server->uploads().setWriteFault([&full, suffix](const std::string& path) {
            const bool matches = path.size() >= suffix.size()
                && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
            return full && matches ? ENOSPC : 0;
        });
    }

    const QString uploadId = m_client->initiate(QStringLiteral("full.pdf"), bytes).body.value("upload_id").toString();
    QVERIFY(!uploadId.isEmpty());
    ServiceClient::Reply reply;
    // Counts the parts stored so far. The loop leaves it at the part that failed: 5 on the small
    // disk, 0 when the first write is made to fail, and 4 in the "meta" rows, where all parts go
    // through. The size check and the second loop below both build on it.
    int part = 0;
    for (; part * kChunk < bytes.size(); ++part) {
        reply = m_client->sendPart(uploadId, part + 1, bytes.mid(part * kChunk, kChunk));
        if (reply.status != 200)
            break;
    }
    // In the "meta" rows the parts all have to be accepted; only the completion may run out of
    // space.
    if (failing != QLatin1String("part")) {
        QCOMPARE(reply.status, 200);
        reply = m_client->complete(uploadId);
    }
    QCOMPARE(reply.status, 507);
    QVERIFY2(reply.bodyIsObject, reply.raw.constData());
    QCOMPARE(reply.errorCode(), 50701);

    // Nothing half-written: the only file on disk is the one the upload grows into, under
    // its temporary name, holding the parts stored so far and nothing of the failed one;
    // no complete file or metadata exists.
    const QStringList afterFailure = filesUnder(dataDir);
    QCOMPARE(afterFailure.size(), 1);
    QVERIFY2(afterFailure.first().startsWith(QLatin1String("files/file-"))
                 && afterFailure.first().contains(QLatin1String(".pdf.tmp-")),
             qPrintable(afterFailure.first()));
    // An exact size shows that a part written halfway was cut off again: 81920 bytes on the small
    // disk after part 6 failed, 0 if part 1 failed, 65536 if the completion did.
    QCOMPARE(QFileInfo(QDir(dataDir).filePath(afterFailure.first())).size(), qint64(part) * kChunk);

    // Room again: the failed request succeeds when repeated, and the file is stored exactly.
    if (smallFileSystem) {
        const QByteArray target = dataDir.toLocal8Bit();
        // A remount raises the limit to 1 MiB and keeps the contents, so the open upload survives.
        QCOMPARE(::mount("tmpfs", target.constData(), "tmpfs", MS_REMOUNT, "size=1m"), 0);
    }
    full = false;
    // Goes on from the failed part without sending the earlier ones again. In the "meta" rows part
    // is already 4, so no part is sent and only the completion is repeated.
    for (; part * kChunk < bytes.size(); ++part)
        QCOMPARE(m_client->sendPart(uploadId, part + 1, bytes.mid(part * kChunk, kChunk)).status, 200);
    reply = m_client->complete(uploadId);
    QCOMPARE(reply.status, 200);
    const QString fileId = reply.body.value(QStringLiteral("upload_file_id")).toString();
    QCOMPARE(storedBytes(fileId), bytes);

    // A restart finds the complete file and nothing else.
    QVERIFY(startServer(dataDir));
    QCOMPARE(storedBytes(fileId), bytes);
    // The temporary name is gone, and the file and its metadata are the only two files left.
    QCOMPARE(filesUnder(dataDir), QStringList({ "files/" + fileId + ".meta", "files/" + fileId + ".pdf" }));
}

// A part is answered once its room on disk is set aside, and written after that; a large part
// is also decoded after its answer. A write that still fails, or Base64 that does not decode,
// is the answer to the upload's next request (a part or the completion), and the upload goes
// on from the part that failed.
void TestAiServiceStorage::writeFailingAfterItsAnswerIsTheNextAnswer_data()
{
    QTest::addColumn<bool>("failedPartIsLast");
    QTest::addColumn<bool>("badBase64");
    QTest::addColumn<int>("status");
    QTest::newRow("a write, then the next part") << false << false << 500;
    QTest::newRow("the last write, then the completion") << true << false << 500;
    QTest::newRow("bad Base64, then the next part") << false << true << 400;
    QTest::newRow("the last part's bad Base64, then the completion") << true << true << 400;
}

// The failing part itself is answered 200; the test then sends one more request, which has to
// carry the error, and after that repeats the failed part. Part 2 fails if another part is to
// follow it, part 3 if the completion is.
void TestAiServiceStorage::writeFailingAfterItsAnswerIsTheNextAnswer()
{
    QFETCH(bool, failedPartIsLast);
    QFETCH(bool, badBase64);
    QFETCH(int, status);
    const QString dataDir = m_root->filePath(QStringLiteral("data"));
    QVERIFY(QDir().mkpath(dataDir));
    {
        QFile probe(QDir(dataDir).filePath(QStringLiteral("probe")));
        QVERIFY(probe.open(QIODevice::WriteOnly));
        // Tried in the data folder itself, as support depends on the file system. Without it a
        // part's write would fail before its answer, and there would be no late failure to test.
        // The probe is gone again before the server looks at the folder.
        if (::fallocate(probe.handle(), FALLOC_FL_KEEP_SIZE, 0, 4096) != 0)
            QSKIP("this file system sets no room aside: parts are written before their answer");
        probe.remove();
    }
    // Only parts with a large text are decoded after their answer.
    const int chunk = badBase64 ? 256 * 1024 : kChunk;
    // Three parts of 256 KiB make 786432 bytes, still below the 1 MiB upload limit set in init().
    m_settings.chunkSize = chunk;
    QVERIFY(startServer(dataDir));
    const QByteArray bytes = content(3 * chunk, 'w');
    const int failing = failedPartIsLast ? 3 : 2;
    // Asked once as a part's room is set aside and once as it is written.
    std::atomic<int> asked { 0 };
    if (!badBase64) {
        // With two questions per part, question 2 * n is the write of part n: the 4th for part 2,
        // the 6th for part 3. The equality makes the fault strike once, so the repeated part goes
        // through. Only ".pdf" paths are counted, as the && stops before the increment for others.
        // EIO, unlike a full disk, is answered 500.
        m_server->uploads().setWriteFault([&asked, failing](const std::string& path) {
            const bool part = path.size() > 4 && path.compare(path.size() - 4, 4, ".pdf") == 0;
            return part && ++asked == 2 * failing ? EIO : 0;
        });
    }
    const QString uploadId = m_client->initiate(QStringLiteral("late.pdf"), bytes).body.value("upload_id").toString();
    QVERIFY(!uploadId.isEmpty());
    for (int part = 1; part < failing; ++part)
        QCOMPARE(m_client->sendPart(uploadId, part, bytes.mid((part - 1) * chunk, chunk)).status, 200);
    QByteArray text = bytes.mid((failing - 1) * chunk, chunk).toBase64();
    // '*' is not in the Base64 alphabet. It replaces a character in the middle, so the text keeps
    // its expected length of 349528 and the mistake only shows when the part is decoded.
    if (badBase64)
        text[text.size() / 2] = '*';
    // Posted by hand because sendPart takes the bytes themselves and leaves no way to send a
    // damaged text.
    const QJsonObject failedPart { { "upload_id", uploadId }, { "chunk_number", failing },
        { "data", QString::fromLatin1(text) } };
    QCOMPARE(m_client->post(QStringLiteral("/office/v5/ai/ext/file/uploads/parts"), failedPart).status, 200);

    // With part 2 failed, this sends a correct part 3, which is refused with part 2's error and is
    // not stored.
    const ServiceClient::Reply next = failedPartIsLast
        ? m_client->complete(uploadId)
        : m_client->sendPart(uploadId, failing + 1, bytes.mid(failing * chunk, chunk));
    QCOMPARE(next.status, status);
    if (badBase64)
        QCOMPARE(next.errorCode(), 40005);
    // The message has to name the part that failed, not the one just sent, or the client could not
    // tell where to resume.
    QVERIFY2(next.errorMessage().contains(QStringLiteral("part %1").arg(failing)), qPrintable(next.errorMessage()));
    // The file ends where the failed part began: one chunk if part 2 failed, two if part 3 did.
    QCOMPARE(QFileInfo(QDir(dataDir).filePath(filesUnder(dataDir).first())).size(), qint64(failing - 1) * chunk);

    // The failed part again, and the rest: the file is stored exactly.
    for (int part = failing; part <= 3; ++part)
        QCOMPARE(m_client->sendPart(uploadId, part, bytes.mid((part - 1) * chunk, chunk)).status, 200);
    const ServiceClient::Reply done = m_client->complete(uploadId);
    QCOMPARE(done.status, 200);
    QCOMPARE(storedBytes(done.body.value(QStringLiteral("upload_file_id")).toString()), bytes);
}

// A large part is decoded only after its answer, but a repeat of it (an answer the client
// did not get) is decoded before, to be compared with what is stored.
void TestAiServiceStorage::largePartRepeatedIsComparedWithItsStoredBytes_data()
{
    QTest::addColumn<bool>("sameBytes");
    QTest::addColumn<int>("status");
    QTest::newRow("the same bytes") << true << 200;
    QTest::newRow("other bytes") << false << 409;
}

// A client that missed an answer sends the same part again. Equal bytes get the first answer once
// more, different ones a conflict, and in both cases the upload goes on with part 2.
void TestAiServiceStorage::largePartRepeatedIsComparedWithItsStoredBytes()
{
    QFETCH(bool, sameBytes);
    QFETCH(int, status);
    const int chunk = 256 * 1024;
    m_settings.chunkSize = chunk;
    QVERIFY(startServer(m_root->filePath(QStringLiteral("data"))));
    const QByteArray bytes = content(2 * chunk, 'r');
    const QString uploadId = m_client->initiate(QStringLiteral("r.pdf"), bytes).body.value("upload_id").toString();
    QVERIFY(!uploadId.isEmpty());
    const ServiceClient::Reply first = m_client->sendPart(uploadId, 1, bytes.left(chunk));
    QCOMPARE(first.status, 200);
    QByteArray again = bytes.left(chunk);
    // Flips one bit in the middle and keeps the size, so only a comparison of the bytes themselves
    // can tell the two parts apart.
    if (!sameBytes)
        again[chunk / 2] = char(again[chunk / 2] ^ 1);
    const ServiceClient::Reply repeat = m_client->sendPart(uploadId, 1, again);
    QCOMPARE(repeat.status, status);
    if (sameBytes)
        QCOMPARE(repeat.body, first.body);
    else
        QCOMPARE(repeat.errorCode(), 40902);
    QCOMPARE(m_client->sendPart(uploadId, 2, bytes.mid(chunk)).status, 200);
    const ServiceClient::Reply done = m_client->complete(uploadId);
    QCOMPARE(done.status, 200);
    // Also holds after the 409: the refused repeat must not have replaced anything in part 1.
    QCOMPARE(storedBytes(done.body.value(QStringLiteral("upload_file_id")).toString()), bytes);
}

void TestAiServiceStorage::uploadSyncedOnTheWayIsStoredWhole()
{
    // Large enough that its first bytes are synced while its last parts are still coming.
    const int chunk = 1 << 20;
    m_settings.chunkSize = chunk;
    // init() allows 1 MiB, which would turn this 40 MiB upload away.
    m_settings.maxUploadSize = 40 * chunk;
    // Relies on the default: with syncWrites off nothing would be synced on the way, and the test
    // would pass without testing anything.
    QVERIFY(m_settings.syncWrites);
    QVERIFY(startServer(m_root->filePath(QStringLiteral("data"))));
    // The last part is 5 bytes short, so the file doesn't end on a chunk boundary: 41943035 bytes
    // in 40 parts, the last of 1048571.
    const QByteArray bytes = content(40 * chunk - 5, 's');
    const QString uploadId = m_client->initiate(QStringLiteral("s.pdf"), bytes).body.value("upload_id").toString();
    QVERIFY(!uploadId.isEmpty());
    for (int part = 0; part * chunk < bytes.size(); ++part)
        QCOMPARE(m_client->sendPart(uploadId, part + 1, bytes.mid(part * chunk, chunk)).status, 200);
    const ServiceClient::Reply done = m_client->complete(uploadId);
    QCOMPARE(done.status, 200);
    QCOMPARE(storedBytes(done.body.value(QStringLiteral("upload_file_id")).toString()), bytes);
}

// A known digest may only shorten an upload for the client that already owns the file. Otherwise
// anybody who knows a file's digest and size could get at its contents without having them.
void TestAiServiceStorage::contentIsMatchedOnlyForItsOwner()
{
    QVERIFY(startServer(m_root->filePath(QStringLiteral("data"))));
    // 49157 bytes: three full parts and a fourth of 5 bytes.
    const QByteArray bytes = content(3 * kChunk + 5, 'o');
    const ServiceClient::UploadOutcome first = m_client->upload(QStringLiteral("mine.pdf"), bytes);
    QVERIFY(!first.fileId.isEmpty());
    QVERIFY(!first.deduplicated);

    // The same client gets its own file at once.
    const ServiceClient::Reply again = m_client->initiate(QStringLiteral("again.pdf"), bytes);
    QCOMPARE(again.body.value(QStringLiteral("upload_file_id")).toString(), first.fileId);

    // Anyone else who only claims the digest and size gets a fresh upload; and so does a
    // request without any credentials.
    struct Row {
        QString clientId, token;
    };
    // Another id, no credentials at all, and a token without an id: none of them may be taken for
    // the owner.
    for (const Row& row : { Row { "someone-else", "" }, Row { "", "" }, Row { "", "a-token" } }) {
        ServiceClient other(QStringLiteral("127.0.0.1"), m_server->port());
        other.setCredentials(row.clientId, row.token);
        const ServiceClient::Reply claim = other.initiate(QStringLiteral("claim.pdf"), bytes);
        QCOMPARE(claim.status, 200);
        QVERIFY2(!claim.body.contains(QStringLiteral("upload_file_id")), claim.raw.constData());
        QVERIFY(!claim.body.value(QStringLiteral("upload_id")).toString().isEmpty());
        // Uploading the same bytes in full gives the other client a file of its own.
        const ServiceClient::UploadOutcome own = other.upload(QStringLiteral("own.pdf"), bytes);
        QVERIFY(!own.fileId.isEmpty());
        // A shared id would tie the two owners' files together, so equal bytes still have to be
        // stored separately.
        QVERIFY(own.fileId != first.fileId);
    }
}

void TestAiServiceStorage::otherClientsCannotReachAnUpload()
{
    QVERIFY(startServer(m_root->filePath(QStringLiteral("data"))));
    const QByteArray pdf = QByteArray::fromStdString(testpdf::TestPdfWriter::sample(1).toBytes());
    const ServiceClient::UploadOutcome mine = m_client->upload(QStringLiteral("mine.pdf"), pdf);
    QVERIFY(!mine.fileId.isEmpty());
    const QString openId =
        m_client->initiate(QStringLiteral("open.pdf"), content(100, 'u')).body.value("upload_id").toString();
    QVERIFY(!openId.isEmpty());

    ServiceClient other(QStringLiteral("127.0.0.1"), m_server->port());
    // A foreign id gets the same error codes as one that has expired, 40402 for files and 40401
    // for uploads, so the answer doesn't give away that it exists.
    QCOMPARE(other.format(mine.fileId).errorCode(), 40402);
    QCOMPARE(other.sendPart(openId, 1, content(100, 'u')).errorCode(), 40401);
    QCOMPARE(other.complete(openId).errorCode(), 40401);
    // The owner still can.
    QCOMPARE(m_client->format(mine.fileId).status, 200);
    QCOMPARE(m_client->sendPart(openId, 1, content(100, 'u')).status, 200);
}

// Walks the whole data folder after creating one of each kind of file. Folders have to be 0700 and
// files 0600, so that no other user of the machine can read them.
void TestAiServiceStorage::foldersAndFilesArePrivate()
{
    const QString dataDir = m_root->filePath(QStringLiteral("data"));
    QVERIFY(startServer(dataDir));
    const QByteArray pdf = QByteArray::fromStdString(testpdf::TestPdfWriter::sample(1).toBytes());
    const ServiceClient::UploadOutcome upload = m_client->upload(QStringLiteral("p.pdf"), pdf);
    QCOMPARE(m_client->format(upload.fileId).status, 200);
    // Opens an upload and sends no part: its file exists on disk from the start and is counted
    // below.
    QVERIFY(!m_client->initiate(QStringLiteral("o.pdf"), pdf.left(10)).body.value("upload_id").toString().isEmpty());
    QDirIterator it(dataDir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    int files = 0;
    // Starts with the data folder itself, which the iterator doesn't return, and ends on the empty
    // string once the iterator is used up.
    for (QString path = dataDir; !path.isEmpty(); path = it.hasNext() ? it.next() : QString()) {
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        const mode_t expected = S_ISDIR(info.st_mode) ? 0700 : 0600;
        QVERIFY2((info.st_mode & 0777) == expected, qPrintable(QStringLiteral("%1: %2").arg(path).arg(info.st_mode & 0777, 0, 8)));
        files += S_ISREG(info.st_mode);
    }
    // The count makes sure that the loop really met the files; with an empty folder every check
    // above would pass.
    QCOMPARE(files, 4); // the file, its metadata, its ndc document and the open upload's file
}

void TestAiServiceStorage::expiredFilesAndDocumentsAreGone()
{
    m_settings.keepSeconds = 600;
    QVERIFY(startServer(m_root->filePath(QStringLiteral("data"))));
    const QByteArray pdf = QByteArray::fromStdString(testpdf::TestPdfWriter::sample(2).toBytes());
    const ServiceClient::UploadOutcome upload = m_client->upload(QStringLiteral("e.pdf"), pdf);
    const ServiceClient::Reply format = m_client->format(upload.fileId);
    QCOMPARE(format.status, 200);
    const QString ndcPath = QUrl(format.body.value(QStringLiteral("pdf_ndc_path")).toString()).path();
    QCOMPARE(m_client->get(ndcPath).status, 200);

    aiservice::UploadStore& store = m_server->uploads();
    // Nothing may go before its time. The next call claims to be 601 s later, one second past
    // keepSeconds, and has to remove two things: the file and its ndc document.
    QCOMPARE(store.removeExpired(aiservice::UploadStore::WallClock::now()), 0);
    QCOMPARE(store.removeExpired(aiservice::UploadStore::WallClock::now() + std::chrono::seconds(601)), 2);
    const ServiceClient::Reply ndc = m_client->get(ndcPath);
    QCOMPARE(ndc.status, 404);
    // A document that expired has a code of its own and says so, which lets a client tell that it
    // has to ask for the format again.
    QCOMPARE(ndc.errorCode(), 40403);
    QVERIFY2(ndc.errorMessage().contains(QLatin1String("expired")), qPrintable(ndc.errorMessage()));
    QCOMPARE(m_client->format(upload.fileId).errorCode(), 40402);
    // The count has to drop with the files, or expired ones would go on using up the
    // maxStoredBytes cap.
    QCOMPARE(store.storedBytes(), qint64(0));
    QCOMPARE(filesUnder(m_root->filePath(QStringLiteral("data"))), QStringList());
    // The same content is taken again as new.
    QVERIFY(!m_client->upload(QStringLiteral("e.pdf"), pdf).deduplicated);
}

void TestAiServiceStorage::rejectedPartsDoNotRenewAnUpload()
{
    m_settings.uploadTtlSeconds = 600;
    QVERIFY(startServer(m_root->filePath(QStringLiteral("data"))));
    const QByteArray bytes = content(2 * kChunk, 'r');
    const QString uploadId = m_client->initiate(QStringLiteral("r.pdf"), bytes).body.value("upload_id").toString();
    QVERIFY(!uploadId.isEmpty());
    // Taken after initiate has returned, so it is no earlier than the moment the upload's time
    // began. Adding 600 s therefore gives a time at which it must have run out, unless something
    // renewed it.
    const auto lastAccepted = aiservice::UploadStore::Clock::now();
    QCOMPARE(m_client->sendPart(uploadId, 3, bytes.left(kChunk)).status, 409);        // out of order
    QCOMPARE(m_client->sendPart(uploadId, 1, bytes.left(kChunk + 1)).status, 400);    // too large
    const aiservice::UploadStore::Clock::time_point expiry = lastAccepted + std::chrono::seconds(600);
    // One second early the upload is still kept, and at the expiry it goes. Had one of the refused
    // parts renewed it, its time would end later than expiry and the second call would remove
    // nothing.
    QCOMPARE(m_server->uploads().removeStaleUploads(expiry - std::chrono::seconds(1)), 0);
    QCOMPARE(m_server->uploads().removeStaleUploads(expiry), 1);
    QCOMPARE(m_client->sendPart(uploadId, 1, bytes.left(kChunk)).errorCode(), 40401);
}

void TestAiServiceStorage::storedBytesAreCappedOldestFirst()
{
    // Room for two and a half files, 40960 bytes. The third upload would bring the total to 49152,
    // so 'a' has to go, which leaves 'b' and 'c' with 32768.
    m_settings.maxStoredBytes = 2 * kChunk + kChunk / 2;
    QVERIFY(startServer(m_root->filePath(QStringLiteral("data"))));
    QStringList ids;
    for (char seed : { 'a', 'b', 'c' })
        ids << m_client->upload(QStringLiteral("cap.pdf"), content(kChunk, seed)).fileId;
    QCOMPARE(storedBytes(ids[0]), QByteArray("<missing>"));
    QCOMPARE(storedBytes(ids[1]), content(kChunk, 'b'));
    QCOMPARE(storedBytes(ids[2]), content(kChunk, 'c'));
    QCOMPARE(m_server->uploads().storedBytes(), qint64(2 * kChunk));
    // A file larger than the cap on its own is still kept until the next one arrives.
    m_settings.maxStoredBytes = kChunk / 2;
    // The restart brings the lower cap of 8192 into force on the same folder, where 'b' and 'c'
    // are still stored.
    QVERIFY(startServer(m_root->filePath(QStringLiteral("data"))));
    const QString big = m_client->upload(QStringLiteral("big.pdf"), content(kChunk, 'd')).fileId;
    // At 16384 bytes the new file is twice the cap. Dropping it at once would make every upload of
    // that size useless, so the older files go and it stays.
    QCOMPARE(storedBytes(big), content(kChunk, 'd'));
    QCOMPARE(storedBytes(ids[2]), QByteArray("<missing>"));
}

void TestAiServiceStorage::openUploadsAreCappedPerClient()
{
    m_settings.maxOpenUploadsPerClient = 2;
    QVERIFY(startServer(m_root->filePath(QStringLiteral("data"))));
    QStringList open;
    for (char seed : { 'a', 'b' })
        open << m_client->initiate(QStringLiteral("o.pdf"), content(10, seed)).body.value("upload_id").toString();
    // Refused though it is only 10 bytes: the limit counts open uploads, not their size.
    const ServiceClient::Reply third = m_client->initiate(QStringLiteral("o.pdf"), content(10, 'c'));
    QCOMPARE(third.status, 429);
    QCOMPARE(third.errorCode(), 42901);
    ServiceClient other(QStringLiteral("127.0.0.1"), m_server->port());
    // The same request from another client goes through, so one client at its limit doesn't block
    // the rest.
    QCOMPARE(other.initiate(QStringLiteral("o.pdf"), content(10, 'c')).status, 200);
    // Finishing one makes room again.
    QCOMPARE(m_client->sendPart(open[0], 1, content(10, 'a')).status, 200);
    // A completed upload no longer counts as open, which leaves one and lets the next initiate
    // through.
    QCOMPARE(m_client->complete(open[0]).status, 200);
    QCOMPARE(m_client->initiate(QStringLiteral("o.pdf"), content(10, 'c')).status, 200);
}

// Three requests wait for one recognition, which then throws. Each has to get the 500, and the
// failure must not stick to the file. The server is built here and not by startServer() because
// the recognition function has to be set before the start.
void TestAiServiceStorage::throwingRecognitionAnswersEveryWaiter()
{
    const int waiters = 3;
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> calls { 0 };
    m_server.reset();
    m_settings.dataDir = m_root->filePath(QStringLiteral("data")).toStdString();
    m_server = std::make_unique<aiservice::Server>(m_settings);
    m_server->setRecognitionFunction([&](const std::string&, aiservice::Recognizer::Result* result, const std::atomic<bool>&) {
        if (++calls == 1) {
            std::unique_lock<std::mutex> lock(mutex);
            // Holds the first call until all the waiters are there. The wait ends after 30 s in
            // any case, so a failing test doesn't hang on it.
            released.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
            throw std::runtime_error("recognition broke");
        }
        result->ndc = "{}";
        result->formattingData = "[]";
        result->pageCount = result->blockCount = 1;
        return aiservice::ServiceError();
    });
    std::string error;
    QVERIFY2(m_server->start(&error), error.c_str());
    m_client = std::make_unique<ServiceClient>(QStringLiteral("127.0.0.1"), m_server->port());
    // The waiters are one client (the file's owner) with a connection each.
    const QString clientId = QStringLiteral("waiting-client");
    m_client->setCredentials(clientId, QString());
    const QByteArray pdf = QByteArray::fromStdString(testpdf::TestPdfWriter::sample(1).toBytes());
    const QString sharedFile = m_client->upload(QStringLiteral("t.pdf"), pdf).fileId;
    QVERIFY(!sharedFile.isEmpty());
    // Sized before the threads start: each writes only its own element and nothing is moved, so no
    // lock is needed.
    std::vector<ServiceClient::Reply> replies(waiters);
    std::vector<std::thread> threads;
    const int port = m_server->port();
    for (int i = 0; i < waiters; ++i)
        threads.emplace_back([&, i] {
            ServiceClient client(QStringLiteral("127.0.0.1"), port);
            // Has to be the owner's id; any other client would get 40402 at once instead of
            // waiting.
            client.setCredentials(clientId, QString());
            replies[i] = client.format(sharedFile);
        });
    // The recognition may only throw once all three wait for it. A request that came later would
    // start a second call, which succeeds, and get 200 instead of 500.
    QVERIFY(QTest::qWaitFor([&] { return m_server->formatRequestsWaiting() == waiters; }, 20000));
    {
        // Set under the lock that wait_for checks it with, so the change can't fall between the
        // check and the sleep and be missed.
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    released.notify_all();
    for (std::thread& thread : threads)
        thread.join();
    for (const ServiceClient::Reply& reply : replies) {
        QCOMPARE(reply.status, 500);
        QVERIFY2(reply.bodyIsObject, reply.raw.constData());
        QCOMPARE(reply.errorCode(), 50001);
    }
    // A single call for three requests shows that they shared the recognition and its failure.
    QCOMPARE(calls.load(), 1);
    // No entry is left behind: the next request recognises again, and succeeds.
    QCOMPARE(m_client->format(sharedFile).status, 200);
    QCOMPARE(calls.load(), 2);
    QCOMPARE(m_server->formatRequestsWaiting(), 0);
}

QTEST_GUILESS_MAIN(TestAiServiceStorage)
#include "tst_aiservicestorage.moc"
