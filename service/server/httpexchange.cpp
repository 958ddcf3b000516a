/*
 * Carries one request to its single answer, whichever comes first: a handler's response, the
 * deadline's fallback or the destructor's 500. A flag under the exchange's own mutex decides which
 * one counts. That mutex is released before the server's is taken, so the two are never held
 * together here.
 */
#include "httpexchange.h"

#include "httpsession.h"

namespace aiservice {

HttpExchange::HttpExchange(HttpRequest request, std::weak_ptr<HttpSession> session,
                           std::shared_ptr<HttpServerCore> core)
    : m_request(std::move(request))
    , m_session(std::move(session))
    , m_core(std::move(core))
{
}

HttpExchange::~HttpExchange()
{
    if (!answered())
        respond(HttpResponse::error(ServiceError::make(500, errors::Internal, "the service gave no answer")));
}

void HttpExchange::respond(HttpResponse response)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_answered)
            return;
        // Set before delivery is tried, so the first answer uses up the exchange even if the
        // server has stopped or the session is gone.
        m_answered = true;
        m_clientGone = nullptr;
    }
    // Under the server's lock, so that no answer reaches a connection once the server stops.
    std::lock_guard<std::mutex> lock(m_core->mutex);
    if (m_core->stopped)
        return;
    if (auto session = m_session.lock())
        session->deliver(std::move(response));
}

bool HttpExchange::answered() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_answered;
}

void HttpExchange::respondAfter(std::chrono::milliseconds after, HttpResponse fallback)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_answered)
            return;
        // Stored before the deadline starts, so that expire() finds it however short the time is.
        m_fallback = std::move(fallback);
    }
    std::lock_guard<std::mutex> lock(m_core->mutex);
    if (m_core->stopped)
        return;
    if (auto session = m_session.lock())
        session->startDeadline(after, weak_from_this());
}

void HttpExchange::setClientGoneHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_answered)
        m_clientGone = std::move(handler);
}

void HttpExchange::clientGone()
{
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_answered)
            return;
        handler = std::move(m_clientGone);
        m_clientGone = nullptr;
    }
    // Runs outside the lock, so that the handler can call respond(), which takes the same mutex.
    if (handler)
        handler();
}

void HttpExchange::expire()
{
    HttpResponse fallback;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fallback = m_fallback;
    }
    // Has no effect if another answer came first.
    respond(std::move(fallback));
}

} // namespace aiservice
