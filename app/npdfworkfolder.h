#ifndef NPDFWORKFOLDER_H
#define NPDFWORKFOLDER_H

#include <QString>

// The main job's private temporary folder (mode 0700 under the system's temporary
// folder): the embedded service's data and decrypted copies of encrypted inputs go
// here. The process holds an exclusive lock on a file inside for as long as it
// lives, so a folder whose lock can be taken belongs to a process that is gone
// (killed before it could clean up) and may be removed.
class NPdfWorkFolder {
public:
    static const char* const kPrefix; // folder names start with this

    NPdfWorkFolder();
    ~NPdfWorkFolder(); // removes the folder
    NPdfWorkFolder(const NPdfWorkFolder&) = delete;
    NPdfWorkFolder& operator=(const NPdfWorkFolder&) = delete;

    // Creates the folder under parent (the system's temporary folder when empty).
    bool create(QString* error, const QString& parent = QString());
    // Removes the folder and everything in it.
    void remove();
    bool isValid() const { return !m_path.isEmpty(); }
    QString path() const { return m_path; }
    QString filePath(const QString& name) const;

    // Removes the work folders under parent whose owner is gone; returns how many.
    // Folders of other users and folders whose owner still runs stay.
    static int removeStale(const QString& parent = QString());

private:
    QString m_path;
    int m_lockFd = -1;
};

#endif
