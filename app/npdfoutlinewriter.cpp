#include "npdfoutlinewriter.h"

#include "npdfpagegeometry.h"
#include "nsavefilepipeline.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <exception>

NPdfOutlineWriter::NPdfOutlineWriter(QPDF& pdf)
    : m_pdf(pdf)
{
}

bool NPdfOutlineWriter::hasNewBelow(const Node* node) const
{
    auto known = m_hasNewBelow.find(node);
    return known != m_hasNewBelow.end() && known->second;
}

// What an item's /Count counts: the descendants shown while it is open. Subtrees
// without new items keep the figure the file gives them.
long long NPdfOutlineWriter::visibleBelow(const Node* node) const
{
    long long visible = 0;
    for (const Node* child : node->children) {
        ++visible;
        if (!child->open)
            continue;
        if (!child->isNew && !hasNewBelow(child))
            visible += child->count > 0 ? child->count : 0;
        else
            visible += visibleBelow(child);
    }
    return visible;
}

QPDFObjectHandle NPdfOutlineWriter::objectOf(const Node* node) const
{
    auto created = m_created.find(node);
    if (created != m_created.end())
        return created->second;
    return node->object;
}

QPDFObjectHandle NPdfOutlineWriter::destinationFor(const Node* node)
{
    const std::vector<QPDFObjectHandle>& pages = m_pdf.getAllPages();
    if (node->pageIndex < 0 || node->pageIndex >= int(pages.size()))
        return QPDFObjectHandle::newNull();
    QPDFObjectHandle page = pages[size_t(node->pageIndex)];
    QPDFObjectHandle left = QPDFObjectHandle::newNull();
    QPDFObjectHandle top = QPDFObjectHandle::newNull();
    if (node->hasPoint) {
        const QPointF point = NPdfPageGeometry::fromPage(page).toUserSpace(QPointF(node->left, node->top));
        left = QPDFObjectHandle::newReal(point.x(), 2, true);
        top = QPDFObjectHandle::newReal(point.y(), 2, true);
    }
    QPDFObjectHandle dest = QPDFObjectHandle::newArray();
    dest.appendItem(page);
    dest.appendItem(QPDFObjectHandle::newName("/XYZ"));
    dest.appendItem(left);
    dest.appendItem(top);
    dest.appendItem(QPDFObjectHandle::newNull());
    return dest;
}

// Marks the nodes that have new items below them and creates the dictionaries of
// the new ones; returns through m_hasNewBelow.
void NPdfOutlineWriter::createObjects(const Node* node)
{
    bool below = false;
    for (const Node* child : node->children) {
        createObjects(child);
        if (child->isNew || hasNewBelow(child))
            below = true;
    }
    m_hasNewBelow[node] = below;
    if (!node->isNew || !node->parent)
        return;
    QPDFObjectHandle item = QPDFObjectHandle::newDictionary();
    // newUnicodeString picks PDFDocEncoding when the title fits, else UTF-16BE with
    // its byte-order mark; QPDFWriter escapes or hex-encodes CR bytes either way.
    item.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(node->title.toStdString()));
    QPDFObjectHandle dest = destinationFor(node);
    if (!dest.isNull())
        item.replaceKey("/Dest", dest);
    m_created[node] = m_pdf.makeIndirectObject(item);
}

void NPdfOutlineWriter::linkChildren(const Node* parent)
{
    QPDFObjectHandle parentObject = objectOf(parent);
    const std::vector<Node*>& children = parent->children;
    for (size_t i = 0; i < children.size(); ++i) {
        QPDFObjectHandle item = objectOf(children[i]);
        item.replaceKey("/Parent", parentObject);
        if (i > 0)
            item.replaceKey("/Prev", objectOf(children[i - 1]));
        else
            item.removeKey("/Prev");
        if (i + 1 < children.size())
            item.replaceKey("/Next", objectOf(children[i + 1]));
        else
            item.removeKey("/Next");
    }
    if (children.empty()) {
        parentObject.removeKey("/First");
        parentObject.removeKey("/Last");
    } else {
        parentObject.replaceKey("/First", objectOf(children.front()));
        parentObject.replaceKey("/Last", objectOf(children.back()));
    }
}

void NPdfOutlineWriter::update(const Node* node)
{
    if (!node->isNew && !hasNewBelow(node))
        return;
    bool newChild = false;
    for (const Node* child : node->children)
        newChild = newChild || child->isNew;
    if (newChild)
        linkChildren(node);
    QPDFObjectHandle object = objectOf(node);
    const long long visible = visibleBelow(node);
    if (visible == 0) {
        object.removeKey("/Count");
    } else {
        // The root counts the items shown at once; an item's sign says whether it
        // is shown open.
        const bool open = !node->parent || node->open;
        object.replaceKey("/Count", QPDFObjectHandle::newInteger(open ? visible : -visible));
    }
    for (const Node* child : node->children)
        update(child);
}

bool NPdfOutlineWriter::applyOutline(const NPdfOutlineManager& manager, QString* error)
{
    const Node* root = manager.root();
    if (!root || !manager.hasNewItems())
        return true;
    try {
        m_created.clear();
        m_hasNewBelow.clear();
        createObjects(root);
        QPDFObjectHandle existingRoot = root->object;
        if (!existingRoot.isInitialized() || existingRoot.isNull()) {
            QPDFObjectHandle outlines = QPDFObjectHandle::newDictionary();
            outlines.replaceKey("/Type", QPDFObjectHandle::newName("/Outlines"));
            outlines = m_pdf.makeIndirectObject(outlines);
            m_created[root] = outlines;
            m_pdf.getRoot().replaceKey("/Outlines", outlines);
        }
        update(root);
        return true;
    } catch (const std::exception& e) {
        if (error)
            *error = QString::fromStdString(e.what());
        return false;
    }
}

bool NPdfOutlineWriter::writeFile(const QString& path, QString* error)
{
    // Renaming a temporary file over a device or a pipe would replace the node
    // itself (as root, /dev/null); such a target is written to directly.
    const QFileInfo target(path);
    if (target.exists() && !target.isFile() && !target.isDir()) {
        QFile device(path);
        if (!device.open(QIODevice::WriteOnly)) {
            if (error)
                *error = device.errorString();
            return false;
        }
        try {
            NSaveFilePipeline pipeline(&device);
            QPDFWriter writer(m_pdf);
            writer.setOutputPipeline(&pipeline);
            writer.write();
        } catch (const std::exception& e) {
            if (error)
                *error = QString::fromStdString(e.what());
            return false;
        }
        return true;
    }

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    try {
        NSaveFilePipeline pipeline(&file);
        QPDFWriter writer(m_pdf);
        writer.setOutputPipeline(&pipeline);
        writer.write();
    } catch (const std::exception& e) {
        file.cancelWriting();
        if (error)
            *error = QString::fromStdString(e.what());
        return false;
    }
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}
