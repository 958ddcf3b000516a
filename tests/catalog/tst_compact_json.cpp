/*
 * Builds the same JSON object in three ways and requires the results to match. Each data row is
 * parsed into key and value lists, which go through plain QJsonObject::insert, the static object()
 * call and a reusable Shape; the insert result is the reference. A separate test makes several
 * objects from one Shape and changes the first, to show that they do not affect one another.
 */
#include "catalog/npdfaibmcompactjson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <vector>

namespace {

using Members = std::vector<NPdfAIBMCompactJson::Member>;

// The object QJsonObject::insert makes of the members, in their order.
QJsonObject inserted(const Members& members)
{
    QJsonObject object;
    // insert with an undefined value removes the key, and a repeated key overwrites the earlier
    // value. The other builders are held to both rules.
    for (const NPdfAIBMCompactJson::Member& member : members)
        object.insert(member.key, member.value);
    return object;
}

// The bytes also show the order of the keys and how numbers print, which comparing the objects
// need not reveal.
QByteArray text(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}

class TestCompactJson : public QObject {
    Q_OBJECT
private slots:
    void sameObjectsAsInsert_data();
    void sameObjectsAsInsert();
    void objectsOfAShapeAreIndependent();
};

void TestCompactJson::sameObjectsAsInsert_data()
{
    QTest::addColumn<QByteArray>("members");
    // Members as a JSON array of [key, value] pairs; a missing value stands for undefined.
    QTest::newRow("none") << QByteArray("[]");
    QTest::newRow("one") << QByteArray(R"([["text","Heading"]])");
    QTest::newRow("every type") << QByteArray(
        R"([["b",true],["n",null],["i",-7],["d",2.5],["s","\u00e4\u4e2d"],["a",[1,{"x":2}]],["o",{"y":[]}]])");
    QTest::newRow("keys out of order") << QByteArray(
        R"([["title","T"],["id","12"],["children",[]],["bounding_box",{"x1":1}],["level",2]])");
    // The lone ["b"] and ["d"] become undefined values, so the result is {"a":1,"c":3}.
    QTest::newRow("undefined values leave their keys out")
        << QByteArray(R"([["a",1],["b"],["c",3],["d"]])");
    QTest::newRow("only undefined values") << QByteArray(R"([["a"],["b"]])");
    // Gives {"a":3,"b":2}.
    QTest::newRow("repeated key: the last value counts")
        << QByteArray(R"([["a",1],["b",2],["a",3]])");
    // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold.
    QTest::newRow("large integers as insert stores them")
        << QByteArray(R"([["x1",9007199254740993],["y1",-123456789012345678]])");
    QTest::newRow("eight keys, as a catalog item has") << QByteArray(
        R"([["bounding_box",{"x1":1440,"y1":2000}],["children",[{"id":"2"}]],["id","1"],["level",1],["page_index",0],["rotate",90],["size",{"height":16838}],["title","Intro"]])");
}

void TestCompactJson::sameObjectsAsInsert()
{
    QFETCH(QByteArray, members);
    const QJsonArray pairs = QJsonDocument::fromJson(members).array();
    // QLatin1String points at these bytes without owning them, so keys must outlive list and
    // names.
    std::vector<QByteArray> keys;
    for (const QJsonValue& pair : pairs)
        keys.push_back(pair.toArray().at(0).toString().toLatin1());
    Members list;
    std::vector<QLatin1String> names;
    std::vector<QJsonValue> values;
    for (int i = 0; i < pairs.size(); ++i) {
        const QJsonArray pair = pairs.at(i).toArray();
        const QJsonValue value = pair.size() > 1 ? pair.at(1) : QJsonValue(QJsonValue::Undefined);
        list.push_back({ QLatin1String(keys[size_t(i)]), value });
        names.push_back(QLatin1String(keys[size_t(i)]));
        values.push_back(value);
    }
    const QJsonObject expected = inserted(list);

    const QJsonObject made = NPdfAIBMCompactJson::object(list.data(), int(list.size()));
    QCOMPARE(made, expected);
    QCOMPARE(text(made), text(expected));

    const NPdfAIBMCompactJson::Shape shape(names.data(), int(names.size()));
    QVERIFY(shape.hasKeys(names.data(), int(names.size())));
    // Values match the shape's names by position, so undefined and repeated entries keep their
    // places in both lists.
    const QJsonObject shaped = shape.object(values.data(), int(values.size()));
    QCOMPARE(shaped, expected);
    QCOMPARE(text(shaped), text(expected));
}

void TestCompactJson::objectsOfAShapeAreIndependent()
{
    // The objects share their template's keys: setting the values of one, or changing one
    // afterwards, touches neither the others nor the objects made later.
    const NPdfAIBMCompactJson::Shape shape { QLatin1String("x1"), QLatin1String("y1"),
        QLatin1String("title") };
    QJsonObject first = shape.object({ 1, 2, QStringLiteral("First") });
    const QJsonObject second = shape.object({ 3, 4, QStringLiteral("Second") });
    first.insert(QLatin1String("x1"), 100);
    // A key outside the shape must not show up in third, which is made afterwards.
    first.insert(QLatin1String("extra"), true);
    const QJsonObject third = shape.object({ 5, 6, QStringLiteral("Third") });
    // QJsonObject sorts its keys, so the text order differs from the order given to the shape.
    QCOMPARE(text(first), QByteArray(R"({"extra":true,"title":"First","x1":100,"y1":2})"));
    QCOMPARE(text(second), QByteArray(R"({"title":"Second","x1":3,"y1":4})"));
    QCOMPARE(text(third), QByteArray(R"({"title":"Third","x1":5,"y1":6})"));
    // Two of the shape's three keys are not a match. The temporary vector lives until the call has
    // returned.
    QVERIFY(!shape.hasKeys(
        std::vector<QLatin1String> { QLatin1String("x1"), QLatin1String("y1") }.data(), 2));
}

QTEST_GUILESS_MAIN(TestCompactJson)
#include "tst_compact_json.moc"
