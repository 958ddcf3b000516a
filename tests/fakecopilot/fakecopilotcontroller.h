/*
 * Declares the state shared by all fake channels in the process: scripts, call records, queued
 * answers and counters. Tests reach it through the FakeCopilotControl overrides, while the
 * library's exports and channels use the non-virtual methods such as createChannel() and
 * takeCall(). The constructor is private, so instance() is the way in. Nothing is locked, so
 * callers have to stay on one thread.
 */
#ifndef FAKECOPILOTCONTROLLER_H
#define FAKECOPILOTCONTROLLER_H

#include "fakecopilotcontrol.h"

#include <QGenericArgument>
#include <QMap>
#include <QSet>

class FakeCopilotChannel;

// The fake library's side of FakeCopilotControl: the record, the scripts and the
// queued deliveries of all its channels.
class FakeCopilotController : public FakeCopilotControl {
public:
    static FakeCopilotController* instance();

    void reset() override;
    void setHandler(const QString& apiPath, Handler handler) override;
    void setFallbackHandler(Handler handler) override;
    void setCreateChannelFails(bool fails) override;
    void setEmptyCallIds(bool empty) override;
    void setKeepCalls(bool keep) override;

    int callCount() const override;
    FakeCopilotCall call(int index) const override;
    QList<FakeCopilotCall> calls() const override;
    QList<int> heldCalls() const override;

    bool release(int index, const ncopilot::NCopilotIpcResult& result) override;
    bool deliver(int index, const ncopilot::NCopilotIpcResult& result, const QString& callId) override;

    int pendingDeliveries() const override;
    int deliveredCount() const override;
    int droppedDeliveries() const override;
    int failedInvocations() const override;

    int createChannelCalls() const override;
    int channelsCreated() const override;
    int channelsDestroyed() const override;
    int liveChannels() const override;
    int registerCalls() const override;
    int unregisterCalls() const override;
    QList<QObject*> registeredContexts() const override;
    int fireFpcEntryConfigChanged() override;

    // The library's exports and channels.
    FakeCopilotChannel* createChannel();
    void destroyChannel(FakeCopilotChannel* channel);
    void channelDestroyed(FakeCopilotChannel* channel);
    QString takeCall(FakeCopilotChannel* channel, const QString& method, QGenericArgument arg, QObject* receiver,
        const QString& slotName);
    // Only counts; registeredContexts() collects the contexts from the channels themselves.
    void countRegister() { ++m_registerCalls; }
    void countUnregister() { ++m_unregisterCalls; }

private:
    FakeCopilotController() = default;
    ~FakeCopilotController() override = default;

    void queueDelivery(FakeCopilotChannel* channel, const FakeCopilotCall& call, const QString& callId,
        const ncopilot::NCopilotIpcResult& result);
    void invokeSlot(QObject* receiver, const QString& slotName, const QString& callId,
        const ncopilot::NCopilotIpcResult& result);
    const FakeCopilotCall* findCall(int index) const;

    // Keyed by what FakeCopilotCall::apiPath() returns; a path without an entry goes to
    // m_fallback.
    QMap<QString, Handler> m_handlers;
    Handler m_fallback;
    bool m_createChannelFails = false;
    bool m_emptyCallIds = false;
    bool m_keepCalls = true;

    // A position equals the call's index only if m_keepCalls was on for every call since the
    // reset, so look calls up by index.
    QList<FakeCopilotCall> m_calls;
    QMap<int, FakeCopilotCall> m_held;
    int m_callCount = 0;
    // Not reset, so an id such as "fake-1" is given out once per process.
    quint64 m_nextCallId = 0;

    // Keyed by serial, which starts at 1; an entry lasts from createChannel() to
    // channelDestroyed().
    QMap<int, FakeCopilotChannel*> m_channels;
    int m_nextChannelSerial = 0;
    // Numbers of the answers still allowed to arrive: a lambda that does not find its own number
    // here delivers nothing.
    QSet<quint64> m_pending;
    quint64 m_nextDelivery = 0;
    int m_delivered = 0;
    int m_dropped = 0;
    // Answers whose receiver was alive but had no matching public slot.
    int m_failedInvocations = 0;
    int m_createChannelCalls = 0;
    int m_channelsCreated = 0;
    int m_channelsDestroyed = 0;
    int m_registerCalls = 0;
    int m_unregisterCalls = 0;
};

#endif
