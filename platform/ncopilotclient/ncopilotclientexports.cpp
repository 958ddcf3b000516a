// The library's exported functions: the five that the module resolves and the
// extras of ncopilotclientexports.h for the host program.

#include "ncopilotclientexports.h"

#include "incopilotrequestchannel.h"
#include "ncopilotanswer.h"
#include "ncopilotrequestchannel.h"
#include "ncopilottransferreporter.h"
#include "nwidestring.h"

#include <QCoreApplication>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QThread>
#include <map>

#define NCOPILOTCLIENT_EXPORT __attribute__((visibility("default")))

namespace {

// The channels this library made and has not destroyed yet: DestroyCopilotChannel
// accepts nothing else, so a stray or repeated pointer does no harm.
QMutex g_channelsMutex;
QHash<INCopilotRequestChannel*, QPointer<NCopilotRequestChannel>> g_channels;

void registerMetaTypes()
{
    // Under the names the receivers' slot signatures spell.
    qRegisterMetaType<ncopilot::NCopilotIpcResult>("ncopilot::NCopilotIpcResult");
    qRegisterMetaType<ncopilot::NCopilotIpcArg>("ncopilot::NCopilotIpcArg");
}

const NWString& errorMessage(int errorCode)
{
    static const std::map<int, NWString> messages = {
        { 0, toWideString(QStringLiteral("no error")) },
        { NCopilotAnswer::NoAnswer, toWideString(QStringLiteral("no answer from the ai service")) },
        { NCopilotAnswer::InvalidAnswer, toWideString(QStringLiteral("the ai service's answer is not a json object")) },
        { NCopilotAnswer::InvalidRequest, toWideString(QStringLiteral("the request could not be sent")) },
    };
    static const NWString serviceError = toWideString(QStringLiteral("the ai service reported an error"));
    const auto it = messages.find(errorCode);
    return it != messages.end() ? it->second : serviceError;
}

}

extern "C" {

// Session channels are not offered by this library.
NCOPILOTCLIENT_EXPORT void* CreateCopilotSessionChannel()
{
    return nullptr;
}

NCOPILOTCLIENT_EXPORT INCopilotRequestChannel* CreateCopilotRequestChannel()
{
    // Answers travel through the event loop; without an application there is none.
    if (!QCoreApplication::instance())
        return nullptr;
    registerMetaTypes();
    auto* channel = new NCopilotRequestChannel;
    INCopilotRequestChannel* handle = channel;
    QMutexLocker locker(&g_channelsMutex);
    g_channels.insert(handle, QPointer<NCopilotRequestChannel>(channel));
    return handle;
}

NCOPILOTCLIENT_EXPORT void DestroyCopilotChannel(INCopilotRequestChannel* channel)
{
    QPointer<NCopilotRequestChannel> object;
    {
        QMutexLocker locker(&g_channelsMutex);
        object = g_channels.take(channel);
    }
    if (!object)
        return;
    object->close();
    if (object->thread() == QThread::currentThread())
        delete object.data();
    else
        object->deleteLater();
}

NCOPILOTCLIENT_EXPORT const NWChar* GetErrorMessage(int errorCode)
{
    return errorMessage(errorCode).c_str();
}

// The messages are built in; there is no resource to read.
NCOPILOTCLIENT_EXPORT bool InitErrorMessageResource(const NWChar* resourcePath)
{
    Q_UNUSED(resourcePath)
    return true;
}

NCOPILOTCLIENT_EXPORT void NCopilotSetTransferObserver(NCopilotTransferObserver observer, void* userData)
{
    NCopilotTransferReporter::setObserver(observer, userData);
}

NCOPILOTCLIENT_EXPORT void NCopilotNotifyFpcEntryConfigChanged()
{
    QList<QPointer<NCopilotRequestChannel>> channels;
    {
        QMutexLocker locker(&g_channelsMutex);
        channels = g_channels.values();
    }
    for (const QPointer<NCopilotRequestChannel>& channel : channels) {
        if (!channel)
            continue;
        if (channel->thread() == QThread::currentThread()) {
            channel->notifyFpcEntryConfigChanged();
        } else {
            QPointer<NCopilotRequestChannel> target = channel;
            QMetaObject::invokeMethod(
                channel.data(), [target]() { if (target) target->notifyFpcEntryConfigChanged(); },
                Qt::QueuedConnection);
        }
    }
}
}
