/*
 * Records each answer with its call id, the state of insideAsyncCall and the current thread, under
 * a mutex so that a test can poll from another thread.
 */
#include "testreceiver.h"

#include <QMutexLocker>
#include <QThread>

std::atomic_bool TestReceiver::insideAsyncCall { false };

TestReceiver::TestReceiver(QObject* parent)
    : QObject(parent)
{
}

int TestReceiver::count() const
{
    QMutexLocker locker(&m_mutex);
    return m_deliveries.size();
}

TestReceiver::Delivery TestReceiver::at(int index) const
{
    QMutexLocker locker(&m_mutex);
    return m_deliveries.value(index);
}

QList<TestReceiver::Delivery> TestReceiver::deliveries() const
{
    QMutexLocker locker(&m_mutex);
    return m_deliveries;
}

void TestReceiver::onResult(QString callId, ncopilot::NCopilotIpcResult result)
{
    {
        QMutexLocker locker(&m_mutex);
        m_deliveries.append({ callId, result, insideAsyncCall.load(), QThread::currentThread() });
    }
    // Emitted after the lock is released: a directly connected slot may call count(), which takes
    // the same non-recursive mutex.
    emit delivered();
}

void TestReceiver::onOther(QString callId)
{
    QMutexLocker locker(&m_mutex);
    m_deliveries.append({ callId, ncopilot::NCopilotIpcResult(), insideAsyncCall.load(), QThread::currentThread() });
}
