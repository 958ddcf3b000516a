// Whole runs of the shipped module whose ndc download breaks: the server answers 500,
// resets or closes the connection in the middle of the body, sends bytes that are no
// HTTP, or a body far larger than a document can be. Each run ends with one false,
// leaves the outline alone and leaves no task or stage object behind.

#include "modulerunfixture.h"

#include "callbackrecorder.h"
#include "plugintesthost.h"
#include "recordingpdfdocument.h"

#include "catalog/npdfaibmndcfetcher.h"
#include "inpdfdocument.h"

#include <QSignalSpy>
#include <QtTest>

namespace {
using Fixture = ModuleRunFixture;
using Fault = FaultyHttpServer::Fault;

// Expected in full and in this order by each run here: the list comparison also fails on a
// missing, extra or repeated event. A failed download adds no event of its own; it shows only in
// the callback and the log.
const QStringList kRecognizedEvents { QStringLiteral("ai_createrequest"), QStringLiteral("ai_requestresult success []"),
    QStringLiteral("ai_finishrequest finish []") };

INPdfDocument* asHostDocument(RecordingPdfDocument* document)
{
    // A plain conversion instead of a cast: it stops compiling if RecordingPdfDocument no longer
    // converts to the interface.
    return document;
}
}

class TestNetworkFaults : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { m_fixture.initTestCase(); }
    // QtTest calls init() and cleanup() around each data row, not just around each test function.
    void init() { m_fixture.init(); }
    void cleanup() { m_fixture.cleanup(); }

    void brokenDownloadEndsTheRun_data();
    void brokenDownloadEndsTheRun();
    void hugeBodyIsRefusedWithinTheLimit_data();
    void hugeBodyIsRefusedWithinTheLimit();
    void unreachableServer();
    void documentUrlOfAnotherScheme_data();
    void documentUrlOfAnotherScheme();

private:
    // The QVERIFY and QCOMPARE macros inside return from this helper only. A caller must therefore
    // check QTest::currentTestFailed() before it goes on to its own checks.
    void runExpectingFalse(int timeoutMs);
    // Held by the class so that it outlives the helper's scope and stays until the next run
    // replaces it. Declared before m_fixture, it is also destroyed after it.
    std::unique_ptr<RecordingPdfDocument> m_document;
    Fixture m_fixture;
};

// Starts one run and checks what all the failures have in common; the callers set up the fault
// beforehand and look at the log and the server's requests afterwards.
void TestNetworkFaults::runExpectingFalse(int timeoutMs)
{
    m_document = m_fixture.newDocument();
    CallbackRecorder callback;
    QSignalSpy answered(&callback, &CallbackRecorder::answered);
    QVERIFY(m_fixture.host()->recognizeDocument(asHostDocument(m_document.get()), &callback, Fixture::kMethod));
    // wait() counts only signals that arrive from here on, so the answer has to come through the
    // event loop after recognizeDocument() has returned.
    QVERIFY2(answered.wait(timeoutMs), "the run did not end");
    // Results are read only once the module is idle, so that a second, late answer would also be
    // in the list and break the comparison with a single false.
    QVERIFY(m_fixture.waitForIdleModule());
    QCOMPARE(callback.results(), QList<bool> { false });
    QCOMPARE(m_document->outline().itemCount(), 0);
    QCOMPARE(m_document->outline().references(), 0);
    // The recognition itself succeeded, and its events say so.
    QCOMPARE(m_fixture.eventSummaries(), kRecognizedEvents);
}

// A logLine ending in '*' is a prefix, for messages whose tail is not fixed by the test; the
// others must match the whole line.
void TestNetworkFaults::brokenDownloadEndsTheRun_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("logLine");

    // An intact document, so that in the reset and closed rows only the broken transfer can make
    // the run fail.
    const QByteArray document = Fixture::ndcDocument();
    QTest::newRow("server error") << Fault::ServerError << QByteArray("{\"error\": \"boom\"}")
                                  << QStringLiteral("ndc download failed: http status 500 Internal Server Error");
    QTest::newRow("reset mid-body") << Fault::ResetMidBody << document << QStringLiteral("ndc download failed: *");
    QTest::newRow("closed mid-body") << Fault::CloseMidBody << document << QStringLiteral("ndc download failed: *");
    QTest::newRow("no http at all") << Fault::Garbage << QByteArray() << QStringLiteral("ndc download failed: *");
    // From here on the HTTP transfer itself succeeds and the content is at fault, hence the
    // different log line.
    QTest::newRow("body not json") << Fault::None << QByteArray("<html>ndc</html>")
                                   << QStringLiteral("recognize result is empty");
    QTest::newRow("empty body") << Fault::None << QByteArray() << QStringLiteral("recognize result is empty");
    QTest::newRow("json but no document") << Fault::None << QByteArray("[{\"tree\": 1}]")
                                          << QStringLiteral("recognize result is empty");
    // Three bytes are missing from the document, yet the HTTP body is complete as sent, so this is
    // not the same case as "closed mid-body".
    QTest::newRow("document truncated") << Fault::None << document.left(document.size() - 3)
                                        << QStringLiteral("recognize result is empty");
}

void TestNetworkFaults::brokenDownloadEndsTheRun()
{
    QFETCH(Fault, fault);
    QFETCH(QByteArray, body);
    QFETCH(QString, logLine);

    m_fixture.server()->serve(Fixture::kNdcPath, fault, body);
    runExpectingFalse(10000);
    if (QTest::currentTestFailed())
        return;
    // Qt's HTTP client tries a connection that broke before any answer again, a bounded
    // number of times; the module itself never retries.
    const QStringList requested = m_fixture.server()->requestedPaths();
    QVERIFY(!requested.isEmpty() && requested.size() <= 8);
    // The two numbers are equal only if no other path was asked for.
    QCOMPARE(requested.count(Fixture::kNdcPath), requested.size());
    const QString last = m_fixture.moduleLog().constLast();
    // For "ndc download failed: *" the last character is dropped and the log line must start with
    // "ndc download failed: ".
    if (logLine.endsWith(QLatin1Char('*')))
        QVERIFY2(last.startsWith(logLine.chopped(1)), qPrintable(last));
    else
        QCOMPARE(last, logLine);
}

void TestNetworkFaults::hugeBodyIsRefusedWithinTheLimit_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::newRow("length announced") << Fault::HugeAnnounced;
    QTest::newRow("chunked without length") << Fault::HugeChunked;
}

// Covers both ways a client can learn that a body is too large: from the announced length, or by
// counting what arrives when there is none.
void TestNetworkFaults::hugeBodyIsRefusedWithinTheLimit()
{
    QFETCH(Fault, fault);
    m_fixture.server()->serve(Fixture::kNdcPath, fault);
    runExpectingFalse(60000);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(m_fixture.moduleLog().constLast(),
        QStringLiteral("ndc download failed: document is larger than %1 bytes").arg(NPdfAIBMNdcFetcher::kMaximumDocumentSize));
    // The module stopped reading near its limit instead of taking all the server had.
    const qint64 streamed = m_fixture.server()->bytesStreamed();
    // The slack is 64 << 20 = 67108864 bytes (64 MiB), because the server also counts bytes it
    // handed to the connection that the module need not have read.
    QVERIFY2(streamed < NPdfAIBMNdcFetcher::kMaximumDocumentSize + (qint64(64) << 20), qPrintable(QString::number(streamed)));
    // Staying below the server's own bound shows that the client ended the transfer, not that the
    // server ran out of data.
    QVERIFY(streamed < FaultyHttpServer::kStreamBound);
    // With the length announced, the module can refuse before it reads up to the limit, so less
    // than half of it may have been sent.
    if (fault == Fault::HugeAnnounced)
        QVERIFY2(streamed < NPdfAIBMNdcFetcher::kMaximumDocumentSize / 2, qPrintable(QString::number(streamed)));
}

void TestNetworkFaults::unreachableServer()
{
    // A port that was free a moment ago: nobody listens there any more.
    QTcpServer closed;
    // Port 0 lets the system choose a free port.
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    // The port has to be read before close(), as serverPort() returns 0 once the server no longer
    // listens.
    const QString unreachable = QStringLiteral("http://127.0.0.1:%1%2").arg(closed.serverPort()).arg(Fixture::kNdcPath);
    closed.close();
    // Only the format call gets a changed answer; the rest get the standard one, so the run
    // reaches the download. The URL is captured by value because the fixture keeps the function
    // beyond this scope.
    m_fixture.setBehaviour([this, unreachable](const FakeCopilotCall& call) {
        if (call.apiPath() != Fixture::kFormatPath)
            return m_fixture.standardAnswer(call);
        return FakeCopilotAnswer::withData({ { QStringLiteral("pdf_ndc_path"), unreachable },
            { QStringLiteral("formatting_data"), Fixture::formattingData() } });
    });
    runExpectingFalse(10000);
    if (QTest::currentTestFailed())
        return;
    // Only the prefix is compared, since the rest is the network error's own text.
    QVERIFY2(m_fixture.moduleLog().constLast().startsWith(QLatin1String("ndc download failed: ")),
        qPrintable(m_fixture.moduleLog().constLast()));
}

void TestNetworkFaults::documentUrlOfAnotherScheme_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("logLine");
    // These URLs must be turned down by their scheme, before any download starts; the log line
    // names the scheme that was found.
    QTest::newRow("local file") << QStringLiteral("file:///etc/passwd")
                                << QStringLiteral("url scheme is not http or https: file");
    QTest::newRow("inline data") << QStringLiteral("data:application/json,{}")
                                 << QStringLiteral("url scheme is not http or https: data");
    QTest::newRow("empty") << QString() << QStringLiteral("url is empty");
}

void TestNetworkFaults::documentUrlOfAnotherScheme()
{
    QFETCH(QString, url);
    QFETCH(QString, logLine);
    m_fixture.setBehaviour([this, url](const FakeCopilotCall& call) {
        if (call.apiPath() != Fixture::kFormatPath)
            return m_fixture.standardAnswer(call);
        // The formatting data stays valid, which leaves the URL as the only reason for the run to
        // fail.
        return FakeCopilotAnswer::withData(
            { { QStringLiteral("pdf_ndc_path"), url }, { QStringLiteral("formatting_data"), Fixture::formattingData() } });
    });
    runExpectingFalse(10000);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(m_fixture.moduleLog().constLast(), logLine);
    // A rejected URL must not lead to a request to the fixture's server either.
    QVERIFY(m_fixture.server()->requestedPaths().isEmpty());
}

QTEST_GUILESS_MAIN(TestNetworkFaults)
#include "tst_networkfaults.moc"
