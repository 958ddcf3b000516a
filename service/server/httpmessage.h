#pragma once

#include "serviceerror.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace aiservice {

// One request as the service's handlers see it: read whole, its body decoded from chunks
// where it came in them.
struct HttpRequest {
    std::string method;
    std::string target; // as sent: path and query
    std::string path;   // the target without its query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string remoteAddress; // "127.0.0.1", "::1"
    bool loopback = false;     // the client is on this machine's loopback interface
    std::chrono::steady_clock::time_point received; // when its last byte came

    // The value of the first header of that name (any case), empty when there is none.
    std::string header(const std::string& name) const;
};

// One answer. Content-Length and Connection are added when it is written.
struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool close = false; // close the connection after this answer

    static HttpResponse json(std::string text);
    // {"error_code": N, "error_message": TEXT} with the error's status.
    static HttpResponse error(const ServiceError& error);
};

} // namespace aiservice
