#ifndef NPDFMODULEHOST_H
#define NPDFMODULEHOST_H

#include <QList>
#include <QObject>
#include <QString>

class INPdfDocument;

// The host's side of the module contract: loads the module from its metadata file
// through the plug-in registry (the module's static manager registers itself),
// finds the instance object by name and drives it through the meta-object system
// only, as the office suite does.
class NPdfModuleHost {
public:
    static const char* const kPluginName;

    NPdfModuleHost();
    ~NPdfModuleHost();
    NPdfModuleHost(const NPdfModuleHost&) = delete;
    NPdfModuleHost& operator=(const NPdfModuleHost&) = delete;

    // The metadata file of the module shipped beside the program.
    static QString defaultMetadataPath();
    bool load(const QString& metadataPath, QString* error);
    // Destroys the module's manager and whatever tasks it still has, unanswered.
    void unload();
    bool isLoaded() const { return m_loaded; }

    QObject* instance() const;
    // False when the module has no such invokable.
    bool recognizeDocument(INPdfDocument* document, QObject* callbackObject, const QString& methodName);
    bool stopRecognize(QObject* callbackObject, const QString& reason);
    // The manager's task objects, running or waiting for deletion.
    QList<QObject*> tasks() const;

private:
    bool m_loaded = false;
};

#endif
