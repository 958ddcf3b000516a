#include "aiserviceserver.h"
#include "headingmodelfile.h"
#include "serviceclient.h"
#include "testpdfwriter.h"
#include "workerpool.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QMap>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <future>
#include <sys/types.h>
#include <memory>
#include <thread>

// Recognitions in worker processes: each limit answered with its error, a worker that is
// killed or hangs, the queue in front of the workers, stopping with workers running, and
// workers started ahead of their requests.
// Where a worker must hang or crash on cue, a small script stands in front of the real
// worker program.
class TestAiServiceWorkers : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void limitIsAnsweredWithItsError_data();
    void limitIsAnsweredWithItsError();
    void killedWorkerIsReplaced();
    void fullQueueIsAnswered503();
    void stopEndsRunningWorkers();
    void leavingClientEndsItsWorker();
    void readyWorkersTakeTheRequests();
    void readyWorkerOutlivesTheThreadThatAskedForIt();
    void readyWorkerAnswersForABrokenModel_data();
    void readyWorkerAnswersForABrokenModel();
    void stopEndsTheReadyWorker();
    void brokenAnswerIsACrash_data();
    void brokenAnswerIsACrash();

private:
    // A worker program that waits while the marker file exists, then runs the real one.
    QString gatedWorker();
    bool hold() { QFile marker(m_marker); return marker.open(QIODevice::WriteOnly); }
    // A format request of the same client on a connection of its own.
    std::future<ServiceClient::Reply> formatLater(const QString& fileId);
    bool startServer();
    QString upload(const QByteArray& pdf);
    static QByteArray samplePdf(int pages) { return QByteArray::fromStdString(testpdf::TestPdfWriter::sample(pages).toBytes()); }

    aiservice::ServerSettings m_settings;
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<aiservice::Server> m_server;
    std::unique_ptr<ServiceClient> m_client;
    QString m_marker;
};

void TestAiServiceWorkers::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_settings = aiservice::ServerSettings();
    m_settings.dataDir = m_root->filePath(QStringLiteral("data")).toStdString();
    m_settings.threads = 1;
    m_settings.workers = 1;
    m_settings.workerProgram = AI_SERVICE_PROGRAM;
    m_marker = m_root->filePath(QStringLiteral("hold"));
}

void TestAiServiceWorkers::cleanup()
{
    QFile::remove(m_marker);
    m_client.reset();
    m_server.reset();
    m_root.reset();
}

QString TestAiServiceWorkers::gatedWorker()
{
    const QString path = m_root->filePath(QStringLiteral("gated-worker"));
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly))
        return QString();
    script.write(QStringLiteral("#!/bin/sh\nwhile [ -e '%1' ]; do sleep 0.02; done\nexec '%2' \"$@\"\n")
                     .arg(m_marker, QStringLiteral(AI_SERVICE_PROGRAM))
                     .toUtf8());
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

bool TestAiServiceWorkers::startServer()
{
    m_server = std::make_unique<aiservice::Server>(m_settings);
    std::string error;
    if (!m_server->start(&error)) {
        qWarning("%s", error.c_str());
        return false;
    }
    m_client = std::make_unique<ServiceClient>(QStringLiteral("127.0.0.1"), m_server->port());
    m_client->setCredentials(QStringLiteral("worker-test-client"), QString());
    return m_server->workerPool() != nullptr;
}

std::future<ServiceClient::Reply> TestAiServiceWorkers::formatLater(const QString& fileId)
{
    const int port = m_server->port();
    return std::async(std::launch::async, [port, fileId] {
        ServiceClient client(QStringLiteral("127.0.0.1"), port);
        client.setCredentials(QStringLiteral("worker-test-client"), QString());
        return client.format(fileId);
    });
}

QString TestAiServiceWorkers::upload(const QByteArray& pdf)
{
    return m_client->upload(QStringLiteral("w.pdf"), pdf).fileId;
}

void TestAiServiceWorkers::limitIsAnsweredWithItsError_data()
{
    QTest::addColumn<QString>("limit");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("named"); // the option the message names
    QTest::newRow("pages") << "pages" << 42206 << "--max-pages";
    QTest::newRow("decompressed bytes") << "decompressed" << 42207 << "--max-decompressed";
    QTest::newRow("wall time") << "time" << 42209 << "--max-seconds";
    QTest::newRow("memory") << "memory" << 0 << "--max-memory";
}

void TestAiServiceWorkers::limitIsAnsweredWithItsError()
{
    QFETCH(QString, limit);
    QFETCH(int, code);
    QFETCH(QString, named);
    if (limit == QLatin1String("pages"))
        m_settings.maxPages = 2;
    if (limit == QLatin1String("decompressed"))
        m_settings.maxDecompressedBytes = 2000;
    if (limit == QLatin1String("memory")) {
#ifdef NPDFAIBM_SANITIZED
        QSKIP("a sanitized worker runs without an address-space limit");
#endif
        m_settings.maxMemoryBytes = 16 << 20; // too little for the worker to do anything
    }
    if (limit == QLatin1String("time")) {
        m_settings.maxSeconds = 1;
        m_settings.workerProgram = gatedWorker().toStdString();
        QVERIFY(hold());
    }
    QVERIFY(startServer());
    const QString fileId = upload(samplePdf(3));
    const ServiceClient::Reply reply = m_client->format(fileId);
    QCOMPARE(reply.status, 422);
    QVERIFY2(reply.bodyIsObject, reply.raw.constData());
    if (code)
        QCOMPARE(reply.errorCode(), code);
    else
        QVERIFY2(reply.errorCode() == 42208 || reply.errorCode() == 42210, reply.raw.constData());
    QVERIFY2(reply.errorMessage().contains(named), qPrintable(reply.errorMessage()));
    QCOMPARE(int(m_server->workerPool()->workerPids().size()), 0);
}

void TestAiServiceWorkers::killedWorkerIsReplaced()
{
    m_settings.workerProgram = gatedWorker().toStdString();
    QVERIFY(startServer());
    const QString fileId = upload(samplePdf(2));
    QVERIFY(hold());
    std::future<ServiceClient::Reply> killed = formatLater(fileId);
    QTRY_VERIFY_WITH_TIMEOUT(m_server->workerPool()->workerPids().size() == 1, 20000);
    QCOMPARE(::kill(m_server->workerPool()->workerPids().front(), SIGKILL), 0);
    const ServiceClient::Reply reply = killed.get();
    QCOMPARE(reply.status, 422);
    QCOMPARE(reply.errorCode(), 42210);
    // The next request gets a fresh worker, for the same file too.
    QFile::remove(m_marker);
    const ServiceClient::Reply again = m_client->format(fileId);
    QCOMPARE(again.status, 200);
    QVERIFY(!again.body.value(QStringLiteral("formatting_data")).toArray().isEmpty());
}

void TestAiServiceWorkers::fullQueueIsAnswered503()
{
    m_settings.workerProgram = gatedWorker().toStdString();
    m_settings.queueLength = 1;
    QVERIFY(startServer());
    QStringList files;
    for (int pages = 1; pages <= 3; ++pages)
        files << upload(samplePdf(pages));
    QVERIFY(hold());
    std::future<ServiceClient::Reply> running = formatLater(files[0]);
    QTRY_VERIFY_WITH_TIMEOUT(m_server->workerPool()->workerPids().size() == 1, 20000);
    std::future<ServiceClient::Reply> queued = formatLater(files[1]);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->workerPool()->waiting(), 1, 20000);
    const ServiceClient::Reply refused = m_client->format(files[2]);
    QCOMPARE(refused.status, 503);
    QCOMPARE(refused.errorCode(), 50301);
    QCOMPARE(refused.retryAfter, QByteArray("5"));
    // Once the worker goes on, the running and the queued request are answered.
    QFile::remove(m_marker);
    QCOMPARE(running.get().status, 200);
    QCOMPARE(queued.get().status, 200);
    QCOMPARE(m_client->format(files[2]).status, 200);
}

void TestAiServiceWorkers::stopEndsRunningWorkers()
{
    m_settings.workerProgram = gatedWorker().toStdString();
    m_settings.queueLength = 4;
    QVERIFY(startServer());
    const QStringList files { upload(samplePdf(1)), upload(samplePdf(2)) };
    QVERIFY(hold());
    std::future<ServiceClient::Reply> running = formatLater(files[0]);
    QTRY_VERIFY_WITH_TIMEOUT(m_server->workerPool()->workerPids().size() == 1, 20000);
    std::future<ServiceClient::Reply> queued = formatLater(files[1]);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->workerPool()->waiting(), 1, 20000);
    const int worker = m_server->workerPool()->workerPids().front();

    // The worker would wait for the marker for ever: stop() must end it, not wait for it.
    m_server->stop();
    QCOMPARE(running.get().status, 503);
    QCOMPARE(queued.get().status, 503);
    QCOMPARE(::kill(worker, 0), -1); // gone and reaped
    QVERIFY(QFile::exists(m_marker));
}

// A client that goes away while its recognition runs takes its worker with it; the file
// can be recognised again at once.
void TestAiServiceWorkers::leavingClientEndsItsWorker()
{
    m_settings.workerProgram = gatedWorker().toStdString();
    QVERIFY(startServer());
    const QString file = upload(samplePdf(1));
    QVERIFY(!file.isEmpty());
    QVERIFY(hold());
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(m_server->port()));
    QVERIFY(socket.waitForConnected(10000));
    socket.write(ServiceClient::rawFormatRequest(m_server->port(), QStringLiteral("worker-test-client"), file));
    QVERIFY(socket.waitForBytesWritten(10000));
    QTRY_VERIFY_WITH_TIMEOUT(m_server->workerPool()->workerPids().size() == 1, 20000);
    const int worker = m_server->workerPool()->workerPids().front();

    socket.abort();
    QTRY_VERIFY_WITH_TIMEOUT(m_server->workerPool()->workerPids().empty(), 20000);
    QCOMPARE(::kill(worker, 0), -1); // gone and reaped
    QTRY_COMPARE_WITH_TIMEOUT(m_server->recognitionsRunning(), 0, 20000);
    QFile::remove(m_marker);
    QCOMPARE(m_client->format(file).status, 200);
}

// Workers started ahead, as many as asked for: each request finds one waiting and gets what
// a worker started for it would have answered.
void TestAiServiceWorkers::readyWorkersTakeTheRequests()
{
    const QStringList files { QStringLiteral("2"), QStringLiteral("3") };
    QMap<QString, QJsonArray> coldAnswers;
    {
        QVERIFY(startServer());
        for (const QString& pages : files) {
            const ServiceClient::Reply reply = m_client->format(upload(samplePdf(pages.toInt())));
            QCOMPARE(reply.status, 200);
            coldAnswers[pages] = reply.body.value(QStringLiteral("formatting_data")).toArray();
        }
        m_client.reset();
        m_server.reset();
    }
    m_settings.dataDir = m_root->filePath(QStringLiteral("ready-data")).toStdString();
    m_settings.readyWorkers = 2;
    QVERIFY(startServer());
    QTRY_COMPARE_WITH_TIMEOUT(int(m_server->workerPool()->workerPids().size()), 1, 20000);
    int ready = m_server->workerPool()->workerPids().front();
    for (const QString& pages : files) {
        const ServiceClient::Reply reply = m_client->format(upload(samplePdf(pages.toInt())));
        QVERIFY2(reply.status == 200, reply.raw.constData());
        QVERIFY(!coldAnswers[pages].isEmpty());
        QCOMPARE(reply.body.value(QStringLiteral("formatting_data")).toArray(), coldAnswers[pages]);
        // It did the work and ended: the answer does not wait for its end, but the pool reaps it.
        QTRY_COMPARE_WITH_TIMEOUT(::kill(ready, 0), -1, 10000);
        // The second one starts after the first request; after the second none is left to start.
        const int left = pages == files.front() ? 1 : 0;
        QTRY_COMPARE_WITH_TIMEOUT(int(m_server->workerPool()->workerPids().size()), left, 10000);
        if (left)
            ready = m_server->workerPool()->workerPids().front();
    }
}

// The request that asks for the next worker ends right after its answer, and its thread
// with it: the worker started for the next request must not end with that thread.
void TestAiServiceWorkers::readyWorkerOutlivesTheThreadThatAskedForIt()
{
    // Every worker started notes its process id.
    const QString started = m_root->filePath(QStringLiteral("started"));
    const QString program = m_root->filePath(QStringLiteral("noting-worker"));
    QFile script(program);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\necho $$ >> '%1'\nexec '%2' \"$@\"\n")
                     .arg(started, QStringLiteral(AI_SERVICE_PROGRAM))
                     .toUtf8());
    script.close();
    QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QString pdf = m_root->filePath(QStringLiteral("w.pdf"));
    QFile file(pdf);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(samplePdf(2)) > 0);
    file.close();

    aiservice::WorkerPool::Limits limits;
    limits.workers = 1;
    limits.readyWorkers = 1;
    aiservice::WorkerPool pool(program.toStdString(),
                               { "--threads", "1", "--model", aiservice::HeadingModelFile::defaultPath(),
                                 "--ndc-layout", "wrapped" },
                               limits);
    // The thread that asks ends once the worker runs (has noted its id).
    std::promise<void> ending;
    std::thread asking([&pool, &ending] {
        pool.prepareWorker();
        ending.get_future().wait();
    });
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(started).size() > 0, 20000);
    ending.set_value();
    asking.join();
    QTRY_COMPARE_WITH_TIMEOUT(int(pool.workerPids().size()), 1, 20000);
    const int ready = pool.workerPids().front();

    aiservice::Recognizer::Result result;
    const aiservice::ServiceError error = pool.recognize(pdf.toStdString(), &result);
    QVERIFY2(!error, error.message.c_str());
    QCOMPARE(result.pageCount, size_t(2));
    // The worker started ahead did the work; no other was started for it.
    QFile notes(started);
    QVERIFY(notes.open(QIODevice::ReadOnly));
    QCOMPARE(notes.readAll().trimmed(), QByteArray::number(ready));
}

void TestAiServiceWorkers::readyWorkerAnswersForABrokenModel_data()
{
    QTest::addColumn<QByteArray>("model"); // the model file's bytes; null: no file
    QTest::addColumn<QString>("startError"); // empty: the service starts
    QTest::newRow("missing") << QByteArray() << "cannot read the heading model";
    QTest::newRow("not a model") << QByteArray("{\"learner\": ") << QString();
}

// Only the workers read the model, and the first does so before any request: a model that
// does not load is still the answer to the request that needs it.
void TestAiServiceWorkers::readyWorkerAnswersForABrokenModel()
{
    QFETCH(QByteArray, model);
    QFETCH(QString, startError);
    const QString path = m_root->filePath(QStringLiteral("model.ubj"));
    if (!model.isNull()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(model) == model.size());
    }
    m_settings.modelPath = path.toStdString();
    m_settings.readyWorkers = -1;
    m_server = std::make_unique<aiservice::Server>(m_settings);
    std::string error;
    const bool started = m_server->start(&error);
    QCOMPARE(started, startError.isEmpty());
    if (!started) {
        QVERIFY2(QString::fromStdString(error).contains(startError), error.c_str());
        return;
    }
    m_client = std::make_unique<ServiceClient>(QStringLiteral("127.0.0.1"), m_server->port());
    m_client->setCredentials(QStringLiteral("worker-test-client"), QString());
    const ServiceClient::Reply reply = m_client->format(upload(samplePdf(1)));
    QCOMPARE(reply.status, 500);
    QVERIFY2(reply.errorMessage().contains(QStringLiteral("heading model")), reply.raw.constData());
    QVERIFY2(reply.errorMessage().contains(path), reply.raw.constData());
}

void TestAiServiceWorkers::stopEndsTheReadyWorker()
{
    m_settings.readyWorkers = -1;
    QVERIFY(startServer());
    QTRY_COMPARE_WITH_TIMEOUT(int(m_server->workerPool()->workerPids().size()), 1, 20000);
    const int ready = m_server->workerPool()->workerPids().front();
    m_server->stop();
    QCOMPARE(::kill(ready, 0), -1); // gone and reaped
    QVERIFY(m_server->workerPool() == nullptr || m_server->workerPool()->workerPids().empty());
}

void TestAiServiceWorkers::brokenAnswerIsACrash_data()
{
    // What a worker prints (printf's escapes) before it ends with status 0.
    QTest::addColumn<QString>("answer");
    QTest::newRow("results cut short") << QStringLiteral("ok 2 5 1 100 2\\n{\\\"ndc\\\":");
    QTest::newRow("no results after the line") << QStringLiteral("ok 2 5 1 7 2\\n");
    QTest::newRow("results larger than a worker holds") << QStringLiteral("ok 2 5 1 99999999999999 2\\n{}[]");
    QTest::newRow("the line without its end") << QStringLiteral("ok 2 5 1 2 2");
}

void TestAiServiceWorkers::brokenAnswerIsACrash()
{
    QFETCH(QString, answer);
    const QString path = m_root->filePath(QStringLiteral("broken-worker"));
    QFile script(path);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\nprintf '%1'\n").arg(answer).toUtf8());
    script.close();
    QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    m_settings.workerProgram = path.toStdString();
    QVERIFY(startServer());
    const ServiceClient::Reply reply = m_client->format(upload(samplePdf(2)));
    QCOMPARE(reply.status, 422);
    QCOMPARE(reply.errorCode(), 42210);
}

QTEST_GUILESS_MAIN(TestAiServiceWorkers)
#include "tst_aiserviceworkers.moc"
