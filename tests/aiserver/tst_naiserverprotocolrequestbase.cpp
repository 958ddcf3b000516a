/*
 * Checks the JSON that the request classes build, without sending it. A minimal subclass lets each
 * test choose the request's own data, while toJson adds the common business_info and session_info
 * objects. The first tests cover that common part and what happens when own keys clash with it.
 * The data-driven tests call buildData directly and so see only what each concrete request
 * contributes itself.
 */
#include "aiserver/naiserverprotocolrequestbase.h"
#include "aiserver/npdfaibmformatrecognizerequest.h"
#include "aiserver/npdfaibms3fileuploadcompleterequest.h"
#include "aiserver/npdfaibms3fileuploadpartsrequest.h"
#include "aiserver/npdfaibms3fileuploadrequest.h"

#include <QJsonArray>
#include <QtTest>

namespace {
// Makes the own part of a request a plain member, so a test can leave it empty or fill it with
// clashing keys.
class BareRequest : public NAIServerProtocolRequestBase {
public:
    QJsonObject data;
    QJsonObject buildData() const override { return data; }
};

// What toJson must yield for an untouched request. It is written out by hand instead of being
// built from the request structs, so a changed default or a dropped key fails the test.
QJsonObject defaultCommonPart()
{
    return {
        { "business_info",
            QJsonObject {
                { "billing_info", QJsonObject { { "product_name", "" }, { "intention_code", "" } } },
                { "audit_info", QJsonObject { { "scene", "" }, { "from", "" } } },
            } },
        { "session_info",
            QJsonObject {
                { "session_id", "" },
                { "message", QJsonObject { { "role", "" }, { "content_type", "" }, { "content", "" } } },
                { "refs", QJsonArray() },
                { "attr", QJsonObject { { "id", "" }, { "version", 0 }, { "type", "" }, { "metadata", QJsonObject() } } },
            } },
    };
}

// QStringList equality depends on order, so the expected lists in this file have to be in sorted
// order as well.
QStringList sortedKeys(const QJsonObject& object)
{
    QStringList keys = object.keys();
    keys.sort();
    return keys;
}
}

class TestNAIServerProtocolRequestBase : public QObject {
    Q_OBJECT
private slots:
    void defaultsAreSerializedInFull();
    void fieldsGoToTheirPlaces();
    void refsKeepTheirOrder();
    void ownKeysReplaceCommonOnes();
    void requestKeys_data();
    void requestKeys();
    void partDataIsStandardBase64_data();
    void partDataIsStandardBase64();
};

void TestNAIServerProtocolRequestBase::defaultsAreSerializedInFull()
{
    const QJsonObject body = BareRequest().toJson();
    // QJsonValue equality compares types too: strings stay strings when empty, numbers numbers.
    QCOMPARE(body, defaultCommonPart());
    const QJsonObject attr = body.value("session_info").toObject().value("attr").toObject();
    // QJsonValue reports any JSON number as a double, the integer 0 included.
    QVERIFY(attr.value("version").isDouble());
    QVERIFY(attr.value("metadata").isObject());
    QVERIFY(body.value("session_info").toObject().value("refs").isArray());
    QVERIFY(body.value("business_info").toObject().value("audit_info").toObject().value("from").isString());
}

void TestNAIServerProtocolRequestBase::fieldsGoToTheirPlaces()
{
    BareRequest request;
    // Filled by position, so this depends on the order of the struct's members; the comparisons
    // below show which value lands under which key.
    request.business_info = { "product", "intention", "scene", "from" };
    request.session_info.session_id = "session";
    request.session_info.message = { "user", "text", "hello" };
    request.session_info.attr.version = 3;
    request.session_info.attr.id = "attr-id";
    request.session_info.attr.type = "attr-type";
    request.session_info.attr.metadata = { { "m", true } };
    const QJsonObject body = request.toJson();
    const QJsonObject business = body.value("business_info").toObject();
    QCOMPARE(business.value("billing_info").toObject(),
        (QJsonObject { { "product_name", "product" }, { "intention_code", "intention" } }));
    QCOMPARE(business.value("audit_info").toObject(), (QJsonObject { { "scene", "scene" }, { "from", "from" } }));
    const QJsonObject session = body.value("session_info").toObject();
    QCOMPARE(session.value("session_id"), QJsonValue("session"));
    QCOMPARE(session.value("message").toObject(),
        (QJsonObject { { "role", "user" }, { "content_type", "text" }, { "content", "hello" } }));
    QCOMPARE(session.value("attr").toObject(),
        (QJsonObject { { "id", "attr-id" }, { "version", 3 }, { "type", "attr-type" }, { "metadata", QJsonObject { { "m", true } } } }));
}

// Fills one reference completely and leaves the other at its defaults except for the id, then
// checks both position and layout.
void TestNAIServerProtocolRequestBase::refsKeepTheirOrder()
{
    BareRequest request;
    RefInfo first;
    first.id = "r1";
    first.type = "file";
    first.content_type = "pdf";
    first.content = "one";
    first.file = { 5, "fid", "http://x/f", "f.pdf", "pdf", "pdf" };
    first.attrs = { { "a", 1 } };
    RefInfo second;
    second.id = "r2";
    request.session_info.refs = { first, second };
    const QJsonArray refs = request.toJson().value("session_info").toObject().value("refs").toArray();
    QCOMPARE(refs.size(), 2);
    // content_type and content are separate members of RefInfo but share one nested content object
    // in the JSON.
    const QJsonObject expectedFirst {
        { "id", "r1" },
        { "type", "file" },
        { "content", QJsonObject { { "content_type", "pdf" }, { "content", "one" } } },
        { "file",
            QJsonObject { { "group_id", 5 }, { "file_id", "fid" }, { "file_url", "http://x/f" }, { "file_name", "f.pdf" },
                { "file_type", "pdf" }, { "ext", "pdf" } } },
        { "attrs", QJsonObject { { "a", 1 } } },
    };
    QCOMPARE(refs.at(0).toObject(), expectedFirst);
    QCOMPARE(refs.at(1).toObject().value("id"), QJsonValue("r2"));
    // A reference without a file still carries a file object with default values. A missing key
    // would give an undefined value, which does not equal 0.
    QCOMPARE(refs.at(1).toObject().value("file").toObject().value("group_id"), QJsonValue(0));
}

// On a clash the request's own value wins over the common one, even when its type differs: here a
// string takes the place of an object.
void TestNAIServerProtocolRequestBase::ownKeysReplaceCommonOnes()
{
    BareRequest request;
    request.data = { { "business_info", "replaced" }, { "own", 1 } };
    const QJsonObject body = request.toJson();
    QCOMPARE(body.value("business_info"), QJsonValue("replaced"));
    QCOMPARE(body.value("own"), QJsonValue(1));
    // The result is the union of both key sets: session_info was not overridden and therefore
    // stays.
    QCOMPARE(sortedKeys(body), (QStringList { "business_info", "own", "session_info" }));
}

// The requests are default-constructed, so a key must be present even when nothing was set. The
// format request lists business_info among its own keys but not session_info, which is left to the
// common part.
void TestNAIServerProtocolRequestBase::requestKeys_data()
{
    QTest::addColumn<QJsonObject>("data");
    QTest::addColumn<QStringList>("keys");
    QTest::newRow("initiation") << NPdfAIBMS3FileUploadRequest().buildData()
                                << QStringList { "ext", "file_attributes", "file_name", "file_scene", "md5", "size",
                                       "transformation" };
    QTest::newRow("part") << NPdfAIBMS3FileUploadPartsRequest().buildData()
                          << QStringList { "chunk_number", "data", "upload_id" };
    QTest::newRow("completion") << NPdfAIBMS3FileUploadCompleteRequest().buildData() << QStringList { "upload_id" };
    QTest::newRow("format") << NPdfAIBMFormatRecognizeRequest().buildData()
                            << QStringList { "business_info", "close_cache", "doc_params", "stream", "theme_params" };
}

void TestNAIServerProtocolRequestBase::requestKeys()
{
    QFETCH(QJsonObject, data);
    QFETCH(QStringList, keys);
    QCOMPARE(sortedKeys(data), keys);
}

void TestNAIServerProtocolRequestBase::partDataIsStandardBase64_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // Every remainder of three, on either side of the sixteen and thirty-two bytes that the
    // encoder may take in at a time and of the tail it leaves; every byte value; and a chunk of
    // a megabyte.
    const QByteArray pattern("\xff\x00\xfb\xef\x10\x83\x7f\x3e\xc0\x01\xfc", 11);
    // The pattern is 11 bytes long, so 11 repeats give 121 bytes, enough for the largest size of
    // 112. As 11 is not a multiple of 3, the repeats shift each pattern byte through all positions
    // of a three-byte group.
    for (int size = 0; size <= 112; ++size)
        QTest::addRow("%d bytes", size) << pattern.repeated(11).left(size);
    // 256 bytes leave a remainder of 1 when divided by 3, so this row ends in two padding
    // characters.
    QByteArray all(256, Qt::Uninitialized);
    for (int i = 0; i < all.size(); ++i)
        all[i] = char(i);
    QTest::newRow("every byte value") << all;
    // 1048577 bytes leave a remainder of 2 when divided by 3, so the long input also ends in a
    // padded group.
    QByteArray chunk((1 << 20) + 1, Qt::Uninitialized);
    // The fixed start value yields the same bytes on every run, so a failure can be repeated.
    quint32 state = 12345;
    for (char& byte : chunk) {
        // Unsigned arithmetic wraps modulo 2^32 by definition. The top byte is used because the
        // low bits of such a generator repeat after short periods.
        state = state * 1103515245u + 12345u;
        byte = char(state >> 24);
    }
    QTest::newRow("a megabyte and one") << chunk;
}

// QByteArray::toBase64 serves as the reference; by default it uses the standard alphabet with
// padding, not the URL form.
void TestNAIServerProtocolRequestBase::partDataIsStandardBase64()
{
    QFETCH(QByteArray, bytes);
    NPdfAIBMS3FileUploadPartsRequest request;
    request.data = bytes;
    QCOMPARE(request.buildData().value("data").toString(), QString::fromLatin1(bytes.toBase64()));
}

// The test class sits in a .cpp file, so the moc output for its Q_OBJECT has to be included below.
QTEST_MAIN(TestNAIServerProtocolRequestBase)
#include "tst_naiserverprotocolrequestbase.moc"
