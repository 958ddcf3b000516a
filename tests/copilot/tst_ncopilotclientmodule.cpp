/*
 * Tests how NCopilotClientModule loads its library, hands out request channels and takes them
 * back, and what it remembers after a failure. The NLibraries singleton is shared by the tests, so
 * init() loads the fake library again and resets its counters before each one. Tests of a missing
 * or incomplete library first switch the base directory and then create their module. LogCapture
 * shows which failures are logged and which stay silent.
 */
#include "copilot/ncopilotclientmodule.h"

#include "fakecopilotcontrol.h"
#include "logcapture.h"

#include <QTemporaryDir>
#include <QtTest>

// The loader against the fake library, its variants and a folder without any library.
class TestNCopilotClientModule : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void loadsAndMakesChannels();
    void missingLibraryIsLoggedOnce();
    void missingGetErrorMessageFailsSilently();
    void missingCreateRequestChannelFailsEachTime();
    void hostDeletingItsLibraryObject();
    void failedModuleNeverLoadsAgain();

private:
    void useBaseDirectory(const QString& directory);

    FakeCopilotControl* m_fake = nullptr;
    QTemporaryDir m_emptyDir;
};

namespace {
const QString kModule = QStringLiteral("NCopilotClientModule");
const QString kLoadFail = QStringLiteral("function: NCopilotClientModule::init, info: load fail");
}

void TestNCopilotClientModule::initTestCase()
{
    m_fake = FakeCopilotControl::load();
    QVERIFY(m_fake);
    QVERIFY(m_emptyDir.isValid());
}

void TestNCopilotClientModule::init()
{
    // The previous test may have left another base directory or library behind, so the pointer is
    // fetched anew.
    m_fake = FakeCopilotControl::load();
    m_fake->reset();
}

void TestNCopilotClientModule::useBaseDirectory(const QString& directory)
{
    // The host loader keeps one library object per name; forget it to load another file.
    NLibraries::getInstance()->removeItem(QStringLiteral("ncopilotclient"));
    NLibraries::getInstance()->setBaseDirectory(directory);
}

void TestNCopilotClientModule::loadsAndMakesChannels()
{
    LogCapture log;
    NCopilotClientModule module;
    QVERIFY(module.init());
    // A second init() on a loaded module must succeed as well.
    QVERIFY(module.init());
    INCopilotRequestChannel* first = module.createRequestChannel();
    INCopilotRequestChannel* second = module.createRequestChannel();
    QVERIFY(first);
    QVERIFY(second);
    QVERIFY(first != second);
    QCOMPARE(m_fake->channelsCreated(), 2);
    module.destroyChannel(first);
    module.destroyChannel(second);
    QCOMPARE(m_fake->channelsDestroyed(), 2);
    QCOMPARE(m_fake->liveChannels(), 0);
    QVERIFY(log.lines().isEmpty());
}

void TestNCopilotClientModule::missingLibraryIsLoggedOnce()
{
    useBaseDirectory(m_emptyDir.path());
    LogCapture log;
    NCopilotClientModule module;
    QVERIFY(!module.init());
    // The first check looks at this module's messages, the second at all captured lines, so a
    // message from elsewhere would fail the test too.
    QCOMPARE(log.messages(kModule), QStringList { kLoadFail });
    QCOMPARE(log.lines().size(), 1);
    QVERIFY(!module.init());
    QVERIFY(!module.createRequestChannel());
    module.destroyChannel(nullptr); // nothing to hand back to: must not reach any library
    QCOMPARE(log.lines().size(), 1);
}

void TestNCopilotClientModule::missingGetErrorMessageFailsSilently()
{
    useBaseDirectory(QStringLiteral(FAKECOPILOT_VARIANTS_DIR "/no-geterrormessage"));
    // Declared outside the block because the library object is still needed after the module has
    // gone; it is obtained from NLibraries, not from the module.
    QLibrary* loaded = nullptr;
    LogCapture log;
    {
        NCopilotClientModule module;
        QVERIFY(!module.init());
        loaded = NLibraries::getInstance()->item(QStringLiteral("ncopilotclient"));
        QVERIFY(loaded);
        // Makes sure the variant was really loaded; with the complete fake library the checks
        // around it would mean something else.
        QVERIFY(loaded->fileName().contains(QStringLiteral("no-geterrormessage")));
        // The functions the system calls are all there, the library counts as unusable all the same.
        QVERIFY(loaded->resolve("CreateCopilotRequestChannel"));
        QVERIFY(!module.createRequestChannel());
    }
    QVERIFY(log.lines().isEmpty());
    // The variant is a library of its own with its own counters. m_fake was obtained before the
    // switch, so the count has to be read through the entry function of the library loaded here.
    auto entry = reinterpret_cast<FakeCopilotControlEntry>(loaded->resolve("FakeCopilotControl"));
    QVERIFY(entry);
    QCOMPARE(entry()->createChannelCalls(), 0);
}

void TestNCopilotClientModule::missingCreateRequestChannelFailsEachTime()
{
    useBaseDirectory(QStringLiteral(FAKECOPILOT_VARIANTS_DIR "/no-createrequestchannel"));
    LogCapture log;
    NCopilotClientModule module;
    // This missing function does not make init() fail, unlike the one in the previous test. The
    // failure appears with each request for a channel, and nothing is logged.
    QVERIFY(module.init());
    QVERIFY(!module.createRequestChannel());
    QVERIFY(!module.createRequestChannel());
    QVERIFY(log.lines().isEmpty());
}

void TestNCopilotClientModule::hostDeletingItsLibraryObject()
{
    NCopilotClientModule module;
    QVERIFY(module.init());
    NLibraries::getInstance()->removeItem(QStringLiteral("ncopilotclient"));
    // After the library object is gone no channel may be made, yet init() keeps reporting its
    // earlier success. The zero count confirms that no creation call reached the fake library.
    QVERIFY(!module.createRequestChannel());
    QVERIFY(module.init());
    QCOMPARE(m_fake->createChannelCalls(), 0);
}

void TestNCopilotClientModule::failedModuleNeverLoadsAgain()
{
    useBaseDirectory(m_emptyDir.path());
    LogCapture log;
    NCopilotClientModule failed;
    QVERIFY(!failed.init());
    // The library becomes available; the failed module does not look again, a new one does.
    m_fake = FakeCopilotControl::load();
    QVERIFY(m_fake);
    QVERIFY(!failed.init());
    QVERIFY(!failed.createRequestChannel());
    NCopilotClientModule fresh;
    QVERIFY(fresh.init());
    INCopilotRequestChannel* channel = fresh.createRequestChannel();
    QVERIFY(channel);
    fresh.destroyChannel(channel);
    // The single line comes from the first init(). Had the later calls on the failed module tried
    // to load again and failed, there would be more.
    QCOMPARE(log.messages(kModule), QStringList { kLoadFail });
}

QTEST_MAIN(TestNCopilotClientModule)
#include "tst_ncopilotclientmodule.moc"
