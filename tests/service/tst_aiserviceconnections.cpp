#include "aiserviceserver.h"
#include "serviceclient.h"
#include "testpdfwriter.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The connection layer: every limit on a request's head and body answered with its JSON
// error, the cap on open connections, slow and idle clients that hold no thread, and
// format requests that leave, or wait longer than their time.
class TestAiServiceConnections : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void limitIsAnsweredWithItsJsonError_data();
    void limitIsAnsweredWithItsJsonError();
    void idleConnectionIsClosedWithoutAnAnswer();
    void slowClientsHoldNoThread();
    void connectionsBeyondTheCapAreAnswered503();
    void leavingClientCancelsWorkNobodyElseWaitsFor_data();
    void leavingClientCancelsWorkNobodyElseWaitsFor();
    void waiterTimesOutOnItsOwnAndTheWorkGoesOn();

private:
    // held: recognitions hold until released or cancelled, counting their calls.
    bool startServer(bool held = false);
    QString uploadSample();
    void release();
    static QJsonObject bodyOf(const QByteArray& answer);
    // Reads until the answer is complete (its Content-Length) or the service closes.
    static QByteArray readAnswer(QTcpSocket& socket, int timeoutMs = 20000);

    aiservice::ServerSettings m_settings;
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<aiservice::Server> m_server;
    std::unique_ptr<ServiceClient> m_client;

    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_release = false;
    std::atomic<int> m_calls { 0 };
    std::atomic<int> m_cancelled { 0 };
};

void TestAiServiceConnections::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_settings = aiservice::ServerSettings();
    m_settings.dataDir = m_root->filePath(QStringLiteral("data")).toStdString();
    m_settings.threads = 1;
    m_settings.chunkSize = 1024; // bodies of a little over 1 MiB at most
    m_settings.headerTimeoutMs = 1000;
    m_settings.bodyGraceMs = 500;
    m_settings.minBodyBytesPerSecond = 1 << 20;
    m_release = false;
    m_calls = 0;
    m_cancelled = 0;
}

void TestAiServiceConnections::cleanup()
{
    release();
    m_client.reset();
    m_server.reset();
    m_root.reset();
}

bool TestAiServiceConnections::startServer(bool held)
{
    m_server = std::make_unique<aiservice::Server>(m_settings);
    if (held)
        m_server->setRecognitionFunction(
            [this](const std::string&, aiservice::Recognizer::Result* result, const std::atomic<bool>& cancelled) {
                ++m_calls;
                std::unique_lock<std::mutex> lock(m_mutex);
                // Bounded, and polled: the cancellation is a flag, not a signal.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (!m_release && !cancelled && std::chrono::steady_clock::now() < until)
                    m_released.wait_for(lock, std::chrono::milliseconds(20));
                if (cancelled) {
                    ++m_cancelled;
                    return aiservice::ServiceError::make(499, aiservice::errors::ClientGone, "gone");
                }
                result->ndc = "{}";
                result->formattingData = "[]";
                result->pageCount = result->blockCount = 1;
                return aiservice::ServiceError();
            });
    std::string error;
    if (!m_server->start(&error)) {
        qWarning("%s", error.c_str());
        return false;
    }
    m_client = std::make_unique<ServiceClient>(QStringLiteral("127.0.0.1"), m_server->port());
    m_client->setCredentials(QStringLiteral("connection-test-client"), QString());
    return true;
}

QString TestAiServiceConnections::uploadSample()
{
    const QByteArray pdf = QByteArray::fromStdString(testpdf::TestPdfWriter::sample(1).toBytes());
    return m_client->upload(QStringLiteral("c.pdf"), pdf).fileId;
}

void TestAiServiceConnections::release()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_release = true;
    }
    m_released.notify_all();
}

QJsonObject TestAiServiceConnections::bodyOf(const QByteArray& answer)
{
    return QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4)).object();
}

QByteArray TestAiServiceConnections::readAnswer(QTcpSocket& socket, int timeoutMs)
{
    QByteArray answer;
    auto complete = [&answer] {
        const int end = answer.indexOf("\r\n\r\n");
        const int at = answer.toLower().indexOf("content-length:");
        return end >= 0 && at >= 0 && at < end
            && answer.size() >= end + 4 + answer.mid(at + 15, answer.indexOf("\r\n", at) - at - 15).trimmed().toInt();
    };
    while (!complete() && socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(timeoutMs))
        answer += socket.readAll();
    return answer + socket.readAll();
}

void TestAiServiceConnections::limitIsAnsweredWithItsJsonError_data()
{
    QTest::addColumn<QByteArray>("request"); // %PORT% is the service's port
    QTest::addColumn<QByteArray>("more");    // sent after the time limits have passed, if at all
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");

    const QByteArray post = "POST /office/v5/ai/ext/file/uploads HTTP/1.1\r\nHost: 127.0.0.1:%PORT%\r\n"
                            "Content-Type: application/json\r\n";
    QByteArray manyHeaders = post;
    for (int i = 0; i < 101; ++i)
        manyHeaders += "X-Filler-" + QByteArray::number(i) + ": x\r\n";
    QByteArray bigChunks = post + "Transfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 40; ++i)
        bigChunks += "8000\r\n" + QByteArray(0x8000, ' ') + "\r\n"; // 1.25 MiB in all

    // A chunked body is read like any other, up to the same limit.
    QTest::newRow("chunked body within the limit")
        << post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" << QByteArray() << 400 << 40001;
    QTest::newRow("chunked body past the limit") << bigChunks << QByteArray() << 413 << 41301;
    QTest::newRow("announced body past the limit") << post + "Content-Length: 2000000\r\n\r\n{" << QByteArray() << 413
                                                   << 41301;
    QTest::newRow("headers too large") << post + "X-Filler: " + QByteArray(70000, 'a') + "\r\n\r\n" << QByteArray()
                                       << 431 << 43101;
    QTest::newRow("too many headers") << manyHeaders + "Content-Length: 2\r\n\r\n{}" << QByteArray() << 431 << 43102;
    QTest::newRow("bad chunk size") << post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n" << QByteArray()
                                    << 400 << 40008;
    QTest::newRow("not HTTP") << QByteArray("HELLO\r\n\r\n") << QByteArray() << 400 << 40008;
    QTest::newRow("bad header line") << post + "No colon here\r\nContent-Length: 2\r\n\r\n{}" << QByteArray() << 400
                                     << 40008;
    QTest::newRow("head too slow") << post << QByteArray("Content-Length: 2\r\n\r\n{}") << 408 << 40801;
    QTest::newRow("body too slow") << post + "Content-Length: 100000\r\n\r\n{" << QByteArray(" ") << 408 << 40802;
    QTest::newRow("API path, other method")
        << QByteArray("GET /office/v5/ai/ext/file/uploads HTTP/1.1\r\nHost: 127.0.0.1:%PORT%\r\n\r\n") << QByteArray()
        << 405 << 40500;
}

void TestAiServiceConnections::limitIsAnsweredWithItsJsonError()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, more);
    QFETCH(int, status);
    QFETCH(int, code);
    QVERIFY(startServer());

    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(m_server->port()));
    QVERIFY(socket.waitForConnected(10000));
    socket.write(request.replace("%PORT%", QByteArray::number(m_server->port())));
    QVERIFY(socket.waitForBytesWritten(10000));
    QByteArray answer;
    if (!more.isEmpty()) {
        // Nothing comes back before the time is up; the rest then comes too late.
        answer = readAnswer(socket, 20000);
        socket.write(more);
    } else {
        answer = readAnswer(socket);
    }
    QVERIFY2(answer.startsWith("HTTP/1.1 " + QByteArray::number(status) + " "), answer.left(300).constData());
    const QJsonObject body = bodyOf(answer);
    QCOMPARE(body.value(QStringLiteral("error_code")).toInt(), code);
    QVERIFY(!body.value(QStringLiteral("error_message")).toString().isEmpty());

    // The service goes on serving.
    QCOMPARE(m_client->initiate(QStringLiteral("n.pdf"), QByteArray("%PDF-1.4")).status, 200);
}

void TestAiServiceConnections::idleConnectionIsClosedWithoutAnAnswer()
{
    m_settings.idleTimeoutMs = 300;
    QVERIFY(startServer());
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(m_server->port()));
    QVERIFY(socket.waitForConnected(10000));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->openConnections(), 1, 10000);
    QVERIFY(socket.state() != QAbstractSocket::UnconnectedState);
    // An idle connection is let go quietly: no 408 that a keep-alive client might take for
    // the answer to its next request.
    QVERIFY(socket.waitForDisconnected(20000));
    QCOMPARE(socket.readAll(), QByteArray());
    QTRY_COMPARE_WITH_TIMEOUT(m_server->openConnections(), 0, 10000);
}

void TestAiServiceConnections::slowClientsHoldNoThread()
{
    // One handler thread; a service with a thread per connection could not answer at all
    // while these are open.
    QVERIFY(startServer());
    const int slow = 64;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < slow; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QStringLiteral("127.0.0.1"), quint16(m_server->port()));
        QVERIFY(socket->waitForConnected(10000));
        if (i % 2 == 0) // half send the start of a head, half nothing at all
            socket->write(QByteArray("POST /office/v5/ai/ext/file/uploads HTTP/1.1\r\nHost: 127."));
        QVERIFY(i % 2 != 0 || socket->waitForBytesWritten(10000));
        sockets.push_back(std::move(socket));
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_server->openConnections(), slow, 10000);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(m_client->initiate(QStringLiteral("n.pdf"), QByteArray("%PDF-1.4")).status, 200);
}

void TestAiServiceConnections::connectionsBeyondTheCapAreAnswered503()
{
    m_settings.maxConnections = 4;
    QVERIFY(startServer());
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<QTcpSocket>());
        held.back()->connectToHost(QStringLiteral("127.0.0.1"), quint16(m_server->port()));
        QVERIFY(held.back()->waitForConnected(10000));
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_server->openConnections(), 4, 10000);
    QTcpSocket extra;
    extra.connectToHost(QStringLiteral("127.0.0.1"), quint16(m_server->port()));
    QVERIFY(extra.waitForConnected(10000));
    const QByteArray answer = readAnswer(extra);
    QVERIFY2(answer.startsWith("HTTP/1.1 503 "), answer.constData());
    QVERIFY(answer.contains("Retry-After: "));
    QCOMPARE(bodyOf(answer).value(QStringLiteral("error_code")).toInt(), 50303);

    // A connection let go makes room again.
    held.pop_back();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->openConnections(), 3, 10000);
    QCOMPARE(m_client->initiate(QStringLiteral("n.pdf"), QByteArray("%PDF-1.4")).status, 200);
}

void TestAiServiceConnections::leavingClientCancelsWorkNobodyElseWaitsFor_data()
{
    QTest::addColumn<int>("waiters");
    QTest::addColumn<int>("leaving");
    QTest::newRow("the only waiter leaves") << 1 << 1;
    QTest::newRow("one of two leaves") << 2 << 1;
    QTest::newRow("both leave") << 2 << 2;
}

void TestAiServiceConnections::leavingClientCancelsWorkNobodyElseWaitsFor()
{
    QFETCH(int, waiters);
    QFETCH(int, leaving);
    QVERIFY(startServer(true));
    const QString fileId = uploadSample();
    QVERIFY(!fileId.isEmpty());

    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < waiters; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QStringLiteral("127.0.0.1"), quint16(m_server->port()));
        QVERIFY(sockets.back()->waitForConnected(10000));
        sockets.back()->write(
            ServiceClient::rawFormatRequest(m_server->port(), QStringLiteral("connection-test-client"), fileId));
        QVERIFY(sockets.back()->waitForBytesWritten(10000));
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_server->formatRequestsWaiting(), waiters, 20000);
    // The recognition starts on a thread of its own, maybe after the requests are counted.
    QTRY_COMPARE_WITH_TIMEOUT(m_calls.load(), 1, 20000); // one recognition for all of them
    for (int i = 0; i < leaving; ++i)
        sockets[size_t(i)]->abort();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->formatRequestsWaiting(), waiters - leaving, 20000);

    if (leaving == waiters) {
        QTRY_COMPARE_WITH_TIMEOUT(m_cancelled.load(), 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->recognitionsRunning(), 0, 20000);
        // Asking again starts afresh.
        release();
        QCOMPARE(m_client->format(fileId).status, 200);
        QCOMPARE(m_calls.load(), 2);
        return;
    }
    QCOMPARE(m_cancelled.load(), 0);
    QCOMPARE(m_server->recognitionsRunning(), 1);
    release();
    const QByteArray answer = readAnswer(*sockets.back());
    QVERIFY2(answer.startsWith("HTTP/1.1 200 "), answer.constData());
    QVERIFY(bodyOf(answer).contains(QStringLiteral("pdf_ndc_path")));
    QCOMPARE(m_cancelled.load(), 0);
}

void TestAiServiceConnections::waiterTimesOutOnItsOwnAndTheWorkGoesOn()
{
    // The second waiter's time runs while the result is stored: a sync to a busy disk can
    // take longer than a second, and keeping the document is not what is checked here.
    m_settings.waitSeconds = 2;
    m_settings.syncWrites = false;
    QVERIFY(startServer(true));
    const QString fileId = uploadSample();
    QVERIFY(!fileId.isEmpty());

    const ServiceClient::Reply first = m_client->format(fileId);
    QCOMPARE(first.status, 503);
    QCOMPARE(first.errorCode(), 50304);
    QVERIFY(!first.retryAfter.isEmpty());
    // Its client was told to ask again: the work is not cancelled, and nobody waits now.
    QCOMPARE(m_server->formatRequestsWaiting(), 0);
    QCOMPARE(m_server->recognitionsRunning(), 1);

    // A second request joins the same recognition with a time of its own, and gets its result.
    std::future<ServiceClient::Reply> second = std::async(std::launch::async, [this, fileId] {
        ServiceClient client(QStringLiteral("127.0.0.1"), m_server->port());
        client.setCredentials(QStringLiteral("connection-test-client"), QString());
        return client.format(fileId);
    });
    QTRY_COMPARE_WITH_TIMEOUT(m_server->formatRequestsWaiting(), 1, 20000);
    release();
    const ServiceClient::Reply secondReply = second.get();
    QVERIFY2(secondReply.status == 200, qPrintable(QString::number(secondReply.status) + QLatin1Char(' ')
                                                   + secondReply.errorMessage()));
    QCOMPARE(m_calls.load(), 1);
    QCOMPARE(m_cancelled.load(), 0);
}

QTEST_GUILESS_MAIN(TestAiServiceConnections)
#include "tst_aiserviceconnections.moc"
