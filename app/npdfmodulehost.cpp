/*
 * Reaches the module only through the plug-in registry and the meta-object system. load passes the
 * metadata path to the registry and then checks that an object answers to kPluginName; the other
 * calls look that object up afresh, so no pointer to it can go stale here. m_loaded decides
 * whether unload has anything to do.
 */
#include "npdfmodulehost.h"

#include "inpdfdocument.h"
#include "ncopilotipc.h"
#include "npluginmanager.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>

const char* const NPdfModuleHost::kPluginName = "npdfaibookmark";

NPdfModuleHost::NPdfModuleHost() = default;

NPdfModuleHost::~NPdfModuleHost()
{
    unload();
}

QString NPdfModuleHost::defaultMetadataPath()
{
    // Both %1 marks take the plug-in name, giving addons/npdfaibookmark/npdfaibookmark.json under
    // the program's directory.
    return QDir(QCoreApplication::applicationDirPath())
        .filePath(QStringLiteral("addons/%1/%1.json").arg(QLatin1String(kPluginName)));
}

bool NPdfModuleHost::load(const QString& metadataPath, QString* error)
{
    if (m_loaded)
        return true;
    QString message;
    if (!NPluginManager::getInstance()->loadPlugin(metadataPath, &message)) {
        if (error)
            *error = message.isEmpty() ? QStringLiteral("the plug-in registry refused %1").arg(metadataPath) : message;
        return false;
    }
    // Set before the instance check, because unload returns at once while this is false and the
    // failure branch below relies on it.
    m_loaded = true;
    if (!instance()) {
        if (error)
            *error = QStringLiteral("the module registered no \"%1\" object").arg(QLatin1String(kPluginName));
        unload();
        return false;
    }
    return true;
}

void NPdfModuleHost::unload()
{
    if (!m_loaded)
        return;
    m_loaded = false;
    NPluginManager::getInstance()->unloadPlugin(QString::fromLatin1(kPluginName));
}

QObject* NPdfModuleHost::instance() const
{
    return NPluginManager::getInstance()->pluginInstanceObject(QString::fromLatin1(kPluginName));
}

bool NPdfModuleHost::recognizeDocument(INPdfDocument* document, QObject* callbackObject, const QString& methodName)
{
    QObject* manager = instance();
    if (!manager)
        return false;
    // A direct call runs the method on the caller's thread before returning. The result says only
    // that the invokable was found and called, not how the recognition went.
    return QMetaObject::invokeMethod(manager, "recognizeDocument", Qt::DirectConnection,
        Q_ARG(INPdfDocument*, document), Q_ARG(QObject*, callbackObject), Q_ARG(QString, methodName));
}

bool NPdfModuleHost::stopRecognize(QObject* callbackObject, const QString& reason)
{
    QObject* manager = instance();
    if (!manager)
        return false;
    return QMetaObject::invokeMethod(manager, "stopRecognize", Qt::DirectConnection, Q_ARG(QObject*, callbackObject),
        Q_ARG(QString, reason));
}

QList<QObject*> NPdfModuleHost::tasks() const
{
    QList<QObject*> result;
    if (QObject* manager = instance()) {
        for (QObject* child : manager->children()) {
            // Compares the exact class name, so other children of the manager are passed over.
            if (qstrcmp(child->metaObject()->className(), "NPdfAIBMRecognizeTask") == 0)
                result.append(child);
        }
    }
    return result;
}
