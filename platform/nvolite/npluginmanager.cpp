/*
 * Keeps three maps by plug-in name: the properties, the instance object a library registered, and
 * the loaded QLibrary. loadPlugin reads a JSON metadata file, stores its properties and then loads
 * the library, whose static objects may register an instance during the load; unloadPlugin takes
 * the library and the properties out again. One process-wide mutex guards the maps. It is not
 * recursive, so a thread that already holds it would deadlock in a method that takes it.
 */
#include "npluginmanager.h"

#include "inpdfdocument.h"
#include "ncopilotipc.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QMutex>
#include <QMutexLocker>

namespace {
// Registration happens from static initialisers of loaded libraries, so the
// registry must exist before anything else and survive late unloads.
QMutex& registryMutex()
{
    // A function-local static is built on first use, so a static initialiser of another library
    // can lock it whatever the initialisation order.
    static QMutex mutex;
    return mutex;
}
}

NPlugin::NPlugin(const QVariantMap& properties)
    : m_properties(properties)
{
}

QVariant NPlugin::getProp(const char* key) const
{
    return m_properties.value(QString::fromUtf8(key));
}

QVariantMap NPlugin::properties() const
{
    return m_properties;
}

NPluginManager* NPluginManager::getInstance()
{
    static NPluginManager* manager = new NPluginManager; // never destroyed: libraries may unload after exit starts
    return manager;
}

NPluginManager::~NPluginManager()
{
    qDeleteAll(m_plugins);
}

void NPluginManager::registerPluginInstanceObject(const QString& name, QObject* object)
{
    QMutexLocker lock(&registryMutex());
    // A deep copy: the name is usually a literal of the registering library,
    // which may be unloaded while the registry lives on.
    getInstance()->m_objects.insert(QString(name.constData(), name.size()), QPointer<QObject>(object));
}

void NPluginManager::unRegisterPluginInstanceObject(const QString& name)
{
    QMutexLocker lock(&registryMutex());
    getInstance()->m_objects.remove(name);
}

NPlugin* NPluginManager::getPlugin(const QString& name)
{
    QMutexLocker lock(&registryMutex());
    // The registry keeps ownership: the pointer is valid only until addPlugin or removePlugin is
    // called for the same name. An unknown name gives null.
    return m_plugins.value(name, nullptr);
}

QObject* NPluginManager::pluginInstanceObject(const QString& name) const
{
    QMutexLocker lock(&registryMutex());
    // The QPointer turns null when its object is destroyed, so a dead instance and an unknown name
    // both give null.
    return m_objects.value(name).data();
}

void NPluginManager::addPlugin(const QVariantMap& properties)
{
    const QString name = properties.value(QStringLiteral("name")).toString();
    QMutexLocker lock(&registryMutex());
    // A second entry of the same name replaces the first; for a new name take gives null, which
    // delete ignores.
    delete m_plugins.take(name);
    m_plugins.insert(name, new NPlugin(properties));
}

void NPluginManager::removePlugin(const QString& name)
{
    QMutexLocker lock(&registryMutex());
    delete m_plugins.take(name);
}

void NPluginManager::registerHostMetaTypes()
{
    // Registration by name lets queued connections and QMetaType look these types up. Doing it
    // again on every load is harmless.
    qRegisterMetaType<INPdfDocument*>("INPdfDocument*");
    qRegisterMetaType<ncopilot::NCopilotIpcResult>("ncopilot::NCopilotIpcResult");
    qRegisterMetaType<ncopilot::NCopilotIpcArg>("ncopilot::NCopilotIpcArg");
}

bool NPluginManager::loadPlugin(const QString& metadataPath, QString* errorString)
{
    registerHostMetaTypes();
    auto fail = [errorString](const QString& message) {
        if (errorString)
            *errorString = message;
        return false;
    };
    QFile file(metadataPath);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read plug-in metadata %1: %2").arg(metadataPath, file.errorString()));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    // Text that does not parse and a valid top-level array both end here.
    if (!document.isObject())
        return fail(QStringLiteral("plug-in metadata %1 is not a JSON object").arg(metadataPath));
    const QVariantMap properties = document.object().toVariantMap();
    const QString name = properties.value(QStringLiteral("name")).toString();
    if (name.isEmpty())
        return fail(QStringLiteral("plug-in metadata %1 has no \"name\"").arg(metadataPath));
    QString libraryName = properties.value(QStringLiteral("library")).toString();
    if (libraryName.isEmpty())
        libraryName = QStringLiteral("lib%1.so").arg(name);
    // Relative names are resolved beside the metadata file: /p/x.json with name "abc" and no
    // "library" gives /p/libabc.so. An absolute "library" is used unchanged.
    const QString libraryPath = QFileInfo(metadataPath).absoluteDir().filePath(libraryName);

    // The entry exists before the library's static objects run, so that they can
    // read their own properties while registering.
    addPlugin(properties);
    auto* library = new QLibrary(libraryPath);
    if (!library->load()) {
        const QString message = QStringLiteral("cannot load plug-in %1: %2").arg(name, library->errorString());
        delete library;
        removePlugin(name);
        return fail(message);
    }
    QMutexLocker lock(&registryMutex());
    if (QLibrary* old = m_libraries.take(name)) {
        old->unload();
        delete old;
    }
    m_libraries.insert(name, library);
    return true;
}

bool NPluginManager::unloadPlugin(const QString& name)
{
    QLibrary* library = nullptr;
    {
        // The lock covers only the take. Static destructors run by unload call
        // unRegisterPluginInstanceObject, which locks the same mutex and would deadlock if it were
        // still held.
        QMutexLocker lock(&registryMutex());
        library = m_libraries.take(name);
    }
    if (!library)
        return false;
    // Unloading runs the library's static destructors, which unregister.
    const bool unloaded = library->unload();
    delete library;
    // The properties go even if unload returned false, for example because another QLibrary still
    // uses the file, so the result speaks only of the unloading.
    removePlugin(name);
    return unloaded;
}
