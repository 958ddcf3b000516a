// Whole runs of the shipped module whose copilot channel misbehaves: answers dropped,
// duplicated, replayed out of order, under foreign ids, after stopRecognize and after
// the task is gone. Whatever the channel does, the caller is answered at most once,
// a run the channel has answered ends, and no task or stage object stays behind.

#include "modulerunfixture.h"

#include "callbackrecorder.h"
#include "plugintesthost.h"
#include "recordingpdfdocument.h"

#include "inpdfdocument.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {
using Fixture = ModuleRunFixture;

// The call a fault hits: the n-th call (from 1) to one path.
struct Target {
    QString path;
    int occurrence = 1;
    QString name;
};

QList<Target> targets()
{
    return {
        { Fixture::kUploadPath, 1, QStringLiteral("initiation") },
        { Fixture::kPartsPath, 1, QStringLiteral("first part") },
        { Fixture::kPartsPath, 3, QStringLiteral("third part") },
        { Fixture::kCompletePath, 1, QStringLiteral("completion") },
        { Fixture::kFormatPath, 1, QStringLiteral("recognition") },
    };
}

enum class Fault {
    Dropped,         // never answered; the host stops the run
    Duplicated,      // answered twice under its own id
    StaleReplay,     // every earlier answer arrives again while the target is outstanding
    ForeignIds,      // answers and errors under ids the module never got, then the real one
    AfterStop,       // answered once the host has stopped the run and its task is gone
};

// A function, not a global: the paths are globals of another translation unit.
QStringList normalCalls()
{
    return { Fixture::kUploadPath, Fixture::kPartsPath, Fixture::kPartsPath, Fixture::kPartsPath, Fixture::kPartsPath,
        Fixture::kCompletePath, Fixture::kFormatPath };
}
const QStringList kNormalEvents { QStringLiteral("ai_createrequest"), QStringLiteral("ai_requestresult success []"),
    QStringLiteral("ai_finishrequest finish []") };

INPdfDocument* asHostDocument(RecordingPdfDocument* document)
{
    return document;
}
}
Q_DECLARE_METATYPE(Fault)

class TestChannelFaults : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { m_fixture.initTestCase(); }
    void init() { m_fixture.init(); }
    void cleanup() { m_fixture.cleanup(); }

    void faultAtCall_data();
    void faultAtCall();
    void answersRepeatedAfterTheAnswer();
    void answersAfterTheTaskIsGone();
    void everyAnswerBrokenStillEnds_data();
    void everyAnswerBrokenStillEnds();
    void manyRunsWithInterleavedFaults();

private:
    bool waitForTarget(const Target& target);
    Fixture m_fixture;
};

bool TestChannelFaults::waitForTarget(const Target& target)
{
    return m_fixture.waitForHeldCall(target.path, target.occurrence);
}

void TestChannelFaults::faultAtCall_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("occurrence");
    const QList<QPair<Fault, const char*>> faults {
        { Fault::Dropped, "dropped" },
        { Fault::Duplicated, "duplicated" },
        { Fault::StaleReplay, "stale answers replayed" },
        { Fault::ForeignIds, "foreign ids" },
        { Fault::AfterStop, "after stop" },
    };
    for (const auto& fault : faults) {
        for (const Target& target : targets()) {
            QTest::addRow("%s at %s", fault.second, qPrintable(target.name))
                << fault.first << target.path << target.occurrence;
        }
    }
}

void TestChannelFaults::faultAtCall()
{
    QFETCH(Fault, fault);
    QFETCH(QString, path);
    QFETCH(int, occurrence);
    const Target target { path, occurrence, QString() };

    // Hold exactly the target call; everything else is answered as the service would.
    auto seenOfPath = std::make_shared<int>(0);
    m_fixture.setBehaviour([this, seenOfPath, target](const FakeCopilotCall& call) {
        if (call.apiPath() == target.path && ++*seenOfPath == target.occurrence)
            return FakeCopilotAnswer::held();
        return m_fixture.standardAnswer(call);
    });

    auto document = m_fixture.newDocument();
    CallbackRecorder callback;
    QSignalSpy answered(&callback, &CallbackRecorder::answered);
    QVERIFY(m_fixture.host()->recognizeDocument(asHostDocument(document.get()), &callback, Fixture::kMethod));
    QVERIFY(waitForTarget(target));
    const int held = m_fixture.heldCallFor(target.path);
    QVERIFY(held >= 0);
    FakeCopilotControl* fake = m_fixture.fake();
    const FakeCopilotCall heldCall = m_fixture.seenCalls().at(held);
    const bool recognitionSent = target.path == Fixture::kFormatPath;

    switch (fault) {
    case Fault::Dropped:
    case Fault::AfterStop: {
        // Nothing comes back: the run waits for the host, which stops it.
        QCOMPARE(m_fixture.host()->taskCount(), 1);
        QVERIFY(m_fixture.host()->stopRecognize(&callback, Fixture::kStopReason));
        QVERIFY(m_fixture.waitForNoTasks());
        if (fault == Fault::AfterStop) {
            // The answer and a copy of it find neither the task nor the channel.
            QVERIFY(!fake->release(held, m_fixture.standardResult(heldCall)));
            QVERIFY(!fake->deliver(held, m_fixture.standardResult(heldCall)));
            QTRY_COMPARE(fake->pendingDeliveries(), 0);
        }
        QVERIFY(m_fixture.waitForIdleModule());
        QCOMPARE(callback.results(), QList<bool> {});
        QCOMPARE(document->outline().itemCount(), 0);
        const QStringList stopped { QStringLiteral("ai_createrequest"),
            QStringLiteral("ai_requestresult fail [%1]").arg(Fixture::kStopReason),
            QStringLiteral("ai_finishrequest discontinue [%1]").arg(Fixture::kStopReason) };
        QCOMPARE(m_fixture.eventSummaries(), recognitionSent ? stopped : QStringList {});
        QVERIFY(m_fixture.server()->requestedPaths().isEmpty());
        return;
    }
    case Fault::Duplicated:
        QVERIFY(fake->release(held, m_fixture.standardResult(heldCall)));
        QVERIFY(fake->deliver(held, m_fixture.standardResult(heldCall)));
        break;
    case Fault::StaleReplay:
        // Old answers, newest first, then the one the module waits for.
        for (int index = held - 1; index >= 0; --index)
            QVERIFY(fake->deliver(index, m_fixture.standardResult(m_fixture.seenCalls().at(index))));
        QTRY_COMPARE(fake->pendingDeliveries(), 0);
        QCOMPARE(m_fixture.seenPaths().size(), held + 1); // the replays sent nothing
        QVERIFY(fake->release(held, m_fixture.standardResult(heldCall)));
        break;
    case Fault::ForeignIds:
        QVERIFY(fake->deliver(held, m_fixture.standardResult(heldCall), QStringLiteral("foreign-1")));
        QVERIFY(fake->deliver(held, FakeCopilotAnswer::errorResult(500, QStringLiteral("not yours")), QStringLiteral("fake-999")));
        QVERIFY(fake->deliver(held, FakeCopilotAnswer::errorResult(500, QStringLiteral("not yours")), QStringLiteral(" ")));
        QTRY_COMPARE(fake->pendingDeliveries(), 0);
        QCOMPARE(m_fixture.seenPaths().size(), held + 1);
        QVERIFY(callback.results().isEmpty());
        QVERIFY(fake->release(held, m_fixture.standardResult(heldCall)));
        break;
    }

    QVERIFY(answered.wait(5000));
    QVERIFY(m_fixture.waitForIdleModule());
    QTRY_COMPARE(fake->pendingDeliveries(), 0);
    QCOMPARE(callback.results(), QList<bool> { true });
    QCOMPARE(document->outline().lines(), Fixture::expectedOutline());
    QCOMPARE(document->outline().unfinishedItemCount(), 0);
    QCOMPARE(document->outline().references(), 0);
    // The upload went out once, part by part, whatever came back twice.
    QCOMPARE(m_fixture.seenPaths(), normalCalls());
    QList<int> chunkNumbers;
    for (const FakeCopilotCall& call : m_fixture.seenCalls()) {
        if (call.apiPath() == Fixture::kPartsPath)
            chunkNumbers.append(call.data.value(QStringLiteral("chunk_number")).toInt());
    }
    QCOMPARE(chunkNumbers, (QList<int> { 1, 2, 3, 4 }));
    QCOMPARE(m_fixture.eventSummaries(), kNormalEvents);
    QCOMPARE(m_fixture.server()->requestedPaths(), QStringList { Fixture::kNdcPath });
}

void TestChannelFaults::answersRepeatedAfterTheAnswer()
{
    auto document = m_fixture.newDocument();
    CallbackRecorder callback;
    FakeCopilotControl* fake = m_fixture.fake();
    // From inside the answer, before the task's deferred deletion: every call answered again.
    callback.setOnResult([this, fake](bool) {
        for (const FakeCopilotCall& call : m_fixture.seenCalls())
            fake->deliver(call.index, m_fixture.standardResult(call));
    });
    QSignalSpy answered(&callback, &CallbackRecorder::answered);
    QVERIFY(m_fixture.host()->recognizeDocument(asHostDocument(document.get()), &callback, Fixture::kMethod));
    QVERIFY(answered.wait(5000));
    QVERIFY(m_fixture.waitForIdleModule());
    QTRY_COMPARE(fake->pendingDeliveries(), 0);
    QCOMPARE(callback.results(), QList<bool> { true });
    QCOMPARE(document->outline().lines(), Fixture::expectedOutline());
    QCOMPARE(m_fixture.eventSummaries(), kNormalEvents);
    QCOMPARE(m_fixture.seenPaths(), normalCalls());
}

void TestChannelFaults::answersAfterTheTaskIsGone()
{
    auto document = m_fixture.newDocument();
    CallbackRecorder callback;
    QSignalSpy answered(&callback, &CallbackRecorder::answered);
    QVERIFY(m_fixture.host()->recognizeDocument(asHostDocument(document.get()), &callback, Fixture::kMethod));
    QVERIFY(answered.wait(5000));
    QVERIFY(m_fixture.waitForIdleModule());
    // The channels went with their proxies: nothing can be delivered any more.
    for (const FakeCopilotCall& call : m_fixture.seenCalls())
        QVERIFY(!m_fixture.fake()->deliver(call.index, m_fixture.standardResult(call)));
    QCOMPARE(m_fixture.fake()->pendingDeliveries(), 0);
    QCOMPARE(callback.results(), QList<bool> { true });
    QCOMPARE(document->outline().itemCount(), 3);
}

void TestChannelFaults::everyAnswerBrokenStillEnds_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("kind");
    // Answers that are no answer a service gives; each must end the run with false.
    const QStringList kinds { QStringLiteral("empty result"), QStringLiteral("data not json"),
        QStringLiteral("data empty object"), QStringLiteral("data json array"), QStringLiteral("error code text"),
        QStringLiteral("error code zero text"), QStringLiteral("error code huge") };
    const QList<QPair<QString, const char*>> paths { { Fixture::kUploadPath, "initiation" },
        { Fixture::kPartsPath, "part" }, { Fixture::kCompletePath, "completion" } };
    for (const auto& path : paths) {
        for (int kind = 0; kind < kinds.size(); ++kind)
            QTest::addRow("%s: %s", path.second, qPrintable(kinds.at(kind))) << path.first << kind;
    }
}

void TestChannelFaults::everyAnswerBrokenStillEnds()
{
    QFETCH(QString, path);
    QFETCH(int, kind);

    m_fixture.setBehaviour([this, path, kind](const FakeCopilotCall& call) {
        if (call.apiPath() != path)
            return m_fixture.standardAnswer(call);
        ncopilot::NCopilotIpcResult result;
        switch (kind) {
        case 0:
            break;
        case 1:
            result.results.insert(QStringLiteral("data"), QStringLiteral("{\"upload_id\": \"u"));
            break;
        case 2:
            result.results.insert(QStringLiteral("data"), QStringLiteral("{}"));
            break;
        case 3:
            result.results.insert(QStringLiteral("data"), QStringLiteral("[1, 2]"));
            break;
        case 4:
            return FakeCopilotAnswer::withError(QStringLiteral("E_BROKEN"), QStringLiteral("broken"));
        case 5:
            return FakeCopilotAnswer::withError(QStringLiteral("0"), QStringLiteral("zero"));
        default:
            return FakeCopilotAnswer::withError(QStringLiteral("99999999999999999999"), QStringLiteral("huge"));
        }
        return FakeCopilotAnswer::withResult(result);
    });

    auto document = m_fixture.newDocument();
    CallbackRecorder callback;
    QSignalSpy answered(&callback, &CallbackRecorder::answered);
    QVERIFY(m_fixture.host()->recognizeDocument(asHostDocument(document.get()), &callback, Fixture::kMethod));
    QVERIFY2(answered.wait(5000), "the run did not end although the channel answered");
    QVERIFY(m_fixture.waitForIdleModule());
    QCOMPARE(callback.results(), QList<bool> { false });
    QCOMPARE(document->outline().itemCount(), 0);
    QVERIFY(m_fixture.moduleLog().constLast().startsWith(QLatin1String("upload file result error code : ")));
    QVERIFY(m_fixture.eventSummaries().isEmpty());
    QVERIFY(!m_fixture.seenPaths().contains(Fixture::kFormatPath));
}

void TestChannelFaults::manyRunsWithInterleavedFaults()
{
    // Several documents at once, one callback object each; every answer is delivered
    // twice and every fourth call also gets a stale answer of the call before it.
    const int runs = 8;
    m_fixture.setBehaviour([](const FakeCopilotCall&) { return FakeCopilotAnswer::held(); });
    std::vector<std::unique_ptr<RecordingPdfDocument>> documents;
    std::vector<std::unique_ptr<CallbackRecorder>> callbacks;
    for (int i = 0; i < runs; ++i) {
        documents.push_back(m_fixture.newDocument());
        callbacks.push_back(std::make_unique<CallbackRecorder>());
        QVERIFY(m_fixture.host()->recognizeDocument(asHostDocument(documents.back().get()), callbacks.back().get(),
            Fixture::kMethod));
    }
    FakeCopilotControl* fake = m_fixture.fake();
    auto allAnswered = [&callbacks] {
        for (const auto& callback : callbacks) {
            if (callback->results().isEmpty())
                return false;
        }
        return true;
    };
    // Bounded: each round answers every held call; a run needs seven rounds.
    for (int round = 0; round < 20 && !allAnswered(); ++round) {
        const QList<int> held = fake->heldCalls();
        for (int index : held) {
            const FakeCopilotCall call = m_fixture.seenCalls().at(index);
            fake->release(index, m_fixture.standardResult(call));
            fake->deliver(index, m_fixture.standardResult(call));
            if (index % 4 == 3 && index > 0)
                fake->deliver(index - 1, m_fixture.standardResult(m_fixture.seenCalls().at(index - 1)));
        }
        if (!QTest::qWaitFor([fake, &allAnswered] { return !fake->heldCalls().isEmpty() || allAnswered(); }, 5000))
            break;
    }
    QTRY_VERIFY(allAnswered());
    QVERIFY(m_fixture.waitForIdleModule());
    QTRY_COMPARE(fake->pendingDeliveries(), 0);
    for (int i = 0; i < runs; ++i) {
        QCOMPARE(callbacks.at(i)->results(), QList<bool> { true });
        QCOMPARE(documents.at(i)->outline().lines(), Fixture::expectedOutline());
    }
    QCOMPARE(m_fixture.seenPaths().count(Fixture::kFormatPath), runs);
    QCOMPARE(m_fixture.seenPaths().count(Fixture::kPartsPath), 4 * runs);
    QCOMPARE(m_fixture.server()->requestedPaths().size(), runs);
}

QTEST_GUILESS_MAIN(TestChannelFaults)
#include "tst_channelfaults.moc"
