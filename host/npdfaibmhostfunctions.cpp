/*
 * Gives the rest of the code plain QString access to the host's logger, plug-in registry and
 * application name. Both plug-in getters share one lookup that differs only in the property key.
 */
#include "npdfaibmhostfunctions.h"

#include "npluginmanager.h"
#include "nrt.h"
#include "nwidestring.h"
#include "nxloggerlite.h"

namespace {
// A property that does not convert to text also comes back empty, so the result does not tell
// which step failed.
QString pluginProperty(const QString& pluginName, const char* key)
{
    NPluginManager* manager = NPluginManager::getInstance();
    if (!manager)
        return QString();
    NPlugin* plugin = manager->getPlugin(pluginName);
    if (!plugin)
        return QString();
    return plugin->getProp(key).toString();
}
}

void writeLog(const QString& message)
{
    const NWString module = toWideString(QStringLiteral("npdfaibookmark"));
    const NWString text = toWideString(message);
    NxLoggerLite::writeInfo(module, text);
}

QString getPluginVersion(const QString& pluginName)
{
    return pluginProperty(pluginName, "version");
}

QString getPluginName(const QString& pluginName)
{
    return pluginProperty(pluginName, "name");
}

QString getClientId()
{
    return QStringLiteral("zyl-") + nrt::appName() + QStringLiteral("-pc");
}
