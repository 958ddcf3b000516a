#include "npdfembeddedservice.h"

#include <httplib.h>

#include <QUrl>
#include <QtTest>

// The service that pdf-ai-bookmark runs inside itself serves that program alone: without
// the token of this run, another process on the machine is refused.
class TestEmbeddedService : public QObject {
    Q_OBJECT
private slots:
    void onlyItsOwnTokenGetsIn();
};

void TestEmbeddedService::onlyItsOwnTokenGetsIn()
{
    NPdfEmbeddedService first;
    NPdfEmbeddedService second;
    QString error;
    QVERIFY2(first.start(&error), qPrintable(error));
    QVERIFY2(second.start(&error), qPrintable(error));
    QVERIFY(first.token().size() >= 32);
    QVERIFY(first.token() != second.token());

    const QUrl url(first.baseUrl());
    QCOMPARE(url.host(), QStringLiteral("127.0.0.1"));
    httplib::Client client(url.host().toStdString(), url.port());
    client.set_read_timeout(30);
    const char path[] = "/office/v5/ai/ext/file/uploads";
    auto statusWith = [&](const QString& token) {
        httplib::Headers headers;
        if (!token.isEmpty())
            headers.emplace("Authorization", "Bearer " + token.toStdString());
        const httplib::Result result = client.Post(path, headers, "{}", "application/json");
        return result ? result->status : 0;
    };
    QCOMPARE(statusWith(QString()), 401);
    QCOMPARE(statusWith(second.token()), 401);
    QCOMPARE(statusWith(first.token()), 400); // in, and answered for its empty body
}

QTEST_GUILESS_MAIN(TestEmbeddedService)
#include "tst_embeddedservice.moc"
