#ifndef NCOPILOTREQUESTCHANNEL_H
#define NCOPILOTREQUESTCHANNEL_H

#include "incopilotrequestchannel.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <memory>

class NCopilotConnectionPool;
class NCopilotHttpCall;

// The request channel of this library: carries each "copilotIpcCall" to the AI
// service as one HTTP request and answers the receiver's named slot later, in
// the receiver's thread. Lives in the thread that created it; calls made from
// another thread are started in that one.
class NCopilotRequestChannel : public QObject, public INCopilotRequestChannel {
    Q_OBJECT
public:
    explicit NCopilotRequestChannel(QObject* parent = nullptr);
    ~NCopilotRequestChannel() override;

    QString asyncCall(const QString& method, QGenericArgument arg, QObject* receiver,
        const QString& slotName) override;
    // Callbacks are kept per context; std::function offers no comparison, so
    // unregistering drops every callback of that context.
    void registerFpcEntryConfigCallback(QObject* context, std::function<void()> callback) override;
    void unregisterFpcEntryConfigCallback(QObject* context, std::function<void()> callback) override;

    void notifyFpcEntryConfigChanged();
    // From any thread: from now on nothing of this channel reaches a receiver.
    // The outstanding calls are aborted when the channel is deleted.
    void close();

private:
    struct PreparedCall;
    void startCall(const PreparedCall& prepared);
    void onCallFinished(NCopilotHttpCall* call, const ncopilot::NCopilotIpcResult& result);
    QByteArray writeBody(const QJsonObject& body);

    NCopilotConnectionPool* m_connections;
    QHash<QString, NCopilotHttpCall*> m_calls;
    QByteArray m_bodyBuffer;
    // Shared with answers already posted to receivers' threads, which check it last.
    std::shared_ptr<std::atomic_bool> m_open;
    struct FpcEntryCallback {
        QPointer<QObject> context;
        std::function<void()> callback;
    };
    QList<FpcEntryCallback> m_fpcEntryCallbacks;
};

#endif
