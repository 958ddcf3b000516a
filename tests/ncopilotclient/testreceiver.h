#ifndef TESTRECEIVER_H
#define TESTRECEIVER_H

#include "ncopilotipc.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <atomic>

class QThread;

// Stands for the module's senders: takes answers at onResult and notes whether
// one ever arrived while asyncCall was still running.
class TestReceiver : public QObject {
    Q_OBJECT
public:
    struct Delivery {
        QString callId;
        ncopilot::NCopilotIpcResult result;
        bool duringAsyncCall = false;
        QThread* thread = nullptr;
    };

    // Set by the test around each asyncCall.
    static std::atomic_bool insideAsyncCall;

    explicit TestReceiver(QObject* parent = nullptr);

    int count() const;
    Delivery at(int index) const;
    QList<Delivery> deliveries() const;

public slots:
    void onResult(QString callId, ncopilot::NCopilotIpcResult result);
    // Same name family, other parameters: not a slot an answer may go to.
    void onOther(QString callId);

signals:
    void delivered();

private:
    mutable QMutex m_mutex;
    QList<Delivery> m_deliveries;
};

#endif
