#ifndef NPDFAIBMFORMATRECOGNIZER_H
#define NPDFAIBMFORMATRECOGNIZER_H

#include "ncopilotipc.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class NCopilotClientRequestProxy;

// Asks the AI service for the catalog-type format recognition of an uploaded file.
// The answer names the ndc document's location and carries the formatting data.
class NPdfAIBMFormatRecognizer : public QObject {
    Q_OBJECT
public:
    explicit NPdfAIBMFormatRecognizer(QObject* parent = nullptr);

    // The request id, or an empty string when nothing was sent. Refused requests are
    // reported through recognizeFailed before this returns; a request the channel did
    // not take is reported by the empty id alone.
    QString recognize(const QString& fileName, const QString& uploadFileId);
    QJsonObject buildHttpEnvelope(const QString& apiPath) const;

signals:
    void recognizeFailed(int code, QString message);
    void recognizeSuccess(QString ndcPath, QJsonArray formattingData);

public slots:
    void onRecognizeResult(QString requestId, ncopilot::NCopilotIpcResult result);

private:
    QPointer<NCopilotClientRequestProxy> m_proxy;
    QStringList m_requestIds;
};

#endif
