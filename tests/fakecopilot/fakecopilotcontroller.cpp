/*
 * Records the calls made on fake request channels, picks a scripted answer for each and delivers
 * it later through the event loop. takeCall() builds the record and asks a handler, then either
 * parks the call in m_held or passes it to queueDelivery(), whose queued lambda ends in
 * invokeSlot(). Tests can also answer by hand with release() and deliver(), which join the same
 * queue. A queued answer is noted both in m_pending and in its channel, so that reset() and the
 * end of a channel can each cancel it. Records name their channel by serial number, so they may
 * outlive it.
 */
#include "fakecopilotcontroller.h"

#include "fakecopilotchannel.h"

#include <QMetaMethod>
#include <QMetaObject>

FakeCopilotController* FakeCopilotController::instance()
{
    // Kept for the process: the library is never unloaded and channels may outlive tests.
    static FakeCopilotController* controller = new FakeCopilotController;
    return controller;
}

// Live channels stay, and m_nextCallId, m_nextDelivery and m_nextChannelSerial keep counting. A
// lambda left over from an earlier test looks up its number in m_pending, and must not find it
// reused by a new delivery.
void FakeCopilotController::reset()
{
    m_handlers.clear();
    m_fallback = Handler();
    m_createChannelFails = false;
    m_emptyCallIds = false;
    m_keepCalls = true;
    m_calls.clear();
    m_held.clear();
    // Indexes restart at 0, so the records above have to go too, or findCall(0) could return a
    // call of the previous test.
    m_callCount = 0;
    // Answers still queued from before belong to another test: they are dropped unseen.
    m_pending.clear();
    for (FakeCopilotChannel* channel : qAsConst(m_channels))
        channel->pendingDeliveries.clear();
    m_delivered = 0;
    m_dropped = 0;
    m_failedInvocations = 0;
    m_createChannelCalls = 0;
    m_channelsCreated = 0;
    m_channelsDestroyed = 0;
    m_registerCalls = 0;
    m_unregisterCalls = 0;
}

void FakeCopilotController::setHandler(const QString& apiPath, Handler handler)
{
    // An empty handler removes the entry. Stored, it would be found by takeCall() and hide the
    // fallback.
    if (handler)
        m_handlers.insert(apiPath, std::move(handler));
    else
        m_handlers.remove(apiPath);
}

void FakeCopilotController::setFallbackHandler(Handler handler)
{
    m_fallback = std::move(handler);
}

void FakeCopilotController::setCreateChannelFails(bool fails)
{
    m_createChannelFails = fails;
}

void FakeCopilotController::setEmptyCallIds(bool empty)
{
    m_emptyCallIds = empty;
}

void FakeCopilotController::setKeepCalls(bool keep)
{
    m_keepCalls = keep;
}

int FakeCopilotController::callCount() const
{
    return m_callCount;
}

// Looks among the held calls first, because with m_keepCalls off they are the only records there
// are. The pointer aims into the containers and is good only until they change.
const FakeCopilotCall* FakeCopilotController::findCall(int index) const
{
    auto held = m_held.constFind(index);
    if (held != m_held.constEnd())
        return &held.value();
    for (const FakeCopilotCall& call : m_calls) {
        if (call.index == index)
            return &call;
    }
    return nullptr;
}

// An unknown index gives a default-constructed record, not an error.
FakeCopilotCall FakeCopilotController::call(int index) const
{
    const FakeCopilotCall* found = findCall(index);
    return found ? *found : FakeCopilotCall();
}

QList<FakeCopilotCall> FakeCopilotController::calls() const
{
    return m_calls;
}

QList<int> FakeCopilotController::heldCalls() const
{
    return m_held.keys();
}

// Answers a held call once: the entry leaves m_held, so a second release of the same index returns
// false. If the channel is gone the result is false as well, but the entry stays.
bool FakeCopilotController::release(int index, const ncopilot::NCopilotIpcResult& result)
{
    auto held = m_held.find(index);
    if (held == m_held.end())
        return false;
    FakeCopilotChannel* channel = m_channels.value(held->channel);
    if (!channel)
        return false;
    // Copied first, since erase() destroys the entry the iterator points to.
    const FakeCopilotCall call = held.value();
    m_held.erase(held);
    queueDelivery(channel, call, call.id, result);
    return true;
}

// Unlike release(), this does not end a hold and accepts calls already answered, so one call can
// get several answers. An empty callId stands for the call's own id.
bool FakeCopilotController::deliver(int index, const ncopilot::NCopilotIpcResult& result, const QString& callId)
{
    const FakeCopilotCall* call = findCall(index);
    if (!call)
        return false;
    FakeCopilotChannel* channel = m_channels.value(call->channel);
    if (!channel)
        return false;
    queueDelivery(channel, *call, callId.isEmpty() ? call->id : callId, result);
    return true;
}

int FakeCopilotController::pendingDeliveries() const
{
    return m_pending.size();
}

int FakeCopilotController::deliveredCount() const
{
    return m_delivered;
}

int FakeCopilotController::droppedDeliveries() const
{
    return m_dropped;
}

int FakeCopilotController::failedInvocations() const
{
    return m_failedInvocations;
}

int FakeCopilotController::createChannelCalls() const
{
    return m_createChannelCalls;
}

int FakeCopilotController::channelsCreated() const
{
    return m_channelsCreated;
}

int FakeCopilotController::channelsDestroyed() const
{
    return m_channelsDestroyed;
}

int FakeCopilotController::liveChannels() const
{
    return m_channels.size();
}

int FakeCopilotController::registerCalls() const
{
    return m_registerCalls;
}

int FakeCopilotController::unregisterCalls() const
{
    return m_unregisterCalls;
}

QList<QObject*> FakeCopilotController::registeredContexts() const
{
    QList<QObject*> contexts;
    for (FakeCopilotChannel* channel : m_channels)
        contexts.append(channel->registeredContexts());
    return contexts;
}

int FakeCopilotController::fireFpcEntryConfigChanged()
{
    int fired = 0;
    // Loops over a copied list, so a callback that creates a channel does not disturb it; the new
    // channel is not fired in this round.
    const QList<FakeCopilotChannel*> channels = m_channels.values();
    for (FakeCopilotChannel* channel : channels)
        fired += channel->fireFpcEntryConfigChanged();
    return fired;
}

FakeCopilotChannel* FakeCopilotController::createChannel()
{
    // Counted before the failure check, so refused attempts show in createChannelCalls() but not
    // in channelsCreated().
    ++m_createChannelCalls;
    if (m_createChannelFails)
        return nullptr;
    auto* channel = new FakeCopilotChannel(this, ++m_nextChannelSerial);
    m_channels.insert(channel->serial(), channel);
    ++m_channelsCreated;
    return channel;
}

void FakeCopilotController::destroyChannel(FakeCopilotChannel* channel)
{
    ++m_channelsDestroyed;
    delete channel;
}

// Reads the channel's serial and pending set, so it has to run while those members still exist.
void FakeCopilotController::channelDestroyed(FakeCopilotChannel* channel)
{
    m_channels.remove(channel->serial());
    // Its queued answers die with it, as a real channel aborts what is outstanding.
    for (quint64 delivery : qAsConst(channel->pendingDeliveries))
        m_pending.remove(delivery);
}

// Returns the new call's id, or an empty string for a refused call. The handler runs here,
// synchronously, but its answer is only queued, so the caller knows the id before the slot
// receives it.
QString FakeCopilotController::takeCall(FakeCopilotChannel* channel, const QString& method, QGenericArgument arg,
    QObject* receiver, const QString& slotName)
{
    FakeCopilotCall call;
    // Refused calls use up an index too.
    call.index = m_callCount++;
    call.channel = channel->serial();
    call.method = method;
    call.argTypeName = QString::fromLatin1(arg.name());
    call.receiver = receiver;
    call.receiverClassName = receiver ? QString::fromLatin1(receiver->metaObject()->className()) : QString();
    call.slotName = slotName;

    // arg.data() is an untyped pointer, so the cast below depends on this name check. Normalizing
    // drops const and the reference: "const ncopilot::NCopilotIpcArg&" becomes
    // "ncopilot::NCopilotIpcArg".
    const bool argumentKnown = arg.data() && arg.name()
        && QMetaObject::normalizedType(arg.name()) == QByteArrayLiteral("ncopilot::NCopilotIpcArg");
    if (argumentKnown) {
        const auto* ipcArg = static_cast<const ncopilot::NCopilotIpcArg*>(arg.data());
        call.ipcMethod = ipcArg->method;
        call.paramKeys = ipcArg->params.keys();
        for (auto it = ipcArg->params.constBegin(); it != ipcArg->params.constEnd(); ++it)
            call.paramTypeNames.insert(it.key(), QString::fromLatin1(it.value().typeName()));
        // A missing key or a value that is not a JSON object gives an empty object here.
        call.ext = ipcArg->params.value(QStringLiteral("ext")).toJsonObject();
        call.data = ipcArg->params.value(QStringLiteral("data")).toJsonObject();
    }
    // A call the fake cannot read, or one without a receiver, is refused like a real
    // channel would: an empty id and no answer.
    if (argumentKnown && receiver && !m_emptyCallIds)
        call.id = QStringLiteral("fake-%1").arg(++m_nextCallId);

    // Appended once the id is set and before the handler runs, so a handler that asks the
    // controller already finds this call.
    if (m_keepCalls)
        m_calls.append(call);
    if (call.id.isEmpty())
        return QString();

    // A copy, so the handler may replace or remove its own entry while it runs.
    const Handler handler = m_handlers.value(call.apiPath(), m_fallback);
    const FakeCopilotAnswer answer = handler ? handler(call) : FakeCopilotAnswer::held();
    // The handler may have destroyed the channel, so its serial is looked up again before the
    // pointer is used.
    if (answer.hold)
        m_held.insert(call.index, call);
    else if (m_channels.contains(call.channel))
        queueDelivery(channel, call, call.id, answer.result);
    return call.id;
}

void FakeCopilotController::queueDelivery(FakeCopilotChannel* channel, const FakeCopilotCall& call,
    const QString& callId, const ncopilot::NCopilotIpcResult& result)
{
    const quint64 delivery = ++m_nextDelivery;
    m_pending.insert(delivery);
    channel->pendingDeliveries.insert(delivery);
    // Turns null if the receiver is deleted before the lambda runs.
    const QPointer<QObject> receiver = call.receiver;
    const QString slotName = call.slotName;
    // Queued on the channel: never inside asyncCall, and never once the channel is gone.
    QMetaObject::invokeMethod(
        channel,
        [this, channel, delivery, receiver, slotName, callId, result]() {
            channel->pendingDeliveries.remove(delivery);
            if (!m_pending.remove(delivery))
                return; // dropped by reset()
            // Only answers whose receiver died count as dropped; those cancelled by reset() or
            // with their channel do not.
            if (receiver.isNull()) {
                ++m_dropped;
                return;
            }
            invokeSlot(receiver.data(), slotName, callId, result);
        },
        Qt::QueuedConnection);
}

void FakeCopilotController::invokeSlot(QObject* receiver, const QString& slotName, const QString& callId,
    const ncopilot::NCopilotIpcResult& result)
{
    // The slot name "onResult" becomes "onResult(QString,ncopilot::NCopilotIpcResult)". Slots
    // taking const references match as well, since their signatures normalize to the same text.
    const QByteArray signature
        = QMetaObject::normalizedSignature((slotName + QStringLiteral("(QString,ncopilot::NCopilotIpcResult)")).toLatin1());
    const QMetaObject* metaObject = receiver->metaObject();
    const int index = metaObject->indexOfMethod(signature.constData());
    if (index < 0) {
        ++m_failedInvocations;
        return;
    }
    const QMetaMethod method = metaObject->method(index);
    // indexOfMethod() also finds signals, invokable methods and private slots, so the kind and
    // access are checked separately.
    if (method.methodType() != QMetaMethod::Slot || method.access() != QMetaMethod::Public) {
        ++m_failedInvocations;
        return;
    }
    ++m_delivered;
    method.invoke(receiver, Qt::DirectConnection, Q_ARG(QString, callId), Q_ARG(ncopilot::NCopilotIpcResult, result));
}
