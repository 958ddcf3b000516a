/*
 * Keeps one observer and its user pointer for the process and calls it, in the reporting thread,
 * for each report. Setting and reading happen under one mutex, so a report never pairs an old
 * observer with new user data.
 */
#include "ncopilottransferreporter.h"

#include <QByteArray>
#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex g_mutex;
NCopilotTransferObserver g_observer = nullptr;
void* g_userData = nullptr;

}

void NCopilotTransferReporter::setObserver(NCopilotTransferObserver observer, void* userData)
{
    QMutexLocker locker(&g_mutex);
    g_observer = observer;
    g_userData = userData;
}

void NCopilotTransferReporter::report(const QString& callId, const QString& apiPath, qint64 bytesSent,
    qint64 bytesTotal, bool done, int errorCode)
{
    NCopilotTransferObserver observer;
    void* userData;
    {
        QMutexLocker locker(&g_mutex);
        observer = g_observer;
        userData = g_userData;
    }
    // Called outside the lock so that an observer may replace itself.
    if (!observer)
        return;
    // The progress struct holds bare pointers into these two arrays, so they must live until the
    // observer returns.
    const QByteArray id = callId.toUtf8();
    const QByteArray path = apiPath.toUtf8();
    NCopilotTransferProgress progress;
    progress.callId = id.constData();
    progress.apiPath = path.constData();
    progress.bytesSent = bytesSent;
    progress.bytesTotal = bytesTotal;
    progress.done = done ? 1 : 0;
    progress.errorCode = errorCode;
    observer(&progress, userData);
}
