// stopRecognize at every point of a run where the event loop runs: before and after
// each request of the upload, during the recognition, before and in the middle of the
// ndc download, and after the answer. Each point has its answers and usage events, and
// the document's outline is either untouched or complete, never half-written.

#include "modulerunfixture.h"

#include "callbackrecorder.h"
#include "plugintesthost.h"
#include "recordingpdfdocument.h"

#include "inpdfdocument.h"

#include <QSignalSpy>
#include <QtTest>

namespace {
using Fixture = ModuleRunFixture;
using Fault = FaultyHttpServer::Fault;

// Where the run is when the host stops it. Calls are numbered as the module makes them:
// 0 initiation, 1..4 the parts, 5 completion, 6 format recognition.
enum class Point {
    AtCall,             // call number `call` is outstanding
    DownloadNotAnswered, // the ndc server has the request and answers nothing
    DownloadHalfBody,   // the ndc server has sent half of the body and waits
    AfterAnswer,        // the caller has its answer
};

// Whether the answer the module waits for is already queued when the stop comes.
enum class Late { None, QueuedBeforeStop };

const int kFormatCall = 6;

INPdfDocument* asHostDocument(RecordingPdfDocument* document)
{
    return document;
}
}
Q_DECLARE_METATYPE(Point)
Q_DECLARE_METATYPE(Late)

class TestCancellation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { m_fixture.initTestCase(); }
    void init() { m_fixture.init(); }
    void cleanup() { m_fixture.cleanup(); }

    void stopAtEveryPoint_data();
    void stopAtEveryPoint();
    void stopOneOfSeveralRuns();

private:
    // Answers every call up to, not including, `call`, which stays held; false on time-out.
    bool runUntilCall(int call);
    Fixture m_fixture;
};

bool TestCancellation::runUntilCall(int call)
{
    FakeCopilotControl* fake = m_fixture.fake();
    // Bounded: one release per call of a run.
    for (int step = 0; step <= kFormatCall; ++step) {
        if (!QTest::qWaitFor([fake] { return !fake->heldCalls().isEmpty(); }, 5000))
            return false;
        const int held = fake->heldCalls().constFirst();
        if (held == call)
            return true;
        if (!fake->release(held, m_fixture.standardResult(m_fixture.seenCalls().at(held))))
            return false;
    }
    return false;
}

void TestCancellation::stopAtEveryPoint_data()
{
    QTest::addColumn<Point>("point");
    QTest::addColumn<int>("call");
    QTest::addColumn<Late>("late");

    const QStringList callNames { QStringLiteral("initiation"), QStringLiteral("part 1"), QStringLiteral("part 2"),
        QStringLiteral("part 3"), QStringLiteral("part 4"), QStringLiteral("completion"),
        QStringLiteral("format recognition") };
    for (int call = 0; call < callNames.size(); ++call) {
        QTest::addRow("%s outstanding", qPrintable(callNames.at(call))) << Point::AtCall << call << Late::None;
        QTest::addRow("%s answered, stop before it is handled", qPrintable(callNames.at(call)))
            << Point::AtCall << call << Late::QueuedBeforeStop;
    }
    QTest::newRow("download requested, nothing received") << Point::DownloadNotAnswered << -1 << Late::None;
    QTest::newRow("download half received") << Point::DownloadHalfBody << -1 << Late::None;
    QTest::newRow("after the answer") << Point::AfterAnswer << -1 << Late::None;
}

void TestCancellation::stopAtEveryPoint()
{
    QFETCH(Point, point);
    QFETCH(int, call);
    QFETCH(Late, late);

    m_fixture.holdPaths({ Fixture::kUploadPath, Fixture::kPartsPath, Fixture::kCompletePath, Fixture::kFormatPath });
    if (point == Point::DownloadNotAnswered)
        m_fixture.server()->serve(Fixture::kNdcPath, Fault::HoldBeforeAnswer, Fixture::ndcDocument());
    if (point == Point::DownloadHalfBody)
        m_fixture.server()->serve(Fixture::kNdcPath, Fault::HoldMidBody, Fixture::ndcDocument());

    auto document = m_fixture.newDocument();
    document->outline().addExistingTopLevelItem(QStringLiteral("Preface"), 0);
    const QStringList untouched = document->outline().lines();
    CallbackRecorder callback;
    QSignalSpy answered(&callback, &CallbackRecorder::answered);
    QVERIFY(m_fixture.host()->recognizeDocument(asHostDocument(document.get()), &callback, Fixture::kMethod));
    FakeCopilotControl* fake = m_fixture.fake();

    switch (point) {
    case Point::AtCall:
        QVERIFY(runUntilCall(call));
        if (late == Late::QueuedBeforeStop)
            QVERIFY(fake->release(call, m_fixture.standardResult(m_fixture.seenCalls().at(call))));
        break;
    case Point::DownloadNotAnswered:
    case Point::DownloadHalfBody:
        QVERIFY(!runUntilCall(kFormatCall + 1));
        QVERIFY(QTest::qWaitFor([this] { return m_fixture.server()->heldConnections() > 0; }, 5000));
        break;
    case Point::AfterAnswer:
        QVERIFY(!runUntilCall(kFormatCall + 1));
        QVERIFY(answered.wait(5000));
        break;
    }
    const int callsAtStop = m_fixture.seenPaths().size();
    const QStringList logAtStop = m_fixture.moduleLog();
    QVERIFY(m_fixture.host()->stopRecognize(&callback, Fixture::kStopReason));
    // The stop itself never answers.
    QCOMPARE(callback.results().size(), point == Point::AfterAnswer ? 1 : 0);
    QVERIFY(m_fixture.waitForNoTasks());
    QVERIFY(m_fixture.waitForIdleModule());
    QTRY_COMPARE(fake->pendingDeliveries(), 0);

    // A second stop finds nothing to stop.
    const QStringList eventsAfterStop = m_fixture.eventSummaries();
    QVERIFY(m_fixture.host()->stopRecognize(&callback, Fixture::kStopReason));
    QCOMPARE(m_fixture.eventSummaries(), eventsAfterStop);

    const QString reason = Fixture::kStopReason;
    const QStringList created { QStringLiteral("ai_createrequest") };
    const QStringList stopped { QStringLiteral("ai_requestresult fail [%1]").arg(reason),
        QStringLiteral("ai_finishrequest discontinue [%1]").arg(reason) };
    const QStringList recognized { QStringLiteral("ai_requestresult success []"), QStringLiteral("ai_finishrequest finish []") };

    QList<bool> answers;
    QStringList events;
    QStringList outline = untouched;
    switch (point) {
    case Point::AtCall:
        if (call == kFormatCall)
            events = created + stopped;
        // A queued answer that ends a stage meets the cancelled run: false, "task cancel".
        // Answers within the upload only move the uploader on, which the deletion ends.
        if (late == Late::QueuedBeforeStop && call >= kFormatCall - 1) {
            answers = { false };
            QCOMPARE(m_fixture.moduleLog().constLast(), QStringLiteral("task cancel"));
        }
        // At most the one request that the queued answer led to went out after the stop.
        QVERIFY(m_fixture.seenPaths().size() <= callsAtStop + (late == Late::QueuedBeforeStop ? 1 : 0));
        if (late == Late::None)
            QCOMPARE(m_fixture.moduleLog(), logAtStop);
        break;
    case Point::DownloadNotAnswered:
    case Point::DownloadHalfBody:
        events = created + recognized + stopped;
        QCOMPARE(m_fixture.seenPaths().size(), callsAtStop);
        QCOMPARE(m_fixture.moduleLog(), logAtStop);
        break;
    case Point::AfterAnswer:
        answers = { true };
        events = created + recognized;
        outline += Fixture::expectedOutline();
        break;
    }
    QCOMPARE(callback.results(), answers);
    QCOMPARE(m_fixture.eventSummaries(), events);
    QCOMPARE(document->outline().lines(), outline);
    QCOMPARE(document->outline().unfinishedItemCount(), 0);
    QCOMPARE(document->outline().references(), 0);
    // Whatever was still held belongs to a channel that is gone.
    for (int held : fake->heldCalls())
        QVERIFY(!fake->release(held, m_fixture.standardResult(m_fixture.seenCalls().at(held))));
}

void TestCancellation::stopOneOfSeveralRuns()
{
    // Three runs, each held at the recognition; the middle one is stopped, the others end.
    m_fixture.holdPaths({ Fixture::kFormatPath });
    std::vector<std::unique_ptr<RecordingPdfDocument>> documents;
    std::vector<std::unique_ptr<CallbackRecorder>> callbacks;
    for (int i = 0; i < 3; ++i) {
        documents.push_back(m_fixture.newDocument());
        callbacks.push_back(std::make_unique<CallbackRecorder>());
        QVERIFY(m_fixture.host()->recognizeDocument(asHostDocument(documents.back().get()), callbacks.back().get(),
            Fixture::kMethod));
    }
    FakeCopilotControl* fake = m_fixture.fake();
    QVERIFY(QTest::qWaitFor([fake] { return fake->heldCalls().size() == 3; }, 5000));
    QVERIFY(m_fixture.host()->stopRecognize(callbacks.at(1).get(), Fixture::kStopReason));
    // Its answer comes once its task is gone, so only the other two answers find a run.
    QVERIFY(QTest::qWaitFor([this] { return m_fixture.host()->taskCount() == 2; }, 5000));
    for (int held : fake->heldCalls())
        fake->release(held, m_fixture.standardResult(m_fixture.seenCalls().at(held)));
    QTRY_VERIFY(!callbacks.at(0)->results().isEmpty() && !callbacks.at(2)->results().isEmpty());
    QVERIFY(m_fixture.waitForIdleModule());
    QCOMPARE(callbacks.at(0)->results(), QList<bool> { true });
    QCOMPARE(callbacks.at(1)->results(), QList<bool> {});
    QCOMPARE(callbacks.at(2)->results(), QList<bool> { true });
    QCOMPARE(documents.at(0)->outline().lines(), Fixture::expectedOutline());
    QCOMPARE(documents.at(1)->outline().itemCount(), 0);
    QCOMPARE(documents.at(2)->outline().lines(), Fixture::expectedOutline());
    QCOMPARE(m_fixture.server()->requestedPaths().size(), 2);
}

QTEST_GUILESS_MAIN(TestCancellation)
#include "tst_cancellation.moc"
