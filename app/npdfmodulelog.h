#ifndef NPDFMODULELOG_H
#define NPDFMODULELOG_H

#include <QMutex>
#include <QString>

// Keeps the last line the module logged, the reason a run ended with false: the
// module writes exactly one line right before it answers false, on the thread
// that answers, so the line seen last when the answer comes is that run's.
class NPdfModuleLog {
public:
    explicit NPdfModuleLog(const QString& module = QStringLiteral("npdfaibookmark"));
    ~NPdfModuleLog();
    NPdfModuleLog(const NPdfModuleLog&) = delete;
    NPdfModuleLog& operator=(const NPdfModuleLog&) = delete;

    // The last line since the previous take, or an empty string.
    QString takeLastLine();

private:
    QString m_module;
    QMutex m_mutex;
    QString m_lastLine;
    int m_handler = 0;
};

#endif
