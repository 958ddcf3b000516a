/*
 * Runs the recognizer against a fake copilot channel that records calls and delivers the answers a
 * test picks. A refusal is signalled before recognize returns, whereas an answer from the channel
 * arrives later, so the tests spy on both signals and wait with the QTRY macros. Calls are
 * addressed by index in the order they were made, and answers are matched to requests by call id.
 * The fake is shared by the test functions and is reset before each of them.
 */
#include "aiserver/npdfaibmformatrecognizer.h"

#include "copilot/ncopilotclientrequestproxy.h"
#include "fakecopilotcontrol.h"
#include "logcapture.h"
#include "nrt.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QtTest>

namespace {
// Serves both as the path expected in the envelope and as the key under which results() registers
// its answer.
const QString kFormatPath = QStringLiteral("/office/v5/ai/generator/document/format");
const QString kLogModule = QStringLiteral("npdfaibookmark");
}

class TestNPdfAIBMFormatRecognizer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void bodyAndEnvelope();
    void refusedRequests_data();
    void refusedRequests();
    void withoutProxy();
    void results_data();
    void results();
    void foreignIdsAreIgnored();
    void laterRequestReplacesEarlier();
    void oneAnswerPerRequest();
    void channelTakesNoCall();

private:
    FakeCopilotControl* m_fake = nullptr;
};

void TestNPdfAIBMFormatRecognizer::initTestCase()
{
    nrt::setAppName(QStringLiteral("pdfhost"));
    // When initTestCase fails, Qt Test runs none of the test functions, so a fake that cannot be
    // loaded is reported once.
    QVERIFY(FakeCopilotControl::load());
}

// Qt Test calls this before each test function and each data row. The tests count calls from zero
// and address them by index, and some set a handler or empty call ids on the shared fake, which
// must not carry over.
void TestNPdfAIBMFormatRecognizer::init()
{
    m_fake = FakeCopilotControl::load();
    QVERIFY(m_fake);
    m_fake->reset();
}

// Pins down the complete request: the envelope that tells the channel where and how to send it,
// and the body that goes to the service.
void TestNPdfAIBMFormatRecognizer::bodyAndEnvelope()
{
    NPdfAIBMFormatRecognizer recognizer;
    const QString id = recognizer.recognize(QStringLiteral("report.pdf"), QStringLiteral("file-42"));
    QVERIFY(!id.isEmpty());
    QCOMPARE(m_fake->callCount(), 1);
    const FakeCopilotCall call = m_fake->call(0);
    QCOMPARE(call.id, id);
    // The slot is handed over as a name, so renaming it in the class means changing the string as
    // well.
    QCOMPARE(call.slotName, QStringLiteral("onRecognizeResult"));
    QCOMPARE(call.receiver.data(), &recognizer);
    // The envelope is compared as a whole, so an additional key fails the test just as a missing
    // one does.
    const QJsonObject expectedEnvelope {
        { "api_path", kFormatPath },
        { "api_method", "POST" },
        { "use_http", true },
        { "api_header", QJsonObject { { "X-Client-Entrance", "aigc" } } },
        { "enable_v5", true },
    };
    QCOMPARE(call.ext, expectedEnvelope);
    // The whole body, key for key and type for type (QJsonValue equality compares types).
    const QJsonObject expectedBody {
        { "business_info",
            QJsonObject {
                { "billing_info",
                    QJsonObject { { "product_name", "zyl-pdfhost-pc" }, { "intention_code", "zyl_pdf_catalogue_conver" } } },
                { "audit_info", QJsonObject { { "scene", "" }, { "from", "" } } },
            } },
        { "session_info",
            QJsonObject {
                { "session_id", "" },
                { "message", QJsonObject { { "role", "" }, { "content_type", "" }, { "content", "" } } },
                { "refs", QJsonArray() },
                { "attr", QJsonObject { { "id", "" }, { "version", 0 }, { "type", "" }, { "metadata", QJsonObject() } } },
            } },
        { "theme_params",
            QJsonObject { { "theme_id", "file-42" }, { "theme_origin", "upload" }, { "theme_name", "report.pdf" },
                { "theme_version", 0 } } },
        { "doc_params", QJsonObject { { "format_type", "catalog" }, { "original_type", "general" }, { "with_head_tail", false } } },
        { "stream", false },
        { "close_cache", false },
    };
    // The file id appears as theme_id and the file name as theme_name. business_info carries
    // filled billing values and empty audit values, while session_info consists of defaults.
    QCOMPARE(call.data, expectedBody);
    QVERIFY(call.data.value("stream").isBool());
    QVERIFY(call.data.value("doc_params").toObject().value("with_head_tail").isBool());
    QVERIFY(call.data.value("theme_params").toObject().value("theme_version").isDouble());
}

// One missing argument is enough for a refusal; the three rows expect the same error.
void TestNPdfAIBMFormatRecognizer::refusedRequests_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("uploadFileId");
    QTest::newRow("no file name") << QString() << "file-1";
    QTest::newRow("no upload file id") << "a.pdf" << QString();
    QTest::newRow("neither") << QString() << QString();
}

// A refusal shows in two ways: recognize returns an empty id, and recognizeFailed fires with code
// -1. The spy is read without waiting, so a signal emitted later through the event loop would fail
// the test.
void TestNPdfAIBMFormatRecognizer::refusedRequests()
{
    QFETCH(QString, fileName);
    QFETCH(QString, uploadFileId);
    NPdfAIBMFormatRecognizer recognizer;
    QSignalSpy failed(&recognizer, &NPdfAIBMFormatRecognizer::recognizeFailed);
    QVERIFY(recognizer.recognize(fileName, uploadFileId).isEmpty());
    QCOMPARE(failed.count(), 1); // before recognize returned
    QCOMPARE(failed.first(), (QVariantList { -1, QStringLiteral("file name or id is empty") }));
    // The arguments are checked before anything is handed to the channel.
    QCOMPARE(m_fake->callCount(), 0);
}

void TestNPdfAIBMFormatRecognizer::withoutProxy()
{
    NPdfAIBMFormatRecognizer recognizer;
    // The proxy is a child object of the recognizer. Deleting it from outside means the recognizer
    // has to notice the loss and report it instead of using a dangling pointer.
    delete recognizer.findChild<NCopilotClientRequestProxy*>();
    QSignalSpy failed(&recognizer, &NPdfAIBMFormatRecognizer::recognizeFailed);
    QVERIFY(recognizer.recognize("a.pdf", "file-1").isEmpty());
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first(), (QVariantList { -1, QStringLiteral("request object is nullptr") }));
    QCOMPARE(m_fake->callCount(), 0);
}

// Each row gives the result map the channel returns, whether that counts as a success, and the two
// arguments expected from the matching signal: path and formatting array on success, code and
// message on failure.
void TestNPdfAIBMFormatRecognizer::results_data()
{
    QTest::addColumn<QVariantMap>("results");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QVariantList>("arguments");
    const QJsonArray formatting { QJsonObject { { "tag_code", "catalog_h1" }, { "ids", QJsonArray { "b1", "b2" } } } };
    // The payload is a JSON document serialized to text, because the data entry of the result map
    // is a string and not a nested object.
    const QString data = QString::fromUtf8(
        QJsonDocument(QJsonObject { { "pdf_ndc_path", "http://127.0.0.1:1/ndc/1" }, { "formatting_data", formatting } })
            .toJson(QJsonDocument::Compact));
    QTest::newRow("success") << QVariantMap { { "data", data } } << true
                             << QVariantList { "http://127.0.0.1:1/ndc/1", QVariant::fromValue(formatting) };
    QTest::newRow("success, error_code 0") << QVariantMap { { "data", data }, { "error_code", 0 } } << true
                                           << QVariantList { "http://127.0.0.1:1/ndc/1", QVariant::fromValue(formatting) };
    // Valid JSON of the wrong shape is still a success, with an empty path and an empty array.
    QTest::newRow("data not an object") << QVariantMap { { "data", "[1,2]" } } << true
                                        << QVariantList { QString(), QVariant::fromValue(QJsonArray()) };
    // Each value is checked for its own type: a number as path and an object as formatting data
    // both fall back to empty.
    QTest::newRow("wrong value types")
        << QVariantMap { { "data", "{\"pdf_ndc_path\": 5, \"formatting_data\": {\"a\": 1}}" } } << true
        << QVariantList { QString(), QVariant::fromValue(QJsonArray()) };
    // Text that is no number at all does not count as an error code, so the message is ignored and
    // the data is used.
    QTest::newRow("non-numeric error_code counts as 0")
        << QVariantMap { { "data", data }, { "error_code", "E42" }, { "error_message", "odd" } } << true
        << QVariantList { "http://127.0.0.1:1/ndc/1", QVariant::fromValue(formatting) };
    // When both message keys are present, error_message is the one reported.
    QTest::newRow("service error")
        << QVariantMap { { "error_code", 500 }, { "error_message", "recognition failed" }, { "error_msg", "other" } } << false
        << QVariantList { 500, "recognition failed" };
    // A code sent as text is parsed, so "40001" arrives as the number 40001.
    QTest::newRow("service error as text") << QVariantMap { { "error_code", "40001" }, { "error_message", "quota" } } << false
                                           << QVariantList { 40001, "quota" };
    // Numbers that no 32-bit parse takes are failures all the same.
    QTest::newRow("fractional code") << QVariantMap { { "data", data }, { "error_code", 500.5 }, { "error_message", "half" } }
                                     << false << QVariantList { -1, "half" };
    // 4294967303 is 2^32 + 7. Cutting it to 32 bits would report code 7, so the expected code is
    // -1, and the data that is also present must not turn the result into a success.
    QTest::newRow("code past 32 bits")
        << QVariantMap { { "data", data }, { "error_code", 4294967303.0 }, { "error_message", "wide" } } << false
        << QVariantList { -1, "wide" };
    // Unlike "E42" above, this text is a number, only one too large for 32 bits, so it stays a
    // failure.
    QTest::newRow("code past 32 bits as text")
        << QVariantMap { { "data", data }, { "error_code", "4294967303" }, { "error_message", "wide" } } << false
        << QVariantList { -1, "wide" };
    // 5e2 is a double with the whole value 500, so the code is kept and not replaced by -1.
    QTest::newRow("whole code in exponent form") << QVariantMap { { "error_code", 5e2 }, { "error_message", "e" } } << false
                                                 << QVariantList { 500, "e" };
    // Zero means success whether it arrives as an integer or as a double.
    QTest::newRow("zero as a real number") << QVariantMap { { "data", data }, { "error_code", 0.0 } } << true
                                           << QVariantList { "http://127.0.0.1:1/ndc/1", QVariant::fromValue(formatting) };
}

void TestNPdfAIBMFormatRecognizer::results()
{
    QFETCH(QVariantMap, results);
    QFETCH(bool, success);
    QFETCH(QVariantList, arguments);
    ncopilot::NCopilotIpcResult result;
    result.results = results;
    // Registered before recognize is called, so the request finds its answer waiting. The lambda
    // captures the result by value.
    m_fake->setHandler(kFormatPath, [result](const FakeCopilotCall&) { return FakeCopilotAnswer::withResult(result); });
    LogCapture log;
    NPdfAIBMFormatRecognizer recognizer;
    QSignalSpy failed(&recognizer, &NPdfAIBMFormatRecognizer::recognizeFailed);
    QSignalSpy succeeded(&recognizer, &NPdfAIBMFormatRecognizer::recognizeSuccess);
    recognizer.recognize("a.pdf", "file-1");
    // Waits for either signal, so an answer of the wrong kind fails on the next line at once
    // instead of running into the timeout.
    QTRY_COMPARE(failed.count() + succeeded.count(), 1);
    QCOMPARE(succeeded.count(), success ? 1 : 0);
    const QVariantList emitted = success ? succeeded.first() : failed.first();
    QCOMPARE(emitted.size(), 2);
    // The first argument is a path on success and an integer code on failure; comparing both as
    // text covers the two cases, with -1 becoming "-1".
    QCOMPARE(emitted.at(0).toString(), arguments.at(0).toString());
    if (success)
        QCOMPARE(emitted.at(1).value<QJsonArray>(), arguments.at(1).value<QJsonArray>());
    else
        QCOMPARE(emitted.at(1).toString(), arguments.at(1).toString());
    // Logged for failures as well.
    QCOMPARE(log.messages(kLogModule), QStringList { "format request success" });
}

// An answer under an id that the recognizer did not get from its own call must have no effect,
// whether it carries data or an error.
void TestNPdfAIBMFormatRecognizer::foreignIdsAreIgnored()
{
    LogCapture log;
    NPdfAIBMFormatRecognizer recognizer;
    QSignalSpy failed(&recognizer, &NPdfAIBMFormatRecognizer::recognizeFailed);
    QSignalSpy succeeded(&recognizer, &NPdfAIBMFormatRecognizer::recognizeSuccess);
    recognizer.recognize("a.pdf", "file-1");
    QVERIFY(m_fake->deliver(0, FakeCopilotAnswer::dataResult({ { "pdf_ndc_path", "x" } }), "foreign"));
    QVERIFY(m_fake->deliver(0, FakeCopilotAnswer::errorResult(1, "x"), "foreign"));
    // Waiting until nothing is pending matters here: checking for zero signals before the answers
    // have arrived would prove nothing.
    QTRY_COMPARE(m_fake->pendingDeliveries(), 0);
    QCOMPARE(m_fake->deliveredCount(), 2);
    QCOMPARE(failed.count() + succeeded.count(), 0);
    // The log stays empty too, so the id has to be compared before the line that results() expects
    // is written.
    QVERIFY(log.lines().isEmpty());
}

// One recognizer serves one request at a time: a new call to recognize makes the previous id
// obsolete.
void TestNPdfAIBMFormatRecognizer::laterRequestReplacesEarlier()
{
    NPdfAIBMFormatRecognizer recognizer;
    QSignalSpy succeeded(&recognizer, &NPdfAIBMFormatRecognizer::recognizeSuccess);
    const QString first = recognizer.recognize("a.pdf", "file-1");
    const QString second = recognizer.recognize("a.pdf", "file-2");
    // Equal ids would make the two answers impossible to tell apart.
    QVERIFY(first != second);
    // Answered in reverse order: only the latest request's answer counts.
    QVERIFY(m_fake->release(1, FakeCopilotAnswer::dataResult({ { "pdf_ndc_path", "second" } })));
    QVERIFY(m_fake->release(0, FakeCopilotAnswer::dataResult({ { "pdf_ndc_path", "first" } })));
    QTRY_COMPARE(m_fake->pendingDeliveries(), 0);
    // A count of 2 would mean that the answer to the first request was still accepted after it had
    // been replaced.
    QCOMPARE(succeeded.count(), 1);
    QCOMPARE(succeeded.first().at(0).toString(), QStringLiteral("second"));
}

// The first answer uses up the request. Afterwards the same answer arrives again, followed by an
// error, and neither may reach the caller.
void TestNPdfAIBMFormatRecognizer::oneAnswerPerRequest()
{
    LogCapture log;
    NPdfAIBMFormatRecognizer recognizer;
    QSignalSpy failed(&recognizer, &NPdfAIBMFormatRecognizer::recognizeFailed);
    QSignalSpy succeeded(&recognizer, &NPdfAIBMFormatRecognizer::recognizeSuccess);
    recognizer.recognize("a.pdf", "file-1");
    const auto answer = FakeCopilotAnswer::dataResult({ { "pdf_ndc_path", "p" } });
    QVERIFY(m_fake->release(0, answer));
    QVERIFY(m_fake->deliver(0, answer));
    QVERIFY(m_fake->deliver(0, FakeCopilotAnswer::errorResult(7, "late")));
    QTRY_COMPARE(m_fake->pendingDeliveries(), 0);
    QCOMPARE(succeeded.count(), 1);
    // A caller that has been told of a success must not be told of a failure for the same request
    // later.
    QCOMPARE(failed.count(), 0);
    // A single log line shows that the extra answers are dropped before logging and not just
    // before the signal.
    QCOMPARE(log.messages(kLogModule).size(), 1);
}

// Covers a channel that accepts the call but hands back an empty id. recognize then returns an
// empty id as it does for a refusal, but without a signal, so a caller has to look at the return
// value as well.
void TestNPdfAIBMFormatRecognizer::channelTakesNoCall()
{
    m_fake->setEmptyCallIds(true);
    NPdfAIBMFormatRecognizer recognizer;
    QSignalSpy failed(&recognizer, &NPdfAIBMFormatRecognizer::recognizeFailed);
    QSignalSpy succeeded(&recognizer, &NPdfAIBMFormatRecognizer::recognizeSuccess);
    QVERIFY(recognizer.recognize("a.pdf", "file-1").isEmpty());
    // The call did reach the channel, which sets this case apart from refusedRequests, where the
    // count stays 0.
    QCOMPARE(m_fake->callCount(), 1);
    QCOMPARE(failed.count() + succeeded.count(), 0);
}

QTEST_MAIN(TestNPdfAIBMFormatRecognizer)
#include "tst_npdfaibmformatrecognizer.moc"
