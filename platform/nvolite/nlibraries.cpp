#include "nlibraries.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>

NLibraries* NLibraries::getInstance()
{
    static NLibraries* libraries = new NLibraries; // outlives every library it loaded
    return libraries;
}

NLibraries::~NLibraries() = default;

QString NLibraries::baseDirectory() const
{
    if (!m_baseDirectory.isEmpty())
        return m_baseDirectory;
    return QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
}

void NLibraries::setBaseDirectory(const QString& directory)
{
    m_baseDirectory = directory;
}

QString NLibraries::lastError() const
{
    return m_lastError;
}

bool NLibraries::loadPluginByDllName(const QString& addonName, const QString& dllName, const QString& path)
{
    if (QLibrary* existing = m_items.value(dllName).data()) {
        if (existing->isLoaded())
            return true;
    }
    QString folder = path;
    if (QDir::isRelativePath(folder))
        folder = QDir(baseDirectory()).filePath(folder);
    const QString filePath = QDir::cleanPath(QDir(folder).filePath(dllName));
    auto* library = new QLibrary(filePath);
    if (!library->load()) {
        m_lastError = QStringLiteral("add-on %1: cannot load %2: %3").arg(addonName, dllName, library->errorString());
        delete library;
        return false;
    }
    m_lastError.clear();
    // A deep copy: the caller's string may be a literal of a library that is
    // unloaded while this registry lives on.
    m_items.insert(QString(dllName.constData(), dllName.size()), QPointer<QLibrary>(library));
    return true;
}

QLibrary* NLibraries::item(const QString& name) const
{
    return m_items.value(name).data();
}

void NLibraries::removeItem(const QString& name)
{
    QLibrary* library = m_items.take(name).data();
    // The library itself stays loaded: code of it may still be running.
    delete library;
}
