/*
 * Builds a complete run of the module inside one process and keeps a record of what the module
 * did. One-time setup writes the input file, loads the fake copilot library and hooks the log.
 * Per-test setup then starts a fresh server, installs the answer handlers and loads the module
 * last, so its calls find them ready. Calls on the four handled paths go through one function that
 * records them and then holds, scripts or answers them. The query and wait helpers read that
 * record together with the fake's and the host's state. Teardown unloads the module and checks
 * that nothing of it remains.
 */
#include "modulerunfixture.h"

#include "plugintesthost.h"
#include "recordingpdfdocument.h"

#include "inpdfdocument.h"
#include "ndcinfoc.h"
#include "npluginmanager.h"
#include "nrt.h"
#include "nxloggerlite.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

const QString ModuleRunFixture::kUploadPath = QStringLiteral("/office/v5/ai/ext/file/uploads");
const QString ModuleRunFixture::kPartsPath = QStringLiteral("/office/v5/ai/ext/file/uploads/parts");
const QString ModuleRunFixture::kCompletePath = QStringLiteral("/office/v5/ai/ext/file/uploads/complete");
const QString ModuleRunFixture::kFormatPath = QStringLiteral("/office/v5/ai/generator/document/format");
const QString ModuleRunFixture::kNdcPath = QStringLiteral("/ndc/document.json");
const QString ModuleRunFixture::kMethod = QStringLiteral("onRecognized");
const QString ModuleRunFixture::kStopReason = QStringLiteral("user closed the document");

namespace {
// Only the top left corner varies; the box is always 4000 wide and 300 high. A block at (1440,
// 2000) therefore ends at (5440, 2300).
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

// Reduces an event to one line that tests can compare, such as "ai_requestresult fail [user closed
// the document]". A missing field becomes an empty string, so a success without a reason reads
// "ai_requestresult success []".
QString eventSummary(const NDcInfoC::Event& event)
{
    const QHash<QString, QString>& f = event.fields;
    if (event.name == QLatin1String("ai_requestresult"))
        return QStringLiteral("%1 %2 [%3]").arg(event.name, f.value(QStringLiteral("result")), f.value(QStringLiteral("failReason")));
    if (event.name == QLatin1String("ai_finishrequest"))
        return QStringLiteral("%1 %2 [%3]").arg(event.name, f.value(QStringLiteral("scene")), f.value(QStringLiteral("discontinue_type")));
    return event.name;
}
}

ModuleRunFixture::ModuleRunFixture() = default;

ModuleRunFixture::~ModuleRunFixture()
{
    // The handler captures this object, so it must not outlive it. The index is still -1 if
    // initTestCase stopped before registering it.
    if (m_logHandler >= 0)
        NxLoggerLite::removeHandler(m_logHandler);
}

void ModuleRunFixture::initTestCase()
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
    // Grows the content byte by byte from the 9-byte header to exactly 200 bytes. With a chunk
    // size of 64 that gives parts of 64, 64, 64 and 8 bytes.
    while (content.size() < kFileSize)
        content.append(char('a' + content.size() % 26));
    file.write(content.left(kFileSize));
    file.close();

    m_fake = FakeCopilotControl::load();
    QVERIFY2(m_fake, qPrintable(NLibraries::getInstance()->lastError()));
    // Registered once for the whole test class, so the log would run on from test to test if init
    // did not clear it.
    m_logHandler = NxLoggerLite::addHandler([this](const QString& module, const QString& message) {
        m_log.append(qMakePair(module, message));
    });
}

void ModuleRunFixture::init()
{
    m_fake->reset();
    m_seen.clear();
    m_heldPaths.clear();
    // An empty behaviour makes decide fall back to the standard answer.
    m_behaviour = Behaviour();
    m_sink = NDcInfoC::enable();
    m_sink->clearEvents();
    m_log.clear();
    m_server = std::make_unique<FaultyHttpServer>();
    QVERIFY(m_server->listen());
    // A test may serve the same path again with a fault before its run reaches the download.
    m_server->serve(kNdcPath, FaultyHttpServer::Fault::None, ndcDocument());
    const QStringList paths { kUploadPath, kPartsPath, kCompletePath, kFormatPath };
    for (const QString& path : paths)
        m_fake->setHandler(path, [this](const FakeCopilotCall& call) { return decide(call); });

    m_host = std::make_unique<PluginTestHost>(QStringLiteral(NPDFAIBM_PLUGIN_METADATA));
    QString error;
    QVERIFY2(m_host->load(&error), qPrintable(error));
    QVERIFY(m_host->instance());
}

void ModuleRunFixture::cleanup()
{
    // The fake's record holds strings that the module's calls handed it, some of them
    // literals in the module's own data: they go while the module is mapped.
    m_fake->reset();
    // These copies can share string data with the fake's record, so they too must go before the
    // unload.
    m_seen.clear();
    // A test may already have unloaded the module itself.
    if (m_host->isLoaded())
        QVERIFY(m_host->unload());
    // A successful unload is not enough: the library must also have left the process, or the next
    // test would start with its old static state.
    QVERIFY2(!m_host->isLibraryMapped(), "the module's library stayed loaded");
    QCOMPARE(m_fake->liveChannels(), 0);
    m_host.reset();
    m_server.reset();
    QTRY_COMPARE(m_fake->pendingDeliveries(), 0);
}

FakeCopilotAnswer ModuleRunFixture::decide(const FakeCopilotCall& call)
{
    // Recorded before the answer is chosen, so held calls are seen too. Tests use a call's index
    // as its position in seenCalls, which works only while the indexes start at 0 and have no
    // gaps.
    m_seen.insert(call.index, call);
    // Held paths win over a behaviour set by the test.
    if (m_heldPaths.contains(call.apiPath()))
        return FakeCopilotAnswer::held();
    if (m_behaviour)
        return m_behaviour(call);
    return standardAnswer(call);
}

FakeCopilotAnswer ModuleRunFixture::standardAnswer(const FakeCopilotCall& call) const
{
    const QString path = call.apiPath();
    if (path == kUploadPath) {
        return FakeCopilotAnswer::withData({ { QStringLiteral("upload_id"), QStringLiteral("upload-1") },
            { QStringLiteral("chunk_size"), kChunkSize } });
    }
    // Echoes the chunk number of the request, so the answer fits whichever part was sent.
    if (path == kPartsPath) {
        return FakeCopilotAnswer::withData({ { QStringLiteral("upload_id"), QStringLiteral("upload-1") },
            { QStringLiteral("chunk_number"), call.data.value(QStringLiteral("chunk_number")) } });
    }
    if (path == kCompletePath)
        return FakeCopilotAnswer::withData({ { QStringLiteral("upload_file_id"), QStringLiteral("file-1") } });
    // Reached by any path other than the three upload paths. The URL comes from the current
    // server, so init must have run.
    return FakeCopilotAnswer::withData({ { QStringLiteral("pdf_ndc_path"), m_server->url(kNdcPath) },
        { QStringLiteral("formatting_data"), formattingData() } });
}

void ModuleRunFixture::holdPaths(const QStringList& apiPaths)
{
    // Replaces the earlier list and affects later calls only; a call already held stays held.
    m_heldPaths = apiPaths;
}

QStringList ModuleRunFixture::seenPaths() const
{
    QStringList paths;
    // The map iterates by ascending call index, so repeated paths stay in the list in call order.
    for (const FakeCopilotCall& call : m_seen)
        paths.append(call.apiPath());
    return paths;
}

int ModuleRunFixture::lastCallFor(const QString& apiPath) const
{
    int last = -1;
    for (const FakeCopilotCall& call : m_seen) {
        if (call.apiPath() == apiPath)
            last = call.index;
    }
    return last;
}

int ModuleRunFixture::heldCallFor(const QString& apiPath) const
{
    for (int index : m_fake->heldCalls()) {
        if (m_seen.value(index).apiPath() == apiPath)
            return index;
    }
    return -1;
}

bool ModuleRunFixture::waitForHeldCall(const QString& apiPath, int count)
{
    // The count covers calls seen on the path, answered or not. With 3 for the parts path, two
    // parts may be answered already while the third is held. Gives up after the default time-out
    // of qWaitFor.
    return QTest::qWaitFor([this, apiPath, count] {
        if (heldCallFor(apiPath) < 0)
            return false;
        return seenPaths().count(apiPath) >= count;
    });
}

bool ModuleRunFixture::waitForNoTasks()
{
    return QTest::qWaitFor([this] { return m_host->taskCount() == 0; });
}

bool ModuleRunFixture::waitForIdleModule()
{
    // Looks at objects and channels instead of the host's task count, so a leftover stage object
    // keeps it waiting.
    return QTest::qWaitFor([this] { return moduleObjectCount() == 0 && m_fake->liveChannels() == 0; });
}

std::unique_ptr<RecordingPdfDocument> ModuleRunFixture::newDocument() const
{
    return std::make_unique<RecordingPdfDocument>(m_pdfPath);
}

QByteArray ModuleRunFixture::ndcDocument()
{
    // Two pages of A4 (in twentieths of a point), two chapters and a section.
    const QJsonObject page { { QStringLiteral("rotate"), 0 },
        { QStringLiteral("size"), QJsonObject { { QStringLiteral("width"), 11906 }, { QStringLiteral("height"), 16838 } } } };
    // The block ids are what formattingData refers to, so change both together.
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

QJsonArray ModuleRunFixture::formattingData()
{
    // Grouped by tag, not in reading order: block 4 is listed before block 3, yet the expected
    // outline has the section between the chapters. Block 2 is body text and gets no outline
    // entry.
    return QJsonArray {
        QJsonObject { { QStringLiteral("tag_code"), QStringLiteral("catalog_h1") },
            { QStringLiteral("ids"), QJsonArray { QStringLiteral("1"), QStringLiteral("4") } } },
        QJsonObject { { QStringLiteral("tag_code"), QStringLiteral("catalog_h2") },
            { QStringLiteral("ids"), QJsonArray { QStringLiteral("3") } } },
        QJsonObject { { QStringLiteral("tag_code"), QStringLiteral("text") },
            { QStringLiteral("ids"), QJsonArray { QStringLiteral("2") } } },
    };
}

QStringList ModuleRunFixture::expectedOutline()
{
    // Level, title, page and position in points, with y measured from the bottom of the page.
    // Chapter 1 at (1440, 2000) gives x = 1440 / 20 = 72.0 and y = 841.9 - 100 = 741.9.
    return QStringList {
        QStringLiteral("1 Chapter 1 p0 (72.0, 741.9)"),
        QStringLiteral("2 Section 1.1 p0 (100.0, 541.9)"),
        QStringLiteral("1 Chapter 2 p1 (72.0, 769.9)"),
    };
}

QStringList ModuleRunFixture::moduleLog() const
{
    QStringList lines;
    for (const auto& line : m_log) {
        if (line.first == QLatin1String("npdfaibookmark"))
            lines.append(line.second);
    }
    return lines;
}

QStringList ModuleRunFixture::eventSummaries() const
{
    QStringList summaries;
    for (const NDcInfoC::Event& event : m_sink->events())
        summaries.append(eventSummary(event));
    return summaries;
}

int ModuleRunFixture::moduleObjectCount() const
{
    QObject* instance = m_host->instance();
    // The search is recursive and leaves out the instance itself. Without an instance the count is
    // 0, so an unloaded module counts as having no objects.
    return instance ? instance->findChildren<QObject*>().size() : 0;
}
