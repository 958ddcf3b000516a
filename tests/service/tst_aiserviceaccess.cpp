/*
 * Starts the service inside the test process and checks which requests it turns away and with
 * which status and error code. One server with a token and one extra allowed host name serves the
 * table of requests; each row varies the headers around an otherwise plain request. A second table
 * builds a server of its own per row, without a token, to see on which addresses it agrees to
 * start. The last test reads back the address the shared server reports.
 */
#include "aiserviceserver.h"

#include <httplib.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Who gets in: the bearer token, the Host and Origin of a request, the type of its body.
class TestAiServiceAccess : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void requestIsAnsweredOrRefused_data();
    void requestIsAnsweredOrRefused();
    void otherAddressesNeedAToken_data();
    void otherAddressesNeedAToken();
    void serviceReportsTheAddressItIsBoundTo();

private:
    static constexpr char kToken[] = "test-token-0123456789abcdef";
    std::unique_ptr<aiservice::Server> m_server;
};

// The shared server sets neither an address nor a port, so the tests ask it for its port after the
// start. If the start fails, QtTest skips the test functions that depend on it.
void TestAiServiceAccess::initTestCase()
{
    aiservice::ServerSettings settings;
    settings.threads = 2;
    settings.token = kToken;
    settings.allowedHosts = { "ai.example.test" };
    m_server = std::make_unique<aiservice::Server>(settings);
    std::string error;
    QVERIFY2(m_server->start(&error), error.c_str());
}

void TestAiServiceAccess::cleanupTestCase()
{
    m_server.reset();
}

void TestAiServiceAccess::requestIsAnsweredOrRefused_data()
{
    QTest::addColumn<QString>("path");      // "GET ..." for a download, else a POST of a JSON object
    QTest::addColumn<QString>("host");      // %1: the service's port; "-": no Host header
    QTest::addColumn<QString>("authorization");
    QTest::addColumn<QString>("origin");
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");

    const QString uploads = QStringLiteral("/office/v5/ai/ext/file/uploads");
    const QString ndc = QStringLiteral("GET /office/v5/ai/ndc/ndc-00000000000000000000000000000000.json");
    const QString bearer = QStringLiteral("Bearer ") + QLatin1String(kToken);
    const QString json = QStringLiteral("application/json");
    const QString ip = QStringLiteral("127.0.0.1:%1");
    // Reaching the handler: the initiation is answered 400 for its empty body.
    QTest::newRow("token, own address") << uploads << ip << bearer << "" << json << 400 << 40001;
    QTest::newRow("token, localhost") << uploads << "localhost:%1" << bearer << "" << json << 400 << 40001;
    // The setting spells this name in lower case, so the row also shows that host names are
    // compared without regard to case.
    QTest::newRow("token, allowed name") << uploads << "AI.example.test:%1" << bearer << "" << json << 400 << 40001;
    QTest::newRow("token, IPv6 literal") << uploads << "[::1]:%1" << bearer << "" << json << 400 << 40001;
    // A request that names an origin is accepted when that origin is the service's own address,
    // port included.
    QTest::newRow("token, own origin") << uploads << ip << bearer << "http://127.0.0.1:%1" << json << 400 << 40001;
    QTest::newRow("json with a charset") << uploads << ip << bearer << "" << "application/json; charset=utf-8" << 400
                                         << 40001;
    QTest::newRow("no token") << uploads << ip << "" << "" << json << 401 << 40101;
    // Has the length of the real token and differs in the last character only, so a check of the
    // length or of the beginning would not catch it.
    QTest::newRow("wrong token") << uploads << ip << "Bearer test-token-0123456789abcdeX" << "" << json << 401 << 40101;
    // The real token less its last character. A comparison that stopped at the end of the shorter
    // text would let it in.
    QTest::newRow("token as a prefix") << uploads << ip << bearer.left(bearer.size() - 1) << "" << json << 401 << 40101;
    // The token itself is right here; the refusal must come from the scheme in front of it.
    QTest::newRow("token in another scheme") << uploads << ip << QStringLiteral("Basic ") + kToken << "" << json << 401
                                             << 40101;
    QTest::newRow("foreign host name") << uploads << "attacker.example:%1" << bearer << "" << json << 403 << 40301;
    // The name is right but the port is not the service's, so the Host has to match in both.
    QTest::newRow("own address, other port") << uploads << "127.0.0.1:1" << bearer << "" << json << 403 << 40301;
    // Starts with an accepted name, so matching the Host by its beginning would let it through.
    QTest::newRow("name with a trailing label") << uploads << "localhost.attacker.example:%1" << bearer << "" << json
                                                << 403 << 40301;
    QTest::newRow("no Host") << uploads << "-" << bearer << "" << json << 403 << 40301;
    QTest::newRow("foreign origin") << uploads << ip << bearer << "http://attacker.example" << json << 403 << 40302;
    // Browsers send the word "null" as the origin of, for example, a sandboxed frame. It has to
    // count as another origin, not as a missing header.
    QTest::newRow("opaque origin") << uploads << ip << bearer << "null" << json << 403 << 40302;
    // An HTML form can send text/plain to another site without a CORS preflight, which
    // application/json cannot do. Host and token are right, so only the body's type is left to
    // refuse.
    QTest::newRow("cross-site form post") << uploads << ip << bearer << "" << "text/plain" << 415 << 41502;
    QTest::newRow("no content type") << uploads << ip << bearer << "" << "" << 415 << 41502;
    // ndc documents are fetched by id alone, but still only under the service's own name.
    QTest::newRow("ndc without token") << ndc << ip << "" << "" << "" << 404 << 40403;
    // The same id under the right host gives 404, so the 403 shows that the Host is judged before
    // the document is looked up.
    QTest::newRow("ndc, foreign host") << ndc << "attacker.example:%1" << "" << "" << "" << 403 << 40301;
}

void TestAiServiceAccess::requestIsAnsweredOrRefused()
{
    QFETCH(QString, path);
    QFETCH(QString, host);
    QFETCH(QString, authorization);
    QFETCH(QString, origin);
    QFETCH(QString, contentType);
    QFETCH(int, status);
    QFETCH(int, code);

    // The connection goes to loopback in each row and only the Host header changes, so none of the
    // names in the table has to resolve.
    httplib::Client client("127.0.0.1", m_server->port());
    client.set_read_timeout(30);
    httplib::Request request;
    // The "GET " in front of a path is a mark for this test; its four characters are cut off
    // before the path is sent.
    const bool download = path.startsWith(QLatin1String("GET "));
    request.method = download ? "GET" : "POST";
    request.path = (download ? path.mid(4) : path).toStdString();
    // httplib adds a Host of its own unless one is given; "-" sends an empty one.
    const QString port = QString::number(m_server->port());
    request.set_header("Host", host == QLatin1String("-") ? std::string() : QString(host).replace("%1", port).toStdString());
    if (!authorization.isEmpty())
        request.set_header("Authorization", authorization.toStdString());
    if (!origin.isEmpty())
        request.set_header("Origin", QString(origin).replace("%1", port).toStdString());
    if (!download) {
        // An empty object is valid JSON, so a request that passes the access checks gets as far as
        // the handler and is refused there for its missing fields.
        request.body = "{}";
        if (!contentType.isEmpty())
            request.set_header("Content-Type", contentType.toStdString());
    }
    const httplib::Result result = client.send(request);
    // Without an answer the result holds no response, and the lines below would dereference
    // nothing.
    QVERIFY(result);
    QCOMPARE(result->status, status);
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(result->body)).object();
    QCOMPARE(body.value(QStringLiteral("error_code")).toInt(), code);
    QVERIFY(!body.value(QStringLiteral("error_message")).toString().isEmpty());
    // HTTP requires a 401 to name the scheme the client should use.
    if (status == 401)
        QCOMPARE(QString::fromStdString(result->get_header_value("WWW-Authenticate")), QStringLiteral("Bearer"));
}

void TestAiServiceAccess::otherAddressesNeedAToken_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("startsWithoutToken");
    // Nothing but loopback is listened on: the refusal comes before any socket is opened.
    QTest::newRow("all IPv4 interfaces") << "0.0.0.0" << false;
    QTest::newRow("all IPv6 interfaces") << "::" << false;
    QTest::newRow("a LAN address") << "192.168.1.10" << false;
    QTest::newRow("loopback") << "127.0.0.1" << true;
}

// Starts a server without a token on each address. The server is declared after the temporary
// folder and so is destroyed before it, which matters for the loopback row, where it really runs.
void TestAiServiceAccess::otherAddressesNeedAToken()
{
    QFETCH(QString, address);
    QFETCH(bool, startsWithoutToken);
    QTemporaryDir parent;
    aiservice::ServerSettings settings;
    settings.threads = 1;
    settings.listenAddress = address.toStdString();
    // The folder is named but not created, so whether it exists afterwards tells how far the start
    // got.
    settings.dataDir = parent.filePath(QStringLiteral("data")).toStdString();
    aiservice::Server server(settings);
    std::string error;
    QCOMPARE(server.start(&error), startsWithoutToken);
    if (!startsWithoutToken) {
        // The message has to name the option that would make such an address acceptable, and the
        // refusal must leave no data folder behind.
        QVERIFY2(QString::fromStdString(error).contains(QLatin1String("--token-file")), error.c_str());
        QVERIFY(!QFileInfo::exists(parent.filePath(QStringLiteral("data"))));
    }
}

void TestAiServiceAccess::serviceReportsTheAddressItIsBoundTo()
{
    // No address was set for the shared server, so this also pins loopback as the default.
    QCOMPARE(QString::fromStdString(m_server->boundAddress()), QStringLiteral("127.0.0.1"));
    QCOMPARE(QString::fromStdString(m_server->baseUrl()), QStringLiteral("http://127.0.0.1:%1").arg(m_server->port()));
}

// The tests need no window system, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestAiServiceAccess)
#include "tst_aiserviceaccess.moc"
