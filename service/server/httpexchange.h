#pragma once

#include "httpmessage.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace aiservice {

class HttpSession;
struct HttpServerCore;

// One request read by the HTTP server and waiting for its answer. The handler may keep it
// and answer later from any thread; an exchange dropped without an answer answers 500.
class HttpExchange : public std::enable_shared_from_this<HttpExchange> {
public:
    HttpExchange(HttpRequest request, std::weak_ptr<HttpSession> session, std::shared_ptr<HttpServerCore> core);
    ~HttpExchange();
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    const HttpRequest& request() const { return m_request; }
    // Hands the body to a handler that reads it in place; request().body is empty after.
    std::string takeBody() { return std::move(m_request.body); }

    // Sends the answer; only the first call counts.
    void respond(HttpResponse response);
    bool answered() const;
    // Answers `fallback` unless another answer came within `after`.
    void respondAfter(std::chrono::milliseconds after, HttpResponse fallback);
    // Called once, on a serving thread, when the client closes its connection before it
    // got the answer. Never called after respond().
    void setClientGoneHandler(std::function<void()> handler);

    // For the session: the client went away; the time given to respondAfter() is over.
    void clientGone();
    void expire();

private:
    HttpRequest m_request;
    const std::weak_ptr<HttpSession> m_session;
    const std::shared_ptr<HttpServerCore> m_core;
    mutable std::mutex m_mutex;
    bool m_answered = false;
    std::function<void()> m_clientGone;
    HttpResponse m_fallback;
};

} // namespace aiservice
