#ifndef NCOPILOTHTTPRESPONSEPARSER_H
#define NCOPILOTHTTPRESPONSEPARSER_H

#include <QByteArray>
#include <QString>

// Reads one HTTP/1.1 answer from the bytes of a connection as they arrive: the status
// line, the headers and a body framed by Content-Length, by chunked transfer coding or
// by the end of the connection. Interim (1xx) answers are passed over.
class NCopilotHttpResponseParser {
public:
    enum State { Head, Body, Complete, Failed };

    // An answer to HEAD carries no body, whatever its headers announce.
    explicit NCopilotHttpResponseParser(bool headRequest = false);

    // Takes the next bytes; returns how many of them belong to this answer (all of them
    // unless it completed within them). Bytes past a completed answer are not taken.
    int feed(const char* data, int size);
    // The connection ended: completes an answer whose body runs until the end.
    void finishAtEnd();

    State state() const { return m_state; }
    QString error() const { return m_error; }
    int status() const { return m_status; }
    QByteArray reason() const { return m_reason; }
    // The body so far (the whole of it once complete).
    const QByteArray& body() const { return m_body; }
    QByteArray takeBody();
    // -1 while no length was announced.
    qint64 announcedLength() const { return m_announcedLength; }
    // Whether the connection may carry a further request once this answer is complete.
    bool keepAlive() const { return m_keepAlive; }
    // Whether any byte of an answer has arrived.
    bool started() const { return m_started; }

    // Beyond these an answer is not read further: its head, or one line of chunk framing.
    static const int kMaxHeadBytes = 64 * 1024;

private:
    enum BodyMode { NoBody, Length, Chunked, UntilClose };
    enum ChunkState { ChunkSize, ChunkData, ChunkDataEnd, Trailer };

    bool parseHead(const QByteArray& head);
    int feedBody(const char* data, int size);
    int feedChunked(const char* data, int size);
    void fail(const QString& message);

    bool m_headRequest;
    State m_state = Head;
    QString m_error;
    bool m_started = false;
    QByteArray m_head;
    int m_status = 0;
    QByteArray m_reason;
    bool m_keepAlive = false;
    BodyMode m_bodyMode = NoBody;
    qint64 m_announcedLength = -1;
    qint64 m_remaining = 0;
    ChunkState m_chunkState = ChunkSize;
    QByteArray m_line;
    QByteArray m_body;
};

#endif
