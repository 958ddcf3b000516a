/*
 * Keeps the newest log line of one module, stored by a logger handler and handed out once by
 * takeLastLine, both under m_mutex.
 */
#include "npdfmodulelog.h"

#include "nxloggerlite.h"

#include <QMutexLocker>

NPdfModuleLog::NPdfModuleLog(const QString& module)
    : m_module(module)
{
    m_handler = NxLoggerLite::addHandler([this](const QString& from, const QString& message) {
        if (from != m_module)
            return;
        QMutexLocker lock(&m_mutex);
        m_lastLine = message;
    });
}

NPdfModuleLog::~NPdfModuleLog()
{
    // The handler captures this, so it must not outlive the object.
    NxLoggerLite::removeHandler(m_handler);
}

QString NPdfModuleLog::takeLastLine()
{
    QMutexLocker lock(&m_mutex);
    QString line = m_lastLine;
    m_lastLine.clear();
    return line;
}
