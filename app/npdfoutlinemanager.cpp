/*
 * Builds a bookmark tree in memory and lets a caller extend it through opaque handles. load()
 * turns the reader's entries into nodes below a root; the insert methods add nodes marked new,
 * which NPdfOutlineWriter later finds by walking down from root(). A non-null handle is checked
 * against the set that handOut() fills, so a node has to be handed out before a caller can refer
 * to it. load() belongs before the insertions because it discards the nodes and handles of an
 * earlier tree, and so does setPageCount() if page numbers are to be checked.
 */
#include "npdfoutlinemanager.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
constexpr long okResult = 0;
constexpr long noInterfaceResult = long(0x80004002L); // E_NOINTERFACE
}

NPdfOutlineManager::NPdfOutlineManager() = default;
NPdfOutlineManager::~NPdfOutlineManager() = default;

void NPdfOutlineManager::load(QPDFObjectHandle root, const std::vector<NPdfOutlineReader::Entry>& items)
{
    // Nodes, handles and the count of new items start afresh; the reference count and the page
    // count are kept. With a null root the items are ignored.
    m_nodes.clear();
    m_handedOut.clear();
    m_root = nullptr;
    m_newCount = 0;
    if (!root.isInitialized() || root.isNull())
        return;
    m_root = createNode(nullptr);
    m_root->object = root;
    m_root->open = true;
    loadChildren(m_root, items);
}

void NPdfOutlineManager::loadChildren(Node* parent, const std::vector<NPdfOutlineReader::Entry>& items)
{
    for (const NPdfOutlineReader::Entry& entry : items) {
        Node* node = createNode(parent);
        parent->children.push_back(node);
        node->title = entry.title;
        node->object = entry.object;
        node->count = entry.count;
        // A positive /Count means the item is shown open; a negative or absent one means closed.
        node->open = entry.count > 0;
        loadChildren(node, entry.children);
    }
}

// m_nodes owns the node, and unique_ptr keeps its address fixed while the vector grows, which the
// handles depend on. Only the upward link is set here; the caller still has to put the node into
// parent->children.
NPdfOutlineManager::Node* NPdfOutlineManager::createNode(Node* parent)
{
    m_nodes.push_back(std::make_unique<Node>());
    Node* node = m_nodes.back().get();
    node->parent = parent;
    return node;
}

// Looks the address up before casting, so an unknown pointer is not dereferenced.
NPdfOutlineManager::Node* NPdfOutlineManager::validNode(OutlineItem item) const
{
    if (!item || !m_handedOut.count(item))
        return nullptr;
    return static_cast<Node*>(item);
}

// An unknown handle gives null, not the root; a null handle also gives null while there is no root
// yet.
NPdfOutlineManager::Node* NPdfOutlineManager::parentNode(OutlineItem parent) const
{
    return parent ? validNode(parent) : m_root;
}

OutlineItem NPdfOutlineManager::handOut(Node* node)
{
    if (!node)
        return nullptr;
    node->handedOut = true;
    m_handedOut.insert(node);
    return node;
}

// A reference is taken only when the interface matches; for another or a null id, *object becomes
// null.
long NPdfOutlineManager::QueryInterface(const char* interfaceId, void** object)
{
    if (!object)
        return noInterfaceResult;
    if (interfaceId && std::strcmp(interfaceId, "INPdfOutlineManager") == 0) {
        *object = static_cast<INPdfOutlineManager*>(this);
        AddRef();
        return okResult;
    }
    *object = nullptr;
    return noInterfaceResult;
}

unsigned long NPdfOutlineManager::AddRef()
{
    return ++m_references;
}

unsigned long NPdfOutlineManager::Release()
{
    // An unbalanced Release must not wrap the count around.
    if (m_references > 0)
        --m_references;
    return m_references;
}

OutlineItem NPdfOutlineManager::insertItemAfter(OutlineItem sibling, const NWString& title, int pageIndex)
{
    Node* before = validNode(sibling);
    // The root has no siblings.
    if (!before || !before->parent)
        return nullptr;
    // A bookmark into a page the document lacks would lead nowhere.
    if (pageIndex >= 0 && !isPageInRange(pageIndex))
        return nullptr;
    Node* parent = before->parent;
    Node* node = createNode(parent);
    node->isNew = true;
    node->title = fromWideString(title);
    // Any negative index means "no destination" and is stored as -1.
    node->pageIndex = pageIndex >= 0 ? pageIndex : -1;
    // Callers append behind the last child, so look from the end.
    auto at = std::find(parent->children.rbegin(), parent->children.rend(), before);
    // base() of a reverse iterator points one past the element found: with children A, B, C and B
    // as the sibling, it points at C, so the new node lands between B and C.
    parent->children.insert(at.base(), node);
    ++m_newCount;
    return handOut(node);
}

OutlineItem NPdfOutlineManager::insertChildItem(OutlineItem parent, const NWString& title,
    const OutlineDestination* destination, int position)
{
    Node* under = nullptr;
    if (parent) {
        under = validNode(parent);
        if (!under)
            return nullptr;
    } else {
        // The first top-level insertion into a document without an outline makes the root. It has
        // no dictionary, which tells the writer to create /Outlines, and it is not counted in
        // m_newCount.
        if (!m_root) {
            m_root = createNode(nullptr);
            m_root->isNew = true;
            m_root->open = true;
        }
        under = m_root;
    }
    Node* node = createNode(under);
    node->isNew = true;
    node->title = fromWideString(title);
    // With 3 children, position 1 makes the item the second one, while 3, -1 and 7 each put it
    // last.
    const int count = int(under->children.size());
    // The caller passes childCount; anything outside the list appends.
    const int at = (position < 0 || position > count) ? count : position;
    under->children.insert(under->children.begin() + at, node);
    ++m_newCount;
    if (destination)
        setItemDestination(node, destination);
    return handOut(node);
}

void NPdfOutlineManager::finishItem(OutlineItem item)
{
    if (Node* node = validNode(item))
        node->finished = true;
}

// Null counts the top-level items; an unknown handle or a missing root gives 0.
int NPdfOutlineManager::childCount(OutlineItem parent)
{
    Node* node = parentNode(parent);
    return node ? int(node->children.size()) : 0;
}

// The child is handed out on the way, so the result can go straight into insertItemAfter().
OutlineItem NPdfOutlineManager::lastChild(OutlineItem parent)
{
    Node* node = parentNode(parent);
    if (!node || node->children.empty())
        return nullptr;
    return handOut(node->children.back());
}

OutlineItem NPdfOutlineManager::rootItem()
{
    return handOut(m_root);
}

int NPdfOutlineManager::isValidItem(OutlineItem item)
{
    return validNode(item) ? 1 : 0;
}

void NPdfOutlineManager::setItemDestination(OutlineItem item, const OutlineDestination* destination)
{
    Node* node = validNode(item);
    // Existing items keep the target the file gives them.
    if (!node || !node->isNew || !node->parent || !destination)
        return;
    // A page out of range becomes -1, for which the writer leaves out /Dest.
    node->pageIndex = isPageInRange(destination->pageIndex) ? destination->pageIndex : -1;
    // The point counts only as a pair: left 72 with top NaN drops both, and the writer then leaves
    // both open. The values are not in user space yet; the writer converts them with the page's
    // geometry.
    node->hasPoint = std::isfinite(destination->left) && std::isfinite(destination->top);
    node->left = node->hasPoint ? double(destination->left) : 0.0;
    node->top = node->hasPoint ? double(destination->top) : 0.0;
}

// Goes by m_nodes, so the order is that of creation, not of the tree. The root is left out even
// when it is new.
std::vector<const NPdfOutlineManager::Node*> NPdfOutlineManager::newItems() const
{
    std::vector<const Node*> items;
    for (const std::unique_ptr<Node>& node : m_nodes) {
        if (node->isNew && node->parent)
            items.push_back(node.get());
    }
    return items;
}

// Counts parent links: the root is 0, a top-level item 1, its child 2.
int NPdfOutlineManager::depthOf(const Node* node)
{
    int depth = 0;
    for (const Node* at = node; at && at->parent; at = at->parent)
        ++depth;
    return depth;
}

// Detaches each new node exactly one level too deep, together with its whole subtree. With
// maxDepth 2 and a new chain A > B > C > D, C has depth 3 and is detached, D goes with it, and the
// result is 2.
int NPdfOutlineManager::dropNewItemsDeeperThan(int maxDepth)
{
    int dropped = 0;
    std::vector<Node*> detached;
    for (const std::unique_ptr<Node>& node : m_nodes) {
        if (node->isNew && node->parent && depthOf(node.get()) == maxDepth + 1)
            detached.push_back(node.get());
    }
    // These nodes share one depth, so none lies below another and each still has its parent when
    // its turn comes.
    for (Node* node : detached) {
        std::vector<Node*>& siblings = node->parent->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
        // The node and everything below it leave the tree; the nodes themselves
        // live on with the manager, as every node does.
        std::vector<Node*> subtree { node };
        while (!subtree.empty()) {
            Node* at = subtree.back();
            subtree.pop_back();
            subtree.insert(subtree.end(), at->children.begin(), at->children.end());
            at->children.clear();
            // With no parent and isNew cleared, the node drops out of newItems() and
            // insertItemAfter() refuses it, although its handle stays in m_handedOut.
            at->parent = nullptr;
            if (at->isNew) {
                at->isNew = false;
                --m_newCount;
                ++dropped;
            }
        }
    }
    return dropped;
}
