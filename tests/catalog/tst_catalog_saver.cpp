/*
 * Checks how the saver turns a JSON catalog into outline items, without a real PDF behind it. An
 * in-memory outline manager logs the calls that reach it and builds a tree from them, and a small
 * document object hands that manager to the saver. Most tests save a catalog and then compare the
 * call log, the resulting tree, the finished signal or the reference count with fixed
 * expectations. Because the log is compared as an ordered list, changing the sequence of manager
 * calls in the saver fails these tests even when the resulting tree is the same. The destination
 * arithmetic is also tested directly, without a manager.
 */
#include "catalog/npdfaibmcatalogresultsaver.h"

#include "inpdfdocument.h"
#include "inpdfoutlinemanager.h"
#include "nwidestring.h"

#include <QJsonDocument>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Parses a fragment by wrapping it in brackets and taking element 0, so a bare string such as
// "Bad" works as well as an object or array. Broken test data aborts the run through qFatal
// instead of turning into an empty value that some tests would accept.
QJsonValue json(const QByteArray& text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson("[" + text + "]", &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad JSON in test table: %s (%s)", text.constData(), qPrintable(error.errorString()));
    return document.array().at(0);
}

QString describe(const OutlineDestination& d)
{
    // The casts make arg() format the floats in their short form, so 1.0f appears as "1" and the
    // expected logs can read "page 0 (1, 1)".
    return QStringLiteral("page %1 (%2, %3)").arg(d.pageIndex).arg(double(d.left)).arg(double(d.top));
}

// Tells whether a destination is still untouched after construction. Most fields are checked
// against literals, which also pins the defaults themselves; the destination type and the two
// arrays are compared with a freshly built record.
bool isDefaultRecord(const OutlineDestination& d)
{
    const OutlineDestination reference;
    return d.destType == reference.destType && d.pageIndex == -1 && d.viewMode == -1 && d.left == 0.0f
        && d.top == 0.0f && d.zoomMode == 0 && d.flags == 0
        && std::equal(std::begin(d.reserved), std::end(d.reserved), std::begin(reference.reserved))
        && std::equal(std::begin(d.fitParams), std::end(d.fitParams), std::begin(reference.fitParams))
        && d.options == 0 && d.rect == QRectF(0, 0, 0, 0);
}

// An outline held in memory that records every call the saver makes, naming items by
// their titles. It can refuse items by title, handing back a handle it never gave out.
class RecordingOutlineManager : public INPdfOutlineManager {
public:
    // Children and parent are plain pointers that own nothing; the nodes belong to the manager's
    // m_nodes. The page stays -1 for items made through insertChildItem, which receives no page
    // number of its own.
    struct Node {
        QString title;
        int page = -1;
        Node* parent = nullptr;
        std::vector<Node*> children;
        bool finished = false;
        bool hasDestination = false;
        OutlineDestination destination;
    };

    long QueryInterface(const char*, void** object) override
    {
        *object = nullptr;
        return -1;
    }
    unsigned long AddRef() override { return ++references; }
    // Reaching zero deletes nothing, because the tests keep the manager on the stack. The counter
    // exists so that a test can require it to be back at 0 after a save.
    unsigned long Release() override { return --references; }

    // Places the new item directly behind the sibling, under the same parent. The sibling has to
    // be a known item other than the root, since its parent is dereferenced. A refused title is
    // logged and answered before the tree is touched.
    OutlineItem insertItemAfter(OutlineItem sibling, const NWString& title, int pageIndex) override
    {
        const QString text = fromWideString(title);
        if (refused.contains(text))
            return record(QStringLiteral("insertItemAfter(%1, %2, %3) -> refused").arg(name(sibling), text).arg(pageIndex),
                &m_bogus);
        Node* after = node(sibling);
        Node* item = create(text, pageIndex, after->parent);
        auto& siblings = after->parent->children;
        // The +1 turns "position of the sibling" into "position behind it"; with children Old 1,
        // Old 2 and sibling Old 2, the insertion happens at the end.
        siblings.insert(std::find(siblings.begin(), siblings.end(), after) + 1, item);
        return record(QStringLiteral("insertItemAfter(%1, %2, %3)").arg(name(sibling), text).arg(pageIndex), item);
    }

    // Inserts at an index under the parent, where a null parent means the top level. The index
    // must lie between 0 and the present child count. The log shows "default" for an untouched
    // destination, so the tests see that the real one arrives later through setItemDestination.
    OutlineItem insertChildItem(
        OutlineItem parent, const NWString& title, const OutlineDestination* destination, int position) override
    {
        const QString text = fromWideString(title);
        // The text is composed before a root can be created, so the log keeps the parent as the
        // saver passed it, for example "null" for the first item of an empty outline.
        const QString call = QStringLiteral("insertChildItem(%1, %2, %3, %4)")
                                 .arg(name(parent), text,
                                     isDefaultRecord(*destination) ? QStringLiteral("default") : describe(*destination))
                                 .arg(position);
        // Returning here, ahead of the root creation below, keeps a refused first item from
        // leaving an empty root behind.
        if (refused.contains(text))
            return record(call + QStringLiteral(" -> refused"), &m_bogus);
        Node* container = node(parent);
        if (!container) {
            // The root comes into being with the first accepted top-level item. Until then
            // rootItem() returns null, which is how a document without an outline looks to the
            // saver.
            if (!m_root)
                m_root = create(QStringLiteral("<root>"), -1, nullptr);
            container = m_root;
        }
        Node* item = create(text, -1, container);
        container->children.insert(container->children.begin() + position, item);
        return record(call, item);
    }

    void finishItem(OutlineItem item) override
    {
        record(QStringLiteral("finishItem(%1)").arg(name(item)), nullptr);
        // The item is dereferenced unchecked, so the handle must be one this manager gave out.
        // Passing the refused handle would not be survivable here.
        node(item)->finished = true;
    }

    int childCount(OutlineItem parent) override
    {
        // Null stands for the top level. If no root exists yet either, the count is 0, which the
        // saver then passes on as the insert position.
        Node* container = parent ? node(parent) : m_root;
        const int count = container ? int(container->children.size()) : 0;
        record(QStringLiteral("childCount(%1) -> %2").arg(name(parent)).arg(count), nullptr);
        return count;
    }

    OutlineItem lastChild(OutlineItem parent) override
    {
        // Uses the same reading of null as childCount. The result is null for an empty container
        // as well as for a missing root, and the saver then falls back to inserting a child
        // instead of a sibling.
        Node* container = parent ? node(parent) : m_root;
        Node* last = container && !container->children.empty() ? container->children.back() : nullptr;
        record(QStringLiteral("lastChild(%1) -> %2").arg(name(parent), name(last)), nullptr);
        return last;
    }

    OutlineItem rootItem() override
    {
        record(QStringLiteral("rootItem -> %1").arg(name(m_root)), nullptr);
        return m_root;
    }

    // Unlike the other outline calls, this one leaves no entry in the log, so the expected lists
    // say nothing about when the saver asks it. It answers 0 both for null and for the refused
    // handle, although the latter is not null.
    int isValidItem(OutlineItem item) override { return node(item) ? 1 : 0; }

    void setItemDestination(OutlineItem item, const OutlineDestination* destination) override
    {
        record(QStringLiteral("setItemDestination(%1, %2)").arg(name(item), describe(*destination)), nullptr);
        Node* target = node(item);
        // The record is copied, so tests can inspect it after the save, when the saver's own
        // record may be gone.
        target->destination = *destination;
        target->hasDestination = true;
    }

    // Host side of the fixture.
    Node* addExisting(Node* parent, const QString& title)
    {
        // Builds the starting outline without logging anything, so that the log holds just what
        // the saver does. A null parent means the top level and creates the root on first use.
        if (!parent) {
            if (!m_root)
                m_root = create(QStringLiteral("<root>"), -1, nullptr);
            parent = m_root;
        }
        Node* item = create(title, 0, parent);
        parent->children.push_back(item);
        return item;
    }

    // The outline as indented lines, without the root.
    QStringList tree() const
    {
        QStringList lines;
        if (m_root)
            dump(m_root, 0, lines);
        return lines;
    }

    // Returns the first match in creation order, or null. Titles looked up this way should
    // therefore be unique within a test.
    const Node* find(const QString& title) const
    {
        for (const auto& item : m_nodes)
            if (item->title == title)
                return item.get();
        return nullptr;
    }

    QStringList calls;
    // Titles are matched exactly and at whatever depth they occur; "B" does not refuse "B1".
    QSet<QString> refused;
    int references = 0;

private:
    // Passes the result through, so an insert method can log and return in one statement. Callers
    // without a result give null and ignore what comes back.
    OutlineItem record(const QString& call, OutlineItem result)
    {
        calls.append(call);
        return result;
    }

    // Allocates the node and sets its parent but does not add it to the parent's children; the
    // caller must do that, because it alone knows the position.
    Node* create(const QString& title, int page, Node* parent)
    {
        m_nodes.push_back(std::make_unique<Node>());
        Node* item = m_nodes.back().get();
        item->title = title;
        item->page = page;
        item->parent = parent;
        return item;
    }

    // Null for null and for every handle this manager did not hand out.
    Node* node(OutlineItem item) const
    {
        for (const auto& candidate : m_nodes)
            if (candidate.get() == item)
                return candidate.get();
        return nullptr;
    }

    QString name(OutlineItem item) const
    {
        if (!item)
            return QStringLiteral("null");
        const Node* found = node(item);
        return found ? found->title : QStringLiteral("bogus");
    }

    static void dump(const Node* parent, int depth, QStringList& lines)
    {
        for (const Node* child : parent->children) {
            lines.append(QString(depth * 2, QLatin1Char(' ')) + child->title);
            dump(child, depth + 1, lines);
        }
    }

    Node* m_root = nullptr;
    // Owns the nodes, the root included. Holding them through unique_ptr keeps their addresses
    // stable when the vector grows; handles and the parent and child pointers depend on that.
    std::vector<std::unique_ptr<Node>> m_nodes;
    // Its address, not its value, matters: it is a non-null handle that matches no node, so a
    // saver testing just for null would take a refused item for a real one.
    int m_bogus = 0;
};

class FakeDocument : public INPdfDocument {
public:
    explicit FakeDocument(INPdfOutlineManager* manager)
        : m_manager(manager)
    {
    }
    // Hands out the borrowed pointer without AddRef, so the reference count starts at 0 in the
    // tests. A null pointer here plays the document that has no outline manager.
    INPdfOutlineManager* outlineManager() override { return m_manager; }
    long filePath(BSTR* path) override
    {
        *path = nullptr;
        return 0;
    }

private:
    INPdfOutlineManager* m_manager;
};

QJsonObject catalogOf(const QByteArray& items)
{
    return QJsonObject { { "catalog", json(items) } };
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// slot of the same name without that ending.
class TestCatalogSaver : public QObject {
    Q_OBJECT
private slots:
    void writesIntoDocumentWithoutOutline();
    void appendsBehindExistingOutline();
    void destinationsReachTheManager();
    void skippedItems_data();
    void skippedItems();
    void refusedItemGetsNothingMore();
    void refusedFirstItemWithoutOutline();
    void reports_data();
    void reports();
    void makeDestination_data();
    void makeDestination();
};

void TestCatalogSaver::writesIntoDocumentWithoutOutline()
{
    RecordingOutlineManager manager;
    FakeDocument document(&manager);
    NPdfAIBMCatalogResultSaver saver;
    QSignalSpy finished(&saver, &NPdfAIBMCatalogResultSaver::saveFinished);
    saver.saveCatalog(&document, catalogOf(R"([
        {"title": "A", "page_index": 0, "children": [{"title": "A1", "page_index": 1}]},
        {"title": "B", "page_index": 2},
        {"title": "C", "page_index": 3}])"));

    // A has no sibling to follow, so it goes in as child 0 of null, and the root is fetched again
    // once it exists. B and C then follow the last child of that root. A1 is written between A's
    // setItemDestination and finishItem, so a parent is finished after its children.
    const QStringList expected = {
        "rootItem -> null",
        "lastChild(null) -> null",
        "childCount(null) -> 0",
        "insertChildItem(null, A, default, 0)",
        "rootItem -> <root>",
        "rootItem -> <root>",
        "setItemDestination(A, page 0 (1, 1))",
        "lastChild(A) -> null",
        "childCount(A) -> 0",
        "insertChildItem(A, A1, default, 0)",
        "setItemDestination(A1, page 1 (1, 1))",
        "finishItem(A1)",
        "finishItem(A)",
        "lastChild(<root>) -> A",
        "insertItemAfter(A, B, 2)",
        "setItemDestination(B, page 2 (1, 1))",
        "finishItem(B)",
        "lastChild(<root>) -> B",
        "insertItemAfter(B, C, 3)",
        "setItemDestination(C, page 3 (1, 1))",
        "finishItem(C)",
    };
    QCOMPARE(manager.calls, expected);
    QCOMPARE(manager.tree(), QStringList({ "A", "  A1", "B", "C" }));
    // The saver must balance its AddRef and Release calls.
    QCOMPARE(manager.references, 0);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0), QVariantList({ true, QString() }));
}

void TestCatalogSaver::appendsBehindExistingOutline()
{
    RecordingOutlineManager manager;
    auto* old1 = manager.addExisting(nullptr, "Old 1");
    // Old 1.1 gives the existing outline depth, so the test would notice X being attached below an
    // old item instead of behind Old 2.
    manager.addExisting(old1, "Old 1.1");
    manager.addExisting(nullptr, "Old 2");
    FakeDocument document(&manager);
    NPdfAIBMCatalogResultSaver saver;
    QSignalSpy finished(&saver, &NPdfAIBMCatalogResultSaver::saveFinished);
    saver.saveCatalog(&document, catalogOf(R"([
        {"title": "X", "page_index": 4, "children": [{"title": "X1", "page_index": 4}, {"title": "X2", "page_index": 5}]},
        {"title": "Y", "page_index": 6}])"));

    QCOMPARE(manager.tree(), QStringList({ "Old 1", "  Old 1.1", "Old 2", "X", "  X1", "  X2", "Y" }));
    // The root is known from the start, so it is asked for once and no insert on null happens. X1
    // still needs insertChildItem because X is empty, while X2 can follow X1.
    const QStringList expected = {
        "rootItem -> <root>",
        "lastChild(<root>) -> Old 2",
        "insertItemAfter(Old 2, X, 4)",
        "setItemDestination(X, page 4 (1, 1))",
        "lastChild(X) -> null",
        "childCount(X) -> 0",
        "insertChildItem(X, X1, default, 0)",
        "setItemDestination(X1, page 4 (1, 1))",
        "finishItem(X1)",
        "lastChild(X) -> X1",
        "insertItemAfter(X1, X2, 5)",
        "setItemDestination(X2, page 5 (1, 1))",
        "finishItem(X2)",
        "finishItem(X)",
        "lastChild(<root>) -> X",
        "insertItemAfter(X, Y, 6)",
        "setItemDestination(Y, page 6 (1, 1))",
        "finishItem(Y)",
    };
    QCOMPARE(manager.calls, expected);
    // Old 2 serves as the anchor for X and must come through unchanged: neither finished nor given
    // a destination by the saver.
    QVERIFY(!manager.find("Old 2")->finished);
    QVERIFY(!manager.find("Old 2")->hasDestination);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0), QVariantList({ true, QString() }));
}

void TestCatalogSaver::destinationsReachTheManager()
{
    RecordingOutlineManager manager;
    FakeDocument document(&manager);
    NPdfAIBMCatalogResultSaver saver;
    saver.saveCatalog(&document, catalogOf(R"([
        {"title": "Boxed", "page_index": 2, "rotate": 90, "bounding_box": {"x1": 1440, "y1": 2000},
         "size": {"width": 11906, "height": 16838}},
        {"title": "No box", "page_index": 0, "size": {"height": 16838}}])"));

    const auto* boxed = manager.find("Boxed");
    QVERIFY(boxed && boxed->hasDestination);
    QCOMPARE(boxed->destination.pageIndex, 2);
    QCOMPARE(boxed->destination.viewMode, 0);
    // Left is x1 / 20, so 1440 gives 72. Top is measured from the other edge as (height - y1) /
    // 20: (16838 - 2000) / 20 = 741.9. The rotation of 90 has no effect on either.
    QCOMPARE(boxed->destination.left, 72.0f);
    QCOMPARE(boxed->destination.top, 741.9f);
    const auto* noBox = manager.find("No box");
    QVERIFY(noBox && noBox->hasDestination);
    QCOMPARE(noBox->destination.pageIndex, 0);
    // Without a bounding box both coordinates fall back to 1, even though a height is given.
    QCOMPARE(noBox->destination.left, 1.0f);
    QCOMPARE(noBox->destination.top, 1.0f);
}

void TestCatalogSaver::skippedItems_data()
{
    // Each row is placed between two good items. The titles of bad items and of their children
    // contain "Bad", which lets the test search the log for a single word.
    QTest::addColumn<QByteArray>("item");
    QTest::newRow("empty object") << QByteArray("{}");
    QTest::newRow("not an object") << QByteArray(R"("Bad")");
    QTest::newRow("no page_index") << QByteArray(R"({"title": "Bad", "children": [{"title": "Bad child", "page_index": 1}]})");
    QTest::newRow("page_index -1") << QByteArray(R"({"title": "Bad", "page_index": -1, "children": [{"title": "Bad child", "page_index": 1}]})");
    // Neither a numeric string nor a fraction counts as a page; the value is not converted or
    // rounded, and the item is dropped.
    QTest::newRow("page_index a string") << QByteArray(R"({"title": "Bad", "page_index": "2"})");
    QTest::newRow("page_index fractional") << QByteArray(R"({"title": "Bad", "page_index": 1.5})");
}

void TestCatalogSaver::skippedItems()
{
    QFETCH(QByteArray, item);
    RecordingOutlineManager manager;
    FakeDocument document(&manager);
    NPdfAIBMCatalogResultSaver saver;
    QSignalSpy finished(&saver, &NPdfAIBMCatalogResultSaver::saveFinished);
    saver.saveCatalog(&document,
        catalogOf("[{\"title\": \"First\", \"page_index\": 0}, " + item + ", {\"title\": \"Last\", \"page_index\": 0}]"));

    // Last being present shows that a skipped item does not end the loop. The log search that
    // follows also proves that no insert was even attempted for the bad item or its children.
    QCOMPARE(manager.tree(), QStringList({ "First", "Last" }));
    for (const QString& call : qAsConst(manager.calls))
        QVERIFY2(!call.contains("Bad"), qPrintable(call));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0), QVariantList({ true, QString() }));
}

void TestCatalogSaver::refusedItemGetsNothingMore()
{
    RecordingOutlineManager manager;
    manager.addExisting(nullptr, "Old");
    manager.refused.insert("B");
    FakeDocument document(&manager);
    NPdfAIBMCatalogResultSaver saver;
    QSignalSpy finished(&saver, &NPdfAIBMCatalogResultSaver::saveFinished);
    saver.saveCatalog(&document, catalogOf(R"([
        {"title": "A", "page_index": 0},
        {"title": "B", "page_index": 1, "children": [{"title": "B1", "page_index": 1}]},
        {"title": "C", "page_index": 2}])"));

    QCOMPARE(manager.tree(), QStringList({ "Old", "A", "C" }));
    // After B is refused there is no destination, no finish and no attempt at B1. The last child
    // is asked for again and is still A, so C lands behind A. The save still counts as a success.
    const QStringList expected = {
        "rootItem -> <root>",
        "lastChild(<root>) -> Old",
        "insertItemAfter(Old, A, 0)",
        "setItemDestination(A, page 0 (1, 1))",
        "finishItem(A)",
        "lastChild(<root>) -> A",
        "insertItemAfter(A, B, 1) -> refused",
        "lastChild(<root>) -> A",
        "insertItemAfter(A, C, 2)",
        "setItemDestination(C, page 2 (1, 1))",
        "finishItem(C)",
    };
    QCOMPARE(manager.calls, expected);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0), QVariantList({ true, QString() }));
}

void TestCatalogSaver::refusedFirstItemWithoutOutline()
{
    RecordingOutlineManager manager;
    manager.refused.insert("A");
    FakeDocument document(&manager);
    NPdfAIBMCatalogResultSaver saver;
    saver.saveCatalog(&document, catalogOf(R"([{"title": "A", "page_index": 0}, {"title": "B", "page_index": 1},
        {"title": "C", "page_index": 2}])"));

    // The refusal brought no root into being, so the next item still creates it.
    const QStringList expected = {
        "rootItem -> null",
        "lastChild(null) -> null",
        "childCount(null) -> 0",
        "insertChildItem(null, A, default, 0) -> refused",
        "lastChild(null) -> null",
        "childCount(null) -> 0",
        "insertChildItem(null, B, default, 0)",
        "rootItem -> <root>",
        "rootItem -> <root>",
        "setItemDestination(B, page 1 (1, 1))",
        "finishItem(B)",
        "lastChild(<root>) -> B",
        "insertItemAfter(B, C, 2)",
        "setItemDestination(C, page 2 (1, 1))",
        "finishItem(C)",
    };
    QCOMPARE(manager.calls, expected);
    QCOMPARE(manager.tree(), QStringList({ "B", "C" }));
}

void TestCatalogSaver::reports_data()
{
    QTest::addColumn<QByteArray>("result");
    QTest::addColumn<int>("document"); // 0 none, 1 without outline manager, 2 with one
    QTest::addColumn<QStringList>("refused");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("managerUsed");

    const QByteArray two = R"({"catalog": [{"title": "A", "page_index": 0}, {"title": "B", "page_index": 1}]})";
    // The document is null here as well, yet the message is about the catalog: that check has to
    // come before the document check.
    QTest::newRow("no catalog key, null document") << QByteArray("{}") << 0 << QStringList() << false
                                                   << "catalog result is empty" << false;
    QTest::newRow("empty catalog") << QByteArray(R"({"catalog": []})") << 2 << QStringList() << false
                                   << "catalog result is empty" << false;
    QTest::newRow("catalog not an array") << QByteArray(R"({"catalog": {"title": "A"}})") << 2 << QStringList() << false
                                          << "catalog result is empty" << false;
    QTest::newRow("null document") << two << 0 << QStringList() << false << "pdf document is null" << false;
    QTest::newRow("no outline manager") << two << 1 << QStringList() << false << "outline mgr is null" << false;
    // The manager was used, unlike in the rows above, but nothing was inserted, so success depends
    // on at least one item being written and not on a valid catalog alone.
    QTest::newRow("every item skipped") << QByteArray(R"({"catalog": [{"title": "A"}, {}]})") << 2 << QStringList()
                                        << false << "no outline item written" << true;
    QTest::newRow("every item refused") << two << 2 << QStringList({ "A", "B" }) << false << "no outline item written"
                                        << true;
    // A is refused and B goes in, which is enough for success with an empty message.
    QTest::newRow("one of two written") << two << 2 << QStringList({ "A" }) << true << QString() << true;
}

void TestCatalogSaver::reports()
{
    QFETCH(QByteArray, result);
    QFETCH(int, document);
    QFETCH(QStringList, refused);
    QFETCH(bool, success);
    QFETCH(QString, message);
    QFETCH(bool, managerUsed);

    RecordingOutlineManager manager;
    for (const QString& title : refused)
        manager.refused.insert(title);
    FakeDocument withManager(&manager);
    FakeDocument withoutManager(nullptr);
    INPdfDocument* target = document == 0 ? nullptr : document == 1 ? &withoutManager : &withManager;

    NPdfAIBMCatalogResultSaver saver;
    QSignalSpy finished(&saver, &NPdfAIBMCatalogResultSaver::saveFinished);
    saver.saveCatalog(target, json(result).toObject());

    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0), QVariantList({ success, message }));
    QCOMPARE(!manager.calls.isEmpty(), managerUsed);
    // Holds for the failing rows too, so an early return in the saver must not leave a reference
    // behind.
    QCOMPARE(manager.references, 0);
    if (!success)
        QVERIFY(manager.tree().isEmpty());
}

void TestCatalogSaver::makeDestination_data()
{
    QTest::addColumn<QByteArray>("box");
    QTest::addColumn<QByteArray>("size");
    QTest::addColumn<int>("rotate");
    QTest::addColumn<double>("left");
    QTest::addColumn<double>("top");

    QTest::newRow("A4 heading") << QByteArray(R"({"x1": 1440, "y1": 2000})") << QByteArray(R"({"height": 16838})") << 0
                                << 72.0 << 741.9;
    QTest::newRow("rotation does not change the arithmetic")
        << QByteArray(R"({"x1": 1440, "y1": 2000})") << QByteArray(R"({"height": 16838})") << 90 << 72.0 << 741.9;
    // An empty box or an empty size gives the fallback of 1 and 1. A non-empty one with missing
    // keys is calculated with zeros instead, as the later rows show.
    QTest::newRow("no box") << QByteArray("{}") << QByteArray(R"({"height": 16838})") << 0 << 1.0 << 1.0;
    QTest::newRow("no size") << QByteArray(R"({"x1": 1440, "y1": 2000})") << QByteArray("{}") << 0 << 1.0 << 1.0;
    // The missing height reads as 0, so top is (0 - 2000) / 20 = -100; negative results are not
    // clamped.
    QTest::newRow("size without height") << QByteArray(R"({"x1": 100, "y1": 2000})") << QByteArray(R"({"width": 5})")
                                         << 0 << 5.0 << -100.0;
    QTest::newRow("box without coordinates") << QByteArray(R"({"x2": 9})") << QByteArray(R"({"height": 400})") << 0
                                             << 0.0 << 20.0;
    // QJsonValue::toInt returns its default for a number that is not whole, so 10.5 and 2.5 become
    // 0 and top is 400 / 20 = 20.
    QTest::newRow("fractional coordinates read as 0")
        << QByteArray(R"({"x1": 10.5, "y1": 2.5})") << QByteArray(R"({"height": 400})") << 0 << 0.0 << 20.0;
    // 2147483647 + 10 exceeds the 32-bit range and wraps to -2147483639, which divided by 20 gives
    // -107374181.95. Widening the subtraction to 64 bits would change this result.
    QTest::newRow("difference wraps in 32 bits")
        << QByteArray(R"({"x1": 0, "y1": -10})") << QByteArray(R"({"height": 2147483647})") << 0 << 0.0
        << -107374181.95;
}

void TestCatalogSaver::makeDestination()
{
    QFETCH(QByteArray, box);
    QFETCH(QByteArray, size);
    QFETCH(int, rotate);
    QFETCH(double, left);
    QFETCH(double, top);

    NPdfAIBMCatalogResultSaver saver;
    const OutlineDestination d = saver.makeDestination(3, rotate, json(box).toObject(), json(size).toObject());
    // QCOMPARE needs the same type on both sides, hence the casts. Its float comparison uses a
    // relative tolerance, so an expected 0 is matched by 0 alone.
    QCOMPARE(d.left, float(left));
    QCOMPARE(d.top, float(top));
    // The fields the host owns keep the fixed values of a page destination.
    OutlineDestination expected = OutlineDestination::forPage(3);
    expected.left = d.left;
    expected.top = d.top;
    QCOMPARE(d.destType, 0);
    QCOMPARE(d.pageIndex, 3);
    QCOMPARE(d.viewMode, 0);
    QCOMPARE(d.zoomMode, 0);
    QCOMPARE(d.flags, 0);
    QCOMPARE(d.options, 0);
    QVERIFY(std::equal(std::begin(d.reserved), std::end(d.reserved), std::begin(expected.reserved)));
    // The comparison above relies on forPage, so one literal per array pins the actual value in
    // case forPage itself changes.
    QCOMPARE(d.reserved[0], -1);
    QVERIFY(std::equal(std::begin(d.fitParams), std::end(d.fitParams), std::begin(expected.fitParams)));
    QCOMPARE(d.fitParams[3], -1);
    QCOMPARE(d.rect, QRectF(0, 0, 0, 0));
}

// The guiless main creates a QCoreApplication, so the tests run without a display. The moc include
// below it is needed because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestCatalogSaver)
#include "tst_catalog_saver.moc"
