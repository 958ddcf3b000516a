/*
 * Sends a format request through the proxy and turns the answer into a signal. recognize checks
 * its arguments, fills the request and records the id that sendRequest returns; onRecognizeResult
 * accepts an answer only under a recorded id, then emits recognizeSuccess or recognizeFailed.
 * m_requestIds links the two and is emptied for each new request, so a late answer to the previous
 * one is ignored.
 */
#include "aiserver/npdfaibmformatrecognizer.h"

#include "aiserver/npdfaibmformatrecognizerequest.h"
#include "copilot/ncopilotclientrequestproxy.h"
#include "jsonhelper.h"
#include "npdfaibmhostfunctions.h"

#include <QJsonValue>

#include <cmath>
#include <limits>

namespace {
const char* const kFormatPath = "/office/v5/ai/generator/document/format";
// The slot is passed by name, so renaming onRecognizeResult means changing this string too; the
// compiler does not check it.
const char* const kResultSlot = "onRecognizeResult";

// A number or decimal text gives its value; anything else reads as 0. A number that
// is no 32-bit whole number (500.5, 4294967303) is still a failure: it reads as -1.
int readErrorCode(const QVariant& value)
{
    bool ok = false;
    const QString text = value.toString().trimmed();
    const int code = text.toInt(&ok, 10);
    if (ok)
        return code;
    // Text such as 5e2 fails toInt but gives 500 here, while 500.5 differs from its floor and ends
    // at -1. Text that is no number, and a zero written as 0.0, give 0.
    const double number = text.toDouble(&ok);
    if (!ok || number == 0 || std::isnan(number))
        return 0;
    // The range test must come before the cast, because converting a double outside the range of
    // int is undefined behaviour.
    if (number == std::floor(number) && number >= std::numeric_limits<int>::min()
        && number <= std::numeric_limits<int>::max())
        return int(number);
    return -1;
}
}

NPdfAIBMFormatRecognizer::NPdfAIBMFormatRecognizer(QObject* parent)
    : QObject(parent)
{
    // The recognizer owns the proxy as its QObject parent; the QPointer turns null if the proxy is
    // destroyed earlier, which recognize tests for.
    auto* proxy = new NCopilotClientRequestProxy(QString());
    proxy->setParent(this);
    m_proxy = proxy;
}

QJsonObject NPdfAIBMFormatRecognizer::buildHttpEnvelope(const QString& apiPath) const
{
    QJsonObject envelope;
    envelope.insert(QStringLiteral("api_path"), apiPath);
    envelope.insert(QStringLiteral("api_method"), QStringLiteral("POST"));
    envelope.insert(QStringLiteral("use_http"), true);
    QJsonObject header;
    header.insert(QStringLiteral("X-Client-Entrance"), QStringLiteral("aigc"));
    envelope.insert(QStringLiteral("api_header"), header);
    return envelope;
}

QString NPdfAIBMFormatRecognizer::recognize(const QString& fileName, const QString& uploadFileId)
{
    if (fileName.isEmpty() || uploadFileId.isEmpty()) {
        emit recognizeFailed(-1, QStringLiteral("file name or id is empty"));
        return QString();
    }
    if (m_proxy.isNull()) {
        emit recognizeFailed(-1, QStringLiteral("request object is nullptr"));
        return QString();
    }

    NPdfAIBMFormatRecognizeRequest request;
    request.business_info.product_name = getClientId();
    request.business_info.intention_code = QStringLiteral("zyl_pdf_catalogue_conver");
    request.theme_id = uploadFileId;
    request.theme_origin = QStringLiteral("upload");
    request.theme_name = fileName;
    request.theme_version = 0;
    request.format_type = QStringLiteral("catalog");
    request.original_type = QStringLiteral("general");
    request.with_head_tail = false;
    request.stream = false;
    request.close_cache = false;

    // Cleared only after the checks above, so a refused call leaves an earlier request able to
    // deliver its answer.
    m_requestIds.clear();
    const QJsonObject envelope = buildHttpEnvelope(QString::fromLatin1(kFormatPath));
    // The request is a local object, so the pointer handed over is valid only until this method
    // returns.
    const QString id = m_proxy->sendRequest(&request, envelope, this, QString::fromLatin1(kResultSlot));
    m_requestIds.append(id);
    return id;
}

void NPdfAIBMFormatRecognizer::onRecognizeResult(QString requestId, ncopilot::NCopilotIpcResult result)
{
    // One answer per request: an id is accepted once, so a repeated delivery cannot
    // start the later stages a second time.
    if (requestId.isEmpty() || !m_requestIds.contains(requestId))
        return;
    // Removed before a signal is emitted, so a receiver that calls recognize from its slot keeps
    // the new id.
    m_requestIds.removeAll(requestId);

    const QJsonObject data = JsonHelper::convertStringToQJson(result.results.value(QStringLiteral("data")).toString());
    const int code = readErrorCode(result.results.value(QStringLiteral("error_code")));
    const QString message = result.results.value(QStringLiteral("error_message")).toString();
    // A missing key, or one of another type, reads as an empty path or an empty array.
    const QString ndcPath = data.value(QStringLiteral("pdf_ndc_path")).toString();
    const QJsonArray formattingData = data.value(QStringLiteral("formatting_data")).toArray();

    writeLog(QStringLiteral("format request success"));
    if (code != 0)
        emit recognizeFailed(code, message);
    else
        emit recognizeSuccess(ndcPath, formattingData);
}
