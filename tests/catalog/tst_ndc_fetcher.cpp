/*
 * Runs the fetcher against a small HTTP server inside the test process and checks what its success
 * and failure signals carry. Server and fetcher share one thread, so network traffic moves while a
 * test waits in the event loop; a blocking wait would stall both sides. A test typically sets up a
 * server handler, attaches signal spies, calls fetch and then waits. Some tests also read the
 * fetcher's own buffer, current reply and network manager, to check its state between and after
 * downloads.
 */
#include "catalog/npdfaibmndcfetcher.h"

#include <QJsonDocument>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <functional>

namespace {

// A one-purpose HTTP server on 127.0.0.1 and a free port. Each request goes to the
// handler with its socket and path; every path asked for is recorded.
class MiniHttpServer : public QTcpServer {
public:
    using Handler = std::function<void(QTcpSocket* socket, const QByteArray& path)>;

    explicit MiniHttpServer(Handler handler)
        : m_handler(std::move(handler))
    {
        // Takes connections until nextPendingConnection returns null, so several that arrived
        // together are all served.
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequests(socket); });
            }
        });
        // Port 0 lets the system pick a free port, which url() reads back through serverPort().
        // Without a listener no test here could mean anything, so the program ends.
        if (!listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen on 127.0.0.1");
    }

    // The path follows the port directly, so it has to begin with a slash to give a valid address.
    QString url(const QByteArray& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(QString::fromLatin1(path));
    }

    // Content-Length counts the bytes of the body. The blank line that ends the headers comes
    // straight after extraHeaders, so each extra header must bring its own line end, as in
    // "Location: /new\r\n".
    static QByteArray response(int status, const QByteArray& reason, const QByteArray& body,
        const QByteArray& extraHeaders = QByteArray())
    {
        return "HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\nContent-Type: application/json\r\n"
            + "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n" + extraHeaders
            + "\r\n" + body;
    }

    static void answer(QTcpSocket* socket, const QByteArray& bytes)
    {
        socket->write(bytes);
        // disconnectFromHost sends what is still waiting to be written before it closes, so the
        // answer is not cut short.
        socket->disconnectFromHost();
    }

    // The paths in order, a request that Qt sent again at once counted once.
    QList<QByteArray> distinctPaths() const
    {
        // Drops a path only when it equals the one just before it: /old, /old, /new gives /old,
        // /new, while /a, /b, /a stays as it is.
        QList<QByteArray> out;
        for (const QByteArray& path : paths)
            if (out.isEmpty() || out.last() != path)
                out.append(path);
        return out;
    }

    // Holds repeats too; distinctPaths() gives the list without adjacent ones.
    QList<QByteArray> paths;

private:
    void readRequests(QTcpSocket* socket)
    {
        // A request may arrive in several reads, so unfinished bytes stay here, per socket, until
        // the rest comes.
        QByteArray& pending = m_pending[socket];
        pending += socket->readAll();
        int end;
        // A request ends at the first blank line. Request bodies are not handled, which is enough
        // for GET. The loop goes on in case one read brought more than one request.
        while ((end = pending.indexOf("\r\n\r\n")) >= 0) {
            const QByteArray head = pending.left(end);
            pending.remove(0, end + 4);
            const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
            // "GET /ndc/1.json HTTP/1.1" gives /ndc/1.json. value() returns an empty path, where
            // at() would assert, if the line has no second word.
            const QByteArray path = requestLine.value(1);
            // Recorded before the handler runs, so requests it aborts are counted as well.
            paths.append(path);
            m_handler(socket, path);
        }
    }

    Handler m_handler;
    QHash<QTcpSocket*, QByteArray> m_pending;
};

const QByteArray kDocument = R"({"version": "1.0.0", "doc": {"prop": {"page_props": [{"rotate": 0}]}}})";

// Comparing parsed objects ignores spacing and key order. Text that is not a JSON object gives an
// empty object.
QJsonObject documentObject(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data supplies the rows for the slot
// of the same name without that ending, so the two must be renamed together.
class TestNdcFetcher : public QObject {
    Q_OBJECT
private slots:
    void emptyUrlFailsAtOnce();
    void refusedUrls_data();
    void refusedUrls();
    void successfulBodies_data();
    void successfulBodies();
    void piecesJoinedInOrder();
    void failures_data();
    void failures();
    void redirectFollowed();
    void secondFetchReplacesFirst();
    void reusedFetcherStartsWithEmptyBuffer();
    void keptBlocksApplyToTheNextDocumentOnly();
    void finishedReplyIsDeleted();
};

void TestNdcFetcher::emptyUrlFailsAtOnce()
{
    NPdfAIBMNdcFetcher fetcher;
    QSignalSpy failed(&fetcher, &NPdfAIBMNdcFetcher::fetchFalied);
    fetcher.fetch(QString());
    // There is no wait before this check: the failure has to be reported from inside fetch itself.
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("url is empty"));
    QVERIFY(!fetcher.m_currentReply);
}

void TestNdcFetcher::refusedUrls_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("local file") << "file:///etc/hostname";
    QTest::newRow("resource") << "qrc:/ndc.json";
    QTest::newRow("inline data") << R"(data:application/json,{"version":"1.0.0"})";
    QTest::newRow("ftp") << "ftp://127.0.0.1/ndc.json";
    // Blanks are not an empty url: this row expects the message about the scheme, not "url is
    // empty".
    QTest::newRow("blanks") << "   ";
    QTest::newRow("no scheme") << "127.0.0.1/ndc.json";
}

void TestNdcFetcher::refusedUrls()
{
    QFETCH(QString, url);
    NPdfAIBMNdcFetcher fetcher;
    QSignalSpy failed(&fetcher, &NPdfAIBMNdcFetcher::fetchFalied);
    QSignalSpy succeeded(&fetcher, &NPdfAIBMNdcFetcher::fetchSuccess);
    fetcher.fetch(url);
    QCOMPARE(failed.count(), 1);
    QVERIFY2(failed.at(0).at(0).toString().contains(QStringLiteral("http or https")),
        qPrintable(failed.at(0).at(0).toString()));
    // Nothing was started, so nothing can report later.
    QVERIFY(!fetcher.m_currentReply);
    // A refused url must not even lead to a network manager being created.
    QVERIFY(!fetcher.m_networkManager);
    QCOMPARE(succeeded.count(), 0);
}

void TestNdcFetcher::successfulBodies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("object") << MiniHttpServer::response(200, "OK", kDocument) << kDocument;
    // This row and the next three pin that a successful status counts as success whatever the
    // body: if it holds no JSON object, the signal carries an empty one and no failure is
    // reported.
    QTest::newRow("array") << MiniHttpServer::response(200, "OK", "[{\"version\": \"1.0.0\"}]") << QByteArray("{}");
    QTest::newRow("not JSON") << MiniHttpServer::response(200, "OK", "<html>hello</html>") << QByteArray("{}");
    QTest::newRow("empty body") << MiniHttpServer::response(200, "OK", "") << QByteArray("{}");
    // Written by hand because response() adds a Content-Length and a body, which a 204 reply does
    // not have.
    QTest::newRow("no content") << QByteArray("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n") << QByteArray("{}");
    // The reply is the same as in the first row; the test itself changes the url, recognising this
    // row by its name.
    QTest::newRow("scheme in capitals") << MiniHttpServer::response(200, "OK", kDocument) << kDocument;
}

void TestNdcFetcher::successfulBodies()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, expected);
    MiniHttpServer server([&](QTcpSocket* socket, const QByteArray&) { MiniHttpServer::answer(socket, reply); });
    NPdfAIBMNdcFetcher fetcher;
    QSignalSpy succeeded(&fetcher, &NPdfAIBMNdcFetcher::fetchSuccess);
    QSignalSpy failed(&fetcher, &NPdfAIBMNdcFetcher::fetchFalied);
    QString url = server.url("/ndc/1.json");
    if (QByteArray(QTest::currentDataTag()) == "scheme in capitals")
        url.replace(0, 4, QStringLiteral("HTTP"));
    fetcher.fetch(url);
    // wait() counts signals that arrive while it runs, not earlier ones, so the spies are attached
    // before fetch and nothing else may run the event loop in between.
    QVERIFY(succeeded.wait(5000));
    QCOMPARE(succeeded.count(), 1);
    QCOMPARE(succeeded.at(0).at(0).toJsonObject(), documentObject(expected));
    QCOMPARE(failed.count(), 0);
    QCOMPARE(server.distinctPaths(), QList<QByteArray>({ "/ndc/1.json" }));
}

void TestNdcFetcher::piecesJoinedInOrder()
{
    // The finished body is 3345 bytes long, so pieces of 97 bytes make 35 writes, the last one of
    // 47 bytes.
    QByteArray body = "{\"version\": \"1.0.0\", \"doc\": {\"prop\": {\"page_props\": [";
    for (int i = 0; i < 200; ++i)
        body += (i ? ", " : "") + QByteArray("{\"rotate\": ") + QByteArray::number(i) + "}";
    body += "]}}}";
    QPointer<QTcpSocket> client;
    MiniHttpServer server([&](QTcpSocket* socket, const QByteArray&) {
        // The handler sends just the headers and hands the socket to the test, which writes the
        // body itself. Content-Length announces the full size, so the client goes on waiting
        // between the pieces.
        client = socket;
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n");
    });

    NPdfAIBMNdcFetcher fetcher;
    QSignalSpy succeeded(&fetcher, &NPdfAIBMNdcFetcher::fetchSuccess);
    fetcher.fetch(server.url("/pieces"));
    QTRY_VERIFY_WITH_TIMEOUT(client, 5000);

    // Each piece goes out only once the fetcher holds everything before it, so the
    // body reaches it in many separate reads.
    const int pieceSize = 97;
    int sent = 0;
    int pieces = 0;
    while (sent < body.size()) {
        const QByteArray piece = body.mid(sent, pieceSize);
        client->write(piece);
        sent += piece.size();
        ++pieces;
        // The last piece is left out on purpose. Waiting for it here would run the event loop, the
        // success signal could fire during that wait, and succeeded.wait() below would then miss
        // it and time out.
        if (sent < body.size())
            QTRY_COMPARE_WITH_TIMEOUT(fetcher.m_buffer.size(), sent, 5000);
    }
    // Guards the test itself: with a short body or a large piece size the joining would hardly be
    // exercised.
    QVERIFY(pieces > 10);
    QVERIFY(succeeded.wait(5000));
    QCOMPARE(succeeded.count(), 1);
    QCOMPARE(succeeded.at(0).at(0).toJsonObject(), documentObject(body));
    // The buffer keeps the raw body after success, so the order of the bytes can be checked
    // directly, not just the parsed result.
    QCOMPARE(fetcher.m_buffer, body);
}

void TestNdcFetcher::failures_data()
{
    QTest::addColumn<QByteArray>("path");
    // Text that the failure message must contain, compared without regard to case.
    QTest::addColumn<QString>("mentions");

    // The body is a valid document, so this shows that the status decides and that the body is not
    // reported as a success.
    QTest::newRow("HTTP 500 with a JSON body") << QByteArray("/500") << "500";
    QTest::newRow("HTTP 404") << QByteArray("/404") << "404";
    QTest::newRow("closed without answer") << QByteArray("/close") << "ndc download failed";
    // Not a path but a mark for the test, which replaces the url when it sees it.
    QTest::newRow("connection refused") << QByteArray("refused") << "refused";
    QTest::newRow("endless redirects") << QByteArray("/loop/0") << "ndc download failed";
}

void TestNdcFetcher::failures()
{
    QFETCH(QByteArray, path);
    QFETCH(QString, mentions);

    MiniHttpServer server([](QTcpSocket* socket, const QByteArray& requested) {
        if (requested == "/500") {
            MiniHttpServer::answer(socket, MiniHttpServer::response(500, "Internal Server Error", kDocument));
        } else if (requested == "/404") {
            MiniHttpServer::answer(socket, MiniHttpServer::response(404, "Not Found", "{}"));
        } else if (requested.startsWith("/loop/")) {
            // Skips the six characters of "/loop/": a request for /loop/0 is sent on to /loop/1,
            // and so on without end.
            const int next = requested.mid(6).toInt() + 1;
            MiniHttpServer::answer(socket,
                MiniHttpServer::response(302, "Found", "", "Location: /loop/" + QByteArray::number(next) + "\r\n"));
        } else {
            // Reached by /close: the connection drops without a single byte of reply.
            socket->abort();
        }
    });
    QString url = server.url(path);
    if (path == "refused") {
        // A port that was free a moment ago and has no listener now.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        // The port has to be read before close(), after which serverPort() returns 0.
        url = QStringLiteral("http://127.0.0.1:%1/ndc.json").arg(probe.serverPort());
        probe.close();
    }

    NPdfAIBMNdcFetcher fetcher;
    QSignalSpy succeeded(&fetcher, &NPdfAIBMNdcFetcher::fetchSuccess);
    QSignalSpy failed(&fetcher, &NPdfAIBMNdcFetcher::fetchFalied);
    fetcher.fetch(url);
    // The redirect row needs 101 requests before it fails, hence a longer limit than in the other
    // tests.
    QVERIFY(failed.wait(10000));
    QCOMPARE(failed.count(), 1);
    const QString message = failed.at(0).at(0).toString();
    QVERIFY2(message.startsWith(QStringLiteral("ndc download failed: ")), qPrintable(message));
    QVERIFY2(message.contains(mentions, Qt::CaseInsensitive), qPrintable(message));
    QCOMPARE(succeeded.count(), 0);
    if (path.startsWith("/loop/")) {
        // The first request and at most 100 redirects. Qt may send a request twice when
        // the connection closes under it, so count distinct targets.
        QSet<QByteArray> targets;
        for (const QByteArray& target : qAsConst(server.paths))
            targets.insert(target);
        QCOMPARE(targets.size(), 101);
        // /loop/0 to /loop/100 make 101 targets. The answer to /loop/100 still points to
        // /loop/101, which must not be asked for.
        QVERIFY(targets.contains("/loop/100"));
        QVERIFY(!targets.contains("/loop/101"));
    }
}

void TestNdcFetcher::redirectFollowed()
{
    MiniHttpServer server([](QTcpSocket* socket, const QByteArray& requested) {
        // The redirect has a JSON body of its own, which must not end up in the result. Its
        // Location is relative, so it has to be resolved against the address first asked for.
        if (requested == "/old")
            MiniHttpServer::answer(socket, MiniHttpServer::response(302, "Found", "{\"moved\": true}", "Location: /new\r\n"));
        else
            MiniHttpServer::answer(socket, MiniHttpServer::response(200, "OK", kDocument));
    });
    NPdfAIBMNdcFetcher fetcher;
    QSignalSpy succeeded(&fetcher, &NPdfAIBMNdcFetcher::fetchSuccess);
    fetcher.fetch(server.url("/old"));
    QVERIFY(succeeded.wait(5000));
    QCOMPARE(succeeded.count(), 1);
    QCOMPARE(succeeded.at(0).at(0).toJsonObject(), documentObject(kDocument));
    QCOMPARE(server.distinctPaths(), QList<QByteArray>({ "/old", "/new" }));
}

void TestNdcFetcher::secondFetchReplacesFirst()
{
    QPointer<QTcpSocket> slowClient;
    MiniHttpServer server([&](QTcpSocket* socket, const QByteArray& requested) {
        if (requested == "/slow") {
            slowClient = socket;
            // Headers and half a body, then nothing.
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"stale\": ");
        } else {
            MiniHttpServer::answer(socket, MiniHttpServer::response(200, "OK", kDocument));
        }
    });
    NPdfAIBMNdcFetcher fetcher;
    QSignalSpy succeeded(&fetcher, &NPdfAIBMNdcFetcher::fetchSuccess);
    QSignalSpy failed(&fetcher, &NPdfAIBMNdcFetcher::fetchFalied);
    fetcher.fetch(server.url("/slow"));
    QTRY_VERIFY_WITH_TIMEOUT(slowClient, 5000);
    // Waits until part of the first body is in the buffer, so the second fetch really has old
    // bytes to discard. If they stayed, the new document would follow {"stale": and fail to parse.
    QTRY_VERIFY_WITH_TIMEOUT(!fetcher.m_buffer.isEmpty(), 5000);

    fetcher.fetch(server.url("/fast"));
    QVERIFY(succeeded.wait(5000));
    QCOMPARE(succeeded.count(), 1);
    QCOMPARE(succeeded.at(0).at(0).toJsonObject(), documentObject(kDocument));

    // The replaced download was abandoned: its connection goes away and it reports nothing.
    QTRY_VERIFY_WITH_TIMEOUT(!slowClient || slowClient->state() == QAbstractSocket::UnconnectedState, 5000);
    // Counted again once the old connection is down, so that a report caused by its closing would
    // be noticed.
    QCOMPARE(succeeded.count(), 1);
    QCOMPARE(failed.count(), 0);
}

void TestNdcFetcher::reusedFetcherStartsWithEmptyBuffer()
{
    MiniHttpServer server([](QTcpSocket* socket, const QByteArray& requested) {
        // The rotate values 1 and 2 tell the two documents apart.
        const QByteArray body = requested == "/first" ? QByteArray(R"({"prop": {"page_props": [{"rotate": 1}]}})")
                                                      : QByteArray(R"({"prop": {"page_props": [{"rotate": 2}]}})");
        MiniHttpServer::answer(socket, MiniHttpServer::response(200, "OK", body));
    });
    NPdfAIBMNdcFetcher fetcher;
    QSignalSpy succeeded(&fetcher, &NPdfAIBMNdcFetcher::fetchSuccess);
    fetcher.fetch(server.url("/first"));
    QVERIFY(succeeded.wait(5000));
    // A QPointer turns null when its object is deleted. The checks at the end therefore prove that
    // the same manager lived on, where a plain pointer could match a new one made at the same
    // address.
    QPointer<QNetworkAccessManager> manager = fetcher.m_networkManager;
    fetcher.fetch(server.url("/second"));
    QVERIFY(succeeded.wait(5000));
    QCOMPARE(succeeded.count(), 2);
    QCOMPARE(succeeded.at(0).at(0).toJsonObject(), documentObject(R"({"prop": {"page_props": [{"rotate": 1}]}})"));
    // If the first body were still in the buffer, the two documents would run together and not
    // parse as one.
    QCOMPARE(succeeded.at(1).at(0).toJsonObject(), documentObject(R"({"prop": {"page_props": [{"rotate": 2}]}})"));
    QVERIFY(manager);
    QCOMPARE(fetcher.m_networkManager, manager);
}

void TestNdcFetcher::keptBlocksApplyToTheNextDocumentOnly()
{
    const QByteArray body = R"({"prop":{"page_props":[{"rotate":0}]},"tree":{"blocks":[)"
                            R"({"id":"1","para":{"runs":[{"text":"a"}]}},{"id":"2","para":{"runs":[{"text":"b"}]}},{"id":"3"}]}})";
    MiniHttpServer server(
        [&body](QTcpSocket* socket, const QByteArray&) { MiniHttpServer::answer(socket, MiniHttpServer::response(200, "OK", body)); });
    NPdfAIBMNdcFetcher fetcher;
    QSignalSpy succeeded(&fetcher, &NPdfAIBMNdcFetcher::fetchSuccess);
    // Set before fetch and used up by it. Of the blocks 1, 2 and 3, the first download keeps 1 and
    // 3 and drops 2.
    fetcher.keepBlocks({ QStringLiteral("3") });
    fetcher.fetch(server.url("/headings"));
    QVERIFY(succeeded.wait(5000));
    // keepBlocks is not called again, so all three blocks must come back.
    fetcher.fetch(server.url("/all"));
    QVERIFY(succeeded.wait(5000));
    QCOMPARE(succeeded.count(), 2);
    // The first block stays whatever its id.
    QCOMPARE(succeeded.at(0).at(0).toJsonObject(),
        documentObject(R"({"prop":{"page_props":[{"rotate":0}]},"tree":{"blocks":[{"id":"1","para":{"runs":[{"text":"a"}]}},{"id":"3"}]}})"));
    QCOMPARE(succeeded.at(1).at(0).toJsonObject(), documentObject(body));
}

void TestNdcFetcher::finishedReplyIsDeleted()
{
    MiniHttpServer server(
        [](QTcpSocket* socket, const QByteArray&) { MiniHttpServer::answer(socket, MiniHttpServer::response(200, "OK", kDocument)); });
    NPdfAIBMNdcFetcher fetcher;
    QSignalSpy succeeded(&fetcher, &NPdfAIBMNdcFetcher::fetchSuccess);
    fetcher.fetch(server.url("/ndc.json"));
    // Taken before the event loop runs, while the reply is still current; the fetcher lets go of
    // it once the download is done.
    QPointer<QNetworkReply> reply = fetcher.m_currentReply;
    QVERIFY(reply);
    QSignalSpy destroyed(reply.data(), &QObject::destroyed);
    QVERIFY(succeeded.wait(5000));
    QVERIFY(!fetcher.m_currentReply);
    // The deletion may already have happened during the wait above, and a new wait would not see
    // it, so the count is checked first.
    QVERIFY(destroyed.count() == 1 || destroyed.wait(5000));
}

// Provides an application object without a GUI, which is enough for the event loop that the
// sockets and spies depend on.
QTEST_GUILESS_MAIN(TestNdcFetcher)
#include "tst_ndc_fetcher.moc"
