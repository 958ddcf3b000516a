#ifndef BENCHTOOLS_H
#define BENCHTOOLS_H

#include <QString>
#include <QStringList>

#include <vector>

// What the benchmarks share: a sample file, the time of a shell command, medians, the
// process's memory figures.
namespace benchtools {

// --size-mib N --chunk-mib M --runs R --dir DIR, each optional; the fields hold the defaults.
struct Options {
    qint64 sizeMiB = 1024;
    qint64 chunkMiB = 0;
    int runs = 3;
    QString directory = QStringLiteral("/tmp");
    void parse(const QStringList& arguments);
};

// Writes size bytes of pseudo-random content (which no compression shortens) to path.
bool writeSampleFile(const QString& path, qint64 size);
// Wall seconds of `/bin/sh -c command`; -1 when it failed.
double timeShell(const QString& command);
double median(std::vector<double> values);
// A /proc/self/status entry in KiB ("VmRSS", "VmHWM"), -1 when missing.
qint64 statusKiB(const char* key);
// Lets VmHWM start again from the current resident size (Linux 4.0 and later).
bool resetPeak();

}

#endif
