/*
 * Puts the input file of the run being served into logger messages and appends them to a log file,
 * stderr or both. install() silences the logger's own outputs and registers a handler that leads
 * to write(), which asks lineFor() for the text. The destructor removes the handler, since it
 * holds a pointer to this object.
 */
#include "npdfrunlogwriter.h"

#include "npdfhostapplication.h"
#include "nxloggerlite.h"

#include <QMutexLocker>
#include <QThread>

#include <cstdio>

NPdfRunLogWriter::NPdfRunLogWriter(const QStringList& inputs)
    : m_inputs(inputs)
{
}

NPdfRunLogWriter::~NPdfRunLogWriter()
{
    if (m_handler)
        NxLoggerLite::removeHandler(m_handler);
}

bool NPdfRunLogWriter::install(const QString& logFile, bool echo)
{
    if (!logFile.isEmpty()) {
        m_file.setFileName(logFile);
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append))
            return false;
    }
    m_echo = echo;
    // The log file is open by now, so a failed open has left the logger's own outputs untouched.
    NxLoggerLite::setLogFile(QString());
    NxLoggerLite::setEchoToStderr(false);
    m_handler = NxLoggerLite::addHandler([this](const QString& module, const QString& message) { write(module, message); });
    return true;
}

QString NPdfRunLogWriter::lineFor(const QString& module, const QString& message, int run) const
{
    // With two inputs, run 1 names the second file, while run 2 or -1 gives the line without a
    // name.
    if (run < 0 || run >= m_inputs.size())
        return QStringLiteral("%1: %2").arg(module, message);
    return QStringLiteral("%1: %2: %3").arg(module, m_inputs.at(run), message);
}

void NPdfRunLogWriter::write(const QString& module, const QString& message)
{
    // Which run is being served is known on the main thread only.
    const NPdfHostApplication* application = NPdfHostApplication::hostInstance();
    const bool mainThread = application && QThread::currentThread() == application->thread();
    const int run = mainThread ? application->currentRun() : -1;
    const QByteArray line = lineFor(module, message, run).toUtf8() + '\n';
    // Taken after the line is built, so the lock covers just the output and keeps lines from two
    // threads apart.
    QMutexLocker lock(&m_mutex);
    if (m_file.isOpen()) {
        m_file.write(line);
        m_file.flush();
    }
    if (m_echo) {
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fflush(stderr);
    }
}
