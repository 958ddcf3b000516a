/*
 * Tests the path of a request through NCopilotClientRequestProxy: the proxy gets a channel from
 * the library on its first call, packs request and envelope into one argument, and returns the
 * call's id, while the answer reaches the receiver's slot later through the event loop. The fake
 * library records calls, channels and registrations, and the tests read them back. It is shared
 * state, so init() resets it before each test. The remaining tests cover the cases without a
 * usable channel and what the proxy releases on destruction.
 */
#include "copilot/ncopilotclientrequestproxy.h"

#include "aiserver/naiserverprotocolrequestbase.h"
#include "fakecopilotcontrol.h"
#include "logcapture.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {
const QString kProxyModule = QStringLiteral("NCopilotClientProxyPrivate");
const QString kNoChannel = QStringLiteral("NCopilotClientRequestProxyPrivate::asyncCall copilotchannel nullptr");

// The smallest request that can be recognised on the other side: its single member turns up in the
// data the fake library records.
class SampleRequest : public NAIServerProtocolRequestBase {
public:
    QJsonObject buildData() const override { return { { "sample", 7 } }; }
};

// Collects the ids of answers in order of arrival. The proxy is given the slot as a string, so
// renaming onResult breaks delivery without a compile error.
class Receiver : public QObject {
    Q_OBJECT
public:
    QStringList ids;

public slots:
    void onResult(QString id, ncopilot::NCopilotIpcResult result)
    {
        Q_UNUSED(result)
        ids.append(id);
    }
};

QJsonObject envelope()
{
    // The api_path is also the key under which tests install an answer with setHandler(), so the
    // two must stay the same.
    return { { "api_path", "/sample" }, { "api_method", "POST" }, { "use_http", true } };
}
}

class TestNCopilotClientRequestProxy : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void packsTheArgument();
    void replacesEnableV5OnACopy();
    void answerArrivesAfterSendRequestReturned();
    void nullRequestSendsNothing();
    void oneChannelPerProxy();
    void callbackEmitsTheSignal();
    void destructionReleasesTheChannel();
    void unusedProxyTouchesNothing();
    void withoutChannel_data();
    void withoutChannel();
    void nextProxyTriesAgain();
    void channelRefusingTheCall();
    void noAnswerAfterTheProxyIsGone();

private:
    FakeCopilotControl* m_fake = nullptr;
    QTemporaryDir m_emptyDir;
};

void TestNCopilotClientRequestProxy::initTestCase()
{
    QVERIFY(FakeCopilotControl::load());
    QVERIFY(m_emptyDir.isValid());
}

void TestNCopilotClientRequestProxy::init()
{
    // A test may have pointed the loader at another directory, so the fake library is loaded again
    // before its counters are cleared.
    m_fake = FakeCopilotControl::load();
    QVERIFY(m_fake);
    m_fake->reset();
}

void TestNCopilotClientRequestProxy::packsTheArgument()
{
    // The braces matter: with parentheses, proxy(QString()) would declare a function instead of an
    // object.
    NCopilotClientRequestProxy proxy { QString() };
    SampleRequest request;
    Receiver receiver;
    const QString id = proxy.sendRequest(&request, envelope(), &receiver, QStringLiteral("onResult"));
    QVERIFY(!id.isEmpty());
    QCOMPARE(m_fake->callCount(), 1);
    const FakeCopilotCall call = m_fake->call(0);
    QCOMPARE(call.id, id);
    QCOMPARE(call.method, QStringLiteral("copilotIpcCall"));
    QCOMPARE(call.argTypeName, QStringLiteral("const ncopilot::NCopilotIpcArg&"));
    QCOMPARE(call.ipcMethod, QStringLiteral("__request__"));
    // The extra parentheses keep the comma within the braces from being read as a separator of
    // macro arguments.
    QCOMPARE(call.paramKeys, (QStringList { "data", "ext" }));
    QCOMPARE(call.paramTypeNames.value("data"), QStringLiteral("QJsonObject"));
    QCOMPARE(call.paramTypeNames.value("ext"), QStringLiteral("QJsonObject"));
    QCOMPARE(call.data, request.toJson());
    QCOMPARE(call.data.value("sample").toInt(), 7);
    // The expected ext is the caller's envelope plus one member set by the proxy, so any other
    // addition or loss fails the comparison.
    QJsonObject expectedExt = envelope();
    expectedExt.insert("enable_v5", true);
    QCOMPARE(call.ext, expectedExt);
    QVERIFY(call.ext.value("enable_v5").isBool());
    QCOMPARE(call.receiver.data(), &receiver);
    QCOMPARE(call.slotName, QStringLiteral("onResult"));
}

void TestNCopilotClientRequestProxy::replacesEnableV5OnACopy()
{
    NCopilotClientRequestProxy proxy { QString() };
    SampleRequest request;
    Receiver receiver;
    QJsonObject callerEnvelope = envelope();
    callerEnvelope.insert("enable_v5", "no");
    // A copy taken before the call. The caller's "no" must still be there afterwards, while the
    // sent envelope carries true in its place.
    const QJsonObject before = callerEnvelope;
    proxy.sendRequest(&request, callerEnvelope, &receiver, QStringLiteral("onResult"));
    QCOMPARE(callerEnvelope, before);
    QCOMPARE(m_fake->call(0).ext.value("enable_v5"), QJsonValue(true));
}

void TestNCopilotClientRequestProxy::answerArrivesAfterSendRequestReturned()
{
    m_fake->setHandler("/sample", [](const FakeCopilotCall&) { return FakeCopilotAnswer::withData({ { "ok", 1 } }); });
    NCopilotClientRequestProxy proxy { QString() };
    SampleRequest request;
    Receiver receiver;
    const QString id = proxy.sendRequest(&request, envelope(), &receiver, QStringLiteral("onResult"));
    // Although the handler has an answer ready, nothing may arrive before the caller knows the id.
    // QTRY_COMPARE then runs the event loop until the answer is in or its time is up.
    QVERIFY(receiver.ids.isEmpty());
    QTRY_COMPARE(receiver.ids, QStringList { id });
}

void TestNCopilotClientRequestProxy::nullRequestSendsNothing()
{
    LogCapture log;
    NCopilotClientRequestProxy proxy { QString() };
    Receiver receiver;
    QVERIFY(proxy.sendRequest(nullptr, envelope(), &receiver, QStringLiteral("onResult")).isEmpty());
    QCOMPARE(m_fake->callCount(), 0);
    // No creation call either, so a null request is turned away before a channel is asked for, and
    // without a log line.
    QCOMPARE(m_fake->createChannelCalls(), 0);
    QVERIFY(log.lines().isEmpty());
}

void TestNCopilotClientRequestProxy::oneChannelPerProxy()
{
    NCopilotClientRequestProxy first { QString() };
    NCopilotClientRequestProxy second { QString() };
    SampleRequest request;
    Receiver receiver;
    const QString a = first.sendRequest(&request, envelope(), &receiver, QStringLiteral("onResult"));
    const QString b = first.sendRequest(&request, envelope(), &receiver, QStringLiteral("onResult"));
    const QString c = second.sendRequest(&request, envelope(), &receiver, QStringLiteral("onResult"));
    QVERIFY(!a.isEmpty() && !b.isEmpty() && !c.isEmpty());
    QVERIFY(a != b);
    // Three calls by two proxies need two channels and two registrations: calls 0 and 1 share a
    // channel, call 2 has its own. A proxy thus keeps its channel and does not register again for
    // each request.
    QCOMPARE(m_fake->channelsCreated(), 2);
    QCOMPARE(m_fake->registerCalls(), 2);
    QCOMPARE(m_fake->call(0).channel, m_fake->call(1).channel);
    QVERIFY(m_fake->call(2).channel != m_fake->call(0).channel);
}

void TestNCopilotClientRequestProxy::callbackEmitsTheSignal()
{
    NCopilotClientRequestProxy proxy { QString() };
    SampleRequest request;
    Receiver receiver;
    proxy.sendRequest(&request, envelope(), &receiver, QStringLiteral("onResult"));
    // The registered context is the proxy's private object. It has no parent, so no parent object
    // will delete it, and the destruction test checks that the proxy does.
    const QList<QObject*> contexts = m_fake->registeredContexts();
    QCOMPARE(contexts.size(), 1);
    QVERIFY(contexts.first());
    QCOMPARE(contexts.first()->metaObject()->className(), "NCopilotClientRequestProxyPrivate");
    QVERIFY(!contexts.first()->parent());
    // The test holds a plain QObject pointer, so the signal has to be named as a string and looked
    // up at run time.
    QSignalSpy spy(contexts.first(), SIGNAL(sigFpcEntryConfigChanged()));
    QCOMPARE(m_fake->fireFpcEntryConfigChanged(), 1);
    QCOMPARE(spy.count(), 1);
}

void TestNCopilotClientRequestProxy::destructionReleasesTheChannel()
{
    // Created on the heap so that the test decides the moment of destruction and can look at the
    // counters right after it.
    auto* proxy = new NCopilotClientRequestProxy(QString());
    SampleRequest request;
    Receiver receiver;
    proxy->sendRequest(&request, envelope(), &receiver, QStringLiteral("onResult"));
    QCOMPARE(m_fake->liveChannels(), 1);
    // value(0) gives a null pointer for an empty list, which the next line reports as a failure.
    QObject* context = m_fake->registeredContexts().value(0);
    QVERIFY(context);
    // The spy has to exist before the delete. No event loop runs between the delete and the count,
    // so a deferred deletion would leave the count at 0.
    QSignalSpy destroyed(context, &QObject::destroyed);
    delete proxy;
    // Synchronously: unregistered with the same context, destroyed through the library.
    QCOMPARE(destroyed.count(), 1);
    QCOMPARE(m_fake->unregisterCalls(), 1);
    QVERIFY(m_fake->registeredContexts().isEmpty());
    QCOMPARE(m_fake->channelsDestroyed(), 1);
    QCOMPARE(m_fake->liveChannels(), 0);
}

void TestNCopilotClientRequestProxy::unusedProxyTouchesNothing()
{
    // No request was sent, so there is neither a channel to create nor one to unregister and give
    // back.
    delete new NCopilotClientRequestProxy(QString());
    QCOMPARE(m_fake->createChannelCalls(), 0);
    QCOMPARE(m_fake->channelsDestroyed(), 0);
    QCOMPARE(m_fake->unregisterCalls(), 0);
}

void TestNCopilotClientRequestProxy::withoutChannel_data()
{
    QTest::addColumn<QString>("baseDirectory");
    QTest::addColumn<bool>("createFails");
    QTest::addColumn<QStringList>("moduleLines");
    QTest::newRow("channel creation returns null") << QString() << true << QStringList();
    // <empty> is a marker that the test replaces with the path of its temporary directory. Of the
    // four rows this is the one in which the module itself logs a line.
    QTest::newRow("library missing") << QStringLiteral("<empty>") << false
                                     << QStringList { "function: NCopilotClientModule::init, info: load fail" };
    QTest::newRow("GetErrorMessage missing")
        << QStringLiteral(FAKECOPILOT_VARIANTS_DIR "/no-geterrormessage") << false << QStringList();
    QTest::newRow("CreateCopilotRequestChannel missing")
        << QStringLiteral(FAKECOPILOT_VARIANTS_DIR "/no-createrequestchannel") << false << QStringList();
}

void TestNCopilotClientRequestProxy::withoutChannel()
{
    QFETCH(QString, baseDirectory);
    QFETCH(bool, createFails);
    QFETCH(QStringList, moduleLines);
    if (!baseDirectory.isEmpty()) {
        // The old library object has to be removed, or the loader would keep using it in spite of
        // the new directory.
        NLibraries::getInstance()->removeItem(QStringLiteral("ncopilotclient"));
        NLibraries::getInstance()->setBaseDirectory(baseDirectory == "<empty>" ? m_emptyDir.path() : baseDirectory);
    }
    m_fake->setCreateChannelFails(createFails);

    LogCapture log;
    {
        // The inner block ends the proxy's life before the counters are read, so a null channel
        // wrongly handed back on destruction would be seen.
        NCopilotClientRequestProxy proxy { QString() };
        SampleRequest request;
        Receiver receiver;
        QVERIFY(proxy.sendRequest(&request, envelope(), &receiver, QStringLiteral("onResult")).isEmpty());
        QVERIFY(proxy.sendRequest(&request, envelope(), &receiver, QStringLiteral("onResult")).isEmpty());
    }
    // One line per call, and one loading attempt only.
    QCOMPARE(log.messages(kProxyModule), (QStringList { kNoChannel, kNoChannel }));
    QCOMPARE(log.messages(QStringLiteral("NCopilotClientModule")), moduleLines);
    QCOMPARE(m_fake->callCount(), 0);
    // Two requests lead to at most one creation call, because the proxy remembers that it has no
    // channel. In the rows with another directory m_fake still stands for the complete fake
    // library, where no call may arrive.
    QCOMPARE(m_fake->createChannelCalls(), createFails ? 1 : 0);
    QCOMPARE(m_fake->channelsDestroyed(), 0);
}

void TestNCopilotClientRequestProxy::nextProxyTriesAgain()
{
    m_fake->setCreateChannelFails(true);
    NCopilotClientRequestProxy failed { QString() };
    SampleRequest request;
    Receiver receiver;
    QVERIFY(failed.sendRequest(&request, envelope(), &receiver, QStringLiteral("onResult")).isEmpty());
    m_fake->setCreateChannelFails(false);
    // Creation would work again by now, but the failed proxy does not retry. The final count of 2
    // is one attempt by this proxy and one by the fresh one.
    QVERIFY(failed.sendRequest(&request, envelope(), &receiver, QStringLiteral("onResult")).isEmpty());
    NCopilotClientRequestProxy fresh { QString() };
    QVERIFY(!fresh.sendRequest(&request, envelope(), &receiver, QStringLiteral("onResult")).isEmpty());
    QCOMPARE(m_fake->createChannelCalls(), 2);
}

void TestNCopilotClientRequestProxy::channelRefusingTheCall()
{
    m_fake->setEmptyCallIds(true);
    LogCapture log;
    NCopilotClientRequestProxy proxy { QString() };
    SampleRequest request;
    Receiver receiver;
    QVERIFY(proxy.sendRequest(&request, envelope(), &receiver, QStringLiteral("onResult")).isEmpty());
    // The call did reach the channel, which returned an empty id, and the proxy passes that on.
    // The empty log sets this case apart from a missing channel, where each request logs a line.
    QCOMPARE(m_fake->callCount(), 1);
    QVERIFY(log.lines().isEmpty());
}

void TestNCopilotClientRequestProxy::noAnswerAfterTheProxyIsGone()
{
    m_fake->setHandler("/sample", [](const FakeCopilotCall&) { return FakeCopilotAnswer::withData({ { "ok", 1 } }); });
    // The receiver outlives the first proxy on purpose; otherwise its own destruction could
    // explain why no answer arrives.
    Receiver receiver;
    {
        NCopilotClientRequestProxy proxy { QString() };
        SampleRequest request;
        QVERIFY(!proxy.sendRequest(&request, envelope(), &receiver, QStringLiteral("onResult")).isEmpty());
        QCOMPARE(m_fake->pendingDeliveries(), 1);
    }
    // Destroying the proxy must cancel the waiting answer, and delivering one by hand for call 0
    // must fail as well.
    QCOMPARE(m_fake->pendingDeliveries(), 0);
    QVERIFY(!m_fake->deliver(0, FakeCopilotAnswer::dataResult({ { "late", 1 } })));
    // Another proxy's answer goes through, so the event loop did run in between.
    NCopilotClientRequestProxy other { QString() };
    SampleRequest request;
    const QString id = other.sendRequest(&request, envelope(), &receiver, QStringLiteral("onResult"));
    // The whole list is compared, so an answer to the first proxy's request arriving in the
    // meantime would add a second id and fail the test.
    QTRY_COMPARE(receiver.ids, QStringList { id });
}

QTEST_MAIN(TestNCopilotClientRequestProxy)
#include "tst_ncopilotclientrequestproxy.moc"
