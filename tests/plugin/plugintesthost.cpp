/*
 * Loads and unloads the plug-in module through NPluginManager and calls its registered object by
 * method name, so a test needs none of the module's own classes. When no object is registered
 * under the name, the two calls return false and tasks() is empty.
 */
#include "plugintesthost.h"

#include "inpdfdocument.h"
#include "npluginmanager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <dlfcn.h>

namespace {
const char* const kPluginName = "npdfaibookmark";
}

PluginTestHost::PluginTestHost(const QString& metadataPath)
    : m_metadataPath(metadataPath)
    , m_libraryPath(QFileInfo(metadataPath).absoluteDir().filePath(QStringLiteral("libnpdfaibookmark.so")))
{
}

PluginTestHost::~PluginTestHost()
{
    if (m_loaded)
        unload();
}

bool PluginTestHost::load(QString* errorString)
{
    m_loaded = NPluginManager::getInstance()->loadPlugin(m_metadataPath, errorString);
    return m_loaded;
}

bool PluginTestHost::unload()
{
    // Cleared before the attempt, so the destructor does not try again even when the registry
    // reports a failure.
    m_loaded = false;
    return NPluginManager::getInstance()->unloadPlugin(QString::fromLatin1(kPluginName));
}

bool PluginTestHost::isLibraryMapped() const
{
    // RTLD_NOLOAD yields a handle only if the library is already mapped. That handle counts as a
    // reference, so it is closed again; otherwise the check itself would keep the library loaded.
    void* handle = dlopen(QFile::encodeName(m_libraryPath).constData(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle)
        return false;
    dlclose(handle);
    return true;
}

QObject* PluginTestHost::instance() const
{
    return NPluginManager::getInstance()->pluginInstanceObject(QString::fromLatin1(kPluginName));
}

bool PluginTestHost::recognizeDocument(INPdfDocument* document, QObject* callbackObject, const QString& methodName)
{
    QObject* manager = instance();
    if (!manager)
        return false;
    // True means that the method was found and called, not that the recognition succeeded.
    return QMetaObject::invokeMethod(manager, "recognizeDocument", Qt::DirectConnection,
        Q_ARG(INPdfDocument*, document), Q_ARG(QObject*, callbackObject), Q_ARG(QString, methodName));
}

bool PluginTestHost::stopRecognize(QObject* callbackObject, const QString& reason)
{
    QObject* manager = instance();
    if (!manager)
        return false;
    return QMetaObject::invokeMethod(manager, "stopRecognize", Qt::DirectConnection,
        Q_ARG(QObject*, callbackObject), Q_ARG(QString, reason));
}

QList<QObject*> PluginTestHost::tasks() const
{
    QList<QObject*> result;
    if (QObject* manager = instance()) {
        for (QObject* child : manager->children()) {
            if (qstrcmp(child->metaObject()->className(), "NPdfAIBMRecognizeTask") == 0)
                result.append(child);
        }
    }
    return result;
}
