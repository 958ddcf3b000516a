#include "nxloggerlite.h"

#include <QFile>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QReadWriteLock>

#include <cstdio>
#include <memory>

namespace {
struct LoggerState {
    QMutex mutex;
    std::unique_ptr<QFile> file;
    bool echo = false;
    int nextHandlerId = 1;
    QMap<int, NxLoggerLite::Handler> handlers;
    // Held for reading while handlers run, so that removeHandler can wait until no
    // call of a removed handler is still going on in another thread.
    QReadWriteLock handlerCalls { QReadWriteLock::Recursive };
};

// Handler calls in progress on this thread: a handler that removes a handler must
// not wait for its own call to end.
thread_local int t_handlerDepth = 0;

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
    // Taken before the handlers are copied: a handler removed after the copy is
    // still being called, and its removal waits for that.
    QReadLocker calls(&s.handlerCalls);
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
    ++t_handlerDepth;
    for (const Handler& handler : qAsConst(handlers))
        handler(moduleText, messageText);
    --t_handlerDepth;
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
    {
        QMutexLocker lock(&s.mutex);
        s.handlers.remove(id);
    }
    // Once this returns, the handler is not running anywhere (except in a call on this
    // thread that removes it from inside), so it may refer to things about to go.
    if (t_handlerDepth == 0) {
        s.handlerCalls.lockForWrite();
        s.handlerCalls.unlock();
    }
}
