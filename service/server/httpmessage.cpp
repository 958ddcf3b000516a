/*
 * Builds the service's JSON answers and looks up request headers; an answer keeps its default
 * status of 200 unless it is made from an error.
 */
#include "httpmessage.h"

#include "jsonwriter.h"
#include "textutil.h"

#include <strings.h>

namespace aiservice {

std::string HttpRequest::header(const std::string& name) const
{
    for (const auto& field : headers)
        if (field.first.size() == name.size() && ::strcasecmp(field.first.c_str(), name.c_str()) == 0)
            return field.second;
    return std::string();
}

HttpResponse HttpResponse::json(std::string text)
{
    HttpResponse response;
    response.body = std::move(text);
    return response;
}

HttpResponse HttpResponse::error(const ServiceError& error)
{
    HttpResponse response;
    response.status = error.status;
    response.body = "{\"error_code\":" + std::to_string(error.code) + ",\"error_message\":";
    // appendString() has to write the quotes around the text itself, as the literal pieces here
    // add none.
    JsonWriter::appendString(&response.body, TextUtil::validUtf8(error.message));
    response.body += '}';
    return response;
}

} // namespace aiservice
