#pragma once

#include "httpserver.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace aiservice {

// What the server shares with its connections and exchanges, alive as long as any of them.
struct HttpServerCore {
    HttpServer::Limits limits;
    HttpServer::Handler handler;
    HttpServer::HeadCheck headCheck;
    HttpServer::InlineCheck inlineCheck;
    std::mutex mutex;     // guards stopped; held while an answer is handed to a connection
    bool stopped = false; // nothing is handed to the connections any more
    std::atomic<int> connections { 0 };
    std::atomic<bool> draining { false }; // stopping: requests read from now on are answered 503
    std::mutex answersMutex;
    std::condition_variable answersWritten;
    int answersPending = 0; // handed to a connection and not yet written
    boost::asio::thread_pool* handlers = nullptr; // where requests are handled; the server owns it
};

// One client connection: reads requests one after another under the server's limits,
// hands each to the handler and writes its answer. Every member runs on the connection's
// strand except deliver(), startDeadline() and refuse(), which post to it.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<HttpServerCore> core);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    void start();
    // Answers at once and closes, without reading a request.
    void refuse(HttpResponse response);
    void deliver(HttpResponse response);
    void startDeadline(std::chrono::milliseconds after, std::weak_ptr<HttpExchange> exchange);

private:
    enum class State { Reading, Waiting, Writing, Closing, Closed };
    enum class Overdue { None, Idle, Head, Body };

    void waitForRequest();
    // After `after` the connection's pending read is cancelled, for `reason`.
    void overdueAfter(std::chrono::steady_clock::duration after, Overdue reason);
    void markOverdue(Overdue reason);
    void readHead();
    void onHead(boost::system::error_code ec);
    void readBody();
    void readSomeBody();
    void readDirectBody();
    void onBody(boost::system::error_code ec, size_t bytes);
    void checkBodyRate();
    void dispatch();
    void watchForClientGone();
    void fail(const ServiceError& error);
    void write(HttpResponse response, std::shared_ptr<void> pending = nullptr);
    void onWritten(boost::system::error_code ec);
    void lingerAndClose();
    void discardSome();
    void closeSocket();

    boost::asio::ip::tcp::socket m_socket;
    const std::shared_ptr<HttpServerCore> m_core;
    boost::asio::steady_timer m_timer;    // idle, head and body limits, lingering close
    boost::asio::steady_timer m_deadline; // an exchange's respondAfter()
    boost::beast::flat_buffer m_buffer;
    boost::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
    HttpRequest m_head;
    std::weak_ptr<HttpExchange> m_exchange;
    State m_state = State::Reading;
    Overdue m_overdue = Overdue::None;
    bool m_keepAlive = true;
    bool m_acceptsGzip = false;
    std::chrono::steady_clock::time_point m_bodyStarted;
    uint64_t m_bodyBytes = 0;
    bool m_directBody = false; // the body is read into m_body, past the parser
    std::string m_body;
    size_t m_bodyRead = 0;
    std::string m_outgoing;
    uint64_t m_discarded = 0;
    std::string m_remoteAddress;
    bool m_loopback = false;
};

} // namespace aiservice
