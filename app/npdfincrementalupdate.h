#ifndef NPDFINCREMENTALUPDATE_H
#define NPDFINCREMENTALUPDATE_H

#include <QString>

#include <qpdf/QPDFObjGen.hh>

#include <set>
#include <string>
#include <vector>

class Pipeline;
class QPDF;

// Saves a document read from a file as that file's bytes, untouched, followed by an
// update: the objects that changed or are new, a cross-reference section of the kind
// the file's last one is (a table or a stream) whose /Prev leads to it, and the
// trailer. Only the few objects of a new outline are written, whatever the file's
// size. Documents an update would not serve are written whole by the caller instead:
// linearized files (an update would leave them no longer linearized), encrypted ones
// (new strings would have to be encrypted), files qpdf had to repair or that changed
// since they were read, and changes to objects that are not indirect.
class NPdfIncrementalUpdate {
public:
    // What a file was when it was read: an update must follow exactly those bytes.
    struct Source {
        QString path;
        qint64 size = -1;
        qint64 modifiedNs = 0;
        quint64 device = 0;
        quint64 inode = 0;
        bool isValid() const { return size >= 0; }
        static Source of(const QString& path);
    };

    NPdfIncrementalUpdate(QPDF& pdf, const Source& source);

    // The indirect objects to write again; new ones included. A direct object that
    // changed makes the update impossible (its holder is not known).
    void addChanged(const QPDFObjGen& object) { m_changed.insert(object); }
    void addDirectChange() { m_directChange = true; }
    // Indirect objects the document no longer has (the items of a dropped outline): the
    // update writes them as null, so that no reader finds their old values any more.
    // (A free entry would do the same, but qpdf warns about freed objects that were in
    // an object stream.)
    void addDropped(const QPDFObjGen& object) { m_dropped.insert(object); }

    // Reads the end of the source file: where its last cross-reference section starts and
    // which kind it is. False, with the reason, when the document must be written whole.
    bool prepare(QString* reason);
    // The source's bytes and the update, into sink. Throws what the sink throws.
    void write(Pipeline& sink);

private:
    enum class XRefKind { Table, Stream };
    // One entry of the new cross-reference section: an object written at offset.
    struct Entry {
        int number;
        int generation;
        qint64 offset;
    };

    std::string trailerEntries() const;
    std::string xrefTable(const std::vector<Entry>& entries, int size) const;
    std::string xrefStream(std::vector<Entry> entries, int size, qint64 offset) const;

    QPDF& m_pdf;
    Source m_source;
    std::set<QPDFObjGen> m_changed;
    std::set<QPDFObjGen> m_dropped;
    bool m_directChange = false;
    XRefKind m_kind = XRefKind::Table;
    qint64 m_lastXRef = -1;
    bool m_prepared = false;
};

#endif
