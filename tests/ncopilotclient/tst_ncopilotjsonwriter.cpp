/*
 * Compares NCopilotJsonWriter byte for byte with the compact output of QJsonDocument. The data
 * function builds one object per row, and Qt Test runs the check once for each row. Every run uses
 * both forms of write: the one that returns the bytes and the one that fills an array the caller
 * passes in.
 */
#include "ncopilotjsonwriter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

class TestNCopilotJsonWriter : public QObject {
    Q_OBJECT
private slots:
    void writesAsQJsonDocument_data();
    void writesAsQJsonDocument();
};

void TestNCopilotJsonWriter::writesAsQJsonDocument_data()
{
    QTest::addColumn<QJsonObject>("object");
    QTest::newRow("empty") << QJsonObject();
    // 2^53 + 1 has no double of its own, so the literal is already 9007199254740992 when the
    // object is built.
    QTest::newRow("scalars") << QJsonObject { { "int", 7 }, { "negative", -12 }, { "double", 2.5 }, { "small", 1e-7 },
        { "large", 1e300 }, { "beyond 2^53", 9007199254740993.0 }, { "negative zero", -0.0 }, { "true", true },
        { "false", false }, { "null", QJsonValue::Null } };
    QTest::newRow("strings that need escapes") << QJsonObject { { "quote", "a\"b" }, { "backslash", "a\\b" },
        { "control", QStringLiteral("tab\there\nnew\x01") }, { "delete", QStringLiteral("\x7f") }, { "slash", "a/b" },
        { "empty", "" } };
    // Each special byte at a place of its own in the blocks the writer looks at, as text and
    // as the bytes that a parsed object keeps.
    QJsonObject long_;
    const QString plain = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ").repeated(3);
    const QList<QChar> specials { QLatin1Char('"'), QLatin1Char('\\'), QChar(0x01), QChar(0x1f), QChar(0x7f),
        QChar(0xe9), QLatin1Char('?'), QChar(0x80) };
    for (int i = 0; i < specials.size(); ++i) {
        QString text = plain;
        // The offsets run from 9 to 170, inside the 186 characters of plain. Modulo 8 they are 1,
        // 0, 7, 6, 5, 4, 3, 2, so no two specials share an alignment.
        text.insert(9 + 23 * i, specials.at(i));
        long_.insert(QStringLiteral("s%1").arg(i), text);
    }
    long_.insert(QStringLiteral("plain"), plain + plain);
    QTest::newRow("long strings with one special character each") << long_;
    QTest::newRow("long strings with one special character each, parsed from their text")
        << QJsonDocument::fromJson(QJsonDocument(long_).toJson()).object();
    // A lone surrogate has no valid UTF-8 form; the expected bytes are whatever QJsonDocument
    // writes for it.
    QTest::newRow("non-ASCII text and keys") << QJsonObject { { QStringLiteral("schl\u00fcssel"), QStringLiteral("Bericht \u00fcber \u00c4pfel \u4e2d") },
        { "emoji", QStringLiteral("\U0001F600") }, { "lone surrogate", QString(QChar(0xd800)) },
        { "question mark", "why?" } };
    QTest::newRow("keys that need escapes") << QJsonObject { { "a\"b", 1 }, { "new\nline", 2 } };
    QTest::newRow("nesting") << QJsonObject { { "business_info", QJsonObject { { "billing_info", QJsonObject { { "product_name", "pdf" } } } } },
        { "refs", QJsonArray { 1, "two", QJsonValue::Null, QJsonArray {}, QJsonObject {}, QJsonArray { QJsonObject { { "x", 1.5 } } } } } };
    QByteArray part(3 << 20, Qt::Uninitialized);
    // Fills every byte of the uninitialized array with a repeatable pattern. Unsigned arithmetic
    // may wrap, and the cast keeps the low eight bits: index 1 gives 7919, which is stored as
    // 0xEF.
    for (int i = 0; i < part.size(); ++i)
        part[i] = char(uint(i) * 7919u + (uint(i) >> 11));
    QTest::newRow("upload part of 3 MiB") << QJsonObject { { "upload_id", "u-1" }, { "chunk_number", 3 },
        { "data", QString::fromLatin1(part.toBase64()) } };
    // As the uploader makes it: parsed from its text, which keeps plain strings as bytes.
    QTest::newRow("upload part of 3 MiB, parsed from its text")
        << QJsonDocument::fromJson("{\"upload_id\":\"u-1\",\"chunk_number\":3,\"data\":\"" + part.toBase64()
               + "\",\"escaped\":\"a\\u00e9\\\"b\",\"t\\u00e9xt\":\"\\u4e2d\"}")
               .object();
    // 140000 bytes of UTF-8 from 70000 characters, with the only escape at the very end.
    QTest::newRow("long non-ASCII string") << QJsonObject { { "text", QString(70000, QChar(0xe9)) + "\"" } };
}

void TestNCopilotJsonWriter::writesAsQJsonDocument()
{
    QFETCH(QJsonObject, object);
    const QByteArray expected = QJsonDocument(object).toJson(QJsonDocument::Compact);
    QCOMPARE(NCopilotJsonWriter::write(object), expected);
    // Into the memory of an earlier, longer body, and into one still shared with its reader.
    QByteArray reused(4 << 20, 'x');
    // The 3 MiB rows hold 4194304 Base64 characters plus their keys, so they outgrow this 4 MiB
    // array; the short rows have to cut it down.
    NCopilotJsonWriter::write(object, reused);
    QCOMPARE(reused, expected);
    // The copy shares its memory with reused until one of them detaches, so the next write must
    // leave these bytes alone.
    const QByteArray reader = reused;
    NCopilotJsonWriter::write(QJsonObject { { "a", 1 } }, reused);
    QCOMPARE(reused, QByteArray(R"({"a":1})"));
    QCOMPARE(reader, expected);
}

QTEST_GUILESS_MAIN(TestNCopilotJsonWriter)
#include "tst_ncopilotjsonwriter.moc"
