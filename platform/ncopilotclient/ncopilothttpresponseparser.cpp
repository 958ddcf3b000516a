/*
 * Turns the bytes of a connection into one answer, step by step. feed() gathers the head up to its
 * empty line, parseHead() picks the body's framing from it, and feedBody() and feedChunked()
 * collect the body accordingly. What is unfinished stays in members between calls, so a read may
 * end anywhere. Complete and Failed are final: a parser serves one answer, and a further one needs
 * a new parser.
 */
#include "ncopilothttpresponseparser.h"

#include <QList>

#include <cstring>

namespace {

// Stricter than toLongLong(), which accepts a sign: "+5" and empty text are both refused here.
bool isDigits(const QByteArray& text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// The comma-separated tokens of a header value, trimmed and in lower case.
QList<QByteArray> tokens(const QByteArray& value)
{
    QList<QByteArray> list;
    for (const QByteArray& part : value.split(','))
        list.append(part.trimmed().toLower());
    return list;
}

}

NCopilotHttpResponseParser::NCopilotHttpResponseParser(bool headRequest)
    : m_headRequest(headRequest)
{
}

// The swap hands the bytes over without copying them and leaves m_body empty, so a second call
// returns nothing.
QByteArray NCopilotHttpResponseParser::takeBody()
{
    QByteArray body;
    body.swap(m_body);
    return body;
}

void NCopilotHttpResponseParser::fail(const QString& message)
{
    m_state = Failed;
    m_error = message;
}

int NCopilotHttpResponseParser::feed(const char* data, int size)
{
    int used = 0;
    while (used < size && (m_state == Head || m_state == Body)) {
        m_started = true;
        if (m_state == Head) {
            // The head ends with an empty line; look for it from just before the new
            // bytes, since its CR LF CR LF may straddle two reads.
            const int searchFrom = qMax(0, m_head.size() - 3);
            // The limit plus the four bytes of the ending, 65540 in all. The room never reaches
            // zero here, since a full buffer without an ending fails below.
            const int room = kMaxHeadBytes + 4 - m_head.size();
            const int take = qMin(size - used, room);
            m_head.append(data + used, take);
            const int end = m_head.indexOf("\r\n\r\n", searchFrom);
            if (end < 0) {
                used += take;
                if (m_head.size() >= kMaxHeadBytes + 4)
                    fail(QStringLiteral("the answer's head is longer than %1 bytes").arg(kMaxHeadBytes));
                continue;
            }
            // Bytes after the head go back to the loop as the body's.
            const int headBytesFromThisRead = end + 4 - (m_head.size() - take);
            // With 90 bytes held before and 50 appended, an ending found at 100 gives 100 + 4 - 90
            // = 14 bytes used; the other 36 are still to be read.
            used += headBytesFromThisRead;
            const QByteArray head = m_head.left(end);
            // After an interim answer the next head is gathered here too, and has to start from
            // nothing.
            m_head.clear();
            if (!parseHead(head))
                return used;
            continue;
        }
        used += feedBody(data + used, size - used);
    }
    return used;
}

bool NCopilotHttpResponseParser::parseHead(const QByteArray& head)
{
    // Each line keeps its CR, which the trimming below takes off.
    const QList<QByteArray> lines = head.split('\n');
    const QByteArray statusLine = lines.value(0).trimmed();
    // HTTP/1.x SSS reason
    const int firstSpace = statusLine.indexOf(' ');
    const QByteArray version = statusLine.left(firstSpace);
    const QByteArray rest = firstSpace < 0 ? QByteArray() : statusLine.mid(firstSpace + 1);
    const QByteArray code = rest.left(3);
    // A line without a space leaves code empty, which isDigits() refuses. "200 OK" and a bare
    // "200" pass, "2000" does not.
    if (!version.startsWith("HTTP/1.") || version.size() != 8 || !isDigits(code)
        || (rest.size() > 3 && rest.at(3) != ' ')) {
        fail(QStringLiteral("the answer is not http/1.x"));
        return false;
    }
    m_status = code.toInt();
    m_reason = rest.mid(4).trimmed();
    // The version sets the default, which a Connection header below may override; "close" wins
    // over "keep-alive" in the same header.
    m_keepAlive = version == "HTTP/1.1";

    bool chunked = false;
    qint64 length = -1;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            bool ok = false;
            // ok is false for a number too big for qint64 as well. A repeated header passes if it
            // gives the same number.
            const qint64 announced = value.toLongLong(&ok);
            // Two different lengths leave the framing in doubt (RFC 7230 3.3.2).
            if (!ok || !isDigits(value) || (length >= 0 && announced != length)) {
                fail(QStringLiteral("the answer's content length \"%1\" is not valid").arg(QString::fromLatin1(value)));
                return false;
            }
            length = announced;
        } else if (name == "transfer-encoding") {
            chunked = tokens(value).contains("chunked");
        } else if (name == "connection") {
            const QList<QByteArray> options = tokens(value);
            if (options.contains("close"))
                m_keepAlive = false;
            else if (options.contains("keep-alive"))
                m_keepAlive = true;
        }
    }

    // m_state is still Head here, so feed() goes on to read another head.
    if (m_status >= 100 && m_status < 200) {
        // An interim answer; the real one follows on the same connection.
        m_status = 0;
        m_reason.clear();
        return true;
    }
    m_state = Body;
    // The order decides: an answer without a body ignores the announced framing, and chunked
    // coding wins over a Content-Length. In both cases m_announcedLength stays -1.
    if (m_headRequest || m_status == 204 || m_status == 304) {
        m_bodyMode = NoBody;
        m_state = Complete;
    } else if (chunked) {
        m_bodyMode = Chunked;
        m_chunkState = ChunkSize;
    } else if (length >= 0) {
        m_bodyMode = Length;
        m_announcedLength = length;
        m_remaining = length;
        // Completed at once, because feed() calls feedBody() only when more bytes are there, and
        // none may follow.
        if (length == 0)
            m_state = Complete;
    } else {
        // The end of the connection is what marks the end of this body, so the connection cannot
        // be used again, even if the headers said keep-alive.
        m_bodyMode = UntilClose;
        m_keepAlive = false;
    }
    return true;
}

int NCopilotHttpResponseParser::feedBody(const char* data, int size)
{
    switch (m_bodyMode) {
    case NoBody:
        m_state = Complete;
        return 0;
    case Length: {
        // Compared as qint64, since m_remaining may exceed an int; the result is at most size and
        // fits. Bytes beyond the announced length are left to the caller.
        const int take = int(qMin<qint64>(size, m_remaining));
        m_body.append(data, take);
        m_remaining -= take;
        if (m_remaining == 0)
            m_state = Complete;
        return take;
    }
    // Every byte belongs to the body, and the state stays Body until finishAtEnd().
    case UntilClose:
        m_body.append(data, size);
        return size;
    case Chunked:
        return feedChunked(data, size);
    }
    return size;
}

// Goes from ChunkSize to ChunkData to ChunkDataEnd and back, until a size of zero leads to
// Trailer. For "5\r\nhello\r\n0\r\n\r\n", the first line sets m_remaining to 5, "hello" goes to
// the body, an empty line closes the chunk, and the 0 and the last empty line complete the answer.
int NCopilotHttpResponseParser::feedChunked(const char* data, int size)
{
    int used = 0;
    while (used < size && m_state == Body) {
        if (m_chunkState == ChunkData) {
            // Data is taken by count, so a line feed within it is not mistaken for framing.
            const int take = int(qMin<qint64>(size - used, m_remaining));
            m_body.append(data + used, take);
            used += take;
            m_remaining -= take;
            if (m_remaining == 0)
                m_chunkState = ChunkDataEnd;
            continue;
        }
        // A line of framing: a chunk's size, the CR LF after its data, or a trailer.
        const char* lineEnd = static_cast<const char*>(std::memchr(data + used, '\n', size_t(size - used)));
        const int take = lineEnd ? int(lineEnd - (data + used)) + 1 : size - used;
        m_line.append(data + used, take);
        used += take;
        // The line goes on in the next read; m_line keeps its beginning, up to the limit.
        if (!lineEnd) {
            if (m_line.size() > kMaxHeadBytes)
                fail(QStringLiteral("the answer's chunk framing is not valid"));
            continue;
        }
        const QByteArray line = m_line.trimmed();
        m_line.clear();
        // Anything but an empty line here means that the data did not end where the chunk's size
        // said.
        if (m_chunkState == ChunkDataEnd) {
            if (!line.isEmpty()) {
                fail(QStringLiteral("the answer's chunk framing is not valid"));
                return used;
            }
            m_chunkState = ChunkSize;
        } else if (m_chunkState == ChunkSize) {
            // Extensions are ignored: "1a;x=y" is a chunk of 26 bytes.
            const int extension = line.indexOf(';');
            const QByteArray hex = (extension < 0 ? line : line.left(extension)).trimmed();
            bool ok = false;
            const qint64 chunkSize = hex.toLongLong(&ok, 16);
            // Fifteen hex digits are 60 bits, which always fit a qint64.
            if (!ok || hex.isEmpty() || hex.size() > 15 || chunkSize < 0) {
                fail(QStringLiteral("the answer's chunk framing is not valid"));
                return used;
            }
            m_remaining = chunkSize;
            m_chunkState = chunkSize == 0 ? Trailer : ChunkData;
        } else if (line.isEmpty()) {
            // Trailer lines before the empty one are read and dropped.
            m_state = Complete;
        }
    }
    return used;
}

// In any other state nothing changes, so an answer cut short in its head, its announced length or
// its chunks does not become Complete.
void NCopilotHttpResponseParser::finishAtEnd()
{
    if (m_state == Body && m_bodyMode == UntilClose)
        m_state = Complete;
}
