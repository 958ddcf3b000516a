#include "catalog/npdfaibmcataloggenerator.h"

#include "catalog/npdfaibmcompactjson.h"
#include "npdfaibmhostfunctions.h"

#include <QJsonValue>
#include <QVector>

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace {

const QString kWrappedVersion = QStringLiteral("1.0.0");

bool isWrappedLayout(const QJsonObject& ndc)
{
    return ndc.value(QLatin1String("version")).toString() == kWrappedVersion;
}

QString joinRunTexts(const QJsonArray& runs, QString title = QString())
{
    for (const QJsonValue& run : runs)
        title += run.toObject().value(QLatin1String("text")).toString();
    return title;
}

// Integer value of a block id as the catalog orders it: decimal, 32-bit, and 0 for
// anything that is not a decimal integer.
int idValue(const QString& id)
{
    return id.toInt();
}

QString levelKey(int level)
{
    return QStringLiteral("catalog_h%1").arg(level);
}

// Nests the id lists of consecutive levels. Every id is converted once, and the
// children of a heading are found by binary search on the next level's sorted
// list instead of a walk over all of it. The children of the heading at position
// i depend only on its level and i (its own id and the id after it bound them), so
// each such list is built once and reused wherever the heading appears again.
class CatalogLevelBuilder {
public:
    // Makes the item of a heading from its id, level and children.
    using ItemMaker = std::function<QJsonObject(const QString& id, int level, const QJsonArray& children)>;

    CatalogLevelBuilder(const NPdfAIBMCatalogGenerator::TagIdMap& tagIdMap, int firstLevel, ItemMaker makeItem = {})
        : m_firstLevel(firstLevel)
        , m_makeItem(makeItem ? std::move(makeItem) : ItemMaker(&bareItem))
    {
        for (int level = firstLevel;; ++level) {
            const auto entry = tagIdMap.constFind(levelKey(level));
            if (entry == tagIdMap.constEnd())
                break;
            Level list;
            list.ids = entry.value();
            list.values.reserve(list.ids.size());
            for (const QString& id : list.ids)
                list.values.push_back(idValue(id));
            list.sorted = std::is_sorted(list.values.begin(), list.values.end());
            list.childrenBuilt.assign(size_t(list.ids.size()), false);
            list.children.resize(list.ids.size());
            m_levels.push_back(std::move(list));
            if (level == std::numeric_limits<int>::max())
                break;
        }
    }

    void appendLevel(size_t depth, bool hasLower, int lower, bool hasUpper, int upper, QJsonArray& output)
    {
        if (depth >= m_levels.size())
            return;
        const Level& list = m_levels[depth];
        const int count = list.ids.size();
        int begin = 0;
        int end = count;
        // An unsorted list (only possible when the map was not made by buildTagIdMap)
        // is walked in full, which gives the same items.
        if (list.sorted) {
            if (hasLower)
                begin = int(std::lower_bound(list.values.begin(), list.values.end(), lower) - list.values.begin());
            if (hasUpper)
                end = int(std::upper_bound(list.values.begin(), list.values.end(), upper) - list.values.begin());
        }
        const int level = m_firstLevel + int(depth);
        for (int i = begin; i < end; ++i) {
            const QString& id = list.ids.at(i);
            if (id.isEmpty())
                continue;
            if (!list.sorted && ((hasLower && list.values[i] < lower) || (hasUpper && list.values[i] > upper)))
                continue;
            output.append(m_makeItem(id, level, childrenOf(depth, i)));
        }
    }

    // How many items appendLevel(0, ...) would make, repeated subtrees counted each
    // time they appear, without making them; any count above limit reads as limit + 1.
    // Works from the deepest level up: the size of the subtree under each position,
    // then prefix sums that give the size of any range of positions at once.
    quint64 itemCount(bool hasLower, int lower, bool hasUpper, int upper, quint64 limit)
    {
        const quint64 cap = limit + 1;
        for (size_t depth = m_levels.size(); depth-- > 0;) {
            Level& list = m_levels[depth];
            list.prefix.assign(size_t(list.ids.size()) + 1, 0);
            for (int i = 0; i < list.ids.size(); ++i) {
                quint64 subtree = 0;
                if (!list.ids.at(i).isEmpty()) {
                    const bool hasNext = i + 1 < list.ids.size() && !list.ids.at(i + 1).isEmpty();
                    const int next = hasNext ? list.values[size_t(i) + 1] : 0;
                    subtree = std::min(cap, 1 + rangeCount(depth + 1, true, list.values[size_t(i)], hasNext, next, cap));
                }
                // At most 2^31 terms of at most cap each: no overflow.
                list.prefix[size_t(i) + 1] = list.prefix[size_t(i)] + subtree;
            }
        }
        return rangeCount(0, hasLower, lower, hasUpper, upper, cap);
    }

private:
    static QJsonObject bareItem(const QString& id, int level, const QJsonArray& children)
    {
        return NPdfAIBMCompactJson::object({ { QLatin1String("children"), children }, { QLatin1String("id"), id },
            { QLatin1String("level"), level } });
    }

    struct Level {
        QStringList ids;
        std::vector<int> values;
        bool sorted = true;
        std::vector<bool> childrenBuilt;
        QVector<QJsonArray> children;
        std::vector<quint64> prefix; // prefix[i]: items under positions 0 .. i-1, each with its subtree
    };

    quint64 rangeCount(size_t depth, bool hasLower, int lower, bool hasUpper, int upper, quint64 cap) const
    {
        if (depth >= m_levels.size())
            return 0;
        const Level& list = m_levels[depth];
        const auto subtree = [&list](size_t i) { return list.prefix[i + 1] - list.prefix[i]; };
        quint64 total = 0;
        if (list.sorted) {
            const size_t begin = hasLower
                ? size_t(std::lower_bound(list.values.begin(), list.values.end(), lower) - list.values.begin())
                : 0;
            const size_t end = hasUpper
                ? size_t(std::upper_bound(list.values.begin(), list.values.end(), upper) - list.values.begin())
                : list.values.size();
            total = begin < end ? list.prefix[end] - list.prefix[begin] : 0;
        } else {
            for (size_t i = 0; i < list.values.size(); ++i)
                if (!(hasLower && list.values[i] < lower) && !(hasUpper && list.values[i] > upper))
                    total += subtree(i);
        }
        return std::min(cap, total);
    }

    QJsonArray childrenOf(size_t depth, int position)
    {
        if (depth + 1 >= m_levels.size())
            return QJsonArray();
        if (m_levels[depth].childrenBuilt[size_t(position)])
            return m_levels[depth].children.at(position);
        const Level& list = m_levels[depth];
        // The next id comes from the whole list, whether or not it was in range; an
        // empty one leaves the range open at the top.
        const bool hasNext = position + 1 < list.ids.size() && !list.ids.at(position + 1).isEmpty();
        const int next = hasNext ? list.values[size_t(position) + 1] : 0;
        QJsonArray children;
        appendLevel(depth + 1, !list.ids.at(position).isEmpty(), list.values[size_t(position)], hasNext, next,
            children);
        m_levels[depth].childrenBuilt[size_t(position)] = true;
        m_levels[depth].children[position] = children;
        return children;
    }

    int m_firstLevel;
    ItemMaker m_makeItem;
    std::vector<Level> m_levels;
};

} // namespace

NPdfAIBMCatalogGenerator::NPdfAIBMCatalogGenerator(QObject* parent)
    : QObject(parent)
{
}

NPdfAIBMCatalogGenerator::~NPdfAIBMCatalogGenerator() = default;

const QStringList& NPdfAIBMCatalogGenerator::headingTags()
{
    static const QStringList tags = { QStringLiteral("catalog_h1"), QStringLiteral("catalog_h2"),
        QStringLiteral("catalog_h3"), QStringLiteral("catalog_h4"), QStringLiteral("catalog_h5") };
    return tags;
}

QSet<QString> NPdfAIBMCatalogGenerator::headingIds(const QJsonArray& formattingData)
{
    NPdfAIBMCatalogGenerator generator;
    QSet<QString> ids;
    for (const QJsonValue& entry : generator.filterCatalogFormats(formattingData)) {
        for (const QJsonValue& id : entry.toObject().value(QLatin1String("ids")).toArray()) {
            const QString text = id.toString();
            if (!text.isEmpty())
                ids.insert(text);
        }
    }
    return ids;
}

QJsonObject NPdfAIBMCatalogGenerator::generateCatalog(const QJsonObject& ndc, const QJsonArray& formattingData)
{
    const QJsonArray pageProps = parsePageProps(ndc);
    if (pageProps.isEmpty()) {
        writeLog(QStringLiteral("ndc page props is emprty"));
        return QJsonObject();
    }
    // Whether there is any block first; the blocks themselves follow once the headings are known.
    BlockFilter anyBlock;
    anyBlock.firstOnly = true;
    parseBlocks(ndc, anyBlock);
    if (!anyBlock.anyBlock) {
        writeLog(QStringLiteral("ndc blocks is emprty"));
        return QJsonObject();
    }
    const QJsonArray headingEntries = filterCatalogFormats(formattingData);
    if (headingEntries.isEmpty()) {
        writeLog(QStringLiteral("catalog tag is emprty"));
        return QJsonObject();
    }
    const TagIdMap tagIdMap = buildTagIdMap(headingEntries);
    if (tagIdMap.isEmpty()) {
        writeLog(QStringLiteral("catalog id is emprty"));
        return QJsonObject();
    }
    // Repeated ids nest into each other, so a few hundred bytes of formatting data can
    // describe millions of items; the host would stall and run out of memory making them.
    const quint64 items = catalogItemCount(tagIdMap, kMaxCatalogItems);
    if (items > kMaxCatalogItems) {
        writeLog(QStringLiteral("catalog has more than %1 items: not made").arg(kMaxCatalogItems));
        return QJsonObject();
    }

    // One walk over the document's blocks finds the blocks of the headings, and each item
    // is then made whole at once: no bare items filled afterwards, no record of every
    // block held beside the document.
    BlockIndex headingBlocks;
    int headingCount = 0;
    for (const QStringList& ids : tagIdMap)
        headingCount += ids.size();
    headingBlocks.reserve(headingCount);
    for (const QStringList& ids : tagIdMap) {
        for (const QString& id : ids) {
            if (!id.isEmpty())
                headingBlocks.insert(id, QJsonObject());
        }
    }
    BlockFilter headings;
    headings.wanted = &headingBlocks;
    parseBlocks(ndc, headings);
    const bool flat = headings.flat;
    const bool wrapped = headings.wrapped;
    QJsonArray catalog;
    {
        const NPdfAIBMCompactJson::Shape itemShape { QLatin1String("bounding_box"), QLatin1String("children"),
            QLatin1String("id"), QLatin1String("level"), QLatin1String("page_index"), QLatin1String("rotate"),
            QLatin1String("size"), QLatin1String("title") };
        CatalogLevelBuilder builder(tagIdMap, 1, [&](const QString& id, int level, const QJsonArray& children) {
            // An empty entry: no block of that id.
            const QJsonObject block = headingBlocks.value(id);
            const QJsonValue title = !flat ? block.value(QLatin1String("title"))
                : block.isEmpty()          ? QJsonValue(QJsonValue::Undefined)
                                           : QJsonValue(titleOf(block, wrapped));
            const HeadingData data = headingData(block, title, pageProps);
            return itemShape.object(
                { data.box, children, id, level, data.page, data.rotate, data.size, data.title });
        });
        builder.appendLevel(0, false, 0, false, 0, catalog);
    }

    QJsonObject result;
    result.insert(QLatin1String("catalog"), catalog);
    return result;
}

NPdfAIBMCatalogGenerator::HeadingData NPdfAIBMCatalogGenerator::headingData(
    const QJsonObject& record, const QJsonValue& title, const QJsonArray& pageProps)
{
    HeadingData data;
    data.box = record.value(QLatin1String("bounding_box"));
    data.page = record.value(QLatin1String("page_index"));
    data.title = title;
    const int page = data.page.toInt(0);
    data.onPage = page >= 0 && page < pageProps.size();
    if (data.onPage) {
        const QJsonObject pageProp = pageProps.at(page).toObject();
        data.rotate = pageProp.value(QLatin1String("rotate"));
        data.size = pageProp.value(QLatin1String("size"));
    }
    return data;
}

QJsonArray NPdfAIBMCatalogGenerator::parsePageProps(const QJsonObject& ndc) const
{
    QJsonObject prop;
    if (isWrappedLayout(ndc)) {
        const QJsonObject doc = ndc.value(QLatin1String("doc")).toObject();
        if (doc.isEmpty())
            return QJsonArray();
        prop = doc.value(QLatin1String("prop")).toObject();
    } else {
        prop = ndc.value(QLatin1String("prop")).toObject();
    }
    if (prop.isEmpty())
        return QJsonArray();
    return prop.value(QLatin1String("page_props")).toArray();
}

NPdfAIBMCatalogGenerator::BlockIndex NPdfAIBMCatalogGenerator::parseBlocks(const QJsonObject& ndc) const
{
    BlockFilter all;
    return parseBlocks(ndc, all);
}

NPdfAIBMCatalogGenerator::BlockIndex NPdfAIBMCatalogGenerator::parseBlocks(const QJsonObject& ndc, BlockFilter& filter) const
{
    BlockIndex index;
    const QString version = ndc.value(QLatin1String("version")).toString();
    QJsonObject tree;
    if (version == kWrappedVersion) {
        const QJsonObject doc = ndc.value(QLatin1String("doc")).toObject();
        if (doc.isEmpty())
            return index;
        tree = doc.value(QLatin1String("tree")).toObject();
    } else {
        tree = ndc.value(QLatin1String("tree")).toObject();
    }
    if (tree.isEmpty())
        return index;

    const QJsonArray blocks = tree.value(QLatin1String("blocks")).toArray();
    filter.flat = !blocks.isEmpty();
    filter.wrapped = version == kWrappedVersion;
    if (filter.flat)
        parseFlatBlocks(blocks, version, index, filter);
    else
        parseTreeNodes(tree.value(QLatin1String("children")).toArray(), index, filter);
    return index;
}

void NPdfAIBMCatalogGenerator::parseFlatBlocks(const QJsonArray& blocks, const QString& version, BlockIndex& index) const
{
    BlockFilter all;
    parseFlatBlocks(blocks, version, index, all);
}

void NPdfAIBMCatalogGenerator::parseFlatBlocks(
    const QJsonArray& blocks, const QString& version, BlockIndex& index, BlockFilter& filter) const
{
    const bool wrapped = version == kWrappedVersion;
    for (const QJsonValue& value : blocks) {
        const QJsonObject block = value.toObject();
        const QString id = block.value(QLatin1String("id")).toString();
        if (id.isEmpty())
            continue;
        filter.anyBlock = true;
        if (filter.firstOnly)
            return;
        if (filter.wanted) {
            const auto slot = filter.wanted->find(id);
            if (slot != filter.wanted->end())
                slot.value() = block;
            continue;
        }
        index.insert(id, recordOf(block, wrapped));
    }
}

QString NPdfAIBMCatalogGenerator::titleOf(const QJsonObject& block, bool wrapped)
{
    return joinRunTexts(wrapped
            ? block.value(QLatin1String("runs")).toArray()
            : block.value(QLatin1String("para")).toObject().value(QLatin1String("runs")).toArray());
}

QJsonObject NPdfAIBMCatalogGenerator::recordOf(const QJsonObject& block, bool wrapped)
{
    // An undefined value leaves no key, so a block without a box gets a record without one.
    return NPdfAIBMCompactJson::object({ { QLatin1String("bounding_box"), block.value(QLatin1String("bounding_box")) },
        { QLatin1String("page_index"), block.value(QLatin1String("page_index")) },
        { QLatin1String("title"), titleOf(block, wrapped) } });
}

void NPdfAIBMCatalogGenerator::parseTreeNodes(const QJsonArray& nodes, BlockIndex& index) const
{
    BlockFilter all;
    parseTreeNodes(nodes, index, all);
}

void NPdfAIBMCatalogGenerator::parseTreeNodes(const QJsonArray& nodes, BlockIndex& index, BlockFilter& filter) const
{
    for (const QJsonValue& nodeValue : nodes) {
        const QJsonObject node = nodeValue.toObject();
        const QJsonArray treeBlocks = node.value(QLatin1String("blocks")).toArray();
        for (const QJsonValue& blockValue : treeBlocks) {
            const QJsonObject block = blockValue.toObject();
            filter.anyBlock = true;
            if (filter.firstOnly)
                return;
            const QJsonArray textBlocks
                = block.value(QLatin1String("textbox")).toObject().value(QLatin1String("blocks")).toArray();
            // The last text box block names the whole block, even when it has no id.
            const QString id = textBlocks.isEmpty()
                ? QString()
                : textBlocks.at(textBlocks.size() - 1).toObject().value(QLatin1String("id")).toString();
            const auto slot = filter.wanted ? filter.wanted->find(id) : BlockIndex::iterator();
            if (filter.wanted && slot == filter.wanted->end())
                continue;
            QString title;
            for (const QJsonValue& textValue : textBlocks)
                title = joinRunTexts(
                    textValue.toObject().value(QLatin1String("para")).toObject().value(QLatin1String("runs")).toArray(),
                    title);
            const QJsonObject record = NPdfAIBMCompactJson::object(
                { { QLatin1String("bounding_box"), block.value(QLatin1String("bounding_box")) },
                    { QLatin1String("page_index"), block.value(QLatin1String("page_index")) },
                    { QLatin1String("title"), title } });
            if (filter.wanted)
                slot.value() = record;
            else
                index.insert(id, record);
        }
        const QJsonArray children = node.value(QLatin1String("children")).toArray();
        if (!children.isEmpty()) {
            parseTreeNodes(children, index, filter);
            if (filter.firstOnly && filter.anyBlock)
                return;
        }
    }
}

QJsonArray NPdfAIBMCatalogGenerator::filterCatalogFormats(const QJsonArray& formattingData) const
{
    QJsonArray headingEntries;
    for (const QJsonValue& value : formattingData) {
        if (isCatalogTag(value.toObject()))
            headingEntries.append(value);
    }
    return headingEntries;
}

bool NPdfAIBMCatalogGenerator::isCatalogTag(const QJsonObject& entry) const
{
    const QString tag = entry.value(QLatin1String("tag_code")).toString();
    if (tag.isEmpty())
        return false;
    return headingTags().contains(tag, Qt::CaseSensitive);
}

NPdfAIBMCatalogGenerator::TagIdMap NPdfAIBMCatalogGenerator::buildTagIdMap(const QJsonArray& headingEntries) const
{
    // Merging each entry's sorted list into the stored one, stored ids first on equal
    // values, gives exactly the stable sort of all the tag's ids in entry order. One
    // sort at the end keeps many small entries of one tag from costing a merge each.
    using ValuedId = std::pair<int, QString>;
    QMap<QString, std::vector<ValuedId>> collected;
    for (const QJsonValue& value : headingEntries) {
        const QJsonObject entry = value.toObject();
        const QJsonArray ids = entry.value(QLatin1String("ids")).toArray();
        if (ids.isEmpty())
            continue;
        std::vector<ValuedId>& list = collected[entry.value(QLatin1String("tag_code")).toString()];
        list.reserve(list.size() + size_t(ids.size()));
        for (const QJsonValue& id : ids) {
            const QString text = id.toString();
            list.emplace_back(idValue(text), text);
        }
    }

    TagIdMap tagIdMap;
    for (auto it = collected.begin(); it != collected.end(); ++it) {
        std::vector<ValuedId>& list = it.value();
        std::stable_sort(list.begin(), list.end(),
            [](const ValuedId& left, const ValuedId& right) { return left.first < right.first; });
        QStringList ids;
        ids.reserve(int(list.size()));
        for (ValuedId& id : list)
            ids.append(std::move(id.second));
        tagIdMap.insert(it.key(), ids);
    }
    return tagIdMap;
}

void NPdfAIBMCatalogGenerator::buildCatalogLevel(const QString& lowerBound, const QString& upperBound,
    QJsonArray& output, const TagIdMap& tagIdMap, int level) const
{
    CatalogLevelBuilder builder(tagIdMap, level);
    builder.appendLevel(0, !lowerBound.isEmpty(), idValue(lowerBound), !upperBound.isEmpty(), idValue(upperBound),
        output);
}

quint64 NPdfAIBMCatalogGenerator::catalogItemCount(const TagIdMap& tagIdMap, quint64 limit) const
{
    CatalogLevelBuilder builder(tagIdMap, 1);
    return builder.itemCount(false, 0, false, 0, limit);
}

void NPdfAIBMCatalogGenerator::fillCatalogItems(
    QJsonArray& items, const QJsonArray& pageProps, const BlockIndex& blockIndex) const
{
    for (int i = 0; i < items.size(); ++i) {
        QJsonObject item = items.at(i).toObject();
        const QJsonObject record = blockIndex.value(item.value(QLatin1String("id")).toString());
        const HeadingData data = headingData(record, record.value(QLatin1String("title")), pageProps);
        item.insert(QLatin1String("bounding_box"), data.box);
        item.insert(QLatin1String("page_index"), data.page);
        item.insert(QLatin1String("title"), data.title);
        if (data.onPage) {
            item.insert(QLatin1String("rotate"), data.rotate);
            item.insert(QLatin1String("size"), data.size);
        }
        QJsonArray children = item.value(QLatin1String("children")).toArray();
        fillCatalogItems(children, pageProps, blockIndex);
        item.insert(QLatin1String("children"), children);
        items.replace(i, item);
    }
}
