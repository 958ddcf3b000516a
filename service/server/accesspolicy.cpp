/*
 * Decides from a request's method, path and headers whether the service answers it, and builds the
 * refusal if not. check applies its tests in a fixed order and returns at the first that fails:
 * the Host header, the Origin, the content type of a POST, then the bearer token. The first two
 * share isOwnHost, so a web page's origin is held to the same names and port as the service
 * itself. A default ServiceError means the request may go on. The token, names and port are set at
 * construction and only read afterwards.
 */
#include "accesspolicy.h"

#include "textutil.h"

#include <arpa/inet.h>

#include <algorithm>

namespace aiservice {

namespace {

// Has to stay equal to the path under which the server hands out ndc documents, or their downloads
// would be asked for a token.
const char kNdcPrefix[] = "/office/v5/ai/ndc/";

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return TextUtil::toLower(c); });
    return text;
}

bool isIpv4(const std::string& text)
{
    // inet_pton takes only four decimal parts, so a short form such as "127.1" is no address here.
    in_addr address {};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isIpv6(const std::string& text)
{
    in6_addr address {};
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Compares without stopping at the first difference, so the time taken tells nothing of
// how much of a guessed token was right.
bool sameSecret(const std::string& a, const std::string& b)
{
    // A difference in length already settles the answer; the loop still runs over all of a, with 0
    // standing in where b has ended.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    return difference == 0;
}

} // namespace

AccessPolicy::AccessPolicy(std::string token, std::vector<std::string> allowedHosts, int port)
    : m_token(std::move(token))
    , m_port(port)
{
    // Stored in lower case because isOwnHost lowers the host before it searches this list.
    for (std::string& host : allowedHosts)
        m_allowedHosts.push_back(lowerCase(std::move(host)));
}

bool AccessPolicy::isLoopback(const std::string& address)
{
    if (lowerCase(address) == "localhost" || address == "::1")
        return true;
    in_addr v4 {};
    return inet_pton(AF_INET, address.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool AccessPolicy::isOwnHost(const std::string& authority) const
{
    std::string host = authority;
    std::string port;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos)
            return false;
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':')
                return false;
            // In "[::1]:8080" the bracket closes at 4, so the port starts at 6. It is cut out
            // before host is overwritten, since close is a position in the full text.
            port = host.substr(close + 2);
        }
        host = host.substr(1, close - 1);
        if (!isIpv6(host))
            return false;
    } else {
        // An IPv6 address without brackets is cut at its first colon: "::1" leaves an empty host,
        // which is refused below, as is a missing Host header.
        const size_t colon = host.find(':');
        if (colon != std::string::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
        host = lowerCase(host);
        if (!host.empty() && host.back() == '.')
            host.pop_back(); // "localhost." names the same host
        const bool named = host == "localhost"
            || std::find(m_allowedHosts.begin(), m_allowedHosts.end(), host) != m_allowedHosts.end();
        if (!named && !isIpv4(host))
            return false;
    }
    // The order matters: at most five characters, all of them digits, so that stoi can neither
    // throw nor overflow. An authority without a port is accepted whatever the service's port is.
    if (!port.empty())
        return port.size() <= 5 && std::all_of(port.begin(), port.end(), [](unsigned char c) { return TextUtil::isDigit(c); }) && std::stoi(port) == m_port;
    return true;
}

ServiceError AccessPolicy::check(const Request& request) const
{
    if (!isOwnHost(request.host))
        return ServiceError::make(403, errors::ForeignHost,
                                  "this service answers only requests that name it in Host (its address, "
                                  "localhost or a name given with --allow-host), not \""
                                      + request.host.substr(0, 100) + "\"");
    // A request without an Origin passes, as clients other than browsers commonly send none. The
    // value "null" and https origins lack the prefix and are refused.
    if (!request.origin.empty()) {
        const std::string scheme = "http://";
        const bool ownOrigin = request.origin.compare(0, scheme.size(), scheme) == 0
            && isOwnHost(request.origin.substr(scheme.size()));
        if (!ownOrigin)
            return ServiceError::make(403, errors::CrossSiteRequest,
                                      "requests from web pages of other sites are refused");
    }
    if (request.method == "POST") {
        const std::string type = lowerCase(request.contentType);
        const std::string json = "application/json";
        // The character after the type must end it: "application/json; charset=utf-8" passes,
        // "application/jsonp" does not.
        const bool isJson = type.compare(0, json.size(), json) == 0
            && (type.size() == json.size() || type[json.size()] == ';' || type[json.size()] == ' ');
        if (!isJson)
            return ServiceError::make(415, errors::NotJson, "request bodies must be sent as application/json");
    }
    // Only GET is let through without the token; another method on the same path still has to
    // present it.
    const bool ndcDocument = request.method == "GET" && request.path.compare(0, sizeof kNdcPrefix - 1, kNdcPrefix) == 0;
    if (!m_token.empty() && !ndcDocument) {
        const std::string scheme = "Bearer ";
        const bool presented = request.authorization.compare(0, scheme.size(), scheme) == 0;
        if (!presented || !sameSecret(request.authorization.substr(scheme.size()), m_token))
            return ServiceError::make(401, errors::Unauthorized,
                                      presented ? "the bearer token is not this service's token"
                                                : "this service needs its token: send \"Authorization: Bearer "
                                                  "TOKEN\" (the copilot channel sends NCOPILOT_SERVICE_TOKEN)");
    }
    return ServiceError();
}

} // namespace aiservice
