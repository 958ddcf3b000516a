// Usage: bench_upload_service [--size-mib N] [--chunk-mib M] [--runs R] [--dir DIR]
// Uploads a file of N MiB (default 1024) through the module's uploader, the real copilot
// channel library and an embedded ai-service with chunk size M MiB (default: the service's
// own, 1), and times `md5sum` and `base64 >/dev/null` on the same file, one after the other
// in each of R rounds (default 3). Prints every round and the medians with their ratio.
// Each round changes the file's first bytes, so that the service cannot recognise content
// it already holds and answer the initiation at once.

#include "aiserver/npdfaibms3fileuploader.h"
#include "aiserviceserver.h"
#include "benchtools.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

bool stampRound(const QString& path, int round)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    const QByteArray stamp = QByteArray::number(round).leftJustified(16, '.');
    return file.write(stamp) == stamp.size();
}

// What the service's log says of the requests of one upload: milliseconds from the last
// byte of a request to its answer, for the parts together and for the completion.
std::atomic<long long> g_partMs { 0 };
std::atomic<long long> g_completeMs { 0 };

void noteRequest(const std::string& line)
{
    // "POST /office/v5/ai/ext/file/uploads/parts -> 200 (3 ms)"
    const size_t open = line.rfind('(');
    if (open == std::string::npos)
        return;
    const long long ms = std::atoll(line.c_str() + open + 1);
    if (line.find("/uploads/parts ") != std::string::npos)
        g_partMs += ms;
    else if (line.find("/uploads/complete ") != std::string::npos)
        g_completeMs += ms;
}

double cpuSeconds(int who)
{
    struct rusage usage;
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Seconds of one upload; -1 when it failed. *ownCpu: processor seconds of this thread,
// which runs the uploader and the channel; *serviceCpu: those of the service's threads;
// *digest: seconds until the initiation was sent (the uploader's digest of the file).
double timeUpload(const QString& path, double* ownCpu, double* serviceCpu, double* digest)
{
    const double ownBefore = cpuSeconds(RUSAGE_THREAD);
    const double allBefore = cpuSeconds(RUSAGE_SELF);
    NPdfAIBMS3FileUploader uploader;
    QEventLoop loop;
    int code = -100;
    QString uploadFileId;
    QString message;
    QObject::connect(&uploader, &NPdfAIBMS3FileUploader::uploadFinished, &loop,
        [&](int resultCode, const QString& text, const QString& id) {
            code = resultCode;
            message = text;
            uploadFileId = id;
            loop.quit();
        });
    QElapsedTimer timer;
    timer.start();
    g_partMs = 0;
    g_completeMs = 0;
    uploader.upload(path);
    *digest = timer.nsecsElapsed() / 1e9;
    if (code == -100)
        loop.exec();
    const double seconds = timer.nsecsElapsed() / 1e9;
    *ownCpu = cpuSeconds(RUSAGE_THREAD) - ownBefore;
    *serviceCpu = cpuSeconds(RUSAGE_SELF) - allBefore - *ownCpu;
    if (code != 0 || uploadFileId.isEmpty()) {
        std::fprintf(stderr, "upload failed: %d %s\n", code, qPrintable(message));
        return -1;
    }
    return seconds;
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchtools::Options options;
    options.parse(app.arguments());
    const qint64 size = options.sizeMiB << 20;

    QTemporaryDir work(options.directory + QStringLiteral("/npdfaibm-upload-bench-XXXXXX"));
    if (!work.isValid()) {
        std::fprintf(stderr, "cannot make a folder in %s\n", qPrintable(options.directory));
        return 1;
    }
    const QString path = work.filePath(QStringLiteral("upload.bin"));
    if (!benchtools::writeSampleFile(path, size)) {
        std::fprintf(stderr, "cannot write %lld MiB to %s\n", options.sizeMiB, qPrintable(options.directory));
        return 1;
    }

    aiservice::ServerSettings settings;
    settings.port = 0;
    settings.dataDir = QFile::encodeName(work.filePath(QStringLiteral("service"))).toStdString();
    settings.maxUploadSize = size + 1;
    // Older copies make room for the next round's.
    settings.maxStoredBytes = (size + 1) * 2;
    if (options.chunkMiB > 0)
        settings.chunkSize = options.chunkMiB << 20;
    settings.token = "bench-upload-token-0123456789abcdef";
    aiservice::Server server(settings);
    server.setLogHook(noteRequest);
    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "service did not start: %s\n", error.c_str());
        return 1;
    }
    qputenv("NCOPILOT_SERVICE_URL", QByteArray::fromStdString(server.baseUrl()));
    qputenv("NCOPILOT_SERVICE_TOKEN", QByteArray::fromStdString(settings.token));

    std::printf("file: %lld MiB, chunk size: %.2f MiB, %d rounds\n", options.sizeMiB,
        double(server.settings().chunkSize) / (1 << 20), options.runs);
    std::printf("round  upload s  md5sum s  base64 s  ratio  cpu s: uploader+channel  service"
                "  digest s  service on parts s  completion s  parts s\n");
    const QString quoted = QLatin1Char('\'') + path + QLatin1Char('\'');
    std::vector<double> uploads;
    std::vector<double> tools;
    for (int round = 1; round <= options.runs; ++round) {
        if (!stampRound(path, round))
            return 1;
        double ownCpu = 0;
        double serviceCpu = 0;
        double digest = 0;
        const double upload = timeUpload(path, &ownCpu, &serviceCpu, &digest);
        if (upload < 0)
            return 1;
        const double md5 = benchtools::timeShell(QStringLiteral("md5sum %1 >/dev/null").arg(quoted));
        const double base64 = benchtools::timeShell(QStringLiteral("base64 %1 >/dev/null").arg(quoted));
        uploads.push_back(upload);
        tools.push_back(md5 + base64);
        // The initiation's answer and the parts: all but the digest before the initiation and
        // the service's time on the completion.
        const double parts = upload - digest - g_completeMs / 1e3;
        std::printf("%5d  %8.2f  %8.2f  %8.2f  %5.2f  %23.2f  %7.2f  %8.2f  %17.2f  %12.2f  %7.2f\n", round, upload,
            md5, base64, upload / (md5 + base64), ownCpu, serviceCpu, digest, g_partMs / 1e3, g_completeMs / 1e3, parts);
        std::fflush(stdout);
    }
    const double uploadMedian = benchtools::median(uploads);
    const double toolsMedian = benchtools::median(tools);
    std::printf("median: upload %.2f s, md5sum + base64 %.2f s, ratio %.2f\n", uploadMedian, toolsMedian,
        uploadMedian / toolsMedian);
    server.stop();
    return 0;
}
