/*
 * Tests a plugin registry, a library loader, a logger, a usage event sink, a JSON helper and wide
 * string conversion. Much of this is reached through static functions or a shared instance whose
 * state outlives a single test. The tests therefore take back what they set up, such as registered
 * names, log handlers and the base directory. Files are written in temporary directories that
 * vanish when the test returns.
 */
#include "jsonhelper.h"
#include "ndcinfoc.h"
#include "nlibraries.h"
#include "npluginmanager.h"
#include "nwidestring.h"
#include "nxloggerlite.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

class TestNvolite : public QObject {
    Q_OBJECT
private slots:
    void registryKeepsObjectsByName();
    void pluginPropertiesComeFromMetadata();
    void loaderReportsMissingLibrary();
    void loggerWritesModuleAndMessage();
    void removedHandlerIsNotRunningAnyMore();
    void handlerMayRemoveItselfAndLog();
    void usageEventsGoToJsonLines();
    void jsonHelper_data();
    void jsonHelper();
    void bstrRoundTrip();
};

void TestNvolite::registryKeepsObjectsByName()
{
    auto* object = new QObject;
    NPluginManager::registerPluginInstanceObject(QStringLiteral("thing"), object);
    QCOMPARE(NPluginManager::getInstance()->pluginInstanceObject(QStringLiteral("thing")), object);
    // The registry is not told about this deletion, yet the lookup after it must give null and not
    // the old address.
    delete object;
    QCOMPARE(NPluginManager::getInstance()->pluginInstanceObject(QStringLiteral("thing")), nullptr);
    NPluginManager::unRegisterPluginInstanceObject(QStringLiteral("thing"));
}

void TestNvolite::pluginPropertiesComeFromMetadata()
{
    QTemporaryDir dir;
    QFile metadata(dir.filePath(QStringLiteral("sample.json")));
    QVERIFY(metadata.open(QIODevice::WriteOnly));
    metadata.write(R"({"name": "sample", "version": "2.3.4", "library": "libmissing.so"})");
    // Closing flushes the metadata to disk before loadPlugin opens it by name.
    metadata.close();
    QString error;
    // The library is missing, so loading fails and leaves no entry behind.
    QVERIFY(!NPluginManager::getInstance()->loadPlugin(metadata.fileName(), &error));
    QVERIFY(error.contains(QStringLiteral("sample")));
    QCOMPARE(NPluginManager::getInstance()->getPlugin(QStringLiteral("sample")), nullptr);

    // This entry is made straight from properties, with no library named, so the getters can be
    // checked without loading anything.
    NPluginManager::getInstance()->addPlugin({ { QStringLiteral("name"), QStringLiteral("sample") },
        { QStringLiteral("version"), QStringLiteral("2.3.4") } });
    NPlugin* plugin = NPluginManager::getInstance()->getPlugin(QStringLiteral("sample"));
    QVERIFY(plugin);
    QCOMPARE(plugin->getProp("version").toString(), QStringLiteral("2.3.4"));
    QCOMPARE(plugin->getProp("name").toString(), QStringLiteral("sample"));
    // The manager is shared, so the entry would otherwise stay after this test.
    NPluginManager::getInstance()->removePlugin(QStringLiteral("sample"));
}

void TestNvolite::loaderReportsMissingLibrary()
{
    QTemporaryDir dir;
    // The temporary directory is empty, so there is no library to find below it.
    NLibraries::getInstance()->setBaseDirectory(dir.path());
    QVERIFY(!NLibraries::getInstance()->loadPluginByDllName(
        QStringLiteral("ncopilotsdk"), QStringLiteral("ncopilotclient"), QStringLiteral("./addons/ncopilotsdk")));
    QVERIFY(NLibraries::getInstance()->lastError().contains(QStringLiteral("ncopilotclient")));
    QCOMPARE(NLibraries::getInstance()->item(QStringLiteral("ncopilotclient")), nullptr);
    // The directory is deleted on return, and the shared loader must not keep pointing at it.
    NLibraries::getInstance()->setBaseDirectory(QString());
}

void TestNvolite::loggerWritesModuleAndMessage()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    QVERIFY(NxLoggerLite::setLogFile(path));
    QStringList seen;
    const int id = NxLoggerLite::addHandler([&seen](const QString& module, const QString& message) {
        seen << module + QLatin1Char('|') + message;
    });
    // The accented letter checks the conversion to UTF-8, and the %1 must come through as plain
    // text.
    NxLoggerLite::writeInfo(toWideString(QStringLiteral("mod")), toWideString(QStringLiteral("héllo %1")));
    // The handler refers to the local list, so it has to go before the list does. It goes before
    // the checks because a failed QCOMPARE returns from the test at once.
    NxLoggerLite::removeHandler(id);
    NxLoggerLite::setLogFile(QString());
    QCOMPARE(seen, QStringList { QStringLiteral("mod|héllo %1") });
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file gets module, colon, space, message and a newline, while the handler gets module and
    // message as separate arguments.
    QCOMPARE(QString::fromUtf8(file.readAll()), QStringLiteral("mod: héllo %1\n"));
}

void TestNvolite::removedHandlerIsNotRunningAnyMore()
{
    // Another thread logs all the time; each round adds a handler that refers to this
    // round's local state, removes it, then lets that state go. A handler call that is
    // still running after removeHandler returned sees the state gone.
    std::atomic_bool stop { false };
    std::thread writer([&stop] {
        while (!stop.load())
            NxLoggerLite::writeInfo(toWideString(QStringLiteral("mod")), toWideString(QStringLiteral("line")));
    });
    int lateCalls = 0;
    int calls = 0;
    for (int round = 0; round < 300; ++round) {
        // The handler holds its own copy of this pointer, so the flag lives as long as the handler
        // does.
        auto removed = std::make_shared<std::atomic_bool>(false);
        std::atomic_int seen { 0 };
        const int id = NxLoggerLite::addHandler([removed, &seen](const QString&, const QString&) {
            // Counting comes first so that the wait loop below can notice a call in progress; the
            // yields then keep that call running while removeHandler is entered.
            seen.fetch_add(1);
            for (int spin = 0; spin < 200; ++spin)
                std::this_thread::yield();
            if (removed->load())
                seen.fetch_add(1000000);
        });
        // Bounded wait until the writer thread is inside the handler at least once.
        for (int wait = 0; wait < 100000 && seen.load() == 0; ++wait)
            std::this_thread::yield();
        // The flag is set only after removeHandler has returned. A call that reads true was
        // therefore still running at that point, which is what the test counts as late.
        NxLoggerLite::removeHandler(id);
        removed->store(true);
        const int total = seen.load();
        // One number carries both counts: two calls of which one was late give 1000002, split here
        // into 1 late call and 2 calls.
        lateCalls += total / 1000000;
        calls += total % 1000000;
    }
    // The thread is joined before the checks, since a failed check returns early and destroying a
    // joinable std::thread ends the process.
    stop.store(true);
    writer.join();
    // The wait in each round is bounded and may end without a call, so this makes sure that at
    // least one handler ran.
    QVERIFY(calls > 0);
    QCOMPARE(lateCalls, 0);
}

void TestNvolite::handlerMayRemoveItselfAndLog()
{
    // Declared before the handler, which captures it by reference and reads the real id only once
    // the first message arrives.
    int id = 0;
    QStringList seen;
    id = NxLoggerLite::addHandler([&id, &seen](const QString&, const QString& message) {
        seen << message;
        if (message == QLatin1String("first")) {
            // Runs inside the very call being removed, so a removal that waited for this call to
            // finish would never return.
            NxLoggerLite::removeHandler(id);
            NxLoggerLite::writeInfo(toWideString(QStringLiteral("mod")), toWideString(QStringLiteral("inner")));
        }
    });
    NxLoggerLite::writeInfo(toWideString(QStringLiteral("mod")), toWideString(QStringLiteral("first")));
    NxLoggerLite::writeInfo(toWideString(QStringLiteral("mod")), toWideString(QStringLiteral("second")));
    // "inner" is logged after the removal but still within the first call, and "second" after it;
    // neither may reach the handler.
    QCOMPARE(seen, QStringList { QStringLiteral("first") });
}

void TestNvolite::usageEventsGoToJsonLines()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("events.jsonl"));
    NDcInfoC* sink = NDcInfoC::enable(path);
    QCOMPARE(NDcInfoC::instance(), sink);
    // Makes the count of one below independent of events the sink may already hold.
    sink->clearEvents();
    sink->postGeneralEvent(QStringLiteral("ai_createrequest"), { { QStringLiteral("event_id"), QStringLiteral("46351") } },
        0, 0, NDcProbability_Always, true);
    QCOMPARE(sink->events().size(), 1);
    QCOMPARE(sink->events().first().fields.value(QStringLiteral("event_id")), QStringLiteral("46351"));
    NDcInfoC::disable();
    QCOMPARE(NDcInfoC::instance(), nullptr);
    // A disabled sink stays for whoever still holds it; nothing else does here.
    delete sink;
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Each event is one line holding one JSON object. Text that fails to parse would give an empty
    // object, and the comparisons below would fail.
    const QJsonObject line = QJsonDocument::fromJson(file.readLine()).object();
    QCOMPARE(line.value(QStringLiteral("event")).toString(), QStringLiteral("ai_createrequest"));
    QCOMPARE(line.value(QStringLiteral("fields")).toObject().value(QStringLiteral("event_id")).toString(),
        QStringLiteral("46351"));
}

void TestNvolite::jsonHelper_data()
{
    QTest::addColumn<QString>("text");
    // The number of top-level keys expected. An array and unreadable text both count as an empty
    // object, hence 0.
    QTest::addColumn<int>("keys");
    QTest::newRow("object") << R"({"a": 1, "b": "x"})" << 2;
    QTest::newRow("array") << "[1, 2]" << 0;
    QTest::newRow("garbage") << "{oops" << 0;
    QTest::newRow("empty") << "" << 0;
}

void TestNvolite::jsonHelper()
{
    QFETCH(QString, text);
    QFETCH(int, keys);
    QCOMPARE(JsonHelper::convertStringToQJson(text).size(), keys);
}

void TestNvolite::bstrRoundTrip()
{
    const NWString text = toWideString(QStringLiteral("/tmp/ä b.pdf"));
    BSTR copy = SysAllocString(text.c_str());
    QCOMPARE(fromWideString(copy), QStringLiteral("/tmp/ä b.pdf"));
    // SysAllocString hands its copy to the caller, who has to release it with SysFreeString.
    SysFreeString(copy);
    // A null pointer must convert to an empty string; QString equality treats null and empty
    // alike.
    QCOMPARE(fromWideString(static_cast<const NWChar*>(nullptr)), QString());
}

QTEST_GUILESS_MAIN(TestNvolite)
#include "tst_nvolite.moc"
