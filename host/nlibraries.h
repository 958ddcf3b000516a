#ifndef NLIBRARIES_H
#define NLIBRARIES_H

#include "nvoliteglobal.h"

#include <QHash>
#include <QPointer>
#include <QString>

class QLibrary;

// The host's library loader: loads add-on libraries from folders relative to the
// host program's folder and keeps one QLibrary object per library name.
class NVOLITE_EXPORT NLibraries {
public:
    static NLibraries* getInstance();

    // addonName: the add-on the library belongs to (for messages); dllName: the
    // library's base name ("ncopilotclient" loads libncopilotclient.so);
    // path: its folder, relative ones resolved against baseDirectory().
    // True when the library is loaded (also when it already was).
    bool loadPluginByDllName(const QString& addonName, const QString& dllName, const QString& path);
    QLibrary* item(const QString& name) const;

    // The folder relative paths resolve against: the host program's folder unless set.
    QString baseDirectory() const;
    void setBaseDirectory(const QString& directory);
    // The reason of the last failed load, for the host's own messages.
    QString lastError() const;
    // Host side and tests: deletes the library object of name; the library stays loaded.
    void removeItem(const QString& name);

private:
    NLibraries() = default;
    ~NLibraries();
    NLibraries(const NLibraries&) = delete;
    NLibraries& operator=(const NLibraries&) = delete;

    QHash<QString, QPointer<QLibrary>> m_items;
    QString m_baseDirectory;
    QString m_lastError;
};

#endif
