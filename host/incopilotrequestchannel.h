#ifndef INCOPILOTREQUESTCHANNEL_H
#define INCOPILOTREQUESTCHANNEL_H

#include "ncopilotipc.h"
#include "nwidestring.h"

#include <QGenericArgument>
#include <QObject>
#include <QString>
#include <functional>

// A request channel of the copilot client library.
class INCopilotRequestChannel {
public:
    // Starts one call and returns its id at once. Later, in the receiver's thread,
    // the channel invokes receiver's public slot slotName with
    // (QString callId, ncopilot::NCopilotIpcResult); never before asyncCall returned.
    // An empty id means nothing was sent.
    virtual QString asyncCall(const QString& method, QGenericArgument arg, QObject* receiver,
        const QString& slotName)
        = 0;
    virtual void registerFpcEntryConfigCallback(QObject* context, std::function<void()> callback) = 0;
    virtual void unregisterFpcEntryConfigCallback(QObject* context, std::function<void()> callback) = 0;

protected:
    virtual ~INCopilotRequestChannel() = default;
};

// The functions the copilot client library exports, resolved by name.
extern "C" {
typedef void* (*CreateCopilotSessionChannelFunc)();
typedef INCopilotRequestChannel* (*CreateCopilotRequestChannelFunc)();
typedef void (*DestroyCopilotChannelFunc)(INCopilotRequestChannel* channel);
typedef const NWChar* (*GetErrorMessageFunc)(int errorCode);
typedef bool (*InitErrorMessageResourceFunc)(const NWChar* resourcePath);
}

#endif
