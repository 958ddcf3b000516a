/*
 * Sorts an HTTP answer by status and body shape into a success or a failure map. fromHttp parses
 * the body once, then tests the 2xx range, the 4xx and 5xx range and last whatever remains. A
 * success carries no error_code, which errorCode reads back as 0, so fromHttp never passes 0 to
 * failure.
 */
#include "ncopilotanswer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <cmath>
#include <limits>

namespace {

// The service's own code, as a number or as decimal text; 0 when it has none
// that could tell a failure apart from a success.
int serviceErrorCode(const QJsonValue& value)
{
    if (value.isDouble()) {
        const double number = value.toDouble();
        // Casting a double outside the int range is undefined, so the range is tested before the
        // cast: 429 passes, while 4.5 and 3e9 give 0.
        if (std::floor(number) == number && number >= std::numeric_limits<int>::min()
            && number <= std::numeric_limits<int>::max())
            return int(number);
        return 0;
    }
    if (value.isString()) {
        bool ok = false;
        // The whole text must be a number: " 1001 " gives 1001, "12x" gives 0.
        const int number = value.toString().trimmed().toInt(&ok);
        return ok ? number : 0;
    }
    return 0;
}

QString statusText(int status, const QByteArray& reason)
{
    const QString text = QString::fromLatin1(reason).trimmed();
    return text.isEmpty() ? QString::number(status) : QStringLiteral("%1 %2").arg(status).arg(text);
}

}

ncopilot::NCopilotIpcResult NCopilotAnswer::fromHttp(int status, const QByteArray& reason, const QByteArray& body)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    const bool isObject = parseError.error == QJsonParseError::NoError && document.isObject();

    if (status >= 200 && status < 300) {
        // An empty body is not an object either, so a 204 without content ends here as
        // InvalidAnswer.
        if (!isObject)
            return failure(InvalidAnswer,
                QStringLiteral("the ai service answered http %1 with a body that is not a json object")
                    .arg(statusText(status, reason)));
        ncopilot::NCopilotIpcResult result;
        // The body goes on as the service wrote it, not serialized again from the parsed document.
        result.results.insert(QStringLiteral("data"), QString::fromUtf8(body));
        return result;
    }

    if (status >= 400 && status < 600 && isObject) {
        const QJsonObject object = document.object();
        // A failure status with a code of 0 would read as success to the caller,
        // so such a code gives way to the status.
        int code = serviceErrorCode(object.value(QStringLiteral("error_code")));
        if (code == 0)
            code = status;
        // toString gives an empty string for a missing or non-string value, so both get the
        // fallback text below.
        QString message = object.value(QStringLiteral("error_message")).toString();
        if (message.isEmpty())
            message = QStringLiteral("the ai service answered http %1 without an error message")
                          .arg(statusText(status, reason));
        return failure(code, message);
    }

    if (status >= 400 && status < 600)
        return failure(status,
            QStringLiteral("the ai service answered http %1 without an error object").arg(statusText(status, reason)));

    // Here come 1xx, 3xx and out-of-range values: 302 stays the code 302, while 0 or a negative
    // status becomes NoAnswer.
    return failure(status > 0 ? status : int(NoAnswer),
        QStringLiteral("the ai service answered http %1, which is neither an answer nor an error")
            .arg(statusText(status, reason)));
}

ncopilot::NCopilotIpcResult NCopilotAnswer::failure(int code, const QString& message)
{
    ncopilot::NCopilotIpcResult result;
    result.results.insert(QStringLiteral("error_code"), code);
    result.results.insert(QStringLiteral("error_msg"), message);
    result.results.insert(QStringLiteral("error_message"), message);
    return result;
}

int NCopilotAnswer::errorCode(const ncopilot::NCopilotIpcResult& result)
{
    return result.results.value(QStringLiteral("error_code")).toInt();
}
