#include "nxloggerlite.h"

#include <QFile>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>

#include <cstdio>
#include <memory>

namespace {
struct LoggerState {
    QMutex mutex;
    std::unique_ptr<QFile> file;
    bool echo = false;
    int nextHandlerId = 1;
    QMap<int, NxLoggerLite::Handler> handlers;
};

LoggerState& state()
{
    static LoggerState* s = new LoggerState; // libraries may log during exit
    return *s;
}
}

void NxLoggerLite::writeInfo(const NWString& module, const NWString& message)
{
    const QString moduleText = fromWideString(module);
    const QString messageText = fromWideString(message);
    LoggerState& s = state();
    QMap<int, Handler> handlers;
    {
        QMutexLocker lock(&s.mutex);
        const QByteArray line = (moduleText + QStringLiteral(": ") + messageText).toUtf8() + '\n';
        if (s.file) {
            s.file->write(line);
            s.file->flush();
        }
        if (s.echo) {
            std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
            std::fflush(stderr);
        }
        handlers = s.handlers;
    }
    for (const Handler& handler : qAsConst(handlers))
        handler(moduleText, messageText);
}

bool NxLoggerLite::setLogFile(const QString& path)
{
    LoggerState& s = state();
    QMutexLocker lock(&s.mutex);
    s.file.reset();
    if (path.isEmpty())
        return true;
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    s.file = std::move(file);
    return true;
}

void NxLoggerLite::setEchoToStderr(bool echo)
{
    LoggerState& s = state();
    QMutexLocker lock(&s.mutex);
    s.echo = echo;
}

int NxLoggerLite::addHandler(Handler handler)
{
    LoggerState& s = state();
    QMutexLocker lock(&s.mutex);
    const int id = s.nextHandlerId++;
    s.handlers.insert(id, std::move(handler));
    return id;
}

void NxLoggerLite::removeHandler(int id)
{
    LoggerState& s = state();
    QMutexLocker lock(&s.mutex);
    s.handlers.remove(id);
}
