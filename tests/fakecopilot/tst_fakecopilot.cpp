/*
 * Tests the fake library through its exported functions, resolved by name. initTestCase() loads it
 * once, init() resets the shared controller and opens a fresh channel for each test, and cleanup()
 * closes that channel. Requests go out through call(), and since answers are queued, QTRY_COMPARE
 * has to spin the event loop before they reach Receiver. What happened is then read back from the
 * counters and records of m_fake.
 */
#include "fakecopilotcontrol.h"
#include "incopilotrequestchannel.h"

#include <QtTest>

namespace {
// The fake finds these slots by name through the meta-object. ids and results grow together, so
// the same position in both belongs to one answer.
class Receiver : public QObject {
    Q_OBJECT
public:
    QStringList ids;
    QList<ncopilot::NCopilotIpcResult> results;
    int privateCalls = 0;

public slots:
    void onResult(QString id, ncopilot::NCopilotIpcResult result)
    {
        ids.append(id);
        results.append(result);
    }

private slots:
    // Its signature matches what the fake looks for, so being private is the one thing that keeps
    // it from being called.
    void onHidden(QString, ncopilot::NCopilotIpcResult) { ++privateCalls; }
};

// Builds an argument takeCall() can read. The api_path inside "ext" selects the handler, so
// requestArg("/q") is answered by the handler set for "/q", or else by the fallback. Both values
// are stored as QJsonObject because the fake reads them with toJsonObject().
ncopilot::NCopilotIpcArg requestArg(const QString& apiPath)
{
    ncopilot::NCopilotIpcArg arg;
    arg.method = QStringLiteral("__request__");
    arg.params.insert(QStringLiteral("ext"), QVariant::fromValue(QJsonObject { { "api_path", apiPath } }));
    arg.params.insert(QStringLiteral("data"), QVariant::fromValue(QJsonObject { { "k", 1 } }));
    return arg;
}
}

class TestFakeCopilot : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void answersOnlyAfterAsyncCallReturned();
    void recordsTheCall();
    void heldCallIsAnsweredOnRelease();
    void deliversDuplicatesAndForeignIds();
    void neverCallsADestroyedReceiver();
    void destroyedChannelDeliversNothing();
    void refusals_data();
    void refusals();
    void onlyPublicSlotsAreCalled();
    void callbacksAreCountedAndFired();

private:
    INCopilotRequestChannel* createChannel();
    void destroyChannel(INCopilotRequestChannel* channel);
    QString call(INCopilotRequestChannel* channel, QObject* receiver, const QString& apiPath = QStringLiteral("/p"),
        const char* slot = "onResult");

    FakeCopilotControl* m_fake = nullptr;
    CreateCopilotRequestChannelFunc m_create = nullptr;
    DestroyCopilotChannelFunc m_destroy = nullptr;
    INCopilotRequestChannel* m_channel = nullptr;
};

void TestFakeCopilot::initTestCase()
{
    m_fake = FakeCopilotControl::load();
    QVERIFY(m_fake);
    QLibrary* library = NLibraries::getInstance()->item(QStringLiteral("ncopilotclient"));
    QVERIFY(library);
    // resolve() returns an untyped pointer, null if the export is missing, which the check below
    // turns into a failure.
    m_create = reinterpret_cast<CreateCopilotRequestChannelFunc>(library->resolve("CreateCopilotRequestChannel"));
    m_destroy = reinterpret_cast<DestroyCopilotChannelFunc>(library->resolve("DestroyCopilotChannel"));
    QVERIFY(m_create && m_destroy);
    // Loading again has to give the same object, as the controller's state is shared by the whole
    // process.
    QCOMPARE(FakeCopilotControl::load(), m_fake);
}

void TestFakeCopilot::init()
{
    // Reset before the channel is created, so each test starts with channelsCreated() at 1 and the
    // other channel's leftovers gone.
    m_fake->reset();
    m_channel = createChannel();
    QVERIFY(m_channel);
}

void TestFakeCopilot::cleanup()
{
    // Null when the test destroyed the channel itself.
    if (m_channel)
        destroyChannel(m_channel);
    m_channel = nullptr;
}

INCopilotRequestChannel* TestFakeCopilot::createChannel()
{
    return m_create();
}

void TestFakeCopilot::destroyChannel(INCopilotRequestChannel* channel)
{
    m_destroy(channel);
}

QString TestFakeCopilot::call(INCopilotRequestChannel* channel, QObject* receiver, const QString& apiPath, const char* slot)
{
    // Q_ARG keeps only a pointer to this variable and the type as written, so it has to live until
    // asyncCall() returns.
    const ncopilot::NCopilotIpcArg arg = requestArg(apiPath);
    return channel->asyncCall(QStringLiteral("copilotIpcCall"), Q_ARG(const ncopilot::NCopilotIpcArg&, arg), receiver,
        QString::fromLatin1(slot));
}

void TestFakeCopilot::answersOnlyAfterAsyncCallReturned()
{
    Receiver receiver;
    m_fake->setHandler(QStringLiteral("/p"), [](const FakeCopilotCall&) {
        return FakeCopilotAnswer::withData({ { "answer", 42 } });
    });
    const QString id = call(m_channel, &receiver);
    QVERIFY(!id.isEmpty());
    // The event loop has not run since the call, so the answer is still queued: one pending, none
    // received.
    QVERIFY(receiver.ids.isEmpty());
    QCOMPARE(m_fake->pendingDeliveries(), 1);
    QTRY_COMPARE(receiver.ids, QStringList { id });
    // The "data" result arrives as compact JSON text, not as an object.
    QCOMPARE(receiver.results.first().results.value("data").toString(), QStringLiteral("{\"answer\":42}"));
    QCOMPARE(m_fake->pendingDeliveries(), 0);
    QCOMPARE(m_fake->deliveredCount(), 1);
}

void TestFakeCopilot::recordsTheCall()
{
    Receiver receiver;
    // No handler is set for "/q", so the call is held; it is recorded all the same.
    const QString id = call(m_channel, &receiver, QStringLiteral("/q"));
    QCOMPARE(m_fake->callCount(), 1);
    const FakeCopilotCall recorded = m_fake->call(0);
    QCOMPARE(recorded.id, id);
    QCOMPARE(recorded.method, QStringLiteral("copilotIpcCall"));
    // The record keeps the type name as Q_ARG spelled it, before normalization.
    QCOMPARE(recorded.argTypeName, QStringLiteral("const ncopilot::NCopilotIpcArg&"));
    QCOMPARE(recorded.ipcMethod, QStringLiteral("__request__"));
    // The keys come sorted, although requestArg() inserts "ext" first.
    QCOMPARE(recorded.paramKeys, (QStringList { "data", "ext" }));
    QCOMPARE(recorded.paramTypeNames.value("ext"), QStringLiteral("QJsonObject"));
    QCOMPARE(recorded.apiPath(), QStringLiteral("/q"));
    QCOMPARE(recorded.data.value("k").toInt(), 1);
    QCOMPARE(recorded.receiver.data(), &receiver);
    QCOMPARE(recorded.receiverClassName, QStringLiteral("Receiver"));
    QCOMPARE(recorded.slotName, QStringLiteral("onResult"));
}

void TestFakeCopilot::heldCallIsAnsweredOnRelease()
{
    Receiver receiver;
    const QString first = call(m_channel, &receiver); // no handler: held
    const QString second = call(m_channel, &receiver);
    QCOMPARE(m_fake->heldCalls(), (QList<int> { 0, 1 }));
    QCOMPARE(m_fake->pendingDeliveries(), 0);
    // Released in reverse order, answered in that order.
    QVERIFY(m_fake->release(1, FakeCopilotAnswer::dataResult({ { "n", 2 } })));
    // Releasing in reverse shows that the answers follow the order of release() and not that of
    // the calls.
    QVERIFY(m_fake->release(0, FakeCopilotAnswer::dataResult({ { "n", 1 } })));
    // The first release took call 0 out of the held ones, so there is nothing left to answer.
    QVERIFY(!m_fake->release(0, {}));
    QTRY_COMPARE(receiver.ids, (QStringList { second, first }));
    QVERIFY(m_fake->heldCalls().isEmpty());
}

void TestFakeCopilot::deliversDuplicatesAndForeignIds()
{
    Receiver receiver;
    // The fallback queues one answer during call(). The two deliver() calls then add one under the
    // same id and one under "foreign", which makes the three ids expected below, in the order they
    // were queued.
    m_fake->setFallbackHandler([](const FakeCopilotCall&) { return FakeCopilotAnswer::withData({ { "a", 1 } }); });
    const QString id = call(m_channel, &receiver);
    QVERIFY(m_fake->deliver(0, FakeCopilotAnswer::errorResult(7, "again")));
    QVERIFY(m_fake->deliver(0, FakeCopilotAnswer::dataResult({}), QStringLiteral("foreign")));
    // Only call 0 exists, so index 5 is not found.
    QVERIFY(!m_fake->deliver(5, {}));
    QTRY_COMPARE(receiver.ids, (QStringList { id, id, "foreign" }));
    QCOMPARE(receiver.results.at(1).results.value("error_code").toInt(), 7);
    QCOMPARE(receiver.results.at(1).results.value("error_msg").toString(), QStringLiteral("again"));
}

void TestFakeCopilot::neverCallsADestroyedReceiver()
{
    auto* receiver = new Receiver;
    m_fake->setFallbackHandler([](const FakeCopilotCall&) { return FakeCopilotAnswer::withData({ { "a", 1 } }); });
    call(m_channel, receiver);
    // The answer is already queued at this point. When its lambda runs it finds the guarded
    // pointer null and counts a drop instead of calling the slot.
    delete receiver;
    QTRY_COMPARE(m_fake->droppedDeliveries(), 1);
    QCOMPARE(m_fake->deliveredCount(), 0);
}

void TestFakeCopilot::destroyedChannelDeliversNothing()
{
    Receiver receiver;
    // Without a handler call 0 is held, while call 1 below is answered by the fallback, so the
    // channel ends with one call of each kind.
    call(m_channel, &receiver);
    m_fake->setFallbackHandler([](const FakeCopilotCall&) { return FakeCopilotAnswer::withData({ { "a", 1 } }); });
    call(m_channel, &receiver);
    QCOMPARE(m_fake->pendingDeliveries(), 1);
    destroyChannel(m_channel);
    m_channel = nullptr;
    QCOMPARE(m_fake->pendingDeliveries(), 0);
    QCOMPARE(m_fake->channelsDestroyed(), 1);
    QCOMPARE(m_fake->liveChannels(), 0);
    // Both records still exist, but their channel's serial no longer leads to a channel, so
    // neither call can be answered.
    QVERIFY(!m_fake->release(0, {}));
    QVERIFY(!m_fake->deliver(1, {}));
    // A later call on another channel is answered, and proves the event loop has run.
    INCopilotRequestChannel* other = createChannel();
    m_fake->setFallbackHandler([](const FakeCopilotCall&) { return FakeCopilotAnswer::withData({ { "b", 1 } }); });
    const QString id = call(other, &receiver);
    // An answer from the destroyed channel would have been queued earlier and would stand before
    // this id in the list.
    QTRY_COMPARE(receiver.ids, QStringList { id });
    destroyChannel(other);
}

// Each row gives takeCall() a different reason to leave the id empty.
void TestFakeCopilot::refusals_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("empty ids") << "empty";
    QTest::newRow("no receiver") << "receiver";
    QTest::newRow("unknown argument type") << "argument";
}

void TestFakeCopilot::refusals()
{
    QFETCH(QString, mode);
    Receiver receiver;
    // This fallback would answer at once, so zero pending deliveries below shows that the refused
    // call never got that far.
    m_fake->setFallbackHandler([](const FakeCopilotCall&) { return FakeCopilotAnswer::withData({ { "a", 1 } }); });
    QString id;
    if (mode == "empty") {
        m_fake->setEmptyCallIds(true);
        id = call(m_channel, &receiver);
    } else if (mode == "receiver") {
        id = call(m_channel, nullptr);
    } else {
        const QString text = QStringLiteral("not an argument");
        // The type name is QString, so the fake does not read the argument's content.
        id = m_channel->asyncCall(QStringLiteral("copilotIpcCall"), Q_ARG(QString, text), &receiver, "onResult");
    }
    QVERIFY(id.isEmpty());
    // A refused call is still counted and recorded, only without an id.
    QCOMPARE(m_fake->callCount(), 1);
    QVERIFY(m_fake->call(0).id.isEmpty());
    QCOMPARE(m_fake->pendingDeliveries(), 0);
    QVERIFY(m_fake->heldCalls().isEmpty());
}

void TestFakeCopilot::onlyPublicSlotsAreCalled()
{
    Receiver receiver;
    m_fake->setFallbackHandler([](const FakeCopilotCall&) { return FakeCopilotAnswer::withData({ { "a", 1 } }); });
    // The two calls fail at different checks: onHidden is found but is private, and onMissing is
    // not found at all. Both add to failedInvocations(), hence 2.
    call(m_channel, &receiver, QStringLiteral("/p"), "onHidden");
    call(m_channel, &receiver, QStringLiteral("/p"), "onMissing");
    QTRY_COMPARE(m_fake->failedInvocations(), 2);
    QCOMPARE(receiver.privateCalls, 0);
    QCOMPARE(m_fake->deliveredCount(), 0);
}

void TestFakeCopilot::callbacksAreCountedAndFired()
{
    QObject context;
    int fired = 0;
    m_channel->registerFpcEntryConfigCallback(&context, [&fired]() { ++fired; });
    QCOMPARE(m_fake->registerCalls(), 1);
    QCOMPARE(m_fake->registeredContexts(), QList<QObject*> { &context });
    // The return value is the number of callbacks fired: 1 while the context is registered, 0
    // after it is removed.
    QCOMPARE(m_fake->fireFpcEntryConfigChanged(), 1);
    QCOMPARE(fired, 1);
    m_channel->unregisterFpcEntryConfigCallback(&context, []() {});
    QCOMPARE(m_fake->unregisterCalls(), 1);
    QVERIFY(m_fake->registeredContexts().isEmpty());
    QCOMPARE(m_fake->fireFpcEntryConfigChanged(), 0);
    QCOMPARE(fired, 1);
}

// The classes with Q_OBJECT are defined in this source file, so moc's output is included after
// them.
QTEST_MAIN(TestFakeCopilot)
#include "tst_fakecopilot.moc"
