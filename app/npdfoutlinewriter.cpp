#include "npdfoutlinewriter.h"

#include "npdfpagegeometry.h"
#include "npdfstopsignals.h"
#include "nsavefilepipeline.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
        const QPointF point
            = geometryOf(node->pageIndex, page, pages.size()).toUserSpace(QPointF(node->left, node->top));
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

NPdfPageGeometry NPdfOutlineWriter::geometryOf(int pageIndex, const QPDFObjectHandle& page, size_t pageCount)
{
    if (m_pageGeometries && m_pageGeometries->size() == pageCount)
        return (*m_pageGeometries)[size_t(pageIndex)];
    // Reading a page's boxes and rotation, inherited ones too, costs more than the rest
    // of a destination; headings share their pages.
    const auto known = m_readGeometries.find(pageIndex);
    if (known != m_readGeometries.end())
        return known->second;
    const NPdfPageGeometry geometry = NPdfPageGeometry::fromPage(page);
    m_readGeometries.emplace(pageIndex, geometry);
    return geometry;
}

void NPdfOutlineWriter::collectNew(const Node* node, std::vector<NPdfOutlineReader::Entry>& out)
{
    for (const Node* child : node->children) {
        if (!child->isNew) {
            collectNew(child, out);
            continue;
        }
        NPdfOutlineReader::Entry entry;
        entry.title = child->title;
        QPDFObjectHandle dest = destinationFor(child);
        if (!dest.isNull()) {
            entry.destination.pageIndex = child->pageIndex;
            entry.destination.fit = QStringLiteral("XYZ");
            if (dest.getArrayItem(2).isNumber()) {
                entry.destination.x = dest.getArrayItem(2).getNumericValue();
                entry.destination.y = dest.getArrayItem(3).getNumericValue();
            }
        }
        collectNew(child, entry.children);
        out.push_back(std::move(entry));
    }
}

std::vector<NPdfOutlineReader::Entry> NPdfOutlineWriter::newEntries(const NPdfOutlineManager& manager)
{
    std::vector<NPdfOutlineReader::Entry> entries;
    if (!manager.root())
        return entries;
    try {
        collectNew(manager.root(), entries);
    } catch (const std::exception&) {
        // A page tree qpdf cannot read leaves the items without destinations.
    }
    return entries;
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
    m_created[node] = makeIndirect(item);
    noteChange(m_created[node]);
}

QPDFObjectHandle NPdfOutlineWriter::makeIndirect(QPDFObjectHandle object)
{
    // qpdf numbers a new object only after it has visited every object of the file, which
    // on a large file takes longer than all the rest of the save. A document qpdf read
    // without repairing it has made no objects of its own, so the numbers after its
    // cross-reference table (and after those of earlier saves) are free.
    if (!m_nextObject || m_pdf.anyWarnings())
        return m_pdf.makeIndirectObject(object);
    if (*m_nextObject <= 0) {
        QPDFObjectHandle size = m_pdf.getTrailer().getKey("/Size");
        int next = size.isInteger() ? size.getIntValueAsInt() : 1;
        const std::map<QPDFObjGen, QPDFXRefEntry> xref = m_pdf.getXRefTable();
        if (!xref.empty())
            next = std::max(next, xref.rbegin()->first.getObj() + 1);
        *m_nextObject = std::max(1, next);
    }
    const QPDFObjGen number((*m_nextObject)++, 0);
    m_pdf.replaceObject(number, object);
    return m_pdf.getObject(number);
}

void NPdfOutlineWriter::noteChange(QPDFObjectHandle object)
{
    if (object.isIndirect())
        m_changed.insert(object.getObjGen());
    else
        m_directChange = true;
}

void NPdfOutlineWriter::linkChildren(const Node* parent)
{
    QPDFObjectHandle parentObject = objectOf(parent);
    noteChange(parentObject);
    const std::vector<Node*>& children = parent->children;
    for (size_t i = 0; i < children.size(); ++i) {
        QPDFObjectHandle item = objectOf(children[i]);
        noteChange(item);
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
    noteChange(object);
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
            outlines = makeIndirect(outlines);
            m_created[root] = outlines;
            noteChange(outlines);
            QPDFObjectHandle catalog = m_pdf.getRoot();
            noteChange(catalog);
            catalog.replaceKey("/Outlines", outlines);
            // Viewers open with the bookmarks shown unless the document asked for
            // some other panel.
            QPDFObjectHandle pageMode = catalog.getKey("/PageMode");
            if (m_showNewOutline && (!pageMode.isName() || pageMode.getName() == "/UseNone"))
                catalog.replaceKey("/PageMode", QPDFObjectHandle::newName("/UseOutlines"));
        }
        update(root);
        return true;
    } catch (const std::exception& e) {
        if (error)
            *error = QString::fromStdString(e.what());
        return false;
    }
}

bool NPdfOutlineWriter::writesInPlace(const QString& path)
{
    // Renaming a temporary file over a device or a pipe would replace the node
    // itself (as root, /dev/null); such a target is written to directly.
    const QFileInfo target(path);
    return isStandardOutput(path) || (target.exists() && !target.isFile() && !target.isDir());
}

QString NPdfOutlineWriter::checkWritable(const QString& path)
{
    if (isStandardOutput(path))
        return QString();
    const QFileInfo target(path);
    if (target.isDir())
        return QStringLiteral("it is a folder");
    if (writesInPlace(path))
        return target.isWritable() ? QString() : QStringLiteral("permission denied");
    const QFileInfo folder(target.absolutePath());
    if (!folder.isDir())
        return QStringLiteral("the folder %1 does not exist").arg(folder.absoluteFilePath());
    // The same kind of temporary file the write makes: it fails for the same
    // reasons (no write permission, a name too long, a file system that takes no
    // files such as /proc).
    QByteArray probe = QFile::encodeName(target.absoluteFilePath()) + ".XXXXXX";
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    ::close(fd);
    ::unlink(probe.constData());
    return QString();
}

bool NPdfOutlineWriter::writeTo(QFileDevice* device, QString* error)
{
    NSaveFilePipeline pipeline(device);
    pipeline.setStopPredicate(&NPdfStopSignals::stopPending);
    pipeline.setProgressHandler(m_progress);
    m_stopped = false;
    NPdfIncrementalUpdate update(m_pdf, m_source);
    for (const QPDFObjGen& object : m_changed)
        update.addChanged(object);
    for (const QPDFObjGen& object : m_dropped)
        update.addDropped(object);
    if (m_directChange)
        update.addDirectChange();
    m_wholeWriteReason.clear();
    const bool appendUpdate = update.prepare(&m_wholeWriteReason);
    try {
        if (appendUpdate) {
            update.write(pipeline);
        } else {
            QPDFWriter writer(m_pdf);
            writer.setOutputPipeline(&pipeline);
            // Streams go out as they came in: no decoding, no compressing again.
            writer.setStreamDataMode(qpdf_s_preserve);
            if (m_pdf.isLinearized())
                writer.setLinearization(true);
            writer.write();
        }
    } catch (const std::exception& e) {
        m_stopped = pipeline.stopped();
        if (error)
            *error = pipeline.failed() ? pipeline.errorString() : QString::fromStdString(e.what());
        return false;
    }
    if (pipeline.failed()) {
        m_stopped = pipeline.stopped();
        if (error)
            *error = pipeline.errorString();
        return false;
    }
    return true;
}

namespace {
// The permissions a new file gets: 0666 less the process's umask, read without
// changing it (umask() would, for a moment, for every thread).
mode_t newFileMode()
{
    QFile status(QStringLiteral("/proc/self/status"));
    mode_t mask = 022;
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint value = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    mask = mode_t(value);
            }
        }
    }
    return 0666 & ~mask;
}
}

bool NPdfOutlineWriter::writeFile(const QString& path, QString* error)
{
    if (isStandardOutput(path)) {
        QFile out;
        if (!out.open(STDOUT_FILENO, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle)) {
            if (error)
                *error = out.errorString();
            return false;
        }
        return writeTo(&out, error);
    }
    if (writesInPlace(path)) {
        QFile device(path);
        if (!device.open(QIODevice::WriteOnly)) {
            if (error)
                *error = device.errorString();
            return false;
        }
        return writeTo(&device, error);
    }

    const QFileInfo target(path);
    QTemporaryFile file(target.absoluteFilePath() + QStringLiteral(".XXXXXX"));
    if (!file.open()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    const QByteArray temporary = QFile::encodeName(file.fileName());
    // A second stop signal ends the process at once; the file must not stay.
    const int slot = NPdfStopSignals::addFileToRemove(temporary);
    bool written = writeTo(&file, error);
    if (written) {
        struct stat existing;
        const QByteArray targetName = QFile::encodeName(target.absoluteFilePath());
        const mode_t mode = ::stat(targetName.constData(), &existing) == 0 ? (existing.st_mode & 07777) : newFileMode();
        if (::fchmod(file.handle(), mode) != 0 || ::fsync(file.handle()) != 0
            || ::rename(temporary.constData(), targetName.constData()) != 0) {
            if (error)
                *error = QString::fromLocal8Bit(std::strerror(errno));
            written = false;
        } else {
            file.setAutoRemove(false);
        }
    }
    NPdfStopSignals::removeFileToRemove(slot);
    return written;
}
