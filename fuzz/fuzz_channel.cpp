// Fuzz target: scripted copilot channel results (call ids, error codes, data texts) ->
// chunked uploader and format recognizer, through the fake copilot library loaded by the
// module's own loader, answers delivered from the event loop.
//
// Input: one byte for the size of the file to upload, then operations, each an opcode
// byte and its operands; see the switch below. The uploader must end every upload it
// started at most once, and no operation may crash, leak or hang.

#include "fuzzinput.h"

#include "aiserver/npdfaibmformatrecognizer.h"
#include "aiserver/npdfaibms3fileuploader.h"
#include "fakecopilotcontrol.h"
#include "ncopilotipc.h"
#include "nrt.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {
const int kMaxOperations = 64;

FakeCopilotControl* g_fake = nullptr;
QTemporaryDir* g_dir = nullptr;

QString text(const std::string& bytes)
{
    return QString::fromUtf8(bytes.data(), int(bytes.size()));
}

void drainEvents()
{
    // Each delivery can lead to one more call, answered (if at all) by a later operation.
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// An answer shaped as the service's, with fuzzed values where they matter.
ncopilot::NCopilotIpcResult shapedAnswer(const FakeCopilotCall& call, FuzzInput& input)
{
    const QString path = call.apiPath();
    QJsonObject data;
    if (path.endsWith(QLatin1String("/uploads"))) {
        data.insert(QStringLiteral("upload_id"), text(input.shortString()));
        const uint8_t kind = input.byte();
        const qint64 chunk = qint64(input.number32()) - (kind & 1 ? 0 : 1000);
        if (kind & 2)
            data.insert(QStringLiteral("chunk_size"), QString::number(chunk));
        else
            data.insert(QStringLiteral("chunk_size"), double(chunk));
        if (kind & 4)
            data.insert(QStringLiteral("upload_file_id"), text(input.shortString()));
    } else if (path.endsWith(QLatin1String("/parts"))) {
        data.insert(QStringLiteral("chunk_number"), call.data.value(QStringLiteral("chunk_number")));
    } else if (path.endsWith(QLatin1String("/complete"))) {
        data.insert(QStringLiteral("upload_file_id"), text(input.shortString()));
    } else {
        data.insert(QStringLiteral("pdf_ndc_path"), text(input.shortString()));
        data.insert(QStringLiteral("formatting_data"), QJsonDocument::fromJson(QByteArray::fromStdString(input.shortString())).array());
    }
    return FakeCopilotAnswer::dataResult(data);
}

ncopilot::NCopilotIpcResult rawAnswer(FuzzInput& input)
{
    ncopilot::NCopilotIpcResult result;
    const uint8_t keys = input.byte();
    if (keys & 1)
        result.results.insert(QStringLiteral("data"), text(input.shortString()));
    if (keys & 2)
        result.results.insert(QStringLiteral("error_code"), text(input.shortString()));
    if (keys & 4)
        result.results.insert(QStringLiteral("error_code"), int(input.number32()));
    if (keys & 8)
        result.results.insert(QStringLiteral("error_msg"), text(input.shortString()));
    if (keys & 16)
        result.results.insert(QStringLiteral("error_message"), text(input.shortString()));
    return result;
}
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication application(*argc, *argv);
    qRegisterMetaType<ncopilot::NCopilotIpcResult>("ncopilot::NCopilotIpcResult");
    qRegisterMetaType<ncopilot::NCopilotIpcArg>("ncopilot::NCopilotIpcArg");
    nrt::setAppName(QStringLiteral("fuzzhost"));
    g_fake = FakeCopilotControl::load();
    if (!g_fake)
        std::abort();
    g_dir = new QTemporaryDir;
    // The folder outlives every input; it goes when the process exits normally.
    std::atexit([] { delete g_dir; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    g_fake->reset();
    g_fake->setFallbackHandler([](const FakeCopilotCall&) { return FakeCopilotAnswer::held(); });

    const QString path = g_dir->filePath(QStringLiteral("document.pdf"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        file.write(QByteArray(int(input.byte()) * 4, 'x'));
    }

    int uploads = 0;
    int uploadAnswers = 0;
    {
        auto uploader = std::make_unique<NPdfAIBMS3FileUploader>();
        auto recognizer = std::make_unique<NPdfAIBMFormatRecognizer>();
        QObject::connect(uploader.get(), &NPdfAIBMS3FileUploader::uploadFinished,
            [&uploadAnswers](int, const QString&, const QString&) { ++uploadAnswers; });

        for (int operation = 0; operation < kMaxOperations && !input.atEnd(); ++operation) {
            const int calls = g_fake->callCount();
            const int latest = calls - 1;
            switch (input.byte() % 8) {
            case 0:
                ++uploads;
                uploader->upload(path);
                break;
            case 1:
                recognizer->recognize(text(input.shortString()), text(input.shortString()));
                break;
            case 2: // the latest call, answered as the service would shape it
                if (latest >= 0)
                    g_fake->deliver(latest, shapedAnswer(g_fake->call(latest), input));
                break;
            case 3: // the latest call, anything at all
                if (latest >= 0)
                    g_fake->deliver(latest, rawAnswer(input));
                break;
            case 4: { // an earlier call again, answered as shaped
                if (calls > 0) {
                    const int index = input.byte() % calls;
                    g_fake->deliver(index, shapedAnswer(g_fake->call(index), input));
                }
                break;
            }
            case 5: // a foreign id
                if (latest >= 0)
                    g_fake->deliver(latest, shapedAnswer(g_fake->call(latest), input), text(input.shortString()));
                break;
            case 6: // the file changes under the upload
                QFile::resize(path, qint64(input.byte()) * 3);
                break;
            case 7:
                if (input.byte() & 1)
                    QFile::remove(path);
                break;
            }
            drainEvents();
            // An upload ends at most once; a new upload replaces the one before.
            if (uploadAnswers > uploads)
                std::abort();
        }
    }
    drainEvents();
    if (g_fake->liveChannels() != 0)
        std::abort();
    g_fake->reset();
    return 0;
}
