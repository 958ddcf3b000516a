#ifndef NRT_H
#define NRT_H

#include "nvoliteglobal.h"

#include <QString>

namespace nrt {
// The host application's name.
NVOLITE_EXPORT const QString& appName();
// Host side: sets the name appName() reports.
NVOLITE_EXPORT void setAppName(const QString& name);
}

#endif
