#ifndef NCOPILOTTRANSFERREPORTER_H
#define NCOPILOTTRANSFERREPORTER_H

#include "ncopilotclientexports.h"

#include <QString>

// Holds the process's one transfer observer and hands reports to it.
class NCopilotTransferReporter {
public:
    static void setObserver(NCopilotTransferObserver observer, void* userData);
    static void report(const QString& callId, const QString& apiPath, qint64 bytesSent, qint64 bytesTotal,
        bool done, int errorCode);
};

#endif
