/*
 * Keeps an outline as a tree of nodes owned by their parents, with m_nodes as a flat list of the
 * same nodes for lookups and counts. Item handles are node addresses, and nodeOf() checks them
 * against that list before use. Insertions meet in insertNode(), and lines() turns the finished
 * tree into text that a test can compare. Nodes are not removed before the manager goes, so
 * handles stay valid that long.
 */
#include "recordingoutlinemanager.h"

#include <functional>

RecordingOutlineManager::RecordingOutlineManager() = default;
RecordingOutlineManager::~RecordingOutlineManager() = default;

long RecordingOutlineManager::QueryInterface(const char*, void** object)
{
    if (object)
        *object = nullptr;
    return -1;
}

unsigned long RecordingOutlineManager::AddRef()
{
    ++m_references;
    m_maxReferences = qMax(m_maxReferences, m_references);
    return unsigned(m_references);
}

// Deletes nothing at zero. The stored count may go negative, which lets references() show one
// release too many, while the returned value stops at 0.
unsigned long RecordingOutlineManager::Release()
{
    --m_references;
    return unsigned(qMax(m_references, 0));
}

RecordingOutlineManager::Node* RecordingOutlineManager::ensureRoot()
{
    if (!m_root)
        m_root = std::make_unique<Node>();
    return m_root.get();
}

// Compares addresses without reading through the pointer, so an unknown handle gives null.
RecordingOutlineManager::Node* RecordingOutlineManager::nodeOf(OutlineItem item) const
{
    auto* node = static_cast<Node*>(item);
    if (node && (node == m_root.get() || m_nodes.contains(node)))
        return node;
    return nullptr;
}

RecordingOutlineManager::Node* RecordingOutlineManager::insertNode(Node* parent, int position,
    const NWString& title, int pageIndex)
{
    if (m_refuseItems || !parent)
        return nullptr;
    auto node = std::make_unique<Node>();
    node->title = fromWideString(title);
    node->pageIndex = pageIndex;
    node->parent = parent;
    Node* raw = node.get();
    // Out-of-range positions are clamped: with two children, -1 becomes 0 and 9 becomes 2.
    position = qBound(0, position, int(parent->children.size()));
    parent->children.insert(parent->children.begin() + position, std::move(node));
    m_nodes.append(raw);
    return raw;
}

OutlineItem RecordingOutlineManager::insertItemAfter(OutlineItem sibling, const NWString& title, int pageIndex)
{
    Node* after = nodeOf(sibling);
    if (!after || after == m_root.get() || !after->parent)
        return nullptr;
    Node* parent = after->parent;
    int index = 0;
    // Needs no end check, because insertNode() puts a node among the children of the parent it
    // records.
    while (parent->children[size_t(index)].get() != after)
        ++index;
    return insertNode(parent, index + 1, title, pageIndex);
}

OutlineItem RecordingOutlineManager::insertChildItem(OutlineItem parent, const NWString& title,
    const OutlineDestination* destination, int position)
{
    // Tested before ensureRoot(), so a refused insertion does not leave a root behind.
    if (m_refuseItems)
        return nullptr;
    Node* parentNode = parent ? nodeOf(parent) : ensureRoot();
    // Takes just the page from the destination. The point stays unset, and lines() prints "-",
    // until setItemDestination() is called.
    Node* node = insertNode(parentNode, position, title, destination ? destination->pageIndex : -1);
    return node;
}

void RecordingOutlineManager::finishItem(OutlineItem item)
{
    if (Node* node = nodeOf(item))
        node->finished = true;
}

// A null parent stands for the root, which is not created here; no root or an unknown handle
// counts as 0 children.
int RecordingOutlineManager::childCount(OutlineItem parent)
{
    Node* node = parent ? nodeOf(parent) : m_root.get();
    return node ? int(node->children.size()) : 0;
}

OutlineItem RecordingOutlineManager::lastChild(OutlineItem parent)
{
    Node* node = parent ? nodeOf(parent) : m_root.get();
    if (!node || node->children.empty())
        return nullptr;
    return node->children.back().get();
}

OutlineItem RecordingOutlineManager::rootItem()
{
    return m_root.get();
}

// The root is a known node but does not count as an item.
int RecordingOutlineManager::isValidItem(OutlineItem item)
{
    Node* node = nodeOf(item);
    return node && node != m_root.get() ? 1 : 0;
}

void RecordingOutlineManager::setItemDestination(OutlineItem item, const OutlineDestination* destination)
{
    Node* node = nodeOf(item);
    if (!node || !destination)
        return;
    node->hasDestination = true;
    node->destination = *destination;
    node->pageIndex = destination->pageIndex;
}

void RecordingOutlineManager::addExistingTopLevelItem(const QString& title, int pageIndex)
{
    Node* root = ensureRoot();
    Node* node = insertNode(root, int(root->children.size()), toWideString(title), pageIndex);
    node->finished = true;
}

QStringList RecordingOutlineManager::lines() const
{
    QStringList result;
    // A std::function, so that the lambda can call itself. The root is not printed; its children
    // have depth 1.
    std::function<void(const Node*, int)> walk = [&](const Node* parent, int depth) {
        for (const auto& child : parent->children) {
            QString point = QStringLiteral("-");
            if (child->hasDestination) {
                point = QStringLiteral("(%1, %2)")
                            .arg(double(child->destination.left), 0, 'f', 1)
                            .arg(double(child->destination.top), 0, 'f', 1);
            }
            result.append(QStringLiteral("%1 %2 p%3 %4").arg(depth).arg(child->title).arg(child->pageIndex).arg(point));
            walk(child.get(), depth + 1);
        }
    };
    if (m_root)
        walk(m_root.get(), 1);
    return result;
}

int RecordingOutlineManager::itemCount() const
{
    return m_nodes.size();
}

int RecordingOutlineManager::unfinishedItemCount() const
{
    int count = 0;
    for (const Node* node : m_nodes) {
        if (!node->finished)
            ++count;
    }
    return count;
}
