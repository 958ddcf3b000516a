#ifndef PLUGINTESTHOST_H
#define PLUGINTESTHOST_H

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class INPdfDocument;

// Plays the host: loads the shipped module through the plug-in registry from its
// metadata file, finds the registered instance object by name and drives it only
// through the meta-object system, as the real host does.
class PluginTestHost {
public:
    explicit PluginTestHost(const QString& metadataPath);
    ~PluginTestHost();

    bool load(QString* errorString = nullptr);
    bool unload();
    bool isLoaded() const { return m_loaded; }
    // True while the module's library is still mapped into the process.
    bool isLibraryMapped() const;

    // The object registered as "npdfaibookmark", or null.
    QObject* instance() const;

    bool recognizeDocument(INPdfDocument* document, QObject* callbackObject, const QString& methodName);
    bool stopRecognize(QObject* callbackObject, const QString& reason);

    // The instance object's children of the module's task class: the running tasks.
    QList<QObject*> tasks() const;
    int taskCount() const { return tasks().size(); }

private:
    QString m_metadataPath;
    QString m_libraryPath;
    bool m_loaded = false;
};

#endif
