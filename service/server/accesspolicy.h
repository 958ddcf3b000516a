#pragma once

#include "serviceerror.h"

#include <string>
#include <vector>

namespace aiservice {

// Who may use the service: every request must name the service itself in Host (no DNS
// rebinding), carry no foreign Origin and send its bodies as JSON (no blind cross-site
// form posts), and, where the service has a token, present it as a bearer token. ndc
// documents are fetched by their unguessable ids alone, since the module downloads them
// with a plain HTTP client.
class AccessPolicy {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string host;          // the Host header, empty when missing
        std::string origin;        // the Origin header, empty when missing
        std::string contentType;
        std::string authorization; // the Authorization header
    };

    AccessPolicy() = default;
    AccessPolicy(std::string token, std::vector<std::string> allowedHosts, int port);

    ServiceError check(const Request& request) const;

    // Whether Host (or an Origin's authority) names this service: an IP address, localhost
    // or an allowed name, with this service's port if it gives one.
    bool isOwnHost(const std::string& authority) const;

    static bool isLoopback(const std::string& address);

private:
    std::string m_token;
    std::vector<std::string> m_allowedHosts; // lower case
    int m_port = 0;
};

} // namespace aiservice
