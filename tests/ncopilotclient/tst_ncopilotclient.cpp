/*
 * Loads the ncopilotclient library at run time, resolves its exported functions and drives the
 * request channels they create against a local MiniHttpServer. A call goes from call() or
 * callWithParams() through asyncCall to the server, and its answer comes back to a slot of a
 * TestReceiver, which the tests poll with the QTRY macros because delivery needs a running event
 * loop. Settings reach the library through environment variables, so a test sets them before the
 * call they are meant for. init() clears them before each row and installs recordTransfer, which
 * fills the shared list g_reports under its mutex.
 */
#include "incopilotrequestchannel.h"
#include "minihttpserver.h"
#include "ncopilotclientexports.h"
#include "ncopilotipc.h"
#include "nlibraries.h"
#include "testreceiver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QtTest>
#include <functional>
#include <memory>

namespace {

const char kUploadPath[] = "/office/v5/ai/ext/file/uploads";
const char kFormatPath[] = "/office/v5/ai/generator/document/format";

// Holds copies of the observer's values. The two texts are converted to QString while the callback
// runs, so a stored report does not depend on how long the library keeps its buffers.
struct TransferReport {
    QString callId;
    QString apiPath;
    qint64 bytesSent;
    qint64 bytesTotal;
    bool done;
    int errorCode;
};

// The observer is a plain function without a test object, so its reports land in a global list.
// The lock allows it to run in another thread than the test that reads them.
QMutex g_reportsMutex;
QList<TransferReport> g_reports;

void recordTransfer(const NCopilotTransferProgress* progress, void*)
{
    QMutexLocker locker(&g_reportsMutex);
    g_reports.append({ QString::fromUtf8(progress->callId), QString::fromUtf8(progress->apiPath), progress->bytesSent,
        progress->bytesTotal, progress->done != 0, progress->errorCode });
}

// Copies the matching reports in the order they were recorded. The lock is held just for the
// copying, so the caller can walk the result while further reports come in.
QList<TransferReport> reportsOf(const QString& callId)
{
    QMutexLocker locker(&g_reportsMutex);
    QList<TransferReport> reports;
    for (const TransferReport& report : qAsConst(g_reports)) {
        if (report.callId == callId)
            reports.append(report);
    }
    return reports;
}

// Judges by the newest report of the call. A call without reports counts as not done, and that
// check must come first because last() needs a non-empty list.
bool isDone(const QString& callId)
{
    const QList<TransferReport> reports = reportsOf(callId);
    return !reports.isEmpty() && reports.last().done;
}

// The valid envelope from which the tests derive their variants: insert() on a key that exists
// replaces its value, and remove() takes it out.
QJsonObject uploadEnvelope(const QString& path = QLatin1String(kUploadPath))
{
    return QJsonObject { { "api_path", path }, { "api_method", "POST" }, { "use_http", true }, { "enable_v5", true } };
}

// Mixes nested objects, letters outside ASCII, numbers and an array with a null, so that comparing
// it with what the server received shows a loss in the encoding of any of these.
QJsonObject sampleBody()
{
    return QJsonObject { { "business_info",
                             QJsonObject { { "billing_info", QJsonObject { { "product_name", "pdf" } } } } },
        { "file_name", QStringLiteral("Bericht über Äpfel.pdf") }, { "size", 123456 }, { "chunk_number", 2 },
        { "refs", QJsonArray { 1, "two", QJsonValue::Null } } };
}

// Wait for the receiver's count before calling this. An index without a delivery gives a default
// result, which has no error_code and could pass for a success.
ncopilot::NCopilotIpcResult resultOf(const TestReceiver& receiver, int index = 0)
{
    return receiver.at(index).result;
}

}

// Lets QTest::addColumn and QFETCH carry the mode in a QVariant.
Q_DECLARE_METATYPE(MiniHttpServer::Mode)

class TestNCopilotClient : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void exportsResolve();
    // Qt Test pairs a slot with its _data slot by name and runs it once for each row, with init()
    // and cleanup() around each run.
    void requestReachesService_data();
    void requestReachesService();
    void credentialsGoWithEveryCall_data();
    void credentialsGoWithEveryCall();
    void answerReachesSlotAsMapped_data();
    void answerReachesSlotAsMapped();
    void connectionCarriesFurtherCalls_data();
    void connectionCarriesFurtherCalls();
    void refusedConnectionIsNoAnswer();
    void transportTimeOutIsNoAnswer();
    void answerPastTheSizeLimitFails_data();
    void answerPastTheSizeLimitFails();
    void wrongCallIsRefused_data();
    void wrongCallIsRefused();
    void unsendableRequestIsAnsweredAsFailure_data();
    void unsendableRequestIsAnsweredAsFailure();
    void destroyedReceiverGetsNothing();
    void destroyingChannelAbortsOutstandingCall_data();
    void destroyingChannelAbortsOutstandingCall();
    void callIdsDifferAndMatchTheirAnswers();
    void answerArrivesInReceiversThread();
    void fpcEntryCallbacksFollowTheirContext();
    void transferObserverFollowsEachCall_data();
    void transferObserverFollowsEachCall();

private:
    using Channel = std::unique_ptr<INCopilotRequestChannel, std::function<void(INCopilotRequestChannel*)>>;
    // The returned pointer owns the channel. reset() or the end of the scope hands it to the
    // library's own destroy function and not to delete.
    Channel makeChannel();
    QString call(INCopilotRequestChannel* channel, QObject* receiver, const QJsonObject& body,
        const QJsonObject& envelope, const QString& slotName = QStringLiteral("onResult"));
    QString callWithParams(INCopilotRequestChannel* channel, QObject* receiver, const QVariantMap& params);

    // Filled by initTestCase() from the loaded library and null until then.
    CreateCopilotSessionChannelFunc m_createSession = nullptr;
    CreateCopilotRequestChannelFunc m_createChannel = nullptr;
    DestroyCopilotChannelFunc m_destroyChannel = nullptr;
    GetErrorMessageFunc m_errorMessage = nullptr;
    InitErrorMessageResourceFunc m_initResource = nullptr;
    NCopilotSetTransferObserverFunc m_setObserver = nullptr;
    NCopilotNotifyFpcEntryConfigChangedFunc m_notify = nullptr;
};

// A failure here keeps Qt Test from running the test functions, so they can use the channel,
// observer and notify pointers without checking them again.
void TestNCopilotClient::initTestCase()
{
    // Loaded the way the module loads it.
    NLibraries::getInstance()->setBaseDirectory(QStringLiteral(NCOPILOT_BIN_DIR));
    QVERIFY2(NLibraries::getInstance()->loadPluginByDllName(QStringLiteral("ncopilotsdk"),
                 QStringLiteral("ncopilotclient"), QStringLiteral("./addons/ncopilotsdk")),
        qPrintable(NLibraries::getInstance()->lastError()));
    QLibrary* library = NLibraries::getInstance()->item(QStringLiteral("ncopilotclient"));
    QVERIFY(library);
    // resolve() gives null for a name the library does not export. The cast trusts the function
    // type, so the types in ncopilotclientexports.h have to match the library that is loaded.
    m_createSession = reinterpret_cast<CreateCopilotSessionChannelFunc>(library->resolve("CreateCopilotSessionChannel"));
    m_createChannel = reinterpret_cast<CreateCopilotRequestChannelFunc>(library->resolve("CreateCopilotRequestChannel"));
    m_destroyChannel = reinterpret_cast<DestroyCopilotChannelFunc>(library->resolve("DestroyCopilotChannel"));
    m_errorMessage = reinterpret_cast<GetErrorMessageFunc>(library->resolve("GetErrorMessage"));
    m_initResource = reinterpret_cast<InitErrorMessageResourceFunc>(library->resolve("InitErrorMessageResource"));
    m_setObserver = reinterpret_cast<NCopilotSetTransferObserverFunc>(library->resolve("NCopilotSetTransferObserver"));
    m_notify = reinterpret_cast<NCopilotNotifyFpcEntryConfigChangedFunc>(
        library->resolve("NCopilotNotifyFpcEntryConfigChanged"));
    // These four are what the shared helpers and the callback test call. The other three are
    // checked in exportsResolve(), so that a missing one fails that test alone.
    QVERIFY(m_createChannel && m_destroyChannel && m_setObserver && m_notify);
}

// Runs before each data row, so a token, limit or time-out set by one row cannot reach the next,
// whichever way that row ended.
void TestNCopilotClient::init()
{
    qunsetenv("NCOPILOT_TIMEOUT_MS");
    qunsetenv("NCOPILOT_SERVICE_URL");
    qunsetenv("NCOPILOT_SERVICE_TOKEN");
    qunsetenv("NCOPILOT_MAX_ANSWER_BYTES");
    {
        // The inner scope releases the mutex before the observer is installed, because
        // recordTransfer() takes the same mutex and would block if it were called from there.
        QMutexLocker locker(&g_reportsMutex);
        g_reports.clear();
    }
    m_setObserver(&recordTransfer, nullptr);
}

void TestNCopilotClient::cleanup()
{
    // Takes the recorder out again, so that no observer stays registered once a test is over.
    m_setObserver(nullptr, nullptr);
}

// Callers set NCOPILOT_SERVICE_URL before the first call they make on the channel. If the library
// returns null, the unique_ptr is empty and its deleter is not run.
TestNCopilotClient::Channel TestNCopilotClient::makeChannel()
{
    // A local copy, so that the deleter holds the function pointer itself and not this object.
    DestroyCopilotChannelFunc destroy = m_destroyChannel;
    return Channel(m_createChannel(), [destroy](INCopilotRequestChannel* channel) { destroy(channel); });
}

// Passes params on as they are, which lets a test leave out "data" or "ext" or give one the wrong
// type. call() builds both entries itself.
QString TestNCopilotClient::callWithParams(INCopilotRequestChannel* channel, QObject* receiver,
    const QVariantMap& params)
{
    ncopilot::NCopilotIpcArg arg;
    arg.method = QStringLiteral("__request__");
    arg.params = params;
    // The flag is up just while asyncCall runs. TestReceiver copies it into each delivery, so an
    // answer that is delivered from within asyncCall shows up as duringAsyncCall. It must be
    // lowered before the test lets the event loop run, or a proper answer would be marked as well.
    TestReceiver::insideAsyncCall = true;
    const QString id = channel->asyncCall(QStringLiteral("copilotIpcCall"),
        Q_ARG(const ncopilot::NCopilotIpcArg&, arg), receiver, QStringLiteral("onResult"));
    TestReceiver::insideAsyncCall = false;
    return id;
}

// Returns the id that asyncCall gave, which is empty if the call was refused. Tests compare this
// id with the one in the delivery to match answers to calls.
QString TestNCopilotClient::call(INCopilotRequestChannel* channel, QObject* receiver, const QJsonObject& body,
    const QJsonObject& envelope, const QString& slotName)
{
    ncopilot::NCopilotIpcArg arg;
    arg.method = QStringLiteral("__request__");
    // The variant holds a QJsonObject, not a QVariantMap or JSON text. The row "body not an
    // object" shows that a string in this place is turned down.
    arg.params.insert(QStringLiteral("data"), QVariant(body));
    arg.params.insert(QStringLiteral("ext"), QVariant(envelope));
    TestReceiver::insideAsyncCall = true;
    // Q_ARG stores the type name as it is spelled here and a pointer to arg, not a copy. So arg
    // has to live until asyncCall returns, which a local variable does.
    const QString id = channel->asyncCall(
        QStringLiteral("copilotIpcCall"), Q_ARG(const ncopilot::NCopilotIpcArg&, arg), receiver, slotName);
    TestReceiver::insideAsyncCall = false;
    return id;
}

void TestNCopilotClient::exportsResolve()
{
    QVERIFY(m_createSession);
    QVERIFY(m_errorMessage);
    QVERIFY(m_initResource);
    // The session entry point exists, but it is expected to give no channel.
    QCOMPARE(m_createSession(), nullptr);
    QVERIFY(m_initResource(u"unused"));
    // -2 is the code the tests expect when no answer came and -4 the one for a request that cannot
    // be sent. Their texts must differ, so that a generic text for all codes would fail.
    const QString noAnswer = QString::fromUtf16(m_errorMessage(-2));
    QVERIFY(!noAnswer.isEmpty());
    QVERIFY(noAnswer != QString::fromUtf16(m_errorMessage(-4)));

    Channel channel = makeChannel();
    QVERIFY(channel);
    // The slots are found by these names, so they must be known under them.
    QVERIFY(QMetaType::type("ncopilot::NCopilotIpcResult") != QMetaType::UnknownType);
    QVERIFY(QMetaType::type("ncopilot::NCopilotIpcArg") != QMetaType::UnknownType);
    // A pointer the library did not make, or one it already destroyed, is left alone.
    m_destroyChannel(reinterpret_cast<INCopilotRequestChannel*>(&channel));
    // release() ends the smart pointer's ownership. Without it the end of the scope would destroy
    // the channel once more, after the two explicit calls below.
    INCopilotRequestChannel* raw = channel.release();
    m_destroyChannel(raw);
    m_destroyChannel(raw);
}

// Each row gives an ending for the base URL, an envelope and what the server should see: path,
// method and the X-Client-Entrance header, where empty means that the header is absent.
void TestNCopilotClient::requestReachesService_data()
{
    QTest::addColumn<QString>("baseSuffix");
    QTest::addColumn<QJsonObject>("envelope");
    QTest::addColumn<QByteArray>("expectedPath");
    QTest::addColumn<QByteArray>("expectedMethod");
    QTest::addColumn<QByteArray>("expectedEntrance");

    QTest::newRow("upload envelope") << QString() << uploadEnvelope() << QByteArray(kUploadPath)
                                     << QByteArray("POST") << QByteArray();
    QJsonObject format = uploadEnvelope(QLatin1String(kFormatPath));
    format.insert("api_header", QJsonObject { { "X-Client-Entrance", "aigc" } });
    QTest::newRow("format envelope with header")
        << QString() << format << QByteArray(kFormatPath) << QByteArray("POST") << QByteArray("aigc");
    // The test expects application/json in all rows, so the text/plain given here must not reach
    // the server.
    QJsonObject contentType = uploadEnvelope();
    contentType.insert("api_header", QJsonObject { { "Content-Type", "text/plain" } });
    QTest::newRow("header cannot replace the content type")
        << QString() << contentType << QByteArray(kUploadPath) << QByteArray("POST") << QByteArray();
    // The base ends in a slash and the api path begins with one. They must be joined with a single
    // slash, as the expected path is the plain upload path.
    QTest::newRow("base url with trailing slash")
        << QStringLiteral("/") << uploadEnvelope() << QByteArray(kUploadPath) << QByteArray("POST") << QByteArray();
    // A path in the base URL is kept: "/gateway/" and "/office/v5/ai/ext/file/uploads" give
    // "/gateway/office/v5/ai/ext/file/uploads". The + binds tighter than <<, so the expected path
    // is put together before it is streamed into the row.
    QTest::newRow("base url with a path") << QStringLiteral("/gateway/") << uploadEnvelope()
                                          << QByteArray("/gateway") + kUploadPath << QByteArray("POST") << QByteArray();
    QJsonObject put = uploadEnvelope();
    // Replaces the "POST" of the base envelope. The server must see the method in upper case.
    put.insert("api_method", "put");
    QTest::newRow("method in lower case")
        << QString() << put << QByteArray(kUploadPath) << QByteArray("PUT") << QByteArray();
    QJsonObject noMethod = uploadEnvelope();
    noMethod.remove("api_method");
    QTest::newRow("no method means post")
        << QString() << noMethod << QByteArray(kUploadPath) << QByteArray("POST") << QByteArray();
}

void TestNCopilotClient::requestReachesService()
{
    QFETCH(QString, baseSuffix);
    QFETCH(QJsonObject, envelope);
    QFETCH(QByteArray, expectedPath);
    QFETCH(QByteArray, expectedMethod);
    QFETCH(QByteArray, expectedEntrance);

    MiniHttpServer server;
    QVERIFY(server.isListening());
    qputenv("NCOPILOT_SERVICE_URL", (server.url() + baseSuffix).toUtf8());
    Channel channel = makeChannel();
    TestReceiver receiver;
    const QJsonObject body = sampleBody();
    const QString id = call(channel.get(), &receiver, body, envelope);
    QVERIFY(!id.isEmpty());

    QTRY_COMPARE(receiver.count(), 1);
    // Read after the answer has arrived, when the request is surely recorded. Exactly one shows
    // that the call was not sent twice.
    QCOMPARE(server.requests().size(), 1);
    const MiniHttpServer::Request request = server.requests().first();
    QCOMPARE(request.path, expectedPath);
    QCOMPARE(request.method, expectedMethod);
    QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
    // value() gives an empty array both for a missing header and for an empty one, so the
    // contains() check after it tells whether the header was sent at all.
    QCOMPARE(request.headers.value("x-client-entrance"), expectedEntrance);
    QCOMPARE(request.headers.contains("x-client-entrance"), !expectedEntrance.isEmpty());
    QJsonParseError error;
    const QJsonDocument sent = QJsonDocument::fromJson(request.body, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    // Compares parsed objects, so white space and the order of keys in the sent text do not
    // matter, while a changed value or a lost entry does.
    QCOMPARE(sent.object(), body);
    QCOMPARE(receiver.at(0).callId, id);
}

// The rows expect white space around the token to be cut off and a token with a space inside to be
// left out altogether. Where both the environment and the envelope give credentials, the
// environment's are the ones sent.
void TestNCopilotClient::credentialsGoWithEveryCall_data()
{
    QTest::addColumn<QByteArray>("token");            // NCOPILOT_SERVICE_TOKEN
    QTest::addColumn<QString>("envelopeAuthorization"); // an Authorization entry of api_header
    QTest::addColumn<QByteArray>("expected");         // the Authorization header sent; empty: none
    QTest::newRow("no token") << QByteArray() << QString() << QByteArray();
    QTest::newRow("token") << QByteArray("0123456789abcdef-token") << QString()
                           << QByteArray("Bearer 0123456789abcdef-token");
    QTest::newRow("token with white space around it") << QByteArray("  tok-en\n") << QString()
                                                     << QByteArray("Bearer tok-en");
    QTest::newRow("token with a space inside is not sent") << QByteArray("tok en") << QString() << QByteArray();
    QTest::newRow("the channel's token wins over the envelope's")
        << QByteArray("mine") << QStringLiteral("Bearer theirs") << QByteArray("Bearer mine");
}

void TestNCopilotClient::credentialsGoWithEveryCall()
{
    QFETCH(QByteArray, token);
    QFETCH(QString, envelopeAuthorization);
    QFETCH(QByteArray, expected);
    MiniHttpServer server;
    QVERIFY(server.isListening());
    qputenv("NCOPILOT_SERVICE_URL", server.url().toUtf8());
    // With an empty token the variable stays unset, as init() left it, so the first row tests a
    // missing variable and not an empty one.
    if (!token.isEmpty())
        qputenv("NCOPILOT_SERVICE_TOKEN", token);
    QJsonObject envelope = uploadEnvelope();
    if (!envelopeAuthorization.isEmpty())
        envelope.insert("api_header", QJsonObject { { "Authorization", envelopeAuthorization } });
    // Two channels, so that the token and the client id are checked across channels and not just
    // within one.
    Channel channel = makeChannel();
    Channel other = makeChannel();
    TestReceiver receiver;
    QVERIFY(!call(channel.get(), &receiver, sampleBody(), envelope).isEmpty());
    QVERIFY(!call(other.get(), &receiver, sampleBody(), envelope).isEmpty());
    QTRY_COMPARE(receiver.count(), 2);
    QCOMPARE(server.requests().size(), 2);
    for (const MiniHttpServer::Request& request : server.requests()) {
        QCOMPARE(request.headers.value("authorization"), expected);
        // For the rows that expect no credentials the header must be missing, not sent with an
        // empty value, which the comparison above would let through.
        QCOMPARE(request.headers.contains("authorization"), !expected.isEmpty() || !envelopeAuthorization.isEmpty());
    }
    // One client id for the whole process, and one that tells it from others.
    const QByteArray clientId = server.requests().at(0).headers.value("x-client-id");
    QVERIFY(clientId.size() >= 32);
    QCOMPARE(server.requests().at(1).headers.value("x-client-id"), clientId);
}

// The rows spell out where the code comes from. A non-zero error_code in the body wins over the
// status: 400 with 40001 gives 40001. Without a usable one the status is taken: 500 with
// error_code 0 gives 500. A 200 whose body is not a JSON object gives -3, and a connection that
// breaks off gives -2.
void TestNCopilotClient::answerReachesSlotAsMapped_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<MiniHttpServer::Mode>("mode");
    QTest::addColumn<bool>("success");
    QTest::addColumn<int>("expectedCode");
    QTest::addColumn<QString>("expectedMessage"); // the whole message, or with a * a part of it

    const auto answer = MiniHttpServer::Mode::Answer;
    const QByteArray json = "application/json";
    QTest::newRow("success") << 200 << QByteArray(R"({"upload_id":"u-1","chunk_size":4194304})") << json << answer
                             << true << 0 << QString();
    QTest::newRow("service error") << 400 << QByteArray(R"({"error_code":40001,"error_message":"md5 mismatch"})")
                                   << json << answer << false << 40001 << QStringLiteral("md5 mismatch");
    // The code may come as text: "50010" must arrive as the number 50010 and not fall back to the
    // status 503.
    QTest::newRow("service error code as text")
        << 503 << QByteArray(R"({"error_code":"50010","error_message":"busy"})") << json << answer << false << 50010
        << QStringLiteral("busy");
    QTest::newRow("service error code zero falls back to status")
        << 500 << QByteArray(R"({"error_code":0,"error_message":"broken"})") << json << answer << false << 500
        << QStringLiteral("broken");
    // Code and message fall back separately: the code 7 is taken from the body, while the message,
    // which the body lacks, has to name the status 404.
    QTest::newRow("service error without message")
        << 404 << QByteArray(R"({"error_code":7})") << json << answer << false << 7 << QStringLiteral("*404");
    QTest::newRow("error body not json") << 502 << QByteArray("<html>bad gateway</html>") << QByteArray("text/html")
                                         << answer << false << 502 << QStringLiteral("*502");
    QTest::newRow("error body a json array")
        << 500 << QByteArray("[1]") << json << answer << false << 500 << QStringLiteral("*500");
    QTest::newRow("success body not json")
        << 200 << QByteArray("hello") << QByteArray("text/plain") << answer << false << -3 << QStringLiteral("*200");
    QTest::newRow("success body a json array")
        << 200 << QByteArray("[]") << json << answer << false << -3 << QStringLiteral("*not a json object");
    // The interim 100 comes before the real status line, so the channel has to read on to the 200
    // and then join the chunks into one body.
    QTest::newRow("chunked after an interim answer")
        << 200 << QByteArray(R"({"upload_id":"u-1","chunk_size":4194304,"note":"in pieces"})") << json
        << MiniHttpServer::Mode::Chunked << true << 0 << QString();
    QTest::newRow("redirect is not followed")
        << 302 << QByteArray("{}") << json << answer << false << 302 << QStringLiteral("*302");
    // The status is 200 here and in the next row, but the body is cut short. That must count as no
    // answer and not as a success with a broken body.
    QTest::newRow("closed mid-reply") << 200 << QByteArray(R"({"upload_id":"u-1","chunk_number":1})") << json
                                      << MiniHttpServer::Mode::CloseMidReply << false << -2
                                      << QStringLiteral("*no answer");
    QTest::newRow("reset mid-reply") << 200 << QByteArray(R"({"upload_id":"u-1","chunk_number":1})") << json
                                     << MiniHttpServer::Mode::ResetMidReply << false << -2
                                     << QStringLiteral("*no answer");
}

void TestNCopilotClient::answerReachesSlotAsMapped()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(MiniHttpServer::Mode, mode);
    QFETCH(bool, success);
    QFETCH(int, expectedCode);
    QFETCH(QString, expectedMessage);

    MiniHttpServer server;
    MiniHttpServer::Reply reply;
    reply.status = status;
    reply.reason = status == 200 ? "OK" : "Something";
    reply.body = body;
    reply.contentType = contentType;
    reply.mode = mode;
    server.setReply(reply);
    qputenv("NCOPILOT_SERVICE_URL", server.url().toUtf8());
    Channel channel = makeChannel();
    TestReceiver receiver;
    const QString id = call(channel.get(), &receiver, sampleBody(), uploadEnvelope());
    QVERIFY(!id.isEmpty());
    // The event loop has not run since the call, so a delivery at this point could only have been
    // made directly from asyncCall.
    QCOMPARE(receiver.count(), 0);

    // Runs the event loop until the count is right or the macro's time-out passes.
    QTRY_COMPARE(receiver.count(), 1);
    const TestReceiver::Delivery delivery = receiver.at(0);
    QCOMPARE(delivery.callId, id);
    QVERIFY(!delivery.duringAsyncCall);
    const QVariantMap results = delivery.result.results;
    if (success) {
        // Whether error_code is present is what tells a failure from a success. A success carries
        // the answer as JSON text under "data", and it is parsed here so that formatting does not
        // count.
        QVERIFY(!results.contains("error_code"));
        QCOMPARE(QJsonDocument::fromJson(results.value("data").toString().toUtf8()),
            QJsonDocument::fromJson(body));
        return;
    }
    QVERIFY(!results.contains("data"));
    QCOMPARE(results.value("error_code").toInt(), expectedCode);
    const QString message = results.value("error_msg").toString();
    // The same message has to be there under both keys, error_msg and error_message.
    QCOMPARE(results.value("error_message").toString(), message);
    // A leading * asks for a part of the message: "*404" passes if the message contains "404".
    // Without it the whole message must match.
    if (expectedMessage.startsWith('*'))
        QVERIFY2(message.contains(expectedMessage.mid(1)), qPrintable(message));
    else
        QCOMPARE(message, expectedMessage);
}

// Three calls follow each other. If the connection is kept, all three share one. If the server
// closes it after each answer, announced or not, each call needs its own, which makes three.
void TestNCopilotClient::connectionCarriesFurtherCalls_data()
{
    QTest::addColumn<MiniHttpServer::Mode>("mode");
    QTest::addColumn<int>("expectedConnections");
    QTest::newRow("kept open: one connection") << MiniHttpServer::Mode::KeepOpen << 1;
    // The service closes each connection after its answer without saying so: a call
    // that finds its pooled connection gone goes out on a new one.
    QTest::newRow("closed after each answer") << MiniHttpServer::Mode::CloseUnannounced << 3;
    QTest::newRow("closed as announced") << MiniHttpServer::Mode::Answer << 3;
}

void TestNCopilotClient::connectionCarriesFurtherCalls()
{
    QFETCH(MiniHttpServer::Mode, mode);
    QFETCH(int, expectedConnections);
    MiniHttpServer server;
    // Sends the request's body back under "echo", so the answer to {"chunk_number":2} is
    // {"echo":{"chunk_number":2}} and can be traced to its call.
    server.setResponder([mode](const MiniHttpServer::Request& request) {
        MiniHttpServer::Reply reply;
        reply.mode = mode;
        reply.body = QJsonDocument(QJsonObject { { "echo", QJsonDocument::fromJson(request.body).object() } })
                         .toJson(QJsonDocument::Compact);
        return reply;
    });
    qputenv("NCOPILOT_SERVICE_URL", server.url().toUtf8());
    Channel channel = makeChannel();
    TestReceiver receiver;
    for (int i = 0; i < 3; ++i) {
        // One after the other, as the uploader sends its parts.
        QVERIFY(!call(channel.get(), &receiver, QJsonObject { { "chunk_number", i } }, uploadEnvelope()).isEmpty());
        // The next call starts after this answer is in. Calls under way together could open more
        // than one connection and upset the count expected below.
        QTRY_COMPARE(receiver.count(), i + 1);
        const QVariantMap results = resultOf(receiver, i).results;
        QVERIFY2(!results.contains("error_code"), qPrintable(results.value("error_msg").toString()));
        const QJsonObject data = QJsonDocument::fromJson(results.value("data").toString().toUtf8()).object();
        // The default of -1 matters for i = 0: with a default of 0, a missing number would pass as
        // the right one.
        QCOMPARE(data.value("echo").toObject().value("chunk_number").toInt(-1), i);
    }
    // Stays at 3 even where the server closes without notice: going over to a new connection must
    // not show the server the same request twice.
    QCOMPARE(server.requests().size(), 3);
    QCOMPARE(server.connectionsAccepted(), expectedConnections);
    // A destroyed channel leaves no connection behind.
    channel.reset();
    QTRY_COMPARE(server.openConnections(), 0);
}

void TestNCopilotClient::refusedConnectionIsNoAnswer()
{
    quint16 port = 0;
    {
        // The server goes at the end of this block and leaves a port that was free a moment ago
        // and has no listener now, so connecting to it is refused.
        MiniHttpServer closed;
        port = closed.serverPort();
    }
    qputenv("NCOPILOT_SERVICE_URL", QStringLiteral("http://127.0.0.1:%1").arg(port).toUtf8());
    Channel channel = makeChannel();
    TestReceiver receiver;
    const QString id = call(channel.get(), &receiver, sampleBody(), uploadEnvelope());
    QVERIFY(!id.isEmpty());
    QTRY_COMPARE(receiver.count(), 1);
    // Even a quick refusal must come through the event loop and not from within asyncCall.
    QVERIFY(!receiver.at(0).duringAsyncCall);
    const QVariantMap results = resultOf(receiver).results;
    QCOMPARE(results.value("error_code").toInt(), -2);
    const QString message = results.value("error_msg").toString();
    QVERIFY2(message.contains("no answer") && message.contains("refused", Qt::CaseInsensitive), qPrintable(message));
}

void TestNCopilotClient::transportTimeOutIsNoAnswer()
{
    MiniHttpServer server;
    MiniHttpServer::Reply hold;
    hold.mode = MiniHttpServer::Mode::Hold;
    server.setReply(hold);
    qputenv("NCOPILOT_SERVICE_URL", server.url().toUtf8());
    // Makes the channel give up after 300 ms. The wait below allows 10 seconds, so a slow machine
    // does not fail the test.
    qputenv("NCOPILOT_TIMEOUT_MS", "300");
    Channel channel = makeChannel();
    TestReceiver receiver;
    const QString id = call(channel.get(), &receiver, sampleBody(), uploadEnvelope());
    QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), 1, 10000);
    // The held request was seen once, so a time-out does not lead to a second try.
    QCOMPARE(server.requests().size(), 1);
    const QVariantMap results = resultOf(receiver).results;
    QCOMPARE(results.value("error_code").toInt(), -2);
    QVERIFY2(results.value("error_message").toString().contains("timed out"),
        qPrintable(results.value("error_message").toString()));
    // The channel gave up on the connection too.
    QTRY_COMPARE(server.openConnections(), 0);
}

void TestNCopilotClient::answerPastTheSizeLimitFails_data()
{
    QTest::addColumn<MiniHttpServer::Mode>("mode");
    QTest::addColumn<int>("bodyBytes"); // for whole answers
    QTest::addColumn<int>("expectedCode"); // 0: the answer arrives
    // 1 << 20 is 1048576 bytes. A body of just that size is accepted and one byte more gives -5,
    // so the limit itself is still allowed.
    const int limit = 1 << 20;
    QTest::newRow("exactly the limit") << MiniHttpServer::Mode::Answer << limit << 0;
    QTest::newRow("announced past the limit") << MiniHttpServer::Mode::Answer << limit + 1 << -5;
    QTest::newRow("endless, no length") << MiniHttpServer::Mode::Endless << 0 << -5;
}

void TestNCopilotClient::answerPastTheSizeLimitFails()
{
    QFETCH(MiniHttpServer::Mode, mode);
    // The characters around the filler take 8 bytes, so 1048576 gives a filler of 1048568. The
    // endless row has 0 here, and qMax() keeps its filler from getting a negative length.
    QFETCH(int, bodyBytes);
    QFETCH(int, expectedCode);
    const qint64 limit = 1 << 20;
    MiniHttpServer server;
    MiniHttpServer::Reply reply;
    reply.mode = mode;
    // A JSON object of exactly bodyBytes bytes.
    reply.body = "{\"a\":\"" + QByteArray(qMax(0, bodyBytes - 8), 'x') + "\"}";
    server.setReply(reply);
    qputenv("NCOPILOT_SERVICE_URL", server.url().toUtf8());
    qputenv("NCOPILOT_MAX_ANSWER_BYTES", QByteArray::number(limit));
    Channel channel = makeChannel();
    TestReceiver receiver;
    QVERIFY(!call(channel.get(), &receiver, sampleBody(), uploadEnvelope()).isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), 1, 30000);
    const QVariantMap results = resultOf(receiver).results;
    // A success has no error_code, and the default 0 makes it match the rows that expect 0.
    QCOMPARE(results.value("error_code", 0).toInt(), expectedCode);
    if (expectedCode == 0) {
        // The body is plain ASCII, so the number of characters in the QString equals the number of
        // bytes sent.
        QCOMPARE(results.value("data").toString().size(), bodyBytes);
        return;
    }
    QVERIFY2(results.value("error_msg").toString().contains("larger than 1048576 bytes"),
        qPrintable(results.value("error_msg").toString()));
    // The channel stopped reading soon after the limit, far before the endless answer's
    // end, and closed the connection. (About 20 MiB more than the limit leave the server on
    // a local connection: the system's socket buffers and what was in flight.)
    QTRY_COMPARE(server.openConnections(), 0);
    // A quarter of 256 MiB is 64 MiB. That leaves ample room above the 1 MiB limit and the
    // buffered data, and is still far below what reading to the end would take.
    QVERIFY2(server.bytesWritten() < MiniHttpServer::kEndlessBytes / 4, qPrintable(QString::number(server.bytesWritten())));
}

// Each value names the one thing that is wrong in an otherwise proper asyncCall.
enum class WrongCall { Method, ArgumentType, NullArgument, RequestKind, NoReceiver, NoSuchSlot, SlotOfOtherType };
Q_DECLARE_METATYPE(WrongCall)

void TestNCopilotClient::wrongCallIsRefused_data()
{
    QTest::addColumn<WrongCall>("kind");
    QTest::newRow("other method") << WrongCall::Method;
    QTest::newRow("other argument type") << WrongCall::ArgumentType;
    QTest::newRow("argument without data") << WrongCall::NullArgument;
    QTest::newRow("other request kind") << WrongCall::RequestKind;
    QTest::newRow("no receiver") << WrongCall::NoReceiver;
    QTest::newRow("no such slot") << WrongCall::NoSuchSlot;
    QTest::newRow("slot with other parameters") << WrongCall::SlotOfOtherType;
}

void TestNCopilotClient::wrongCallIsRefused()
{
    QFETCH(WrongCall, kind);
    MiniHttpServer server;
    qputenv("NCOPILOT_SERVICE_URL", server.url().toUtf8());
    Channel channel = makeChannel();
    TestReceiver receiver;

    // Starts from a valid call. The switch below spoils a single part of it, so a refusal can be
    // put down to that part.
    ncopilot::NCopilotIpcArg arg;
    arg.method = QStringLiteral("__request__");
    arg.params.insert("data", QVariant(sampleBody()));
    arg.params.insert("ext", QVariant(uploadEnvelope()));
    const QString text = QStringLiteral("not an argument");
    QString method = QStringLiteral("copilotIpcCall");
    // Holds a pointer to arg, not a copy, so the change to arg.method in the RequestKind case
    // still reaches asyncCall.
    QGenericArgument argument = Q_ARG(const ncopilot::NCopilotIpcArg&, arg);
    QObject* target = &receiver;
    QString slot = QStringLiteral("onResult");
    switch (kind) {
    case WrongCall::Method:
        method = QStringLiteral("copilotCall");
        break;
    case WrongCall::ArgumentType:
        // Points to text, which is declared outside the switch so that it is still there when
        // asyncCall runs.
        argument = Q_ARG(QString, text);
        break;
    case WrongCall::NullArgument:
        // The type name is right and the data pointer is null, so checking the name alone would
        // not be enough to refuse this call.
        argument = QGenericArgument("const ncopilot::NCopilotIpcArg&", nullptr);
        break;
    case WrongCall::RequestKind:
        arg.method = QStringLiteral("__session__");
        break;
    case WrongCall::NoReceiver:
        target = nullptr;
        break;
    case WrongCall::NoSuchSlot:
        slot = QStringLiteral("onMissing");
        break;
    case WrongCall::SlotOfOtherType:
        // onOther() records a delivery as well, so an answer sent there by mistake would raise the
        // count checked at the end.
        slot = QStringLiteral("onOther");
        break;
    }
    // A refusal shows as an empty id. No answer follows it, unlike a request that is accepted but
    // cannot be sent.
    QCOMPARE(channel->asyncCall(method, argument, target, slot), QString());

    // A proper call afterwards is the only one the service sees and the only answer.
    const QString id = call(channel.get(), &receiver, sampleBody(), uploadEnvelope());
    QVERIFY(!id.isEmpty());
    QTRY_COMPARE(receiver.count(), 1);
    QCOMPARE(receiver.at(0).callId, id);
    QCOMPARE(server.requests().size(), 1);
    // Gives a late delivery from the refused call one more chance to arrive before the count is
    // checked again.
    QCoreApplication::processEvents();
    QCOMPARE(receiver.count(), 1);
}

// Each row has a call that asyncCall accepts but that cannot become a request. The expected text
// is the part of the message that names the culprit.
void TestNCopilotClient::unsendableRequestIsAnsweredAsFailure_data()
{
    QTest::addColumn<QString>("serviceUrl"); // empty: the test server
    QTest::addColumn<QVariantMap>("params");
    QTest::addColumn<QString>("expectedMessage");

    const QVariant body(sampleBody());
    // Captures body by reference, which works because the lambda is used in this function alone.
    auto params = [&body](const QJsonObject& envelope) {
        return QVariantMap { { "data", body }, { "ext", QVariant(envelope) } };
    };
    QJsonObject noPath = uploadEnvelope();
    noPath.remove("api_path");
    QTest::newRow("no api path") << QString() << params(noPath) << QStringLiteral("api_path");
    // The path lacks its leading slash.
    QTest::newRow("relative api path") << QString() << params(uploadEnvelope("office/v5/ai/ext/file/uploads"))
                                       << QStringLiteral("api_path");
    QTest::newRow("service url not http") << QStringLiteral("ftp://127.0.0.1:21") << params(uploadEnvelope())
                                          << QStringLiteral("ftp://127.0.0.1:21");
    QJsonObject injected = uploadEnvelope();
    // Sent as it stands, the line break would end this header and start a second one, X-Admin. The
    // test looks for that name at the server.
    injected.insert("api_header", QJsonObject { { "X-Client-Entrance", "aigc\r\nX-Admin: yes" } });
    QTest::newRow("header value with line break")
        << QString() << params(injected) << QStringLiteral("X-Client-Entrance");
    QJsonObject badName = uploadEnvelope();
    badName.insert("api_header", QJsonObject { { "Bad Name", "x" } });
    QTest::newRow("header name with space") << QString() << params(badName) << QStringLiteral("Bad Name");
    QJsonObject badMethod = uploadEnvelope();
    badMethod.insert("api_method", "PO ST");
    QTest::newRow("method not a token") << QString() << params(badMethod) << QStringLiteral("api_method");
    // The text reads like an object, but the variant holds a string, and that is what counts.
    QTest::newRow("body not an object")
        << QString() << QVariantMap { { "data", QStringLiteral("{}") }, { "ext", QVariant(uploadEnvelope()) } }
        << QStringLiteral("\"data\"");
    QTest::newRow("no envelope") << QString() << QVariantMap { { "data", body } } << QStringLiteral("\"ext\"");
}

void TestNCopilotClient::unsendableRequestIsAnsweredAsFailure()
{
    QFETCH(QString, serviceUrl);
    QFETCH(QVariantMap, params);
    QFETCH(QString, expectedMessage);

    MiniHttpServer server;
    qputenv("NCOPILOT_SERVICE_URL", (serviceUrl.isEmpty() ? server.url() : serviceUrl).toUtf8());
    Channel channel = makeChannel();
    TestReceiver receiver;
    const QString id = callWithParams(channel.get(), &receiver, params);
    // The call gets an id like a proper one, and its failure comes to the slot with code -4.
    // Callers thus need both paths: an empty id and an error in the answer.
    QVERIFY(!id.isEmpty());
    QTRY_COMPARE(receiver.count(), 1);
    QCOMPARE(receiver.at(0).callId, id);
    QVERIFY(!receiver.at(0).duringAsyncCall);
    const QVariantMap results = resultOf(receiver).results;
    QCOMPARE(results.value("error_code").toInt(), -4);
    QVERIFY2(results.value("error_msg").toString().contains(expectedMessage),
        qPrintable(results.value("error_msg").toString()));

    // Set after the channel was made. In the row with the ftp address the next call can reach the
    // server only if the channel reads the variable again, and in all rows it shows that a failed
    // request leaves the channel usable.
    qputenv("NCOPILOT_SERVICE_URL", server.url().toUtf8());
    call(channel.get(), &receiver, sampleBody(), uploadEnvelope());
    QTRY_COMPARE(receiver.count(), 2);
    // Only the proper call reached the service.
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(!server.requests().first().headers.contains("x-admin"));
}

void TestNCopilotClient::destroyedReceiverGetsNothing()
{
    MiniHttpServer server;
    qputenv("NCOPILOT_SERVICE_URL", server.url().toUtf8());
    Channel channel = makeChannel();
    TestReceiver survivor;
    QList<QString> goneCalls;
    // A bare pointer, because the test deletes it halfway. It is gone before the event loop runs,
    // so its call is still open at that moment.
    auto* gone = new TestReceiver;
    connect(gone, &TestReceiver::delivered, this, [&goneCalls]() { goneCalls.append(QStringLiteral("delivered")); });
    const QString goneId = call(channel.get(), gone, sampleBody(), uploadEnvelope());
    const QString survivorId = call(channel.get(), &survivor, sampleBody(), uploadEnvelope());
    QVERIFY(!goneId.isEmpty());
    delete gone;

    // There is no receiver left to count deliveries, so the end of this call is taken from the
    // transfer reports.
    QTRY_VERIFY(isDone(goneId));
    QTRY_COMPARE(survivor.count(), 1);
    QCOMPARE(survivor.at(0).callId, survivorId);
    // Flushes what is still queued, so that a delivery on its way would be noticed before the
    // check below.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QVERIFY(goneCalls.isEmpty());
    // Deleting the receiver does not take back its request: both calls reach the server.
    QCOMPARE(server.requests().size(), 2);
}

void TestNCopilotClient::destroyingChannelAbortsOutstandingCall_data()
{
    QTest::addColumn<bool>("waitForRequest");
    QTest::newRow("request at the service") << true;
    QTest::newRow("before the event loop ran") << false;
}

void TestNCopilotClient::destroyingChannelAbortsOutstandingCall()
{
    QFETCH(bool, waitForRequest);
    MiniHttpServer server;
    // Only the first request is held; the fence call below is answered.
    int requestsSeen = 0;
    // In the first row request 0 is held and request 1, the fence, gets its answer. In the second
    // row waitForRequest is false, the counter is not touched and nothing is held.
    server.setResponder([waitForRequest, &requestsSeen](const MiniHttpServer::Request&) {
        MiniHttpServer::Reply reply;
        if (waitForRequest && requestsSeen++ == 0)
            reply.mode = MiniHttpServer::Mode::Hold;
        return reply;
    });
    qputenv("NCOPILOT_SERVICE_URL", server.url().toUtf8());
    Channel channel = makeChannel();
    TestReceiver receiver;
    const QString id = call(channel.get(), &receiver, sampleBody(), uploadEnvelope());
    QVERIFY(!id.isEmpty());
    // Makes sure the call is really at the server before the channel goes. The other row skips
    // this and destroys the channel before the event loop has run at all.
    if (waitForRequest) {
        QTRY_COMPARE(server.requests().size(), 1);
        QCOMPARE(server.openConnections(), 1);
    }
    channel.reset();
    if (waitForRequest) // the connection is dropped, not left to hang
        QTRY_COMPARE(server.openConnections(), 0);

    // A call on another channel makes a full round; the destroyed one's would
    // have come back by then as well.
    Channel other = makeChannel();
    TestReceiver fence;
    call(other.get(), &fence, sampleBody(), uploadEnvelope());
    QTRY_COMPARE(fence.count(), 1);
    QCoreApplication::processEvents();
    QCOMPARE(receiver.count(), 0);
    const QList<TransferReport> reports = reportsOf(id);
    // An aborted call may have reported progress or nothing at all, but it must not report that it
    // is done.
    QVERIFY(reports.isEmpty() || !reports.last().done);
}

void TestNCopilotClient::callIdsDifferAndMatchTheirAnswers()
{
    MiniHttpServer server;
    server.setResponder([](const MiniHttpServer::Request& request) {
        MiniHttpServer::Reply reply;
        reply.body = QJsonDocument(QJsonObject { { "echo", QJsonDocument::fromJson(request.body).object() } })
                         .toJson(QJsonDocument::Compact);
        return reply;
    });
    qputenv("NCOPILOT_SERVICE_URL", server.url().toUtf8());
    Channel first = makeChannel();
    Channel second = makeChannel();
    TestReceiver receiver;
    QHash<QString, int> numberOfCall;
    // Three calls go out on the first channel and the fourth on the second without waiting for
    // answers, so all four are open together. Their ids must differ across channels too.
    for (int i = 0; i < 4; ++i) {
        INCopilotRequestChannel* channel = i < 3 ? first.get() : second.get();
        const QString id = call(channel, &receiver, QJsonObject { { "chunk_number", i } }, uploadEnvelope());
        QVERIFY(!id.isEmpty());
        QVERIFY2(!numberOfCall.contains(id), qPrintable(id));
        numberOfCall.insert(id, i);
    }
    QTRY_COMPARE(receiver.count(), 4);
    QSet<QString> answered;
    // Answers may come in any order, so each is looked up by its id. The echoed number must then
    // be the one that was sent under that id.
    for (const TestReceiver::Delivery& delivery : receiver.deliveries()) {
        QVERIFY(numberOfCall.contains(delivery.callId));
        answered.insert(delivery.callId);
        const QJsonObject data = QJsonDocument::fromJson(delivery.result.results.value("data").toString().toUtf8())
                                     .object();
        QCOMPARE(data.value("echo").toObject().value("chunk_number").toInt(-1), numberOfCall.value(delivery.callId));
    }
    // Four deliveries with four different ids mean that each call was answered once.
    QCOMPARE(answered.size(), 4);
}

void TestNCopilotClient::answerArrivesInReceiversThread()
{
    MiniHttpServer server;
    qputenv("NCOPILOT_SERVICE_URL", server.url().toUtf8());
    Channel channel = makeChannel();
    QThread worker;
    worker.start();
    // Has no parent, since an object with a parent cannot be moved to another thread. The channel
    // stays in the test's thread, so the answer has to cross over to the worker.
    auto* receiver = new TestReceiver;
    receiver->moveToThread(&worker);
    const QString id = call(channel.get(), receiver, sampleBody(), uploadEnvelope());
    QTRY_COMPARE(receiver->count(), 1);
    QCOMPARE(receiver->at(0).callId, id);
    QCOMPARE(receiver->at(0).thread, &worker);
    QVERIFY(!receiver->at(0).result.results.contains("error_code"));
    // The receiver belongs to the worker, so it is deleted there and not from the test. The
    // connection must be made before quit(), as finished is emitted while the thread winds up.
    connect(&worker, &QThread::finished, receiver, &QObject::deleteLater);
    QSignalSpy destroyed(receiver, &QObject::destroyed);
    worker.quit();
    // The thread has to be over before the QThread object goes out of scope, because destroying
    // one that still runs ends the program.
    QVERIFY(worker.wait(5000));
    QTRY_COMPARE(destroyed.count(), 1);
}

void TestNCopilotClient::fpcEntryCallbacksFollowTheirContext()
{
    Channel channel = makeChannel();
    QObject first;
    auto* second = new QObject;
    int firstCalls = 0;
    int secondCalls = 0;
    // Both callbacks on the same context stay registered: one notification adds 1 and 10, which
    // gives the 11 below.
    channel->registerFpcEntryConfigCallback(&first, [&firstCalls]() { ++firstCalls; });
    channel->registerFpcEntryConfigCallback(&first, [&firstCalls]() { firstCalls += 10; });
    channel->registerFpcEntryConfigCallback(second, [&secondCalls]() { ++secondCalls; });
    // A callback without a context must not be called. If it were, secondCalls would be 101 and
    // not 1.
    channel->registerFpcEntryConfigCallback(nullptr, [&secondCalls]() { secondCalls += 100; });

    m_notify();
    QCOMPARE(firstCalls, 11);
    QCOMPARE(secondCalls, 1);

    // Another lambda of the same kind stands for the registered ones.
    channel->unregisterFpcEntryConfigCallback(&first, []() {});
    // That one call removed both callbacks of the first context, so firstCalls stays at 11. The
    // second context is untouched and its count goes from 1 to 2.
    m_notify();
    QCOMPARE(firstCalls, 11);
    QCOMPARE(secondCalls, 2);

    // Deleting the context is enough to end its callback, without unregistering it.
    delete second;
    m_notify();
    QCOMPARE(secondCalls, 2);

    // A destroyed channel calls nothing any more.
    channel->registerFpcEntryConfigCallback(&first, [&firstCalls]() { ++firstCalls; });
    // The callback registered just above has a context that still lives, so the count can stay at
    // 11 only because the channel is gone.
    channel.reset();
    m_notify();
    QCOMPARE(firstCalls, 11);
}

void TestNCopilotClient::transferObserverFollowsEachCall_data()
{
    QTest::addColumn<bool>("serviceUp");
    QTest::addColumn<int>("payloadBytes");
    QTest::newRow("upload part of 3 MiB answered") << true << 3 * 1024 * 1024;
    QTest::newRow("small call answered") << true << 16;
    QTest::newRow("refused") << false << 1024;
}

void TestNCopilotClient::transferObserverFollowsEachCall()
{
    QFETCH(bool, serviceUp);
    QFETCH(int, payloadBytes);

    auto server = std::make_unique<MiniHttpServer>();
    qputenv("NCOPILOT_SERVICE_URL", server->url().toUtf8());
    // Without its server the port refuses the connection. The URL was read from the server first,
    // because it cannot be asked for afterwards.
    if (!serviceUp)
        server.reset();
    Channel channel = makeChannel();
    TestReceiver receiver;
    const QJsonObject body { { "upload_id", "u-1" }, { "chunk_number", 1 },
        { "data", QString(payloadBytes, QLatin1Char('Q')) } };
    // The size of the compact JSON text. The reports must give it as their total, which also means
    // that the body is sent in this form and without extra white space.
    const qint64 bodySize = QJsonDocument(body).toJson(QJsonDocument::Compact).size();
    const QString id = call(channel.get(), &receiver, body, uploadEnvelope("/office/v5/ai/ext/file/uploads/parts"));
    QTRY_COMPARE(receiver.count(), 1);

    // Read as soon as the answer has arrived, so the final report has to be recorded by then.
    const QList<TransferReport> reports = reportsOf(id);
    // At least an opening report with 0 bytes sent and a closing one, even if the connection is
    // refused.
    QVERIFY(reports.size() >= 2);
    QCOMPARE(reports.first().bytesSent, 0);
    qint64 sent = 0;
    for (int i = 0; i < reports.size(); ++i) {
        const TransferReport& report = reports.at(i);
        QCOMPARE(report.apiPath, QStringLiteral("/office/v5/ai/ext/file/uploads/parts"));
        QCOMPARE(report.bytesTotal, bodySize);
        // Progress may stand still but not go back, and done must be set on the last report and on
        // none before it.
        QVERIFY(report.bytesSent >= sent);
        sent = report.bytesSent;
        QCOMPARE(report.done, i == reports.size() - 1);
    }
    const TransferReport last = reports.last();
    if (serviceUp) {
        QCOMPARE(last.errorCode, 0);
        QCOMPARE(last.bytesSent, bodySize);
        QCOMPARE(server->requests().first().body.size(), int(bodySize));
    } else {
        QCOMPARE(last.errorCode, -2);
        // The observer and the receiver must be told the same error for the same call.
        QCOMPARE(last.errorCode, resultOf(receiver).results.value("error_code").toInt());
    }
}

// Creates a QCoreApplication without a GUI, so the tests have an event loop and need no display.
QTEST_GUILESS_MAIN(TestNCopilotClient)

#include "tst_ncopilotclient.moc"
