#ifndef NPDFOUTLINEWRITER_H
#define NPDFOUTLINEWRITER_H

#include "npdfincrementalupdate.h"
#include "npdfoutlinemanager.h"
#include "npdfpagegeometry.h"

#include <QString>

#include <functional>
#include <map>
#include <set>
#include <vector>

class QFileDevice;

class QPDF;

// Puts an outline manager's new items into a PDF's object graph and writes the
// document to a file. Existing items stay as they are; only the sibling links
// around new items and the /Count of their ancestors change. Destinations are
// [page /XYZ left top null] in the page's default user space, the manager's
// displayed-page point mapped back through /Rotate and the visible box.
class NPdfOutlineWriter {
public:
    explicit NPdfOutlineWriter(QPDF& pdf);

    // Whether a document that gets its first outline here also gets /PageMode
    // /UseOutlines, so that viewers open with the bookmarks shown (default: yes).
    void setShowNewOutline(bool show) { m_showNewOutline = show; }
    // The file the document was read from. With it, writeFile appends an update of the
    // changed objects to that file's bytes where the document allows (see
    // NPdfIncrementalUpdate), instead of writing every object anew.
    void setSource(const NPdfIncrementalUpdate::Source& source) { m_source = source; }
    // Where the numbers of new objects come from, shared by every save of one document
    // (0: not known yet, found from the file's cross-reference table).
    void setNewObjectNumbers(int* next) { m_nextObject = next; }
    // An object changed outside this writer, to be written with the outline.
    void addChangedObject(QPDFObjectHandle object) { noteChange(object); }
    // An object the document dropped (an item of its old outline).
    void addDroppedObject(const QPDFObjGen& object) { m_dropped.insert(object); }
    // Why the last writeFile wrote the document whole; empty when it appended an update.
    QString wholeWriteReason() const { return m_wholeWriteReason; }
    // Told the bytes written so far while writeFile runs.
    void setProgressHandler(std::function<void(qint64 bytes)> handler) { m_progress = std::move(handler); }
    // How the pages are displayed, by index, when the caller read that beforehand; used
    // when it covers every page. Otherwise each page is read once, when an item first
    // points to it.
    void setPageGeometries(const std::vector<NPdfPageGeometry>* geometries) { m_pageGeometries = geometries; }

    // The manager's new items as the outline reader would read them back once
    // written: titles, pages and destination points in default user space.
    std::vector<NPdfOutlineReader::Entry> newEntries(const NPdfOutlineManager& manager);

    // False with a message when qpdf refuses (a damaged file, for example).
    bool applyOutline(const NPdfOutlineManager& manager, QString* error);
    // Writes through a temporary file in the target's folder that replaces the
    // target only when complete; on failure no file is left behind. "-" is the
    // standard output; a device or a pipe is written to in place. A linearized
    // document stays linearized, an encrypted one keeps its encryption. A stop
    // signal aborts the write (stopped() tells).
    bool writeFile(const QString& path, QString* error);
    bool stopped() const { return m_stopped; }

    // Whether writeFile(path) writes to the standard output.
    static bool isStandardOutput(const QString& path) { return path == QLatin1String("-"); }
    // Whether writeFile(path) writes in place rather than through a temporary file.
    static bool writesInPlace(const QString& path);
    // The checks writeFile's first steps would fail, made before any work: the
    // folder exists and takes a new file of this name. Creates and removes a probe
    // file there. Empty when fine, else the reason.
    static QString checkWritable(const QString& path);

private:
    using Node = NPdfOutlineManager::Node;

    void collectNew(const Node* node, std::vector<NPdfOutlineReader::Entry>& out);
    void createObjects(const Node* node);
    QPDFObjectHandle objectOf(const Node* node) const;
    QPDFObjectHandle destinationFor(const Node* node);
    NPdfPageGeometry geometryOf(int pageIndex, const QPDFObjectHandle& page, size_t pageCount);
    void update(const Node* node);
    void linkChildren(const Node* parent);
    bool hasNewBelow(const Node* node) const;
    long long visibleBelow(const Node* node) const;

    void noteChange(QPDFObjectHandle object);
    QPDFObjectHandle makeIndirect(QPDFObjectHandle object);
    bool writeTo(QFileDevice* device, QString* error);

    QPDF& m_pdf;
    bool m_showNewOutline = true;
    bool m_stopped = false;
    std::function<void(qint64)> m_progress;
    std::map<const Node*, QPDFObjectHandle> m_created;
    std::map<const Node*, bool> m_hasNewBelow;
    NPdfIncrementalUpdate::Source m_source;
    std::set<QPDFObjGen> m_changed;
    std::set<QPDFObjGen> m_dropped;
    bool m_directChange = false;
    int* m_nextObject = nullptr;
    QString m_wholeWriteReason;
    const std::vector<NPdfPageGeometry>* m_pageGeometries = nullptr;
    std::map<int, NPdfPageGeometry> m_readGeometries;
};

#endif
