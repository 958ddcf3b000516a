#ifndef NCOPILOTANSWER_H
#define NCOPILOTANSWER_H

#include "ncopilotipc.h"

#include <QByteArray>
#include <QString>

// Turns what came back from the AI service (or did not) into the result a
// receiver gets: "data" on success, "error_code" with "error_msg" and
// "error_message" (the same text) on failure.
class NCopilotAnswer {
public:
    // Codes of failures that the service itself did not report.
    enum ErrorCode {
        NoAnswer = -2, // refused, reset, closed early, timed out
        InvalidAnswer = -3, // a success status whose body is not a JSON object
        InvalidRequest = -4, // the call could not be made into an HTTP request
        AnswerTooLarge = -5, // the answer grew past the channel's limit
    };

    static ncopilot::NCopilotIpcResult fromHttp(int status, const QByteArray& reason, const QByteArray& body);
    static ncopilot::NCopilotIpcResult failure(int code, const QString& message);
    // The code a result carries: 0 when it has none.
    static int errorCode(const ncopilot::NCopilotIpcResult& result);
};

#endif
