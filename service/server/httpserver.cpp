/*
 * Accepts TCP connections, gives each a session, and runs all sessions on one io_context served by
 * two threads, while handlers get a thread pool of their own. The asio objects live in Io; what
 * sessions and exchanges share lives in the core, which may outlast the server. listen() has to
 * succeed before start(), which otherwise does nothing. Stopping a running server drains it and
 * destroys Io, so it cannot listen or start again.
 */
#include "httpserver.h"

#include "httpexchange.h"
#include "httpsession.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace asio = boost::asio;
using boost::system::error_code;

namespace aiservice {

// Completion handlers hold this by plain pointer, so it may be destroyed only after the threads
// running the context are joined. Members go in reverse order, the context last, after the
// acceptor that uses it.
struct HttpServer::Io {
    asio::io_context context { 2 };
    asio::ip::tcp::acceptor acceptor { context };
    std::unique_ptr<asio::thread_pool> handlers;
    std::shared_ptr<HttpServerCore> core;

    void accept()
    {
        // Each connection gets its own strand, so the two threads never run handlers of one
        // session at the same time.
        acceptor.async_accept(asio::make_strand(context), [this](error_code ec, asio::ip::tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open())
                return;
            if (!ec) {
                // Read before the session is made, because its constructor already counts itself:
                // with a limit of 1024, the 1025th connection is the first refused.
                const bool full = core->connections.load() >= core->limits.maxConnections;
                auto session = std::make_shared<HttpSession>(std::move(socket), core);
                if (full) {
                    HttpResponse refusal = HttpResponse::error(ServiceError::make(
                        503, errors::TooManyConnections,
                        "the service has " + std::to_string(core->limits.maxConnections)
                            + " connections open, its limit; try again later"));
                    refusal.headers.emplace_back("Retry-After", "1");
                    session->refuse(std::move(refusal));
                } else {
                    session->start();
                }
            }
            // Out of descriptors and the like: the next accept may work once connections end.
            accept();
        });
    }
};

HttpServer::HttpServer(Limits limits, Handler handler, HeadCheck check)
    : m_core(std::make_shared<HttpServerCore>())
    , m_io(new Io)
{
    m_core->limits = limits;
    m_core->handler = std::move(handler);
    m_core->headCheck = std::move(check);
    m_io->core = m_core;
}

void HttpServer::setInlineCheck(InlineCheck check)
{
    m_core->inlineCheck = std::move(check);
}

HttpServer::~HttpServer()
{
    stop();
}

bool HttpServer::listen(const std::string& address, int port, std::string* error)
{
    error_code ec;
    const asio::ip::address ip = asio::ip::make_address(address, ec);
    if (ec || port < 0 || port > 65535) {
        *error = "cannot listen on " + address + ":" + std::to_string(port) + ": not an IP address and port";
        return false;
    }
    const asio::ip::tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    if (!m_io) {
        *error = "the server has stopped";
        return false;
    }
    asio::ip::tcp::acceptor& acceptor = m_io->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        acceptor.close(ec);
        *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message();
        return false;
    }
    const asio::ip::tcp::endpoint bound = acceptor.local_endpoint(ec);
    // Read back from the socket, since for port 0 the system has chosen the number.
    m_port = bound.port();
    m_boundAddress = bound.address().to_string();
    return true;
}

void HttpServer::start(int handlerThreads)
{
    if (m_running || !m_io || !m_io->acceptor.is_open())
        return;
    m_running = true;
    m_io->handlers = std::make_unique<asio::thread_pool>(size_t(std::max(1, handlerThreads)));
    m_core->handlers = m_io->handlers.get();
    // The first accept is pending before the threads start, as run() returns at once from a
    // context without work.
    m_io->accept();
    for (int i = 0; i < 2; ++i)
        m_threads.emplace_back([this] { m_io->context.run(); });
}

void HttpServer::stop()
{
    if (!m_running)
        return;
    m_running = false;
    // Set before the pool is joined, so that a request read from now on is answered 503 instead of
    // being posted to a pool that has ended.
    m_core->draining = true;
    // Closing the acceptor ends its pending accept, whose handler then returns without starting
    // another.
    asio::post(m_io->context, [io = m_io.get()] {
        error_code ignored;
        io->acceptor.close(ignored);
    });
    // Requests being handled finish, and their answers go out, for a moment.
    m_io->handlers->join();
    {
        std::unique_lock<std::mutex> lock(m_core->answersMutex);
        m_core->answersWritten.wait_for(lock, std::chrono::seconds(1), [this] { return m_core->answersPending == 0; });
    }
    {
        // Taking the mutex waits out an answer that is just being handed to a connection; stopped
        // then keeps later ones away from connections about to be destroyed.
        std::lock_guard<std::mutex> lock(m_core->mutex);
        m_core->stopped = true;
    }
    // Idle connections still have waits pending, so without this run() would not return and the
    // joins would hang on them.
    m_io->context.stop();
    for (std::thread& thread : m_threads)
        thread.join();
    m_threads.clear();
    // Connections end with their pending operations, when the context goes.
    m_io.reset();
}

int HttpServer::openConnections() const
{
    return m_core->connections.load();
}

} // namespace aiservice
