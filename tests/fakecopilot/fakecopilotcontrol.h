#ifndef FAKECOPILOTCONTROL_H
#define FAKECOPILOTCONTROL_H

// The scriptable fake of the copilot client library, for tests.
//
// The fake is built as libncopilotclient.so in <build>/tests/fakecopilot/addons/ncopilotsdk/,
// so the module's own loader ("./addons/ncopilotsdk" resolved against
// NLibraries::baseDirectory()) loads it when a test points the base directory at
// FAKECOPILOT_BASE_DIR. Link the INTERFACE target fakecopilot_control to get this header,
// FAKECOPILOT_BASE_DIR, FAKECOPILOT_VARIANTS_DIR and the build dependency on the fake.
//
//     FakeCopilotControl* fake = FakeCopilotControl::load();   // sets the base directory too
//     fake->reset();
//     fake->setHandler("/office/v5/ai/ext/file/uploads", [](const FakeCopilotCall& call) {
//         return FakeCopilotAnswer::withData({ { "upload_id", "u1" }, { "chunk_size", 4096 } });
//     });
//     ... run the module; answers arrive from the event loop ...
//     QCOMPARE(fake->call(0).ext.value("api_path").toString(), ...);
//
// What the fake's request channel does:
// - asyncCall records every call (FakeCopilotCall) and returns an id "fake-<n>" at once;
// - the handler for the call's "api_path" (or the fallback handler) decides the answer:
//   answer now, or hold the call for the test to release later; without a handler the
//   call is held;
// - an answer is always delivered from the event loop after asyncCall returned, to the
//   receiver's public slot of the given name with (QString, ncopilot::NCopilotIpcResult),
//   never to a receiver that has been destroyed, and never after its channel was destroyed;
// - deliver() sends any answer for any recorded call, again (duplicates), late, in any
//   order, or under a foreign id.
// Everything runs on the thread that created the channel; the controller is not thread-safe.
//
// Variants for the loader's failure cases, in FAKECOPILOT_VARIANTS_DIR/<name>/ (each a
// base directory with addons/ncopilotsdk/libncopilotclient.so):
//   "no-geterrormessage"            exports everything but "GetErrorMessage";
//   "no-createrequestchannel"       exports everything but "CreateCopilotRequestChannel".
// The host loader keeps one library object per name, so a test switching libraries calls
// NLibraries::getInstance()->removeItem("ncopilotclient") and setBaseDirectory() first.

#include "ncopilotipc.h"
#include "nlibraries.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

// One recorded call of a fake channel's asyncCall.
struct FakeCopilotCall {
    int index = -1;               // position in the record, from 0
    int channel = 0;              // serial number of the channel that took the call, from 1
    QString method;               // asyncCall's method ("copilotIpcCall")
    QString argTypeName;          // the QGenericArgument's type name
    QString ipcMethod;            // NCopilotIpcArg::method ("__request__")
    QStringList paramKeys;        // keys of NCopilotIpcArg::params
    QMap<QString, QString> paramTypeNames; // type name of each params value ("QJsonObject")
    QJsonObject ext;              // params "ext": the HTTP envelope
    QJsonObject data;             // params "data": the request body
    QPointer<QObject> receiver;
    QString receiverClassName;
    QString slotName;
    QString id;                   // the returned call id; empty when the fake refused the call

    QString apiPath() const { return ext.value(QStringLiteral("api_path")).toString(); }
};

// What a handler wants done with a call.
struct FakeCopilotAnswer {
    bool hold = false;
    ncopilot::NCopilotIpcResult result;

    static FakeCopilotAnswer held()
    {
        FakeCopilotAnswer answer;
        answer.hold = true;
        return answer;
    }
    static FakeCopilotAnswer withResult(const ncopilot::NCopilotIpcResult& result)
    {
        FakeCopilotAnswer answer;
        answer.result = result;
        return answer;
    }
    // A success as the real library reports it: "data" holds the answer's JSON text.
    static FakeCopilotAnswer withData(const QJsonObject& data) { return withResult(dataResult(data)); }
    // A failure reported by the service: "error_code", "error_msg" and "error_message".
    static FakeCopilotAnswer withError(const QVariant& code, const QString& message)
    {
        return withResult(errorResult(code, message));
    }

    static ncopilot::NCopilotIpcResult dataResult(const QJsonObject& data)
    {
        ncopilot::NCopilotIpcResult result;
        result.results.insert(QStringLiteral("data"),
            QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact)));
        return result;
    }
    static ncopilot::NCopilotIpcResult errorResult(const QVariant& code, const QString& message)
    {
        ncopilot::NCopilotIpcResult result;
        result.results.insert(QStringLiteral("error_code"), code);
        result.results.insert(QStringLiteral("error_msg"), message);
        result.results.insert(QStringLiteral("error_message"), message);
        return result;
    }
};

// The fake library's controller: one per loaded fake library, alive for the process.
class FakeCopilotControl {
public:
    using Handler = std::function<FakeCopilotAnswer(const FakeCopilotCall& call)>;

    // Back to the state after loading: no records, handlers, switches or counts.
    // Channels that are alive stay usable.
    virtual void reset() = 0;

    // Scripted answers by "api_path" of the call's envelope; an empty handler removes one.
    virtual void setHandler(const QString& apiPath, Handler handler) = 0;
    // For paths without a handler of their own; without either, calls are held.
    virtual void setFallbackHandler(Handler handler) = 0;
    // "CreateCopilotRequestChannel" returns null while set.
    virtual void setCreateChannelFails(bool fails) = 0;
    // asyncCall records the call but returns an empty id and answers nothing while set.
    virtual void setEmptyCallIds(bool empty) = 0;
    // Whether calls are kept in the record (on by default). Off for long runs, where
    // the parts of a large upload would pile up; handlers still see every call.
    virtual void setKeepCalls(bool keep) = 0;

    virtual int callCount() const = 0; // calls taken since reset, kept or not
    virtual FakeCopilotCall call(int index) const = 0; // a default call when not kept
    virtual QList<FakeCopilotCall> calls() const = 0;
    // Indexes of held calls not yet released.
    virtual QList<int> heldCalls() const = 0;

    // Answers a held call once, through the event loop. False when the call is not held
    // or its channel is gone.
    virtual bool release(int index, const ncopilot::NCopilotIpcResult& result) = 0;
    // Queues any answer for a recorded call, held or not, under the call's own id or under
    // callId when given. False when the call is unknown or its channel is gone.
    virtual bool deliver(int index, const ncopilot::NCopilotIpcResult& result, const QString& callId = QString()) = 0;

    virtual int pendingDeliveries() const = 0;   // queued, not yet delivered or dropped
    virtual int deliveredCount() const = 0;      // slot calls made
    virtual int droppedDeliveries() const = 0;   // receiver gone at delivery time
    // Deliveries whose receiver has no public slot slotName(QString, ncopilot::NCopilotIpcResult).
    virtual int failedInvocations() const = 0;

    virtual int createChannelCalls() const = 0;  // calls of "CreateCopilotRequestChannel"
    virtual int channelsCreated() const = 0;
    virtual int channelsDestroyed() const = 0;   // calls of "DestroyCopilotChannel"
    virtual int liveChannels() const = 0;
    virtual int registerCalls() const = 0;       // registerFpcEntryConfigCallback
    virtual int unregisterCalls() const = 0;     // unregisterFpcEntryConfigCallback
    // Context object of each registration still in place, in order.
    virtual QList<QObject*> registeredContexts() const = 0;
    // Calls every registered callback whose context is alive; returns how many ran.
    virtual int fireFpcEntryConfigChanged() = 0;

    // Loads the fake through the host loader from FAKECOPILOT_BASE_DIR (which becomes the
    // loader's base directory, replacing a variant loaded before) and returns its
    // controller; null when that fails. Calling it again returns the same controller.
    static FakeCopilotControl* load();

protected:
    virtual ~FakeCopilotControl() = default;
};

using FakeCopilotControlEntry = FakeCopilotControl* (*)();

#ifdef FAKECOPILOT_BASE_DIR
inline FakeCopilotControl* FakeCopilotControl::load()
{
    NLibraries* libraries = NLibraries::getInstance();
    const QString baseDirectory = QStringLiteral(FAKECOPILOT_BASE_DIR);
    // A variant loaded by an earlier test would otherwise keep answering to the name.
    if (QLibrary* loaded = libraries->item(QStringLiteral("ncopilotclient"))) {
        if (!loaded->fileName().startsWith(baseDirectory + QStringLiteral("/addons/")))
            libraries->removeItem(QStringLiteral("ncopilotclient"));
    }
    libraries->setBaseDirectory(baseDirectory);
    if (!libraries->loadPluginByDllName(QStringLiteral("ncopilotsdk"), QStringLiteral("ncopilotclient"),
            QStringLiteral("./addons/ncopilotsdk")))
        return nullptr;
    QLibrary* library = libraries->item(QStringLiteral("ncopilotclient"));
    if (!library)
        return nullptr;
    auto entry = reinterpret_cast<FakeCopilotControlEntry>(library->resolve("FakeCopilotControl"));
    return entry ? entry() : nullptr;
}
#endif

#endif
