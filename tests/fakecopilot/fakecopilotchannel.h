#ifndef FAKECOPILOTCHANNEL_H
#define FAKECOPILOTCHANNEL_H

#include "incopilotrequestchannel.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>

class FakeCopilotController;

// A request channel that hands every call to the controller. Answers are queued on
// this object, so destroying the channel discards whatever it still had to deliver.
class FakeCopilotChannel : public QObject, public INCopilotRequestChannel {
    Q_OBJECT
public:
    FakeCopilotChannel(FakeCopilotController* controller, int serial);
    ~FakeCopilotChannel() override;

    QString asyncCall(const QString& method, QGenericArgument arg, QObject* receiver,
        const QString& slotName) override;
    void registerFpcEntryConfigCallback(QObject* context, std::function<void()> callback) override;
    void unregisterFpcEntryConfigCallback(QObject* context, std::function<void()> callback) override;

    int serial() const { return m_serial; }
    QList<QObject*> registeredContexts() const;
    int fireFpcEntryConfigChanged();

    // Deliveries queued on this channel and not yet run.
    QSet<quint64> pendingDeliveries;

private:
    struct Registration {
        QPointer<QObject> context;
        std::function<void()> callback;
    };

    FakeCopilotController* m_controller;
    int m_serial;
    QList<Registration> m_registrations;
};

#endif
