#ifndef NCOPILOTCLIENTREQUESTPROXYPRIVATE_H
#define NCOPILOTCLIENTREQUESTPROXYPRIVATE_H

#include <QGenericArgument>
#include <QObject>
#include <QString>

class INCopilotRequestChannel;
class NCopilotClientModule;

// Owns the module loader and the one request channel of a request proxy. The channel
// is made on the first call, once: when that fails, every later call fails too.
class NCopilotClientRequestProxyPrivate : public QObject {
    Q_OBJECT
public:
    NCopilotClientRequestProxyPrivate();
    ~NCopilotClientRequestProxyPrivate() override;

    // The channel's call id, or an empty string when there is no channel.
    QString asyncCall(const QString& method, QGenericArgument arg, QObject* receiver, const QString& slotName);

signals:
    void sigFpcEntryConfigChanged();

private:
    void ensureChannel();

    bool m_channelRequested = false;
    NCopilotClientModule* m_module = nullptr;
    INCopilotRequestChannel* m_channel = nullptr;
};

#endif
