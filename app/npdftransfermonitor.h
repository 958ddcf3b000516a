#ifndef NPDFTRANSFERMONITOR_H
#define NPDFTRANSFERMONITOR_H

#include "ncopilotclientexports.h"

#include <QHash>
#include <QObject>
#include <QString>

// Watches the copilot library's calls to the AI service for the progress display:
// installs the library's transfer observer and tells which recognition run each
// call belongs to. A call is put down to the run current when it starts (see
// NPdfHostApplication); its later reports follow its call id.
class NPdfTransferMonitor : public QObject {
    Q_OBJECT
public:
    explicit NPdfTransferMonitor(QObject* parent = nullptr);
    ~NPdfTransferMonitor() override;

    // Loads the copilot library through the host's loader, as the module does, and
    // installs the observer. False with a reason when the library or its export is
    // missing; the recognition itself does not depend on it.
    bool install(QString* error);
    void uninstall();

    // The run to assume when a call starts outside any known run and exactly one
    // run is active; -1 for none.
    void setSoleActiveRun(int run) { m_soleActiveRun = run; }

signals:
    // run: -1 when the call could not be put down to a run.
    void transfer(int run, const QString& callId, const QString& apiPath, qint64 bytesSent, qint64 bytesTotal,
        bool done, int errorCode);

private:
    static void observe(const NCopilotTransferProgress* progress, void* userData);
    void report(const QString& callId, const QString& apiPath, qint64 bytesSent, qint64 bytesTotal, bool done,
        int errorCode, bool inMainThread);

    NCopilotSetTransferObserverFunc m_setObserver = nullptr;
    QHash<QString, int> m_callRuns;
    int m_soleActiveRun = -1;
};

#endif
