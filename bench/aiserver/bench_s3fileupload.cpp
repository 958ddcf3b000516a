// Usage: bench_s3fileupload [--size-mib N] [--chunk-mib M] [--dir DIR]
// Makes a file of N MiB (default 1024) in DIR (default /tmp), uploads it through the
// module's uploader with a service that answers at once with a chunk size of M MiB
// (default 4), prints the peak memory of the process during the upload and the time,
// then times `md5sum` and `base64 >/dev/null` on the same file and removes it.

#include "aiserver/npdfaibms3fileuploader.h"
#include "benchtools.h"
#include "fakecopilotcontrol.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryFile>

#include <cstdio>

namespace {
const QString kInitPath = QStringLiteral("/office/v5/ai/ext/file/uploads");
const QString kPartsPath = QStringLiteral("/office/v5/ai/ext/file/uploads/parts");
const QString kCompletePath = QStringLiteral("/office/v5/ai/ext/file/uploads/complete");

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchtools::Options options;
    options.chunkMiB = 4;
    options.parse(app.arguments());
    const qint64 size = options.sizeMiB << 20;
    const qint64 chunk = options.chunkMiB << 20;

    FakeCopilotControl* fake = FakeCopilotControl::load();
    if (!fake) {
        std::fprintf(stderr, "cannot load the fake copilot library\n");
        return 1;
    }
    fake->reset();
    fake->setKeepCalls(false); // the record would otherwise hold every part

    QTemporaryFile file(options.directory + QStringLiteral("/npdfaibm-upload-bench-XXXXXX.bin"));
    if (!file.open() || !benchtools::writeSampleFile(file.fileName(), size)) {
        std::fprintf(stderr, "cannot write %lld MiB to %s\n", options.sizeMiB, qPrintable(options.directory));
        return 1;
    }
    file.close();

    int emptyParts = 0;
    int lastPart = 0;
    bool inOrder = true;
    fake->setHandler(kInitPath, [chunk](const FakeCopilotCall&) {
        return FakeCopilotAnswer::withData({ { "upload_id", "bench" }, { "chunk_size", double(chunk) } });
    });
    fake->setHandler(kPartsPath, [&](const FakeCopilotCall& call) {
        const int number = call.data.value(QStringLiteral("chunk_number")).toInt();
        inOrder = inOrder && number == lastPart + 1;
        lastPart = number;
        // Only whether a part carries data: reading the value out would copy every part,
        // and the figures are the module's own.
        emptyParts += call.data.contains(QStringLiteral("data")) ? 0 : 1;
        return FakeCopilotAnswer::withData({ { "chunk_number", number } });
    });
    fake->setHandler(kCompletePath, [](const FakeCopilotCall&) {
        return FakeCopilotAnswer::withData({ { "upload_file_id", "bench-file" } });
    });

    NPdfAIBMS3FileUploader uploader;
    QEventLoop loop;
    int code = -100;
    QString uploadFileId;
    QObject::connect(&uploader, &NPdfAIBMS3FileUploader::uploadFinished, &loop,
        [&](int resultCode, const QString&, const QString& id) {
            code = resultCode;
            uploadFileId = id;
            loop.quit();
        });

    const qint64 baselineKiB = benchtools::statusKiB("VmRSS");
    const bool peakReset = benchtools::resetPeak();
    QElapsedTimer timer;
    timer.start();
    uploader.upload(file.fileName());
    const double digestSeconds = timer.nsecsElapsed() / 1e9;
    if (code == -100)
        loop.exec();
    const double uploadSeconds = timer.nsecsElapsed() / 1e9;
    const qint64 peakKiB = benchtools::statusKiB("VmHWM");

    const QString quoted = QLatin1Char('\'') + file.fileName() + QLatin1Char('\'');
    const double md5Seconds = benchtools::timeShell(QStringLiteral("md5sum %1 >/dev/null").arg(quoted));
    const double base64Seconds = benchtools::timeShell(QStringLiteral("base64 %1 >/dev/null").arg(quoted));
    file.remove();

    const bool complete = code == 0 && uploadFileId == QLatin1String("bench-file") && emptyParts == 0 && inOrder
        && lastPart == int((size + chunk - 1) / chunk);
    std::printf("file: %lld MiB, chunk size: %lld MiB, parts: %d, upload %s\n", options.sizeMiB, options.chunkMiB, lastPart,
        complete ? "complete" : "FAILED");
    std::printf("resident before upload: %.1f MiB\n", baselineKiB / 1024.0);
    std::printf("peak resident during upload: %.1f MiB%s (%.1f MiB above the start, %.2f chunks)\n",
        peakKiB / 1024.0, peakReset ? "" : " (peak since process start)", (peakKiB - baselineKiB) / 1024.0,
        (peakKiB - baselineKiB) / 1024.0 / double(options.chunkMiB));
    std::printf("upload: %.2f s (digest %.2f s, parts and completion %.2f s)\n", uploadSeconds, digestSeconds,
        uploadSeconds - digestSeconds);
    std::printf("md5sum: %.2f s, base64 >/dev/null: %.2f s, together %.2f s\n", md5Seconds, base64Seconds,
        md5Seconds + base64Seconds);
    return complete ? 0 : 1;
}
