#ifndef NPDFAIBMHOSTFUNCTIONS_H
#define NPDFAIBMHOSTFUNCTIONS_H

#include <QString>

// One log line under the module name "npdfaibookmark", message unchanged.
void writeLog(const QString& message);
// The "version" / "name" property of a plug-in as the host's plug-in manager
// reports it; empty when the manager or the plug-in is not available.
QString getPluginVersion(const QString& pluginName);
QString getPluginName(const QString& pluginName);
// "zyl-" + the host application's name + "-pc".
QString getClientId();

#endif
