#ifndef NCOPILOTCLIENTREQUESTPROXY_H
#define NCOPILOTCLIENTREQUESTPROXY_H

#include <QJsonObject>
#include <QObject>
#include <QString>

class NAIServerProtocolRequestBase;
class NCopilotClientRequestProxyPrivate;

// Sends one service call through the copilot request channel: packs the request body
// and its HTTP envelope into the channel's argument and returns the call id at once.
// The answer reaches the receiver's named slot later, from the channel.
class NCopilotClientRequestProxy : public QObject {
    Q_OBJECT
public:
    // Made without a parent; its users adopt it right after construction.
    explicit NCopilotClientRequestProxy(const QString& name);
    ~NCopilotClientRequestProxy() override;

    // The call id, or an empty string when nothing was sent (null request, no channel,
    // or a channel that refused the call). The envelope is not modified.
    QString sendRequest(NAIServerProtocolRequestBase* request, const QJsonObject& envelope, QObject* receiver,
        const QString& slotName);

signals:
    void sigFpcEntryConfigChanged();

private:
    NCopilotClientRequestProxyPrivate* d;
    QString m_name;
};

#endif
