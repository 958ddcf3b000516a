#include "aiserver/npdfaibms3fileuploader.h"

#include "aiserver/npdfaibms3fileuploadcompleterequest.h"
#include "aiserver/npdfaibms3fileuploadpartsrequest.h"
#include "aiserver/npdfaibms3fileuploadrequest.h"
#include "copilot/ncopilotclientrequestproxy.h"
#include "jsonhelper.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonValue>

#include <cmath>

namespace {
const char* const kUploadsPath = "/office/v5/ai/ext/file/uploads";
const char* const kPartsPath = "/office/v5/ai/ext/file/uploads/parts";
const char* const kCompletePath = "/office/v5/ai/ext/file/uploads/complete";
const char* const kResultSlot = "onUploadFileResult";
// The digest reads the file straight into a block of its own (no QFile buffer in between):
// 64 KiB a read took a tenth less time than 8 KiB for a file of 256 MiB, the same digest.
const qint64 kDigestBlockSize = 64 * 1024;
// A part, its Base64 text and the JSON text around it must each fit in one Qt
// container; a larger part would abort the process, so it is refused. A larger
// chunk size is fine where the file's parts stay below this.
const qint64 kMaxPartSize = qint64(512) * 1024 * 1024;

// "chunk_size" comes as a JSON number or as a numeric string; anything else reads as 0.
qint64 readChunkSize(const QJsonValue& value)
{
    if (value.isDouble()) {
        const double number = value.toDouble();
        if (!std::isfinite(number) || number < 1)
            return 0;
        // Any size past the limit cuts the same parts.
        return number > double(kMaxPartSize) ? kMaxPartSize + 1 : qint64(number);
    }
    if (value.isString()) {
        bool ok = false;
        const qint64 number = value.toString().trimmed().toLongLong(&ok, 10);
        return ok ? number : 0;
    }
    return 0;
}

QString suffixOf(const QString& fileName)
{
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : fileName.mid(dot + 1);
}
}

NPdfAIBMS3FileUploader::NPdfAIBMS3FileUploader(QObject* parent)
    : QObject(parent)
{
    auto* proxy = new NCopilotClientRequestProxy(QString());
    proxy->setParent(this);
    m_proxy = proxy;
}

QString NPdfAIBMS3FileUploader::fileName() const
{
    return m_fileName;
}

void NPdfAIBMS3FileUploader::resetState()
{
    m_chunk.clear();
    m_filePath.clear();
    m_uploadFileId.clear();
    m_uploadId.clear();
    m_fileName.clear();
    m_chunkSize = 0;
    m_uploadedSize = 0;
    m_fileSize = 0;
    m_readOffset = 0;
    m_chunkNumber = 0;
    m_stage = Idle;
}

QJsonObject NPdfAIBMS3FileUploader::buildHttpEnvelope(const QString& apiPath) const
{
    QJsonObject envelope;
    envelope.insert(QStringLiteral("api_path"), apiPath);
    envelope.insert(QStringLiteral("api_method"), QStringLiteral("POST"));
    envelope.insert(QStringLiteral("use_http"), true);
    return envelope;
}

void NPdfAIBMS3FileUploader::upload(const QString& filePath)
{
    ++m_run;
    resetState();
    if (m_proxy.isNull()) {
        emit uploadFinished(-1, QStringLiteral("request is nullptr"), m_uploadFileId);
        return;
    }
    m_filePath = filePath;
    const QFileInfo info(filePath);
    if (filePath.isEmpty() || !info.exists()) {
        emit uploadFinished(-1, QStringLiteral("file does not exist"), m_uploadFileId);
        return;
    }
    m_fileName = info.fileName();

    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        emit uploadFinished(-1, QStringLiteral("file open failed"), m_uploadFileId);
        return;
    }
    const qint64 size = file.size();
    QCryptographicHash digest(QCryptographicHash::Md5);
    QByteArray block(int(qMin(size, kDigestBlockSize)), Qt::Uninitialized);
    qint64 digested = 0;
    while (digested < size) {
        // Not past the size announced, which the parts carry exactly, if the file grows.
        const qint64 read = file.read(block.data(), qMin(qint64(block.size()), size - digested));
        if (read <= 0)
            break;
        digest.addData(block.constData(), int(read));
        digested += read;
    }
    file.close();

    NPdfAIBMS3FileUploadRequest request;
    request.file_name = m_fileName;
    request.ext = suffixOf(m_fileName);
    request.md5 = QString::fromLatin1(digest.result().toHex());
    request.file_scene = QStringLiteral("pdf_catalog");
    request.size = size;
    request.file_attributes.insert(QStringLiteral("source_file_component"), QStringLiteral("pdf"));
    request.transformation.insert(QStringLiteral("target_format"), QStringLiteral("ndc"));
    m_fileSize = size;

    if (!sendTo(QString::fromLatin1(kUploadsPath), Init, &request))
        fail(-1, QStringLiteral("upload request was not sent"));
}

bool NPdfAIBMS3FileUploader::sendTo(const QString& apiPath, UploadStage stage, NAIServerProtocolRequestBase* request)
{
    const QJsonObject envelope = buildHttpEnvelope(apiPath);
    m_stage = stage;
    m_requestIds.clear();
    const QString id = m_proxy->sendRequest(request, envelope, this, QString::fromLatin1(kResultSlot));
    m_requestIds.append(id);
    return !id.isEmpty();
}

void NPdfAIBMS3FileUploader::onUploadFileResult(QString requestId, ncopilot::NCopilotIpcResult result)
{
    if (!m_requestIds.contains(requestId))
        return;
    if (m_proxy.isNull())
        return;
    // Nothing is outstanding after an upload ended: a repeated answer must not end it twice.
    if (m_stage == Idle)
        return;

    const QString errorCode = result.results.value(QStringLiteral("error_code")).toString();
    if (!errorCode.isEmpty()) {
        bool ok = false;
        int code = errorCode.toInt(&ok, 10);
        if (!ok)
            code = 0;
        fail(code, result.results.value(QStringLiteral("error_msg")).toString(), m_uploadFileId);
        return;
    }

    const QJsonObject data = JsonHelper::convertStringToQJson(result.results.value(QStringLiteral("data")).toString());
    if (data.isEmpty()) {
        fail(-1, QStringLiteral("upload answer has no data"));
        return;
    }

    switch (m_stage) {
    case Init:
        m_uploadId = data.value(QStringLiteral("upload_id")).toString();
        m_chunkSize = readChunkSize(data.value(QStringLiteral("chunk_size")));
        m_uploadFileId = data.value(QStringLiteral("upload_file_id")).toString();
        if (!m_uploadFileId.isEmpty()) {
            succeed();
            return;
        }
        sendNext();
        return;
    case Parts:
        sendNext();
        return;
    case Complete:
        m_uploadFileId = data.value(QStringLiteral("upload_file_id")).toString();
        succeed();
        return;
    case Idle:
        return;
    }
}

void NPdfAIBMS3FileUploader::sendNext()
{
    if (m_uploadId.isEmpty()) {
        fail(-1, QStringLiteral("upload id is empty"));
        return;
    }
    if (!QFileInfo::exists(m_filePath)) {
        fail(-1, QStringLiteral("file does not exist"));
        return;
    }

    if (m_uploadedSize < m_fileSize) {
        if (m_chunkSize <= 0) {
            fail(-1, QStringLiteral("chunk size is invalid"));
            return;
        }
        // The parts carry exactly the size announced at the initiation, even if the
        // file has grown since.
        const qint64 wanted = qMin(m_chunkSize, m_fileSize - m_uploadedSize);
        if (wanted > kMaxPartSize) {
            fail(-1, QStringLiteral("upload part of %1 bytes is larger than %2 bytes").arg(wanted).arg(kMaxPartSize));
            return;
        }
        QFile file(m_filePath);
        if (!file.open(QIODevice::ReadOnly)) {
            fail(-1, QStringLiteral("file open failed"));
            return;
        }
        m_chunk.resize(int(wanted));
        qint64 got = -1;
        if (file.seek(m_readOffset))
            got = file.read(m_chunk.data(), wanted);
        file.close();
        if (got <= 0) {
            // The file has shrunk or cannot be read: no part could ever make progress.
            m_chunk.clear();
            fail(-1, QStringLiteral("file read failed"));
            return;
        }
        m_chunk.resize(int(got));
        m_uploadedSize += got;
        m_readOffset += got;
        ++m_chunkNumber;

        NPdfAIBMS3FileUploadPartsRequest request;
        request.upload_id = m_uploadId;
        request.chunk_number = m_chunkNumber;
        request.data = m_chunk;
        if (!sendTo(QString::fromLatin1(kPartsPath), Parts, &request))
            fail(-1, QStringLiteral("upload request was not sent"));
        return;
    }

    m_chunk.clear();
    NPdfAIBMS3FileUploadCompleteRequest request;
    request.upload_id = m_uploadId;
    if (!sendTo(QString::fromLatin1(kCompletePath), Complete, &request))
        fail(-1, QStringLiteral("upload request was not sent"));
}

void NPdfAIBMS3FileUploader::succeed()
{
    const quint64 run = m_run;
    const QPointer<NPdfAIBMS3FileUploader> self(this);
    emit uploadFinished(0, QString(), m_uploadFileId);
    if (self.isNull() || run != m_run)
        return;
    m_stage = Idle;
}

void NPdfAIBMS3FileUploader::fail(int code, const QString& message, const QString& uploadFileId)
{
    // The receiver may read fileName() while it handles the signal, so the state is
    // cleared only afterwards, and only if it did not start a new upload meanwhile.
    const quint64 run = m_run;
    const QPointer<NPdfAIBMS3FileUploader> self(this);
    emit uploadFinished(code, message, uploadFileId);
    if (self.isNull() || run != m_run)
        return;
    resetState();
}
