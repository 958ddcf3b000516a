/*
 * Receives transfer reports from the copilot library through a C callback and re-emits them as a
 * Qt signal that carries the run they belong to. install() loads the library and registers
 * observe(), which copies the report and brings it to the monitor's own thread. There report()
 * finds the run by call id, remembering it from the first report of a call until the one marked
 * done.
 */
#include "npdftransfermonitor.h"

#include "ncopilotclientexports.h"
#include "nlibraries.h"
#include "npdfhostapplication.h"

#include <QLibrary>
#include <QMetaObject>
#include <QThread>

namespace {
const char kAddonName[] = "ncopilotsdk";
const char kDllName[] = "ncopilotclient";
const char kAddonPath[] = "./addons/ncopilotsdk";
const char kSetObserverExport[] = "NCopilotSetTransferObserver";
}

NPdfTransferMonitor::NPdfTransferMonitor(QObject* parent)
    : QObject(parent)
{
}

NPdfTransferMonitor::~NPdfTransferMonitor()
{
    uninstall();
}

bool NPdfTransferMonitor::install(QString* error)
{
    NLibraries* libraries = NLibraries::getInstance();
    if (!libraries->loadPluginByDllName(QLatin1String(kAddonName), QLatin1String(kDllName), QLatin1String(kAddonPath))) {
        if (error)
            *error = libraries->lastError();
        return false;
    }
    QLibrary* library = libraries->item(QLatin1String(kDllName));
    auto setObserver = library ? reinterpret_cast<NCopilotSetTransferObserverFunc>(library->resolve(kSetObserverExport))
                               : nullptr;
    // Covers both a library that is not there and one without the export. m_setObserver stays
    // unset, so uninstall() has nothing to undo.
    if (!setObserver) {
        if (error)
            *error = QStringLiteral("the copilot library has no %1").arg(QLatin1String(kSetObserverExport));
        return false;
    }
    m_setObserver = setObserver;
    // The library gets a plain pointer to this object, which is why the destructor has to
    // unregister it.
    m_setObserver(&NPdfTransferMonitor::observe, this);
    return true;
}

void NPdfTransferMonitor::uninstall()
{
    if (m_setObserver)
        m_setObserver(nullptr, nullptr);
    m_setObserver = nullptr;
}

void NPdfTransferMonitor::observe(const NCopilotTransferProgress* progress, void* userData)
{
    auto* monitor = static_cast<NPdfTransferMonitor*>(userData);
    if (!monitor || !progress)
        return;
    const QString callId = QString::fromUtf8(progress->callId ? progress->callId : "");
    const QString apiPath = QString::fromUtf8(progress->apiPath ? progress->apiPath : "");
    const qint64 sent = progress->bytesSent;
    const qint64 total = progress->bytesTotal;
    const bool done = progress->done != 0;
    const int errorCode = progress->errorCode;
    // Reported directly, while the host's current run is still the one that caused the call. A
    // queued report arrives later, when another run may be current, hence the false passed below.
    if (QThread::currentThread() == monitor->thread()) {
        monitor->report(callId, apiPath, sent, total, done, errorCode, true);
        return;
    }
    // The pointers die with this call; the copies travel to the monitor's thread.
    QMetaObject::invokeMethod(
        monitor, [=]() { monitor->report(callId, apiPath, sent, total, done, errorCode, false); },
        Qt::QueuedConnection);
}

void NPdfTransferMonitor::report(const QString& callId, const QString& apiPath, qint64 bytesSent, qint64 bytesTotal,
    bool done, int errorCode, bool inMainThread)
{
    // A call first reported while run 2 is served is stored as 2, and its later reports go to run
    // 2 whichever run is current then.
    int run = m_callRuns.value(callId, -1);
    if (run < 0) {
        const NPdfHostApplication* application = NPdfHostApplication::hostInstance();
        if (inMainThread && application)
            run = application->currentRun();
        // For reports from other threads, or when no run is being served. If this is negative too,
        // the signal goes out with a negative run and nothing is stored, so the next report tries
        // again.
        if (run < 0)
            run = m_soleActiveRun;
        // A call whose first report is already the last needs no entry.
        if (run >= 0 && !done)
            m_callRuns.insert(callId, run);
    }
    if (done)
        m_callRuns.remove(callId);
    emit transfer(run, callId, apiPath, bytesSent, bytesTotal, done, errorCode);
}
