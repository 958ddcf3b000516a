/*
 * Creates the library module and its channel on the first call, forwards calls to that channel and
 * turns its config callback into a signal. Teardown goes in order: callback, channel, module.
 */
#include "copilot/ncopilotclientrequestproxyprivate.h"

#include "copilot/ncopilotclientmodule.h"
#include "incopilotrequestchannel.h"
#include "nwidestring.h"
#include "nxloggerlite.h"

NCopilotClientRequestProxyPrivate::NCopilotClientRequestProxyPrivate()
    : QObject(nullptr)
{
}

NCopilotClientRequestProxyPrivate::~NCopilotClientRequestProxyPrivate()
{
    if (!m_module)
        return;
    if (m_channel) {
        // The callback captures this, so it is withdrawn while the channel and this object both
        // still exist.
        m_channel->unregisterFpcEntryConfigCallback(this, [this]() { emit sigFpcEntryConfigChanged(); });
        // The channel's destructor is protected, so it cannot be deleted here; it goes back
        // through the module, which must therefore still exist.
        m_module->destroyChannel(m_channel);
        m_channel = nullptr;
    }
    delete m_module;
    m_module = nullptr;
}

QString NCopilotClientRequestProxyPrivate::asyncCall(const QString& method, QGenericArgument arg, QObject* receiver,
    const QString& slotName)
{
    ensureChannel();
    if (!m_channel) {
        const QString message = QStringLiteral("%1 copilotchannel nullptr")
                                    .arg(QStringLiteral("NCopilotClientRequestProxyPrivate::asyncCall"));
        NxLoggerLite::writeInfo(toWideString(QStringLiteral("NCopilotClientProxyPrivate")), toWideString(message));
        return QString();
    }
    return m_channel->asyncCall(method, arg, receiver, slotName);
}

void NCopilotClientRequestProxyPrivate::ensureChannel()
{
    if (m_channelRequested)
        return;
    // Set before the outcome is known: after a failure m_channel stays null, but m_module remains
    // for the destructor to free.
    m_channelRequested = true;
    m_module = new NCopilotClientModule;
    m_channel = m_module->createRequestChannel();
    if (m_channel)
        m_channel->registerFpcEntryConfigCallback(this, [this]() { emit sigFpcEntryConfigChanged(); });
}
