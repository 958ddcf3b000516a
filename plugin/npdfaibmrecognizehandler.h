#ifndef NPDFAIBMRECOGNIZEHANDLER_H
#define NPDFAIBMRECOGNIZEHANDLER_H

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

class INPdfDocument;
class NPdfAIBMS3FileUploader;
class NPdfAIBMFormatRecognizer;
class NPdfAIBMNdcFetcher;

// Drives one recognition run: upload, format recognition, ndc download, catalog
// generation and outline writing, strictly one after the other, ending every run
// that reaches an end with a single handleResult(bool). Also posts the usage
// events around the format recognition request.
class NPdfAIBMRecognizeHandler : public QObject {
    Q_OBJECT
public:
    explicit NPdfAIBMRecognizeHandler(QObject* parent = nullptr);
    ~NPdfAIBMRecognizeHandler() override;

    // The document is not owned; the host keeps it alive until the run has ended
    // or was stopped.
    void start(INPdfDocument* document);
    // Marks the run cancelled and closes the usage events; emits nothing and leaves
    // the stage in progress alone (its result then ends the run with false).
    void stop(const QString& reason);

    // Usage events. Nothing is posted without a usage sink or before the format
    // recognition request has an id.
    void reportCreateRequest();
    void reportRequestResult(bool ok, const QString& failReason, const QString& duration);
    void reportFinishRequest(const QString& scene, const QString& totalDuration,
        const QString& afterprocessDuration, const QString& discontinueType);
    // Posts "ai_requestresult" and then "ai_finishrequest", each with its own
    // measurement of the time since the request was sent.
    void reportFinish(bool ok, const QString& scene, const QString& reason);

    QString requestId() const { return m_requestId; }
    QString actionId() const { return m_actionId; }
    QString trackId() const { return m_trackId; }
    bool isCancelled() const { return m_cancelled; }

Q_SIGNALS:
    void handleResult(bool ok);

private Q_SLOTS:
    void onUploadFinished(int code, const QString& message, const QString& uploadFileId);
    void onFormatRecognizeFailed(int code, const QString& message);
    void onFormatRecognizeSuccess(const QString& ndcUrl, const QJsonArray& formattingData);
    void onNdcFetchSuccess(const QJsonObject& ndc);
    void onNdcFetchFailed(const QString& message);

private:
    // The single exit of a run: later stage results of the same run are ignored.
    void finish(bool ok);
    void finishWithLog(const QString& message);
    void saveCatalog(const QJsonObject& catalogResult);

    INPdfDocument* m_document = nullptr;
    QString m_documentPath;
    NPdfAIBMS3FileUploader* m_uploader = nullptr;
    NPdfAIBMFormatRecognizer* m_recognizer = nullptr;
    NPdfAIBMNdcFetcher* m_fetcher = nullptr;
    QJsonArray m_formattingData;
    bool m_cancelled = false;
    // Monotonic, so that a request across midnight or a clock change never
    // reports a negative duration.
    QElapsedTimer m_startTime;
    QString m_requestId;
    QString m_actionId;
    QString m_trackId;
    bool m_ended = false;
};

#endif
