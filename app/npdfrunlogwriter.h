#ifndef NPDFRUNLOGWRITER_H
#define NPDFRUNLOGWRITER_H

#include <QFile>
#include <QMutex>
#include <QString>
#include <QStringList>

// Writes the log lines of a main job that runs several files at once (--log and
// -v) in place of the logger's own file and echo, so that a line written for one
// of the runs names its file: "module: FILE: message". A line belongs to the run
// whose module objects the main thread is serving when it is written; lines from
// other threads (the embedded service's) are written as they are.
class NPdfRunLogWriter {
public:
    // inputs: the file names, by run id.
    explicit NPdfRunLogWriter(const QStringList& inputs);
    ~NPdfRunLogWriter();
    NPdfRunLogWriter(const NPdfRunLogWriter&) = delete;
    NPdfRunLogWriter& operator=(const NPdfRunLogWriter&) = delete;

    // Takes over from the logger; false when the file cannot be opened.
    bool install(const QString& logFile, bool echo);

    // The line as written for the given run (-1: none).
    QString lineFor(const QString& module, const QString& message, int run) const;

private:
    void write(const QString& module, const QString& message);

    QStringList m_inputs;
    QMutex m_mutex;
    QFile m_file;
    bool m_echo = false;
    int m_handler = 0;
};

#endif
