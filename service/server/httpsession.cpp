/*
 * Carries one connection through its cycle: wait for a first byte, read the head, read the body,
 * hand the request to the handler, write the answer, then wait again or close. Each step starts an
 * asynchronous operation whose completion handler calls the next and holds a shared pointer to the
 * session, which therefore lives as long as something is pending. m_state decides what is allowed:
 * an answer is written only in Waiting, and that write moves it to Writing, so a request gets one
 * answer. Timers do not fail a read themselves; they note a reason in m_overdue and cancel it, and
 * the read's handler turns the reason into an error.
 */
#include "httpsession.h"

#include "httpexchange.h"
#include "uploadpartbody.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <zlib.h>

#include <algorithm>
#include <strings.h>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace aiservice {

namespace {

// What a connection that is closed after an error still reads, so that the client sees
// the answer instead of a reset: at most this much, this long.
const uint64_t kLingerBytes = 8 << 20;
const std::chrono::seconds kLingerTime(2);
// Bodies shorter than this are sent as they are, even to a client that takes gzip.
const size_t kGzipMinimum = 1024;

// The body gzipped at the fastest level; empty where zlib fails.
std::string gzip(const std::string& data)
{
    z_stream stream {};
    // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of
    // its own.
    if (deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::string();
    // deflateBound() gives room for the worst case, so one deflate() call with Z_FINISH can take
    // the whole input. The string is cut to the real length afterwards.
    std::string out(deflateBound(&stream, uLong(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // Anything short of a finished stream counts as failure, and the caller then sends the plain
    // body.
    return result == Z_STREAM_END ? out : std::string();
}

bool acceptsGzip(const std::string& acceptEncoding)
{
    // "gzip" as a coding of its own, not refused with q=0.
    size_t start = 0;
    // For "br, gzip;q=0.5" the first item is passed over and the second accepted, as "q=0." is
    // found; "gzip;q=0" is refused. The last item has no comma, so end becomes the size and start
    // then passes it, which ends the loop.
    while (start <= acceptEncoding.size()) {
        size_t end = acceptEncoding.find(',', start);
        if (end == std::string::npos)
            end = acceptEncoding.size();
        std::string item = acceptEncoding.substr(start, end - start);
        item.erase(std::remove(item.begin(), item.end(), ' '), item.end());
        // The length or ';' test keeps out longer names that merely begin with gzip.
        if (::strncasecmp(item.c_str(), "gzip", 4) == 0 && (item.size() == 4 || item[4] == ';'))
            return item.find("q=0") == std::string::npos || item.find("q=0.") != std::string::npos;
        start = end + 1;
    }
    return false;
}

std::string reasonOf(int status)
{
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    return std::string(reason.data(), reason.size());
}

// Tells errors that mean nobody is left to answer from those that deserve a 400. operation_aborted
// is among them, and the session's own timers cause it too, so callers have to look at m_overdue
// first.
bool isDisconnect(const error_code& ec)
{
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof
        || ec == asio::error::connection_reset || ec == asio::error::broken_pipe
        || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

} // namespace

HttpSession::HttpSession(asio::ip::tcp::socket socket, std::shared_ptr<HttpServerCore> core)
    : m_socket(std::move(socket))
    , m_core(std::move(core))
    , m_timer(m_socket.get_executor())
    , m_deadline(m_socket.get_executor())
    , m_buffer(m_core->limits.maxHeaderBytes + (1 << 20))
{
    // Counted here rather than in start(), so a refused connection also counts until it is
    // destroyed.
    ++m_core->connections;
    error_code ec;
    // Every answer goes out in one write; without delay, so that it does not wait for the
    // client's acknowledgement of an earlier segment.
    m_socket.set_option(asio::ip::tcp::no_delay(true), ec);
    const auto remote = m_socket.remote_endpoint(ec);
    if (!ec) {
        asio::ip::address address = remote.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped())
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        m_remoteAddress = address.to_string();
        m_loopback = address.is_loopback();
    }
}

HttpSession::~HttpSession()
{
    --m_core->connections;
}

void HttpSession::start()
{
    // Moves onto the strand before touching any state. shared_from_this() needs an owner, so this
    // cannot be done in the constructor.
    asio::dispatch(m_socket.get_executor(), [self = shared_from_this()] { self->waitForRequest(); });
}

void HttpSession::refuse(HttpResponse response)
{
    asio::dispatch(m_socket.get_executor(), [self = shared_from_this(), response = std::move(response)]() mutable {
        self->m_keepAlive = false;
        // No request was read, but write() drops an answer in any state except Waiting.
        self->m_state = State::Waiting;
        self->write(std::move(response));
    });
}

void HttpSession::deliver(HttpResponse response)
{
    // Counted until written (or dropped), so that stopping can let answers go out first.
    std::shared_ptr<HttpServerCore> core = m_core;
    {
        std::lock_guard<std::mutex> lock(core->answersMutex);
        ++core->answersPending;
    }
    // A null pointer with a deleter of its own serves as a counter guard: the deleter runs when
    // the last copy goes, whether the answer was written, dropped by write() or destroyed unrun
    // with the context. It holds the core, not the session, which may be gone by then.
    std::shared_ptr<void> pending(nullptr, [core](void*) {
        {
            std::lock_guard<std::mutex> lock(core->answersMutex);
            --core->answersPending;
        }
        core->answersWritten.notify_all();
    });
    // An answer given on the connection's own thread goes out at once.
    asio::dispatch(m_socket.get_executor(),
                   [self = shared_from_this(), response = std::move(response), pending = std::move(pending)]() mutable {
                       self->write(std::move(response), std::move(pending));
                   });
}

void HttpSession::startDeadline(std::chrono::milliseconds after, std::weak_ptr<HttpExchange> exchange)
{
    asio::post(m_socket.get_executor(), [self = shared_from_this(), after, exchange = std::move(exchange)] {
        // An answer may have begun before this ran; a timer started now would outlive its request.
        if (self->m_state != State::Waiting)
            return;
        // Setting a new expiry cancels an earlier wait, so the latest deadline replaces the one
        // before.
        self->m_deadline.expires_after(after);
        self->m_deadline.async_wait([self, exchange](error_code ec) {
            if (ec)
                return;
            // The weak pointer keeps the timer from prolonging the exchange's life; if it is gone,
            // there is nothing to expire.
            if (auto e = exchange.lock())
                e->expire();
        });
    });
}

void HttpSession::waitForRequest()
{
    m_state = State::Reading;
    m_overdue = Overdue::None;
    m_directBody = false;
    // A Beast parser serves a single message, so each request gets a fresh one.
    m_parser.emplace();
    m_parser->header_limit(std::uint32_t(std::min<size_t>(m_core->limits.maxHeaderBytes, UINT32_MAX)));
    m_parser->body_limit(m_core->limits.maxBodyBytes);
    // These bytes have already left the socket, so waiting for it to become readable could last
    // until the idle limit with a complete request at hand.
    if (m_buffer.size() > 0)
        return readHead(); // the next request came with the last one
    // Until the first byte a connection only waits, at no cost but its socket, for a while.
    overdueAfter(m_core->limits.idleTime, Overdue::Idle);
    m_socket.async_wait(asio::ip::tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
        self->m_timer.cancel();
        // An idle connection is closed without an answer, since it has asked for nothing.
        if (ec || self->m_overdue == Overdue::Idle)
            return self->closeSocket();
        self->readHead();
    });
}

void HttpSession::overdueAfter(std::chrono::steady_clock::duration after, Overdue reason)
{
    // The session has one timer for all its limits: a new expiry cancels the wait before it, whose
    // handler then sees an error and marks nothing.
    m_timer.expires_after(after);
    m_timer.async_wait([self = shared_from_this(), reason](error_code ec) {
        if (!ec)
            self->markOverdue(reason);
    });
}

void HttpSession::markOverdue(Overdue reason)
{
    // The pending read ends with operation_aborted; its handler reads the reason from here.
    m_overdue = reason;
    error_code ignored;
    m_socket.cancel(ignored);
}

void HttpSession::readHead()
{
    // The whole head must come within the time, however slowly its bytes trickle in.
    overdueAfter(m_core->limits.headerTime, Overdue::Head);
    http::async_read_header(m_socket, m_buffer, *m_parser,
                            [self = shared_from_this()](error_code ec, size_t) { self->onHead(ec); });
}

void HttpSession::onHead(error_code ec)
{
    // The order of the checks below matters: an overdue head also arrives as operation_aborted,
    // which isDisconnect() would take for a client that left.
    m_timer.cancel();
    if (m_overdue == Overdue::Head)
        return fail(ServiceError::make(408, errors::HeadTooSlow,
                                       "the request head did not arrive within "
                                           + std::to_string(m_core->limits.headerTime.count()) + " ms"));
    if (ec == http::error::header_limit)
        return fail(ServiceError::make(431, errors::HeadersTooLarge,
                                       "the request line and headers exceed "
                                           + std::to_string(m_core->limits.maxHeaderBytes) + " bytes"));
    // A declared Content-Length above the limit is already reported with the head, before the body
    // is read.
    if (ec == http::error::body_limit)
        return fail(ServiceError::make(413, errors::UploadTooLarge,
                                       "request body too large: send at most chunk_size bytes a part"));
    // A client that leaves between requests gets no answer. If part of a head is still in the
    // buffer, the connection goes on to the 400 below.
    if (ec && isDisconnect(ec) && m_buffer.size() == 0)
        return closeSocket();
    if (ec)
        return fail(ServiceError::make(400, errors::MalformedRequest, "malformed HTTP request: " + ec.message()));
    const auto& message = m_parser->get();
    m_head = HttpRequest();
    for (const auto& field : message) {
        // Checked before adding, so with a limit of 100 the hundredth header is still taken and
        // the next one fails.
        if (m_head.headers.size() >= m_core->limits.maxHeaderCount)
            return fail(ServiceError::make(431, errors::TooManyHeaders,
                                           "a request may have at most "
                                               + std::to_string(m_core->limits.maxHeaderCount) + " headers"));
        m_head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    m_head.method = std::string(message.method_string());
    m_head.target = std::string(message.target());
    // "/a/b?x=1" gives "/a/b"; without a query find() returns npos and substr() takes the whole
    // target.
    m_head.path = m_head.target.substr(0, m_head.target.find('?'));
    m_head.remoteAddress = m_remoteAddress;
    m_head.loopback = m_loopback;
    m_keepAlive = message.keep_alive();
    m_acceptsGzip = acceptsGzip(m_head.header("Accept-Encoding"));
    HttpResponse refusal;
    if (m_core->headCheck && m_core->headCheck(m_head, &refusal)) {
        // The body stays unread, and on a connection kept open its bytes would be taken for the
        // next request.
        refusal.close = true;
        m_state = State::Waiting;
        return write(std::move(refusal));
    }
    // Such a client holds its body back until it is told to go on. Where the parser is already
    // done there is no body to ask for.
    if (::strcasecmp(m_head.header("Expect").c_str(), "100-continue") == 0 && !m_parser->is_done()) {
        // Kept in a member because the asynchronous write refers to the bytes without copying
        // them.
        m_outgoing = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(m_socket, asio::buffer(m_outgoing), [self = shared_from_this()](error_code ec, size_t) {
            if (ec)
                return self->closeSocket();
            self->readBody();
        });
        return;
    }
    readBody();
}

void HttpSession::readBody()
{
    if (m_parser->is_done())
        return dispatch();
    // The rate is measured from here, so time spent on the head does not count against the body.
    m_bodyStarted = std::chrono::steady_clock::now();
    m_bodyBytes = 0;
    checkBodyRate();
    const auto length = m_parser->content_length();
    if (m_parser->chunked() || !length)
        return readSomeBody();
    // A body of known length is read straight into its string, each read taking whatever
    // the socket holds: through the parser's buffer it would come a few hundred bytes a read.
    m_directBody = true;
    m_body.clear();
    // Room behind the body for the part reader's aligned loads, so that it is not moved.
    m_body.reserve(size_t(*length) + UploadPartBody::kSlack);
    m_body.resize(size_t(*length));
    // The head's read may have brought part of the body, or more than the body. With a body of 300
    // bytes and 500 buffered, 300 are copied and the other 200 stay for the next request.
    const size_t buffered = std::min<size_t>(m_body.size(), m_buffer.size());
    asio::buffer_copy(asio::buffer(&m_body[0], buffered), m_buffer.data());
    m_buffer.consume(buffered);
    m_bodyRead = buffered;
    m_bodyBytes = buffered;
    readDirectBody();
}

void HttpSession::readDirectBody()
{
    // Also ends a body that came entirely with the head, without another read, which could wait
    // for bytes that never come.
    if (m_bodyRead == m_body.size()) {
        m_timer.cancel();
        return dispatch();
    }
    // Asks for no more than the rest of the body, so that a following request stays in the socket.
    m_socket.async_read_some(asio::buffer(&m_body[m_bodyRead], m_body.size() - m_bodyRead),
                             [self = shared_from_this()](error_code ec, size_t bytes) {
                                 self->m_bodyRead += bytes;
                                 self->onBody(ec, bytes);
                             });
}

// Checks once a second and starts itself again while the body is being read. The grace time is
// taken off first: with 10 seconds of grace and 16384 bytes a second, a body 12 seconds old must
// have brought 32768 bytes, and one younger than 10 seconds passes whatever it brought.
void HttpSession::checkBodyRate()
{
    m_timer.expires_after(std::chrono::seconds(1));
    m_timer.async_wait([self = shared_from_this()](error_code ec) {
        if (ec || self->m_state != State::Reading)
            return;
        const auto elapsed = std::chrono::steady_clock::now() - self->m_bodyStarted;
        const double slowFor = std::chrono::duration<double>(elapsed - self->m_core->limits.bodyGrace).count();
        if (slowFor > 0 && double(self->m_bodyBytes) < double(self->m_core->limits.minBodyRate) * slowFor) {
            self->markOverdue(Overdue::Body);
            return;
        }
        self->checkBodyRate();
    });
}

// For chunked bodies: the parser strips the chunk framing, gathers the body in its own string and
// enforces the body limit.
void HttpSession::readSomeBody()
{
    http::async_read_some(m_socket, m_buffer, *m_parser,
                          [self = shared_from_this()](error_code ec, size_t bytes) { self->onBody(ec, bytes); });
}

// Both ways of reading a body end up here after each read. A rate failure is looked for first,
// because the timer's cancellation would otherwise pass for a disconnect and close the connection
// without the 408.
void HttpSession::onBody(error_code ec, size_t bytes)
{
    m_bodyBytes += bytes;
    if (m_overdue == Overdue::Body)
        return fail(ServiceError::make(408, errors::BodyTooSlow,
                                       "the request body came slower than "
                                           + std::to_string(m_core->limits.minBodyRate) + " bytes a second"));
    if (ec == http::error::body_limit)
        return fail(ServiceError::make(413, errors::UploadTooLarge,
                                       "request body too large: send at most chunk_size bytes a part"));
    if (ec && isDisconnect(ec)) {
        m_timer.cancel();
        return closeSocket();
    }
    if (ec)
        return fail(ServiceError::make(400, errors::MalformedRequest, "malformed HTTP request: " + ec.message()));
    // The parser never sees these bytes and so would not report itself done; readDirectBody()
    // compares lengths instead.
    if (m_directBody)
        return readDirectBody();
    if (!m_parser->is_done())
        return readSomeBody();
    m_timer.cancel();
    dispatch();
}

void HttpSession::dispatch()
{
    // Head and body are moved out before the parser is reset, because a chunked body still lives
    // inside it.
    HttpRequest request = std::move(m_head);
    request.body = m_directBody ? std::move(m_body) : std::move(m_parser->get().body());
    m_directBody = false;
    m_body = std::string();
    request.received = std::chrono::steady_clock::now();
    m_parser.reset();
    if (m_core->draining) {
        m_keepAlive = false;
        m_state = State::Waiting;
        return write(HttpResponse::error(ServiceError::make(503, errors::Stopping, "the service is shutting down")));
    }
    // Asked now, because the request is moved into the exchange on the next line.
    const bool here = m_core->inlineCheck && m_core->inlineCheck(request);
    auto exchange = std::make_shared<HttpExchange>(std::move(request), weak_from_this(), m_core);
    // Held weakly, so that the exchange ends with whoever is to answer it and not with the
    // connection.
    m_exchange = exchange;
    // Has to precede the handler: an inline one may answer before this method returns, and write()
    // would drop that answer in Reading.
    m_state = State::Waiting;
    std::shared_ptr<HttpServerCore> core = m_core;
    // Captures the core instead of the session, so the handler function stays alive even if the
    // connection ends first.
    auto handle = [core, exchange]() mutable {
        try {
            core->handler(exchange);
        } catch (...) {
            exchange->respond(HttpResponse::error(
                ServiceError::make(500, errors::Internal, "internal error of the service")));
        }
        exchange.reset(); // an exchange nobody kept and answered answers 500 here
    };
    // Runs on one of the two threads that serve the connections, which is held up until the
    // handler returns. No watch is started for it.
    if (here)
        return handle();
    watchForClientGone();
    asio::post(*m_core->handlers, std::move(handle));
}

void HttpSession::watchForClientGone()
{
    // A client that closes its connection while its request is handled no longer waits
    // for the answer. Bytes of a next request end the watch: the client is still there.
    m_socket.async_wait(asio::ip::tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
        // write() cancels this wait when the answer goes out, which arrives here as an error.
        if (ec || self->m_state != State::Waiting)
            return;
        // The wait also ends without anything to read; only an orderly end of the stream
        // or a reset says the client is gone.
        char byte = 0;
        error_code peekError, ignored;
        // A synchronous receive would block the thread if nothing were there; in non-blocking mode
        // it reports would_block instead. Peeking leaves the byte in the socket for the parser.
        self->m_socket.non_blocking(true, ignored);
        const size_t got = self->m_socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, peekError);
        self->m_socket.non_blocking(false, ignored);
        if (got > 0)
            return;
        if (peekError == asio::error::would_block || peekError == asio::error::try_again
            || peekError == asio::error::interrupted)
            return self->watchForClientGone();
        if (peekError != asio::error::eof && peekError != asio::error::connection_reset)
            return;
        // Locked before closing, and told only afterwards, when the state is Closed and an answer
        // that still comes is dropped by write().
        auto exchange = self->m_exchange.lock();
        self->closeSocket();
        if (exchange)
            exchange->clientGone();
    });
}

void HttpSession::fail(const ServiceError& error)
{
    m_timer.cancel();
    // After a failure it is unknown where the next request would begin, so the connection cannot
    // be used again.
    m_keepAlive = false;
    m_state = State::Waiting;
    write(HttpResponse::error(error));
}

void HttpSession::write(HttpResponse response, std::shared_ptr<void> pending)
{
    // Drops a second answer, or one that comes after the connection was closed; its pending count
    // is released on return.
    if (m_state != State::Waiting)
        return;
    m_state = State::Writing;
    m_deadline.cancel();
    error_code ignored;
    m_socket.cancel(ignored); // the watch for the client going away
    const bool close = response.close || !m_keepAlive;
    bool gzipped = false;
    // Compression comes before the headers are built, since Content-Length must give the packed
    // size. A loopback client gets the plain body even if it accepts gzip.
    if (m_acceptsGzip && !m_loopback && response.body.size() >= kGzipMinimum) {
        std::string packed = gzip(response.body);
        if (!packed.empty()) {
            response.body = std::move(packed);
            gzipped = true;
        }
    }
    // Written into the member because the buffer passed to async_write only refers to it, so it
    // must stay unchanged until the handler runs.
    std::string& out = m_outgoing;
    out.clear();
    out.reserve(response.body.size() + 256);
    out += "HTTP/1.1 " + std::to_string(response.status) + " " + reasonOf(response.status) + "\r\n";
    if (!response.contentType.empty())
        out += "Content-Type: " + response.contentType + "\r\n";
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    if (gzipped)
        out += "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n";
    for (const auto& header : response.headers)
        out += header.first + ": " + header.second + "\r\n";
    out += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    out += response.body;
    // The handler carries pending, so the answer counts as unwritten until the write has ended, in
    // success or failure.
    asio::async_write(m_socket, asio::buffer(out), [self = shared_from_this(), close, pending](error_code ec, size_t) {
        if (ec)
            return self->closeSocket();
        if (close)
            return self->lingerAndClose();
        self->waitForRequest();
    });
}

// Ends the sending side first, so the client sees the answer complete, and keeps reading for a
// while. Closing with unread data in the socket could make the system send a reset, which may cost
// the client the answer.
void HttpSession::lingerAndClose()
{
    m_state = State::Closing;
    m_outgoing.clear();
    m_outgoing.shrink_to_fit();
    error_code ignored;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    m_timer.expires_after(kLingerTime);
    m_timer.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec)
            self->closeSocket();
    });
    // Whatever the parser left over is dropped as well, which frees the buffer for the reads that
    // follow.
    m_buffer.consume(m_buffer.size());
    discardSome();
}

void HttpSession::discardSome()
{
    // The prepared space is never committed, so each read overwrites the last and the buffer does
    // not grow. 128 full reads of 65536 bytes make exactly 8 MiB; the first byte beyond that
    // closes the connection.
    m_socket.async_read_some(m_buffer.prepare(65536), [self = shared_from_this()](error_code ec, size_t bytes) {
        self->m_discarded += bytes;
        if (ec || self->m_discarded > kLingerBytes || self->m_state != State::Closing)
            return self->closeSocket();
        self->discardSome();
    });
}

// May be called repeatedly, as the linger timer and the read it interrupts both end here. Closing
// ends the pending operations, and the session is destroyed once the last handler holding it is
// gone.
void HttpSession::closeSocket()
{
    if (m_state == State::Closed)
        return;
    m_state = State::Closed;
    m_timer.cancel();
    m_deadline.cancel();
    error_code ignored;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
}

} // namespace aiservice
