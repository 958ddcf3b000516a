/*
 * Wraps a request's JSON and its envelope in one "__request__" call and passes it to the private
 * object, which creates the channel on demand.
 */
#include "copilot/ncopilotclientrequestproxy.h"

#include "aiserver/naiserverprotocolrequestbase.h"
#include "copilot/ncopilotclientrequestproxyprivate.h"
#include "ncopilotipc.h"

#include <QVariant>

NCopilotClientRequestProxy::NCopilotClientRequestProxy(const QString& name)
    : QObject(nullptr)
    , d(new NCopilotClientRequestProxyPrivate)
    , m_name(name)
{
}

NCopilotClientRequestProxy::~NCopilotClientRequestProxy()
{
    // Directly, not later: the channel must be gone before the receivers that own us are.
    delete d;
}

QString NCopilotClientRequestProxy::sendRequest(NAIServerProtocolRequestBase* request, const QJsonObject& envelope,
    QObject* receiver, const QString& slotName)
{
    if (!request)
        return QString();

    QJsonObject ext = envelope;
    // insert overwrites, so an envelope that arrives with enable_v5 false still goes out with
    // true.
    ext.insert(QStringLiteral("enable_v5"), true);

    ncopilot::NCopilotIpcArg arg;
    arg.method = QStringLiteral("__request__");
    const QJsonObject body = request->toJson();
    arg.params.insert(QStringLiteral("data"), QVariant::fromValue(body));
    arg.params.insert(QStringLiteral("ext"), QVariant::fromValue(ext));

    // Q_ARG keeps only the address of arg, not a copy, so this local must stay alive until
    // asyncCall returns.
    return d->asyncCall(QStringLiteral("copilotIpcCall"), Q_ARG(const ncopilot::NCopilotIpcArg&, arg), receiver,
        slotName);
}
