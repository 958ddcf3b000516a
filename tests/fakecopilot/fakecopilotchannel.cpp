/*
 * Forwards each call to the controller and keeps this channel's own callback list. Registering
 * appends, unregistering removes by context, and firing runs the callbacks in order. The
 * controller must outlive the channel, whose destructor still calls it.
 */
#include "fakecopilotchannel.h"

#include "fakecopilotcontroller.h"

FakeCopilotChannel::FakeCopilotChannel(FakeCopilotController* controller, int serial)
    : m_controller(controller)
    , m_serial(serial)
{
}

FakeCopilotChannel::~FakeCopilotChannel()
{
    m_controller->channelDestroyed(this);
}

QString FakeCopilotChannel::asyncCall(const QString& method, QGenericArgument arg, QObject* receiver,
    const QString& slotName)
{
    return m_controller->takeCall(this, method, arg, receiver, slotName);
}

void FakeCopilotChannel::registerFpcEntryConfigCallback(QObject* context, std::function<void()> callback)
{
    m_controller->countRegister();
    m_registrations.append({ QPointer<QObject>(context), std::move(callback) });
}

void FakeCopilotChannel::unregisterFpcEntryConfigCallback(QObject* context, std::function<void()> callback)
{
    Q_UNUSED(callback) // callbacks cannot be compared; the context identifies them
    m_controller->countUnregister();
    // Runs backwards because removeAt shifts later entries down: with matches at 1 and 2, a
    // forward loop would skip the second.
    for (int i = m_registrations.size() - 1; i >= 0; --i) {
        if (m_registrations.at(i).context.data() == context)
            m_registrations.removeAt(i);
    }
}

QList<QObject*> FakeCopilotChannel::registeredContexts() const
{
    // A destroyed context appears as null, since its registration stays in the list.
    QList<QObject*> contexts;
    for (const Registration& registration : m_registrations)
        contexts.append(registration.context.data());
    return contexts;
}

int FakeCopilotChannel::fireFpcEntryConfigChanged()
{
    int fired = 0;
    // Loops over a copy, so callbacks may register or unregister meanwhile; such changes take
    // effect at the next firing.
    const QList<Registration> registrations = m_registrations;
    for (const Registration& registration : registrations) {
        if (registration.context && registration.callback) {
            registration.callback();
            ++fired;
        }
    }
    return fired;
}
