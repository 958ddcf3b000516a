// Whole recognition runs through the shipped module, driven the way the host drives
// it: the module is loaded through the plug-in registry, its instance object is found
// by name and invoked through the meta-object system, service calls go to the fake
// copilot library and the ndc document comes from a local HTTP server.

#include "callbackrecorder.h"
#include "ndctestserver.h"
#include "plugintesthost.h"
#include "recordingpdfdocument.h"

#include "fakecopilotcontrol.h"
#include "inpdfdocument.h"
#include "ncopilotipc.h"
#include "ndcinfoc.h"
#include "npluginmanager.h"
#include "nrt.h"
#include "nxloggerlite.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
// These service paths are the keys for scripting the fake and for finding held calls again, so a
// handler and a later heldCallFor() have to use the same constant.
const QString kUploadPath = QStringLiteral("/office/v5/ai/ext/file/uploads");
const QString kPartsPath = QStringLiteral("/office/v5/ai/ext/file/uploads/parts");
const QString kCompletePath = QStringLiteral("/office/v5/ai/ext/file/uploads/complete");
const QString kFormatPath = QStringLiteral("/office/v5/ai/generator/document/format");
const QString kNdcPath = QStringLiteral("/ndc/document.json");
const QString kMethod = QStringLiteral("onRecognized");
const QString kStopReason = QStringLiteral("user closed the document");
// The scripted upload answer passes this on as chunk_size. The 200-byte file then splits into 64 +
// 64 + 64 + 8 bytes, which gives the four part calls that successWritesOutline() expects.
const int kChunkSize = 64;
const int kFileSize = 200; // four parts of at most 64 bytes

// The box has a fixed size of 4000 by 300 from its corner. The corner x1, y1 is what shows up
// again in the expected outline points; the id is what formattingData() refers to.
QJsonObject block(const QString& id, int page, int x1, int y1, const QString& text)
{
    return QJsonObject {
        { QStringLiteral("id"), id },
        { QStringLiteral("page_index"), page },
        { QStringLiteral("bounding_box"),
            QJsonObject { { QStringLiteral("x1"), x1 }, { QStringLiteral("y1"), y1 },
                { QStringLiteral("x2"), x1 + 4000 }, { QStringLiteral("y2"), y1 + 300 } } },
        { QStringLiteral("para"),
            QJsonObject { { QStringLiteral("runs"), QJsonArray { QJsonObject { { QStringLiteral("text"), text } } } } } },
    };
}

// Two pages of A4 (in twentieths of a point), two chapters and a section.
QByteArray ndcDocument()
{
    // One page object serves for both pages, so the same height, 16838 / 20 = 841.9 points,
    // applies to each heading when its vertical position is turned round.
    const QJsonObject page { { QStringLiteral("rotate"), 0 },
        { QStringLiteral("size"), QJsonObject { { QStringLiteral("width"), 11906 }, { QStringLiteral("height"), 16838 } } } };
    const QJsonObject document {
        { QStringLiteral("prop"), QJsonObject { { QStringLiteral("page_props"), QJsonArray { page, page } } } },
        { QStringLiteral("tree"),
            QJsonObject { { QStringLiteral("blocks"),
                QJsonArray { block(QStringLiteral("1"), 0, 1440, 2000, QStringLiteral("Chapter 1")),
                    block(QStringLiteral("2"), 0, 1440, 4000, QStringLiteral("Body text")),
                    block(QStringLiteral("3"), 0, 2000, 6000, QStringLiteral("Section 1.1")),
                    block(QStringLiteral("4"), 1, 1440, 1440, QStringLiteral("Chapter 2")) } } } },
    };
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

// Refers to the blocks of ndcDocument() by id. Blocks 1 and 4 become level 1 and block 3 level 2,
// while block 2 is plain text and must not reach the outline. The ids are grouped by tag, so block
// 4 is named before block 3; the expected outline still follows the order of the document.
QJsonArray formattingData()
{
    return QJsonArray {
        QJsonObject { { QStringLiteral("tag_code"), QStringLiteral("catalog_h1") },
            { QStringLiteral("ids"), QJsonArray { QStringLiteral("1"), QStringLiteral("4") } } },
        QJsonObject { { QStringLiteral("tag_code"), QStringLiteral("catalog_h2") },
            { QStringLiteral("ids"), QJsonArray { QStringLiteral("3") } } },
        QJsonObject { { QStringLiteral("tag_code"), QStringLiteral("text") },
            { QStringLiteral("ids"), QJsonArray { QStringLiteral("2") } } },
    };
}

// The points follow from the block corners, with y counted from the bottom of the page. Chapter 1
// at (1440, 2000) gives 1440 / 20 = 72.0 and 841.9 - 2000 / 20 = 741.9. Section 1.1 at (2000,
// 6000) gives 100.0 and 841.9 - 300 = 541.9, and Chapter 2 at y 1440 gives 841.9 - 72 = 769.9.
const QStringList kExpectedOutline {
    QStringLiteral("1 Chapter 1 p0 (72.0, 741.9)"),
    QStringLiteral("2 Section 1.1 p0 (100.0, 541.9)"),
    QStringLiteral("1 Chapter 2 p1 (72.0, 769.9)"),
};

// One event as the tests compare it: name, then the fields that tell the events of
// one run apart.
QString eventSummary(const NDcInfoC::Event& event)
{
    // A missing field reads as an empty string, so "[]" here does not tell an absent field from an
    // empty one. usageEventFields() checks the presence of fields separately.
    const QHash<QString, QString>& f = event.fields;
    if (event.name == QLatin1String("ai_requestresult"))
        return QStringLiteral("%1 %2 [%3]").arg(event.name, f.value(QStringLiteral("result")), f.value(QStringLiteral("failReason")));
    if (event.name == QLatin1String("ai_finishrequest"))
        return QStringLiteral("%1 %2 [%3]").arg(event.name, f.value(QStringLiteral("scene")), f.value(QStringLiteral("discontinue_type")));
    return event.name;
}

INPdfDocument* asHostDocument(RecordingPdfDocument* document)
{
    return document;
}

// Where a run is held while a test stops it or unloads the module.
enum class Stage { Upload, Recognition, Download };
}
// Lets QVariant hold the enum, which addColumn() and QFETCH need. The macro specializes a Qt
// template and therefore has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Stage)

class TestPlugin : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    // Qt Test runs init() and cleanup() around each test function, and around each data row of
    // one, so every row gets a freshly loaded module and a server of its own.
    void init();
    void cleanup();

    void registersInstanceObject();
    void exportsNoSymbols();

    void successWritesOutline_data();
    void successWritesOutline();
    void usageEventFields();
    void usageEventsWithoutSink();
    void usageEventsWithoutPluginEntry();

    void failureAnswersFalse_data();
    void failureAnswersFalse();

    void stopAtStage_data();
    void stopAtStage();
    void stopThenLateResult_data();
    void stopThenLateResult();
    void stopWithoutRun();
    void stopReachesARunWithoutCallbackObject();
    void stopFromInsideCallback();

    void destroyedCallbackObject();
    void callbackMethodNotCallable_data();
    void callbackMethodNotCallable();
    void nullDocument_data();
    void nullDocument();
    void overlappingRunsForOneCallbackObject();
    void newRunFromInsideCallback();

    void unloadWithRunsInProgress();

private:
    void scriptService(const QString& ndcUrl);
    std::unique_ptr<RecordingPdfDocument> newDocument();
    QStringList moduleLog() const;
    QStringList eventSummaries() const;
    int heldCallFor(const QString& apiPath) const;
    bool waitForStage(Stage stage);
    bool waitForNoTasks();
    ncopilot::NCopilotIpcResult answerFor(const QString& apiPath) const;
    FakeCopilotControl::Handler holdHandler();

    QTemporaryDir m_dir;
    QString m_pdfPath;
    FakeCopilotControl* m_fake = nullptr;
    // Not fixed for the whole run: usageEventsWithoutSink() disables the sink and replaces it, and
    // init() fetches it anew.
    NDcInfoC* m_sink = nullptr;
    int m_logHandler = -1;
    QList<QPair<QString, QString>> m_log;
    std::unique_ptr<NdcTestServer> m_server;
    std::unique_ptr<PluginTestHost> m_host;
    // The path of each call a hold handler kept, by call index; read from here
    // rather than from the fake's record, which a test may switch off.
    QMap<int, QString> m_heldPaths;
};

void TestPlugin::initTestCase()
{
    // The host registers the types it passes before any module can, so that the
    // registrations never point into a library that is unloaded later.
    NPluginManager::registerHostMetaTypes();
    nrt::setAppName(QStringLiteral("testhost"));

    QVERIFY(m_dir.isValid());
    m_pdfPath = m_dir.filePath(QStringLiteral("document.pdf"));
    QFile file(m_pdfPath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QByteArray content("%PDF-1.7\n");
    // Fills the file up to the exact size that the part count relies on. The header takes 9 bytes,
    // so the first letter added is 'a' + 9, a 'j', and the loop stops at 200 bytes.
    while (content.size() < kFileSize)
        content.append(char('a' + content.size() % 26));
    file.write(content.left(kFileSize));
    file.close();

    m_fake = FakeCopilotControl::load();
    QVERIFY2(m_fake, qPrintable(NLibraries::getInstance()->lastError()));
    m_sink = NDcInfoC::enable();
    QVERIFY(m_sink);
    // Records messages from any module together with the module's name; moduleLog() picks out the
    // ones that matter here.
    m_logHandler = NxLoggerLite::addHandler([this](const QString& module, const QString& message) {
        m_log.append(qMakePair(module, message));
    });
}

// Builds the state a test starts from: an emptied fake, an enabled sink without events, a server
// with the ndc document, the scripted service and the loaded module. The server comes before
// scriptService(), because the recognition answer carries that server's URL. A test changes single
// answers afterwards.
void TestPlugin::init()
{
    m_fake->reset();
    m_heldPaths.clear();
    // Asked for again because usageEventsWithoutSink() turns the sink off, and a failed check
    // there returns before it is turned on again.
    m_sink = NDcInfoC::enable();
    m_sink->clearEvents();
    m_log.clear();
    m_server = std::make_unique<NdcTestServer>();
    QVERIFY(m_server->listen());
    m_server->serve(kNdcPath, 200, ndcDocument());
    scriptService(m_server->url(kNdcPath));

    m_host = std::make_unique<PluginTestHost>(QStringLiteral(NPDFAIBM_PLUGIN_METADATA));
    QString error;
    QVERIFY2(m_host->load(&error), qPrintable(error));
    QVERIFY(m_host->instance());
}

// Besides tidying up, this checks after every test that the module can be unloaded and that its
// library really leaves the process. A leftover reference to the library therefore fails the test
// that caused it.
void TestPlugin::cleanup()
{
    // The fake's record holds strings that the module's calls handed it, some of
    // them literals in the module's own data: they go while the module is mapped.
    m_fake->reset();
    // unloadWithRunsInProgress() unloads the module itself, and a failed check there can end the
    // test before the module is loaded again.
    if (m_host->isLoaded())
        QVERIFY(m_host->unload());
    QVERIFY(!m_host->instance());
    QVERIFY2(!m_host->isLibraryMapped(), "the module's library stayed loaded");
    // Every channel went with the proxy that owned it.
    QCOMPARE(m_fake->liveChannels(), 0);
    m_host.reset();
    m_server.reset();
    // Answers still queued are waited for here, so that none is left to arrive during the next
    // test.
    QTRY_COMPARE(m_fake->pendingDeliveries(), 0);
}

// Installs the answers of a run that succeeds, one handler for each of the four service calls.
// Setting a handler for the same path again replaces it. Tests use that to break or hold one
// stage, and unloadWithRunsInProgress() calls this method a second time to get rid of its hold
// handlers.
void TestPlugin::scriptService(const QString& ndcUrl)
{
    m_fake->setHandler(kUploadPath, [](const FakeCopilotCall&) {
        return FakeCopilotAnswer::withData({ { QStringLiteral("upload_id"), QStringLiteral("upload-1") },
            { QStringLiteral("chunk_size"), kChunkSize } });
    });
    // Returns the chunk number it was sent, so one handler answers all four parts.
    m_fake->setHandler(kPartsPath, [](const FakeCopilotCall& call) {
        return FakeCopilotAnswer::withData({ { QStringLiteral("upload_id"), QStringLiteral("upload-1") },
            { QStringLiteral("chunk_number"), call.data.value(QStringLiteral("chunk_number")) } });
    });
    m_fake->setHandler(kCompletePath, [](const FakeCopilotCall&) {
        return FakeCopilotAnswer::withData({ { QStringLiteral("upload_file_id"), QStringLiteral("file-1") } });
    });
    // The URL is captured by value, because the handler runs long after this method has returned
    // its reference.
    m_fake->setHandler(kFormatPath, [ndcUrl](const FakeCopilotCall&) {
        return FakeCopilotAnswer::withData(
            { { QStringLiteral("pdf_ndc_path"), ndcUrl }, { QStringLiteral("formatting_data"), formattingData() } });
    });
}

// Builds the answer for a call that a hold handler kept back. Just two stages are held in these
// tests, so a path other than the completion path gets the recognition answer. Its URL points at
// kNdcPath, whatever scriptService() was given.
ncopilot::NCopilotIpcResult TestPlugin::answerFor(const QString& apiPath) const
{
    if (apiPath == kCompletePath)
        return FakeCopilotAnswer::dataResult({ { QStringLiteral("upload_file_id"), QStringLiteral("file-1") } });
    return FakeCopilotAnswer::dataResult({ { QStringLiteral("pdf_ndc_path"), m_server->url(kNdcPath) },
        { QStringLiteral("formatting_data"), formattingData() } });
}

std::unique_ptr<RecordingPdfDocument> TestPlugin::newDocument()
{
    return std::make_unique<RecordingPdfDocument>(m_pdfPath);
}

QStringList TestPlugin::moduleLog() const
{
    QStringList lines;
    for (const auto& line : m_log) {
        if (line.first == QLatin1String("npdfaibookmark"))
            lines.append(line.second);
    }
    return lines;
}

// Gives the events in the order in which the sink recorded them, so comparing the list also checks
// the sequence.
QStringList TestPlugin::eventSummaries() const
{
    QStringList summaries;
    for (const NDcInfoC::Event& event : m_sink->events())
        summaries.append(eventSummary(event));
    return summaries;
}

// The call stays open until release() is given its index. The path is noted here, since
// heldCallFor() has nothing but indexes to go by later.
FakeCopilotControl::Handler TestPlugin::holdHandler()
{
    return [this](const FakeCopilotCall& call) {
        m_heldPaths.insert(call.index, call.apiPath());
        return FakeCopilotAnswer::held();
    };
}

int TestPlugin::heldCallFor(const QString& apiPath) const
{
    // Goes through the calls still held rather than through m_heldPaths, which keeps the entries
    // of released calls too. With two held calls on one path the first in the fake's list is
    // found, so a test with overlapping runs has to remember the indexes itself.
    for (int index : m_fake->heldCalls()) {
        if (m_heldPaths.value(index) == apiPath)
            return index;
    }
    return -1;
}

// Runs the event loop until the run is stuck at the stage, and returns false on a timeout. The
// matching hold has to be set up before the run gets there. Upload means the held completion call,
// so the parts have been sent by then; Download is seen at the HTTP server, not at the fake.
bool TestPlugin::waitForStage(Stage stage)
{
    switch (stage) {
    case Stage::Upload:
        return QTest::qWaitFor([this] { return heldCallFor(kCompletePath) >= 0; });
    case Stage::Recognition:
        return QTest::qWaitFor([this] { return heldCallFor(kFormatPath) >= 0; });
    case Stage::Download:
        return QTest::qWaitFor([this] { return m_server->heldRequests() > 0; });
    }
    return false;
}

bool TestPlugin::waitForNoTasks()
{
    // Tasks go by deferred deletion, so the event loop has to run before the count can drop.
    return QTest::qWaitFor([this] { return m_host->taskCount() == 0; });
}

void TestPlugin::registersInstanceObject()
{
    QObject* manager = m_host->instance();
    QCOMPARE(manager->metaObject()->className(), "NPdfAIBMRecognizeManager");
    // indexOfMethod() returns -1 unless name and parameter types match exactly. These are the
    // signatures that PluginTestHost calls by name, so a changed parameter type shows up here
    // first.
    QVERIFY(manager->metaObject()->indexOfMethod("recognizeDocument(INPdfDocument*,QObject*,QString)") >= 0);
    QVERIFY(manager->metaObject()->indexOfMethod("stopRecognize(QObject*,QString)") >= 0);
    QCOMPARE(m_host->taskCount(), 0);
    QCOMPARE(NPluginManager::getInstance()->getPlugin(QStringLiteral("npdfaibookmark"))->getProp("version").toString(),
        QStringLiteral("1.0.0"));
    // Loading the module makes no service call and loads nothing else.
    QCOMPARE(m_fake->createChannelCalls(), 0);
}

void TestPlugin::exportsNoSymbols()
{
    QLibrary library(QFileInfo(QStringLiteral(NPDFAIBM_PLUGIN_METADATA)).absoluteDir().filePath(QStringLiteral("libnpdfaibookmark.so")));
    // Opens the library a second time just to look up symbols in it.
    QVERIFY(library.load());
    // Mangled C++ names of a static meta-object, of member functions of four classes and of a free
    // function. The host reaches the module through its registered object, so none of them has to
    // be visible.
    const char* const names[] = {
        "_ZN24NPdfAIBMRecognizeManager16staticMetaObjectE",
        "_ZN24NPdfAIBMRecognizeManager17recognizeDocumentEP13INPdfDocumentP7QObject7QString",
        "_ZN24NPdfAIBMRecognizeHandler5startEP13INPdfDocument",
        "_ZN22NPdfAIBMS3FileUploader6uploadERK7QString",
        "_ZN24NPdfAIBMCatalogGenerator15generateCatalogERK11QJsonObjectRK10QJsonArray",
        "_Z8writeLogRK7QString",
    };
    for (const char* name : names)
        QVERIFY2(!library.resolve(name), name);
    // QLibrary counts loads: this one goes, the registry's stays.
    library.unload();
    QVERIFY(m_host->isLibraryMapped());
}

void TestPlugin::successWritesOutline_data()
{
    QTest::addColumn<bool>("existingOutline");
    QTest::addColumn<QStringList>("expectedOutline");

    QTest::newRow("document without outline") << false << kExpectedOutline;
    // The old item keeps its place and the new chapters follow it at the same depth. It was added
    // without a destination, hence the "-" in place of a point.
    QStringList behindExisting { QStringLiteral("1 Preface p0 -") };
    behindExisting += kExpectedOutline;
    QTest::newRow("behind existing items") << true << behindExisting;
}

void TestPlugin::successWritesOutline()
{
    QFETCH(bool, existingOutline);
    QFETCH(QStringList, expectedOutline);

    auto document = newDocument();
    if (existingOutline)
        document->outline().addExistingTopLevelItem(QStringLiteral("Preface"), 0);
    CallbackRecorder callback;
    // Created before the run starts, so that no signal can be missed.
    QSignalSpy answered(&callback, &CallbackRecorder::answered);

    QVERIFY(m_host->recognizeDocument(asHostDocument(document.get()), &callback, kMethod));
    QVERIFY(callback.results().isEmpty()); // nothing answers before the service did
    QVERIFY(answered.wait(5000));
    QCOMPARE(callback.results(), QList<bool> { true });

    QCOMPARE(document->outline().lines(), expectedOutline);
    QCOMPARE(document->outline().unfinishedItemCount(), 0);
    // Zero means that each AddRef() the module made on the outline manager was matched by a
    // Release().
    QCOMPARE(document->outline().references(), 0);

    // The stages ran in order: initiation, four parts, completion, recognition, download.
    QStringList paths;
    for (const FakeCopilotCall& call : m_fake->calls())
        paths.append(call.apiPath());
    QCOMPARE(paths, (QStringList { kUploadPath, kPartsPath, kPartsPath, kPartsPath, kPartsPath, kCompletePath, kFormatPath }));
    // Call 0 is the initiation, 1 to 4 are the parts, 5 is the completion and 6 the recognition.
    // The id checked here is the one the completion answer handed out, so it shows that the result
    // of one stage reaches the next.
    QCOMPARE(m_fake->call(6).data.value(QStringLiteral("theme_params")).toObject().value(QStringLiteral("theme_id")).toString(),
        QStringLiteral("file-1"));
    QCOMPARE(m_server->requestedPaths(), QStringList { kNdcPath });

    QCOMPARE(moduleLog(), QStringList { QStringLiteral("format request success") });
    QCOMPARE(eventSummaries(),
        (QStringList { QStringLiteral("ai_createrequest"), QStringLiteral("ai_requestresult success []"),
            QStringLiteral("ai_finishrequest finish []") }));

    // The task is disposed of once the event loop has run, and nothing answers again.
    const QList<QObject*> tasks = m_host->tasks();
    QCOMPARE(tasks.size(), 1);
    // The task is still there right after its answer. The spy has to be attached now, before the
    // event loop runs again and deletes the object behind the pointer.
    QSignalSpy taskDestroyed(tasks.first(), &QObject::destroyed);
    QVERIFY(taskDestroyed.wait(5000));
    QCOMPARE(m_host->taskCount(), 0);
    QCOMPARE(callback.results().size(), 1);
}

void TestPlugin::usageEventFields()
{
    auto document = newDocument();
    CallbackRecorder callback;
    QSignalSpy answered(&callback, &CallbackRecorder::answered);
    QVERIFY(m_host->recognizeDocument(asHostDocument(document.get()), &callback, kMethod));
    QVERIFY(answered.wait(5000));

    const QList<NDcInfoC::Event> events = m_sink->events();
    QCOMPARE(events.size(), 3);
    // The events must carry the id of the recognition call, the seventh call of the run, and not
    // that of an upload call.
    const QString requestId = m_fake->call(6).id;
    QVERIFY(!requestId.isEmpty());

    // Fields that have the same value in all three events. Some are expected to be present but
    // empty, so the loop below tests for the key before it compares the value.
    const QHash<QString, QString> common {
        { QStringLiteral("intention_code"), QStringLiteral("zyl_pdf_catalogue_conver") },
        { QStringLiteral("session_id"), QString() },
        { QStringLiteral("function_code"), QStringLiteral("pdf_catalogue_conver") },
        { QStringLiteral("request_id"), requestId },
        { QStringLiteral("request_source"), QStringLiteral("request") },
        { QStringLiteral("comp"), QStringLiteral("pdf") },
        { QStringLiteral("ai_type"), QStringLiteral("ZYL_AI") },
        { QStringLiteral("open_position"), QStringLiteral("conversionpdf_bar") },
        { QStringLiteral("page_name"), QString() },
        { QStringLiteral("integritycheckvalue"), QString() },
    };
    // 32 lower-case hexadecimal digits, without braces or dashes.
    const QRegularExpression uuid(QStringLiteral("^[0-9a-f]{32}$"));
    const QString actionId = events.at(0).fields.value(QStringLiteral("action_id"));
    const QString trackId = events.at(0).fields.value(QStringLiteral("track_id"));
    QVERIFY2(uuid.match(actionId).hasMatch(), qPrintable(actionId));
    QVERIFY2(uuid.match(trackId).hasMatch(), qPrintable(trackId));
    // The two ids differ from each other, yet each stays the same through the three events of the
    // run, as the loop below checks.
    QVERIFY(actionId != trackId);

    const QStringList names { QStringLiteral("ai_createrequest"), QStringLiteral("ai_requestresult"), QStringLiteral("ai_finishrequest") };
    const QStringList ids { QStringLiteral("46351"), QStringLiteral("46352"), QStringLiteral("46354") };
    // Each event has the 10 common fields plus event_id, action_id and track_id, which makes 13.
    // The first adds the two plug-in fields (15), the second adds result, failReason and duration
    // to those (18). The third has no plug-in fields but scene, discontinue_type,
    // afterprocess_duration and total_duration (17). Comparing the size catches a field that no
    // other check names.
    const QList<int> fieldCounts { 15, 18, 17 };
    for (int i = 0; i < events.size(); ++i) {
        const NDcInfoC::Event& event = events.at(i);
        QCOMPARE(event.name, names.at(i));
        QCOMPARE(event.fields.size(), fieldCounts.at(i));
        QCOMPARE(event.fields.value(QStringLiteral("event_id")), ids.at(i));
        for (auto it = common.constBegin(); it != common.constEnd(); ++it) {
            QVERIFY2(event.fields.contains(it.key()), qPrintable(it.key()));
            QCOMPARE(event.fields.value(it.key()), it.value());
        }
        QCOMPARE(event.fields.value(QStringLiteral("action_id")), actionId);
        QCOMPARE(event.fields.value(QStringLiteral("track_id")), trackId);
    }

    for (int i = 0; i < 2; ++i) {
        QCOMPARE(events.at(i).fields.value(QStringLiteral("plug_version")), QStringLiteral("1.0.0"));
        QCOMPARE(events.at(i).fields.value(QStringLiteral("plug_version_name")), QStringLiteral("npdfaibookmark"));
    }
    QVERIFY(!events.at(2).fields.contains(QStringLiteral("plug_version")));
    QVERIFY(!events.at(2).fields.contains(QStringLiteral("plug_version_name")));

    const QHash<QString, QString>& result = events.at(1).fields;
    QCOMPARE(result.value(QStringLiteral("result")), QStringLiteral("success"));
    QCOMPARE(result.value(QStringLiteral("failReason")), QString());
    const QHash<QString, QString>& finish = events.at(2).fields;
    QCOMPARE(finish.value(QStringLiteral("scene")), QStringLiteral("finish"));
    QCOMPARE(finish.value(QStringLiteral("discontinue_type")), QString());
    // value() returns an empty string for a missing key as well, so the key is looked for first.
    QVERIFY(finish.contains(QStringLiteral("afterprocess_duration")));
    QCOMPARE(finish.value(QStringLiteral("afterprocess_duration")), QString());

    // Milliseconds on a monotonic clock: whole, never negative, the total measured after.
    bool durationOk = false;
    bool totalOk = false;
    const qlonglong duration = result.value(QStringLiteral("duration")).toLongLong(&durationOk);
    const qlonglong total = finish.value(QStringLiteral("total_duration")).toLongLong(&totalOk);
    // toLongLong() also gives 0 for text that is not a number, so the flag is tested along with
    // the value.
    QVERIFY2(durationOk && duration >= 0, qPrintable(result.value(QStringLiteral("duration"))));
    QVERIFY2(totalOk && total >= duration, qPrintable(finish.value(QStringLiteral("total_duration"))));
}

void TestPlugin::usageEventsWithoutSink()
{
    // The run has to succeed and answer as usual when there is no sink to report to.
    NDcInfoC::disable();
    auto document = newDocument();
    CallbackRecorder callback;
    QSignalSpy answered(&callback, &CallbackRecorder::answered);
    QVERIFY(m_host->recognizeDocument(asHostDocument(document.get()), &callback, kMethod));
    QVERIFY(answered.wait(5000));
    QCOMPARE(callback.results(), QList<bool> { true });
    // m_sink still points at the disabled sink, whose list must have stayed empty.
    QVERIFY(m_sink->events().isEmpty());

    // A disabled sink stays for whoever still holds it; nothing does here.
    NDcInfoC* disabled = m_sink;
    m_sink = NDcInfoC::enable();
    QVERIFY(m_sink != disabled);
    delete disabled;
}

void TestPlugin::usageEventsWithoutPluginEntry()
{
    // Takes away the registry entry while the module stays loaded and its object can still be
    // found by name. The version fields then have no source, and the events must carry them with
    // empty values instead of leaving them out. cleanup() still expects the unload to work after
    // this.
    NPluginManager::getInstance()->removePlugin(QStringLiteral("npdfaibookmark"));
    auto document = newDocument();
    CallbackRecorder callback;
    QSignalSpy answered(&callback, &CallbackRecorder::answered);
    QVERIFY(m_host->recognizeDocument(asHostDocument(document.get()), &callback, kMethod));
    QVERIFY(answered.wait(5000));

    const QList<NDcInfoC::Event> events = m_sink->events();
    QCOMPARE(events.size(), 3);
    for (int i = 0; i < 2; ++i) {
        QVERIFY(events.at(i).fields.contains(QStringLiteral("plug_version")));
        QCOMPARE(events.at(i).fields.value(QStringLiteral("plug_version")), QString());
        QVERIFY(events.at(i).fields.contains(QStringLiteral("plug_version_name")));
        QCOMPARE(events.at(i).fields.value(QStringLiteral("plug_version_name")), QString());
    }
}

namespace {
enum class Failure {
    MissingFile,
    EmptyPath,
    NoChannel,
    UploadRefused,
    UploadWithoutFileId,
    RecognitionError,
    RecognitionNotSent,
    NdcHttpError,
    NdcFileScheme,
    NdcEmptyUrl,
    NdcArrayBody,
    NoHeadings,
    NoOutlineManager,
    ItemsRefused,
};
}
Q_DECLARE_METATYPE(Failure)

void TestPlugin::failureAnswersFalse_data()
{
    QTest::addColumn<Failure>("failure");
    // True where the failure shows before recognizeDocument() returns; the test then expects the
    // answer without running the event loop.
    QTest::addColumn<bool>("answersAtOnce");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QStringList>("events");

    // A run that ends before its recognition request is sent writes no events, even if the upload
    // had already finished.
    const QStringList none;
    // The events describe the service's recognition, not the whole run. When the download or the
    // writing of the outline fails afterwards, they still say success although the callback gets
    // false.
    const QStringList recognized { QStringLiteral("ai_createrequest"), QStringLiteral("ai_requestresult success []"),
        QStringLiteral("ai_finishrequest finish []") };

    QTest::newRow("file does not exist") << Failure::MissingFile << true
                                         << "upload file result error code : -1, msg: file does not exist" << none;
    QTest::newRow("empty file path") << Failure::EmptyPath << true
                                     << "upload file result error code : -1, msg: file does not exist" << none;
    QTest::newRow("no copilot channel") << Failure::NoChannel << true
                                        << "upload file result error code : -1, msg: upload request was not sent" << none;
    QTest::newRow("upload refused by the service") << Failure::UploadRefused << false
                                                   << "upload file result error code : 413, msg: file too large" << none;
    // The service reported no error, so the line shows code 0 and an empty message; the run fails
    // because the answer has no upload_file_id.
    QTest::newRow("upload without file id") << Failure::UploadWithoutFileId << false
                                            << "upload file result error code : 0, msg: " << none;
    // The service's message appears twice, as the reason of the failed result and as the
    // discontinue type of the finish event, whose scene nevertheless stays "finish".
    QTest::newRow("recognition error") << Failure::RecognitionError << false
                                       << "format recognize error: error code 500 error message model overloaded"
                                       << QStringList { QStringLiteral("ai_createrequest"),
                                              QStringLiteral("ai_requestresult fail [model overloaded]"),
                                              QStringLiteral("ai_finishrequest finish [model overloaded]") };
    QTest::newRow("recognition request not sent") << Failure::RecognitionNotSent << false
                                                  << "format recognize request was not sent" << none;
    QTest::newRow("ndc download http 500") << Failure::NdcHttpError << false
                                           << "ndc download failed: http status 500 Canned" << recognized;
    QTest::newRow("ndc url with file scheme") << Failure::NdcFileScheme << false
                                              << "url scheme is not http or https: file" << recognized;
    QTest::newRow("ndc url empty") << Failure::NdcEmptyUrl << false << "url is empty" << recognized;
    QTest::newRow("ndc body is an array") << Failure::NdcArrayBody << false << "recognize result is empty" << recognized;
    QTest::newRow("no heading in formatting data") << Failure::NoHeadings << false << "recognize result is empty" << recognized;
    QTest::newRow("document without outline manager") << Failure::NoOutlineManager << false << "outline mgr is null" << recognized;
    QTest::newRow("host refuses every item") << Failure::ItemsRefused << false << "no outline item written" << recognized;
}

void TestPlugin::failureAnswersFalse()
{
    QFETCH(Failure, failure);
    QFETCH(bool, answersAtOnce);
    QFETCH(QString, logLine);
    QFETCH(QStringList, events);

    QString path = m_pdfPath;
    // Makes a recognition handler with a chosen URL and chosen tags. Both are captured by value,
    // since the handler is called after this lambda's arguments are gone.
    auto formatAnswer = [](const QString& url, const QJsonArray& formatting) {
        return [url, formatting](const FakeCopilotCall&) {
            return FakeCopilotAnswer::withData(
                { { QStringLiteral("pdf_ndc_path"), url }, { QStringLiteral("formatting_data"), formatting } });
        };
    };
    // init() has already scripted a run that succeeds, so each case changes one thing and leaves
    // the stages before it working.
    switch (failure) {
    case Failure::MissingFile:
        path = m_dir.filePath(QStringLiteral("missing.pdf"));
        break;
    case Failure::EmptyPath:
        // A null string, for which RecordingPdfDocument::filePath() reports success but hands out
        // a null pointer.
        path = QString();
        break;
    case Failure::NoChannel:
        m_fake->setCreateChannelFails(true);
        break;
    case Failure::UploadRefused:
        m_fake->setHandler(kUploadPath, [](const FakeCopilotCall&) {
            return FakeCopilotAnswer::withError(413, QStringLiteral("file too large"));
        });
        break;
    case Failure::UploadWithoutFileId:
        m_fake->setHandler(kCompletePath, [](const FakeCopilotCall&) {
            return FakeCopilotAnswer::withData({ { QStringLiteral("upload_id"), QStringLiteral("upload-1") } });
        });
        break;
    case Failure::RecognitionError:
        m_fake->setHandler(kFormatPath, [](const FakeCopilotCall&) {
            return FakeCopilotAnswer::withError(500, QStringLiteral("model overloaded"));
        });
        break;
    case Failure::RecognitionNotSent:
        // Holding the completion call gives the test a point between upload and recognition at
        // which it can change the fake's behaviour.
        m_fake->setHandler(kCompletePath, holdHandler());
        break;
    case Failure::NdcHttpError:
        m_server->serve(kNdcPath, 500, QByteArrayLiteral("{\"error\": \"broken\"}"));
        break;
    case Failure::NdcFileScheme:
        // The URL names a file that exists, so the run can fail here because of the scheme but not
        // because the file is missing.
        m_fake->setHandler(kFormatPath, formatAnswer(QUrl::fromLocalFile(m_pdfPath).toString(), formattingData()));
        break;
    case Failure::NdcEmptyUrl:
        m_fake->setHandler(kFormatPath, formatAnswer(QString(), formattingData()));
        break;
    case Failure::NdcArrayBody:
        // Valid JSON whose top level is an array, so the body parses but offers no document
        // object.
        m_server->serve(kNdcPath, 200, QByteArrayLiteral("[{\"prop\": {}}]"));
        break;
    case Failure::NoHeadings:
        m_fake->setHandler(kFormatPath, formatAnswer(m_server->url(kNdcPath), QJsonArray()));
        break;
    // These two are set on the document object below, not on the service or the server.
    case Failure::NoOutlineManager:
    case Failure::ItemsRefused:
        break;
    }

    RecordingPdfDocument document(path);
    document.setOutlineManagerAvailable(failure != Failure::NoOutlineManager);
    document.outline().setRefuseItems(failure == Failure::ItemsRefused);
    CallbackRecorder callback;
    QVERIFY(m_host->recognizeDocument(asHostDocument(&document), &callback, kMethod));

    if (failure == Failure::RecognitionNotSent) {
        // The channel takes the upload but not the recognition request that follows it.
        QVERIFY(waitForStage(Stage::Upload));
        m_fake->setEmptyCallIds(true);
        QVERIFY(m_fake->release(heldCallFor(kCompletePath), answerFor(kCompletePath)));
    }

    // Checked before the event loop runs again. The waiting comparison after it covers the rows
    // that answer later and passes at once for these.
    if (answersAtOnce)
        QCOMPARE(callback.results(), QList<bool> { false });
    QTRY_COMPARE(callback.results(), QList<bool> { false });
    QVERIFY(!moduleLog().isEmpty());
    QCOMPARE(moduleLog().constLast(), logLine);
    QCOMPARE(eventSummaries(), events);
    QCOMPARE(document.outline().itemCount(), 0);
    QCOMPARE(document.outline().references(), 0);

    QVERIFY(waitForNoTasks());
    // Counted again once the task is gone, since its end must not bring a second answer.
    QCOMPARE(callback.results().size(), 1);
}

void TestPlugin::stopAtStage_data()
{
    QTest::addColumn<Stage>("stage");
    QTest::addColumn<QStringList>("events");

    const QString reason = QStringLiteral(" [%1]").arg(kStopReason);
    // No recognition request has been sent at this stage, so there is nothing to report as
    // stopped.
    QTest::newRow("during the upload") << Stage::Upload << QStringList();
    QTest::newRow("during the recognition")
        << Stage::Recognition
        << QStringList { QStringLiteral("ai_createrequest"), QStringLiteral("ai_requestresult fail") + reason,
               QStringLiteral("ai_finishrequest discontinue") + reason };
    // The recognition had already been reported as a success when the download began. The stop
    // adds a second result and a second finish event with its reason, which makes five events in
    // place of three.
    QTest::newRow("during the download")
        << Stage::Download
        << QStringList { QStringLiteral("ai_createrequest"), QStringLiteral("ai_requestresult success []"),
               QStringLiteral("ai_finishrequest finish []"), QStringLiteral("ai_requestresult fail") + reason,
               QStringLiteral("ai_finishrequest discontinue") + reason };
}

void TestPlugin::stopAtStage()
{
    QFETCH(Stage, stage);
    QFETCH(QStringList, events);

    // The hold has to be in place before the run starts, or the run could pass the stage that the
    // test wants to stop.
    switch (stage) {
    case Stage::Upload:
        m_fake->setHandler(kCompletePath, holdHandler());
        break;
    case Stage::Recognition:
        m_fake->setHandler(kFormatPath, holdHandler());
        break;
    case Stage::Download:
        m_server->hold(kNdcPath);
        break;
    }

    auto document = newDocument();
    CallbackRecorder callback;
    QVERIFY(m_host->recognizeDocument(asHostDocument(document.get()), &callback, kMethod));
    QVERIFY(waitForStage(stage));
    QCOMPARE(m_host->taskCount(), 1);
    QSignalSpy taskDestroyed(m_host->tasks().first(), &QObject::destroyed);

    QVERIFY(m_host->stopRecognize(&callback, kStopReason));
    // Compared before the event loop runs, so the events have to be written within the stop call
    // itself; the task follows later by deferred deletion.
    QCOMPARE(eventSummaries(), events);
    QVERIFY(taskDestroyed.wait(5000));
    QCOMPARE(m_host->taskCount(), 0);

    // The request channels went with the task, so an answer owed to it can no
    // longer be delivered.
    QCOMPARE(m_fake->liveChannels(), 0);
    if (stage != Stage::Download) {
        const QString apiPath = stage == Stage::Upload ? kCompletePath : kFormatPath;
        QVERIFY(heldCallFor(apiPath) >= 0);
        // release() returns false because the channel the call came from is gone. For the download
        // there is no held service call to release, as the request waits at the HTTP server.
        QVERIFY(!m_fake->release(heldCallFor(apiPath), answerFor(apiPath)));
    }
    QVERIFY(callback.results().isEmpty());
    // This line is logged when a result reaches a stopped task, as in stopThenLateResult(). Here
    // no result arrives, so there is neither the line nor an answer to the callback.
    QVERIFY(!moduleLog().contains(QStringLiteral("task cancel")));
    QCOMPARE(document->outline().itemCount(), 0);
    QCOMPARE(eventSummaries(), events);
}

// The download is left out, because this test needs an answer that the fake can queue.
void TestPlugin::stopThenLateResult_data()
{
    QTest::addColumn<Stage>("stage");
    QTest::addColumn<QStringList>("events");

    const QString reason = QStringLiteral(" [%1]").arg(kStopReason);
    QTest::newRow("upload result") << Stage::Upload << QStringList();
    QTest::newRow("recognition result")
        << Stage::Recognition
        << QStringList { QStringLiteral("ai_createrequest"), QStringLiteral("ai_requestresult fail") + reason,
               QStringLiteral("ai_finishrequest discontinue") + reason };
}

void TestPlugin::stopThenLateResult()
{
    QFETCH(Stage, stage);
    QFETCH(QStringList, events);

    const QString apiPath = stage == Stage::Upload ? kCompletePath : kFormatPath;
    m_fake->setHandler(apiPath, holdHandler());
    auto document = newDocument();
    CallbackRecorder callback;
    QVERIFY(m_host->recognizeDocument(asHostDocument(document.get()), &callback, kMethod));
    QVERIFY(waitForStage(stage));

    // The answer is queued before the stop, so it reaches the handler before the
    // deferred deletion of its task.
    QVERIFY(m_fake->release(heldCallFor(apiPath), answerFor(apiPath)));
    QVERIFY(m_host->stopRecognize(&callback, kStopReason));
    // The released answer is only queued so far, and the stop itself does not call back.
    QVERIFY(callback.results().isEmpty());

    // Unlike in stopAtStage(), the callback does get an answer: the queued result finds the task
    // stopped, which logs "task cancel" and answers false. The events are still the ones the stop
    // wrote.
    QTRY_COMPARE(callback.results(), QList<bool> { false });
    QCOMPARE(moduleLog().constLast(), QStringLiteral("task cancel"));
    QCOMPARE(eventSummaries(), events);
    QVERIFY(waitForNoTasks());
    QCOMPARE(document->outline().itemCount(), 0);
    // The late recognition result carried a URL, but a stopped run must not go on to download it.
    QVERIFY(m_server->requestedPaths().isEmpty());
}

void TestPlugin::stopWithoutRun()
{
    CallbackRecorder callback;
    // True says that the method could be called, not that there was a run to stop. A null callback
    // object is accepted in the same way.
    QVERIFY(m_host->stopRecognize(&callback, kStopReason));
    QVERIFY(m_host->stopRecognize(nullptr, kStopReason));

    // A finished run leaves nothing behind that a stop could reach.
    auto document = newDocument();
    QSignalSpy answered(&callback, &CallbackRecorder::answered);
    QVERIFY(m_host->recognizeDocument(asHostDocument(document.get()), &callback, kMethod));
    QVERIFY(answered.wait(5000));
    QVERIFY(waitForNoTasks());
    // Compared again after the stop, which must not add events to a run that has already ended.
    const QStringList before = eventSummaries();
    QVERIFY(m_host->stopRecognize(&callback, kStopReason));
    QCOMPARE(eventSummaries(), before);
    QCOMPARE(callback.results(), QList<bool> { true });
    QCOMPARE(moduleLog(), QStringList { QStringLiteral("format request success") });
}

void TestPlugin::stopReachesARunWithoutCallbackObject()
{
    m_fake->setHandler(kFormatPath, holdHandler());
    auto document = newDocument();
    // A run without a callback object can still be stopped, by passing null to the stop as well.
    QVERIFY(m_host->recognizeDocument(asHostDocument(document.get()), nullptr, kMethod));
    QVERIFY(waitForStage(Stage::Recognition));
    QCOMPARE(m_host->taskCount(), 1);
    QSignalSpy taskDestroyed(m_host->tasks().first(), &QObject::destroyed);

    // A run of another caller is not touched by the stop.
    CallbackRecorder other;
    QVERIFY(m_host->stopRecognize(&other, kStopReason));
    // The stop returns true either way, so the task count is what shows that this run was left
    // alone.
    QCOMPARE(m_host->taskCount(), 1);

    QVERIFY(m_host->stopRecognize(nullptr, kStopReason));
    QVERIFY(taskDestroyed.wait(5000));
    QCOMPARE(m_host->taskCount(), 0);
    QCOMPARE(m_fake->liveChannels(), 0);
    QCOMPARE(document->outline().itemCount(), 0);
}

void TestPlugin::stopFromInsideCallback()
{
    auto document = newDocument();
    CallbackRecorder callback;
    // Calls back into the module while it is still delivering the answer, so the stop happens
    // inside the task's own call chain. The task has to survive that and go once, later, without a
    // second answer.
    callback.setOnResult([this, &callback](bool) { m_host->stopRecognize(&callback, kStopReason); });
    QSignalSpy answered(&callback, &CallbackRecorder::answered);
    QVERIFY(m_host->recognizeDocument(asHostDocument(document.get()), &callback, kMethod));
    QVERIFY(answered.wait(5000));
    QVERIFY(waitForNoTasks());
    QCOMPARE(callback.results(), QList<bool> { true });
    // The run had closed its events already; a stop after its answer adds none.
    QCOMPARE(eventSummaries(),
        (QStringList { QStringLiteral("ai_createrequest"), QStringLiteral("ai_requestresult success []"),
            QStringLiteral("ai_finishrequest finish []") }));
}

void TestPlugin::destroyedCallbackObject()
{
    m_fake->setHandler(kFormatPath, holdHandler());
    auto firstDocument = newDocument();
    auto* gone = new CallbackRecorder;
    QVERIFY(m_host->recognizeDocument(asHostDocument(firstDocument.get()), gone, kMethod));
    QVERIFY(waitForStage(Stage::Recognition));
    // Remembered now, because heldCallFor() cannot tell the two runs apart once the second one is
    // held on the same path.
    const int firstFormatCall = heldCallFor(kFormatPath);
    // The first run is still waiting for its recognition answer and loses its receiver here.
    delete gone;

    // A new object, which may well take the address of the destroyed one, starts a
    // run of its own; the first run's end must not take its entry away.
    auto secondDocument = newDocument();
    CallbackRecorder callback;
    QSignalSpy answered(&callback, &CallbackRecorder::answered);
    QVERIFY(m_host->recognizeDocument(asHostDocument(secondDocument.get()), &callback, kMethod));
    QTRY_COMPARE(m_fake->heldCalls().size(), 2);
    const int secondFormatCall = m_fake->heldCalls().constLast();

    QVERIFY(m_fake->release(firstFormatCall, answerFor(kFormatPath)));
    // The run goes on without its receiver and still writes the outline; just the answer has
    // nobody to go to.
    QTRY_COMPARE(firstDocument->outline().lines(), kExpectedOutline);
    // One task has to remain, the second run's, and it must not have answered yet. Had the end of
    // the first run taken the second one with it, the count would fall to 0.
    QTRY_COMPARE(m_host->taskCount(), 1);
    QVERIFY(callback.results().isEmpty());

    QVERIFY(m_fake->release(secondFormatCall, answerFor(kFormatPath)));
    QVERIFY(answered.wait(5000));
    QCOMPARE(callback.results(), QList<bool> { true });
    QCOMPARE(secondDocument->outline().lines(), kExpectedOutline);
    QVERIFY(waitForNoTasks());
}

void TestPlugin::callbackMethodNotCallable_data()
{
    QTest::addColumn<QString>("methodName");
    QTest::newRow("no such method") << QStringLiteral("onNoSuchMethod");
    // CallbackRecorder counts calls of this method in textCalls(), so the test can see that it was
    // not called with a wrong argument.
    QTest::newRow("other parameter type") << QStringLiteral("onRecognizedText");
    QTest::newRow("empty name") << QString();
    // The parameter list is not part of a method name, so this must not be found although
    // onRecognized exists.
    QTest::newRow("signature instead of name") << QStringLiteral("onRecognized(bool)");
}

void TestPlugin::callbackMethodNotCallable()
{
    QFETCH(QString, methodName);
    auto document = newDocument();
    CallbackRecorder callback;
    QVERIFY(m_host->recognizeDocument(asHostDocument(document.get()), &callback, methodName));
    QCOMPARE(m_host->taskCount(), 1);
    // No answer will come to wait for, so the destruction of the task marks the end of the run.
    // The spy is attached before the event loop gets a chance to delete it.
    QSignalSpy taskDestroyed(m_host->tasks().first(), &QObject::destroyed);
    QVERIFY(taskDestroyed.wait(5000));
    // The run ended (the outline is written) and its task went, with nothing called.
    QCOMPARE(document->outline().lines(), kExpectedOutline);
    QVERIFY(callback.results().isEmpty());
    QCOMPARE(callback.textCalls(), 0);
    QCOMPARE(m_host->taskCount(), 0);
}

void TestPlugin::nullDocument_data()
{
    QTest::addColumn<bool>("thenStop");
    QTest::newRow("then stopped") << true;
    QTest::newRow("then a new run") << false;
}

void TestPlugin::nullDocument()
{
    QFETCH(bool, thenStop);
    CallbackRecorder callback;
    QVERIFY(m_host->recognizeDocument(nullptr, &callback, kMethod));
    // The answer comes before recognizeDocument() returns; no event loop has run yet.
    QCOMPARE(callback.results(), QList<bool> { false });
    QCOMPARE(moduleLog(), QStringList { QStringLiteral("document object is null") });
    QCOMPARE(m_fake->callCount(), 0);

    // The task answered without finishing and keeps its entry until it is replaced.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    QCOMPARE(m_host->taskCount(), 1);
    QSignalSpy taskDestroyed(m_host->tasks().first(), &QObject::destroyed);

    if (thenStop) {
        QVERIFY(m_host->stopRecognize(&callback, kStopReason));
        QVERIFY(taskDestroyed.wait(5000));
        // No request was made for a null document, so stopping its task has nothing to report.
        QVERIFY(m_sink->events().isEmpty());
        QCOMPARE(callback.results(), QList<bool> { false });
    } else {
        auto document = newDocument();
        QSignalSpy answered(&callback, &CallbackRecorder::answered);
        QVERIFY(m_host->recognizeDocument(asHostDocument(document.get()), &callback, kMethod));
        QVERIFY(answered.wait(5000));
        // The false is the answer to the null document, the true that of the new run, whose start
        // replaces the old task.
        QCOMPARE(callback.results(), (QList<bool> { false, true }));
        // The old task may have been deleted while the test waited for the answer. The count is
        // looked at first, because wait() would then sit out its timeout for a second signal that
        // cannot come.
        QVERIFY(taskDestroyed.count() == 1 || taskDestroyed.wait(5000));
    }
    QVERIFY(waitForNoTasks());
}

void TestPlugin::overlappingRunsForOneCallbackObject()
{
    // Both runs stop at the recognition, so the test decides which of them finishes first.
    m_fake->setHandler(kFormatPath, holdHandler());
    auto firstDocument = newDocument();
    auto secondDocument = newDocument();
    CallbackRecorder callback;
    QVERIFY(m_host->recognizeDocument(asHostDocument(firstDocument.get()), &callback, kMethod));
    QVERIFY(m_host->recognizeDocument(asHostDocument(secondDocument.get()), &callback, kMethod));
    QTRY_COMPARE(m_fake->heldCalls().size(), 2);
    QCOMPARE(m_host->taskCount(), 2);
    // A copy taken while both calls are held, so that index 1 still names the newer call after the
    // older one has been released.
    const QList<int> held = m_fake->heldCalls();

    // The older run finishes first: it answers, and the newer one keeps its entry.
    QVERIFY(m_fake->release(held.at(0), answerFor(kFormatPath)));
    QTRY_COMPARE(callback.results(), QList<bool> { true });
    QCOMPARE(firstDocument->outline().lines(), kExpectedOutline);
    // Just the older task goes. The newer one is registered for the same callback object and has
    // to stay until its own answer.
    QTRY_COMPARE(m_host->taskCount(), 1);

    QVERIFY(m_fake->release(held.at(1), answerFor(kFormatPath)));
    QTRY_COMPARE(callback.results(), (QList<bool> { true, true }));
    QCOMPARE(secondDocument->outline().lines(), kExpectedOutline);
    QVERIFY(waitForNoTasks());

    // The newer run was the registered one until it ended; nothing is left to stop.
    QVERIFY(m_host->stopRecognize(&callback, kStopReason));
    // Two runs with three events each make six; a seventh would mean that the stop had reached a
    // run that was already over.
    QCOMPARE(m_sink->events().size(), 6);
}

void TestPlugin::newRunFromInsideCallback()
{
    auto firstDocument = newDocument();
    auto secondDocument = newDocument();
    CallbackRecorder callback;
    bool started = false;
    callback.setOnResult([&](bool) {
        // The second run answers through the same function. Without this flag each answer would
        // start another run and the test would not come to an end.
        if (started)
            return;
        started = true;
        m_host->recognizeDocument(asHostDocument(secondDocument.get()), &callback, kMethod);
    });
    QVERIFY(m_host->recognizeDocument(asHostDocument(firstDocument.get()), &callback, kMethod));
    // Both answers arrive although the second run was started for the same callback object while
    // the first was still answering. Ending the first run must therefore not remove the second.
    QTRY_COMPARE(callback.results(), (QList<bool> { true, true }));
    QCOMPARE(firstDocument->outline().lines(), kExpectedOutline);
    QCOMPARE(secondDocument->outline().lines(), kExpectedOutline);
    QVERIFY(waitForNoTasks());
}

void TestPlugin::unloadWithRunsInProgress()
{
    // Nothing the module handed the fake may outlive the unload in its record.
    m_fake->setKeepCalls(false);
    // Completion calls and the download are held from the start. Recognition calls are not held
    // yet, because the first run has to get past that stage.
    m_fake->setHandler(kCompletePath, holdHandler());
    m_server->hold(kNdcPath);

    auto uploading = newDocument();
    auto recognizing = newDocument();
    auto downloading = newDocument();
    CallbackRecorder uploadingCallback;
    CallbackRecorder recognizingCallback;
    CallbackRecorder downloadingCallback;
    CallbackRecorder nullDocumentCallback;

    // The run meant for the download goes first. Its completion call is released by hand, the
    // scripted handler answers its recognition request, and it stops at the held ndc request.
    QVERIFY(m_host->recognizeDocument(asHostDocument(downloading.get()), &downloadingCallback, kMethod));
    QVERIFY(waitForStage(Stage::Upload));
    QVERIFY(m_fake->release(heldCallFor(kCompletePath), answerFor(kCompletePath)));
    QVERIFY(waitForStage(Stage::Download));

    // Recognition calls are held from here on. Set any earlier, this would have kept the first run
    // from reaching its download.
    m_fake->setHandler(kFormatPath, holdHandler());
    QVERIFY(m_host->recognizeDocument(asHostDocument(recognizing.get()), &recognizingCallback, kMethod));
    QVERIFY(waitForStage(Stage::Upload));
    QVERIFY(m_fake->release(heldCallFor(kCompletePath), answerFor(kCompletePath)));
    QVERIFY(waitForStage(Stage::Recognition));

    // The third run is left at its completion call, so there is now one run waiting at each stage.
    QVERIFY(m_host->recognizeDocument(asHostDocument(uploading.get()), &uploadingCallback, kMethod));
    QVERIFY(waitForStage(Stage::Upload));
    QVERIFY(m_host->recognizeDocument(nullptr, &nullDocumentCallback, kMethod));
    // The three waiting runs plus the one for the null document, which has already answered but
    // keeps its task.
    QCOMPARE(m_host->taskCount(), 4);
    const int eventsBefore = m_sink->events().size();

    // The owed answers are on their way when the module goes.
    const QList<int> held = m_fake->heldCalls();
    // The recognition call of the second run and the completion call of the third. The first run
    // waits at the HTTP server, so the fake does not list it.
    QCOMPARE(held.size(), 2);
    for (int index : held)
        QVERIFY(m_fake->release(index, answerFor(m_heldPaths.value(index))));
    QCOMPARE(m_fake->pendingDeliveries(), 2);
    // Compared again after the queue has drained. An unchanged count then shows that both answers
    // were dropped and not delivered to objects that no longer exist.
    const int delivered = m_fake->deliveredCount();

    QVERIFY(m_host->unload());
    QVERIFY(!m_host->instance());
    // The library has to be unmapped at once, while the two answers are still queued.
    QVERIFY(!m_host->isLibraryMapped());
    QCOMPARE(m_fake->liveChannels(), 0);

    // They reach nobody.
    QTRY_COMPARE(m_fake->pendingDeliveries(), 0);
    QCOMPARE(m_fake->deliveredCount(), delivered);
    QVERIFY(uploadingCallback.results().isEmpty());
    QVERIFY(recognizingCallback.results().isEmpty());
    QVERIFY(downloadingCallback.results().isEmpty());
    QCOMPARE(nullDocumentCallback.results(), QList<bool> { false });
    // Unloading ends the runs without reporting them as stopped: no result or finish event is
    // added.
    QCOMPARE(m_sink->events().size(), eventsBefore);
    QCOMPARE(downloading->outline().itemCount(), 0);

    // Loaded again, the module starts afresh.
    QString error;
    QVERIFY2(m_host->load(&error), qPrintable(error));
    QCOMPARE(m_host->taskCount(), 0);
    // Puts plain answers back in place of the two hold handlers. The new path is needed because
    // the server still holds requests for kNdcPath.
    scriptService(m_server->url(QStringLiteral("/ndc/second.json")));
    m_server->serve(QStringLiteral("/ndc/second.json"), 200, ndcDocument());
    auto again = newDocument();
    CallbackRecorder callback;
    QSignalSpy answered(&callback, &CallbackRecorder::answered);
    QVERIFY(m_host->recognizeDocument(asHostDocument(again.get()), &callback, kMethod));
    QVERIFY(answered.wait(5000));
    QCOMPARE(callback.results(), QList<bool> { true });
    QCOMPARE(again->outline().lines(), kExpectedOutline);
}

// Runs the tests with a QCoreApplication and no GUI, which is enough for timers, queued calls and
// the local server. The moc output is included below because a Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(TestPlugin)
#include "tst_plugin.moc"
