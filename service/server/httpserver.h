#pragma once

#include "httpmessage.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace aiservice {

class HttpExchange;
struct HttpServerCore;

// An event-driven HTTP/1.1 server: two threads serve every connection, so slow or idle
// clients cost a socket and a timer each, never a thread. A request is read whole under
// the limits below, then handed to the handler on a pool of threads of its own; the
// handler answers through the exchange, at once or later from any thread. Failures of the
// connection layer (a head too slow, too large or malformed, a body too large or too slow,
// too many connections) are answered with the service's JSON errors.
class HttpServer {
public:
    struct Limits {
        std::chrono::milliseconds idleTime { 20000 };   // a connection's wait for a request's first byte
        std::chrono::milliseconds headerTime { 10000 }; // a request head, from its first byte to its end
        std::chrono::milliseconds bodyGrace { 10000 };  // how long a body may stay below minBodyRate
        int64_t minBodyRate = 16384;                    // bytes a second, on average since the body began
        size_t maxHeaderBytes = 65536;                  // request line and headers together
        size_t maxHeaderCount = 100;
        uint64_t maxBodyBytes = 1 << 20;                // also for bodies sent in chunks
        int maxConnections = 1024;
    };
    using Handler = std::function<void(const std::shared_ptr<HttpExchange>& exchange)>;
    // Sees a request's head before its body is read; returning true sends *refusal at once
    // and closes the connection without reading the body.
    using HeadCheck = std::function<bool(const HttpRequest& head, HttpResponse* refusal)>;

    HttpServer(Limits limits, Handler handler, HeadCheck check = HeadCheck());

    // Requests for which this returns true are handled on the thread that read them instead
    // of the pool: for short handlers, which then save two hand-overs between threads. Set
    // before start().
    using InlineCheck = std::function<bool(const HttpRequest& request)>;
    void setInlineCheck(InlineCheck check);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens; port 0 takes a free one.
    bool listen(const std::string& address, int port, std::string* error);
    void start(int handlerThreads);
    // Closes every connection; answers given after it are dropped. Handlers still running
    // are waited for.
    void stop();

    int port() const { return m_port; }
    std::string boundAddress() const { return m_boundAddress; }
    int openConnections() const;

private:
    struct Io;
    std::shared_ptr<HttpServerCore> m_core;
    std::unique_ptr<Io> m_io;
    std::vector<std::thread> m_threads;
    int m_port = 0;
    std::string m_boundAddress;
    bool m_running = false;
};

} // namespace aiservice
