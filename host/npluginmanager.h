#ifndef NPLUGINMANAGER_H
#define NPLUGINMANAGER_H

#include "nvoliteglobal.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

class QLibrary;

// One plug-in known to the host: its properties come from the plug-in's own
// metadata ("name", "version", ...).
class NVOLITE_EXPORT NPlugin {
public:
    explicit NPlugin(const QVariantMap& properties);
    QVariant getProp(const char* key) const;
    QVariantMap properties() const;

private:
    QVariantMap m_properties;
};

// The host's plug-in registry: plug-in entries by name, and the instance objects
// that loaded plug-ins register so that the host can drive them by name.
class NVOLITE_EXPORT NPluginManager {
public:
    static NPluginManager* getInstance();

    static void registerPluginInstanceObject(const QString& name, QObject* object);
    static void unRegisterPluginInstanceObject(const QString& name);

    NPlugin* getPlugin(const QString& name);

    // Host side. The object registered under name, or null.
    QObject* pluginInstanceObject(const QString& name) const;

    // Host side. Registers the meta-types the host passes to plug-ins and receives
    // from them ("INPdfDocument*", "ncopilot::NCopilotIpcResult", "ncopilot::NCopilotIpcArg"),
    // so that no registration points into a plug-in library that is unloaded later.
    // loadPlugin calls it before it loads anything.
    static void registerHostMetaTypes();

    // Host side. Reads the metadata file (JSON object with at least "name";
    // "library" names the library file beside it, default lib<name>.so), adds the
    // plug-in entry and loads its library, whose static objects then register
    // themselves. Returns false with a message in errorString on failure.
    bool loadPlugin(const QString& metadataPath, QString* errorString = nullptr);
    // Host side. Unloads a library loaded by loadPlugin (its static objects are
    // destroyed) and drops the plug-in entry.
    bool unloadPlugin(const QString& name);

    // Host side and tests: adds or replaces a plug-in entry without loading anything.
    void addPlugin(const QVariantMap& properties);
    void removePlugin(const QString& name);

private:
    NPluginManager() = default;
    ~NPluginManager();
    NPluginManager(const NPluginManager&) = delete;
    NPluginManager& operator=(const NPluginManager&) = delete;

    QHash<QString, NPlugin*> m_plugins;
    QHash<QString, QPointer<QObject>> m_objects;
    QHash<QString, QLibrary*> m_libraries;
};

#endif
