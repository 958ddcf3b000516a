#ifndef NPDFAIBMS3FILEUPLOADER_H
#define NPDFAIBMS3FILEUPLOADER_H

#include "ncopilotipc.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class NAIServerProtocolRequestBase;
class NCopilotClientRequestProxy;

// Uploads a file to the AI service in three stages (initiation, numbered parts,
// completion), one request outstanding at a time, one chunk in memory at a time.
// Every upload that reaches an end emits uploadFinished exactly once.
class NPdfAIBMS3FileUploader : public QObject {
    Q_OBJECT
public:
    enum UploadStage { Idle = 0, Init = 1, Parts = 2, Complete = 3 };

    explicit NPdfAIBMS3FileUploader(QObject* parent = nullptr);

    // Starts from scratch whatever is outstanding; answers to an earlier run are ignored.
    void upload(const QString& filePath);
    // The uploaded file's name without directory; kept after success until the next upload.
    QString fileName() const;
    // Clears everything but the ids of outstanding requests.
    void resetState();
    QJsonObject buildHttpEnvelope(const QString& apiPath) const;

signals:
    // code 0 with the upload file id on success; otherwise a code and message.
    void uploadFinished(int code, QString message, QString uploadFileId);

public slots:
    void onUploadFileResult(QString requestId, ncopilot::NCopilotIpcResult result);

private:
    void sendNext();
    bool sendTo(const QString& apiPath, UploadStage stage, NAIServerProtocolRequestBase* request);
    void succeed();
    void fail(int code, const QString& message, const QString& uploadFileId = QString());

    QPointer<NCopilotClientRequestProxy> m_proxy;
    QString m_uploadId;
    QString m_filePath;
    qint64 m_chunkSize = 0;
    qint64 m_uploadedSize = 0;
    qint64 m_fileSize = 0;
    qint64 m_readOffset = 0;
    int m_chunkNumber = 0;
    UploadStage m_stage = Idle;
    QString m_uploadFileId;
    QString m_fileName;
    QStringList m_requestIds;
    // The bytes of the part being sent, kept from one part to the next so that a part does
    // not start on fresh memory; released once the last part is sent.
    QByteArray m_chunk;
    // Counts upload() calls, so that a receiver starting a new upload from inside
    // uploadFinished does not have its fresh state cleared behind it.
    quint64 m_run = 0;
};

#endif
