/*
 * Makes test input, times a command and reads the process's own memory figures from Linux's /proc.
 * The functions share no state; the one order that matters is resetPeak before the work whose peak
 * statusKiB is to report. Failures come back as false or -1, without a message.
 */
#include "benchtools.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <algorithm>

namespace benchtools {

void Options::parse(const QStringList& arguments)
{
    // Options are read in pairs after the program name: an unknown one is skipped with its value,
    // a last one without a value is ignored.
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        const QString& value = arguments.at(i + 1);
        if (arguments.at(i) == QLatin1String("--size-mib"))
            sizeMiB = value.toLongLong();
        else if (arguments.at(i) == QLatin1String("--chunk-mib"))
            chunkMiB = value.toLongLong();
        else if (arguments.at(i) == QLatin1String("--runs"))
            runs = qMax(1, value.toInt());
        else if (arguments.at(i) == QLatin1String("--dir"))
            directory = value;
    }
}

bool writeSampleFile(const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    // Must not be zero, since xorshift would then yield only zeros; being fixed, it gives the same
    // bytes on each call.
    quint64 state = 0x9e3779b97f4a7c15ull;
    for (qint64 written = 0; written < size;) {
        auto* words = reinterpret_cast<quint64*>(block.data());
        for (int i = 0; i < block.size() / 8; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            words[i] = state;
        }
        const qint64 n = qMin<qint64>(block.size(), size - written);
        if (file.write(block.constData(), n) != n)
            return false;
        written += n;
    }
    // QFile buffers, so a late write error may show only here.
    return file.flush();
}

double timeShell(const QString& command)
{
    QElapsedTimer timer;
    timer.start();
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"), { QStringLiteral("-c"), command });
    if (!shell.waitForFinished(-1) || shell.exitCode() != 0)
        return -1;
    return timer.nsecsElapsed() / 1e9;
}

qint64 statusKiB(const char* key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The colon keeps a key from matching a longer name that starts with it.
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

bool resetPeak()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // {3, 1, 2} gives 2, {1, 2, 3, 4} gives 2.5.
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}
