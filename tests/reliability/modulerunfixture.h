#ifndef MODULERUNFIXTURE_H
#define MODULERUNFIXTURE_H

#include "faultyhttpserver.h"

#include "fakecopilotcontrol.h"
#include "ncopilotipc.h"

#include <QJsonArray>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class NDcInfoC;
class PluginTestHost;
class RecordingPdfDocument;

// What every whole-run test of the shipped module needs: the module loaded by a test
// host, the fake copilot library answering as the AI service would (or as a test
// scripts it to), an ndc server that can break, a document file, the module's log and
// its usage events. Call the Qt Test hooks of the same name from the test class.
class ModuleRunFixture {
public:
    static const QString kUploadPath;
    static const QString kPartsPath;
    static const QString kCompletePath;
    static const QString kFormatPath;
    static const QString kNdcPath;
    static const QString kMethod;
    static const QString kStopReason;
    static const int kChunkSize = 64;
    static const int kFileSize = 200; // four parts of at most 64 bytes

    // Decides the answer to one call; the fixture's standard answers otherwise.
    using Behaviour = std::function<FakeCopilotAnswer(const FakeCopilotCall& call)>;

    ModuleRunFixture();
    ~ModuleRunFixture();

    void initTestCase();
    void init();
    void cleanup();

    // The answer the service gives to a call when nothing goes wrong.
    FakeCopilotAnswer standardAnswer(const FakeCopilotCall& call) const;
    ncopilot::NCopilotIpcResult standardResult(const FakeCopilotCall& call) const { return standardAnswer(call).result; }
    // Holds every call to the given paths; others get the standard answer.
    void holdPaths(const QStringList& apiPaths);
    void setBehaviour(Behaviour behaviour) { m_behaviour = std::move(behaviour); }

    // Every call the module made, by call index, in order; kept apart from the fake's
    // own record so that a test may replay any of them.
    QList<FakeCopilotCall> seenCalls() const { return m_seen.values(); }
    QStringList seenPaths() const;
    int lastCallFor(const QString& apiPath) const;
    int heldCallFor(const QString& apiPath) const;
    bool waitForHeldCall(const QString& apiPath, int count = 1);
    bool waitForNoTasks();
    bool waitForIdleModule();

    std::unique_ptr<RecordingPdfDocument> newDocument() const;
    static QByteArray ndcDocument();
    static QJsonArray formattingData();
    static QStringList expectedOutline();

    QStringList moduleLog() const;
    QStringList eventSummaries() const;
    // Objects the module's instance object still has below it: tasks, handlers, stages.
    int moduleObjectCount() const;

    FakeCopilotControl* fake() const { return m_fake; }
    NDcInfoC* sink() const { return m_sink; }
    FaultyHttpServer* server() const { return m_server.get(); }
    PluginTestHost* host() const { return m_host.get(); }
    QString pdfPath() const { return m_pdfPath; }

private:
    FakeCopilotAnswer decide(const FakeCopilotCall& call);

    QTemporaryDir m_dir;
    QString m_pdfPath;
    FakeCopilotControl* m_fake = nullptr;
    NDcInfoC* m_sink = nullptr;
    int m_logHandler = -1;
    QList<QPair<QString, QString>> m_log;
    std::unique_ptr<FaultyHttpServer> m_server;
    std::unique_ptr<PluginTestHost> m_host;
    QMap<int, FakeCopilotCall> m_seen;
    QStringList m_heldPaths;
    Behaviour m_behaviour;
};

#endif
