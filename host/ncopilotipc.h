#ifndef NCOPILOTIPC_H
#define NCOPILOTIPC_H

#include <QMetaType>
#include <QString>
#include <QVariantMap>

namespace ncopilot {

// The argument of one channel call.
struct NCopilotIpcArg {
    QString method;
    QVariantMap params;
};

// The answer to one channel call, handed by value to the receiver's slot.
// results: "error_code", "error_msg", "error_message", "data" (JSON text).
struct NCopilotIpcResult {
    QVariantMap results;
};

}

Q_DECLARE_METATYPE(ncopilot::NCopilotIpcArg)
Q_DECLARE_METATYPE(ncopilot::NCopilotIpcResult)

#endif
