#ifndef NPDFDOCUMENT_H
#define NPDFDOCUMENT_H

#include "inpdfdocument.h"
#include "npdfincrementalupdate.h"
#include "npdfoutlinemanager.h"
#include "npdfpagegeometry.h"

#include <QString>

#include <functional>
#include <set>
#include <memory>
#include <vector>

class QPDF;

// The PDF document the command-line host offers to the module: a file opened
// read-only with qpdf, with an outline manager that starts from its outline.
// The file itself is never written; save() writes the document with its new
// outline items to another path.
class NPdfDocument : public INPdfDocument {
public:
    NPdfDocument();
    ~NPdfDocument();
    NPdfDocument(const NPdfDocument&) = delete;
    NPdfDocument& operator=(const NPdfDocument&) = delete;

    // False with a message when the file cannot be read as a PDF. password opens
    // an encrypted file (its user or owner password). Only the file's structure is read
    // here; what the outline manager starts from comes with readOutline().
    bool open(const QString& path, QString* error, const QString& password = QString());
    // Reads the document's outline and page count for the outline manager, once: the
    // first use of the manager does, and a caller with time to spare (while the service
    // recognises) does beforehand. False, with the reason, when qpdf cannot read them.
    bool readOutline(QString* error = nullptr);
    // Reads how every page is displayed, which save() places the new items' destinations
    // with: for a caller with time to spare, as readOutline(). Without it, save() reads
    // the pages the new items point to.
    void preparePageGeometries();
    bool isOpen() const { return bool(m_pdf); }
    // Lets go of the file and everything read from it; path() stays.
    void close();
    bool isEncrypted() const;
    // Writes the document without its encryption to path, for a reader that has
    // no password; filePath() then names that copy, which the caller removes.
    bool writeDecryptedCopy(const QString& path, QString* error);

    INPdfOutlineManager* outlineManager() override;
    long filePath(BSTR* path) override;

    QString path() const { return m_path; }
    int pageCount() const;
    QPDF* pdf() const { return m_pdf.get(); }
    NPdfOutlineManager& outline()
    {
        readOutline();
        return m_outline;
    }

    // Drops the document's outline, so that save() writes the new items alone (before
    // the outline is read, the reading does). False with a message when qpdf refuses.
    bool dropOutline(QString* error);

    // Called whenever someone asks for the outline manager (the module does so when
    // it starts writing the catalog).
    void setOutlineRequestHandler(std::function<void()> handler) { m_outlineRequested = std::move(handler); }

    // Writes the document with the outline manager's new items (see
    // NPdfOutlineWriter::writeFile). Refuses the document's own file. stopped, when
    // given, tells whether a stop signal aborted the write.
    bool save(const QString& outputPath, QString* error, const std::function<void(qint64 bytes)>& progress = {},
        bool* stopped = nullptr);

    // Whether two paths name the same file (through links too); false when either
    // does not exist.
    static bool isSameFile(const QString& first, const QString& second);

private:
    // False, with the reason, when no document is open.
    bool requireOpen(QString* error) const;
    void dropOutlineNow();

    std::unique_ptr<QPDF> m_pdf;
    QString m_path;
    QString m_uploadPath; // what filePath() names: the file, or its decrypted copy
    bool m_hadOutline = false;
    bool m_outlineRead = false;
    bool m_dropRequested = false;
    QString m_readError; // why readOutline failed
    bool m_catalogChanged = false;
    int m_nextNewObject = 0; // see NPdfOutlineWriter::setNewObjectNumbers
    std::set<QPDFObjGen> m_droppedObjects; // of the outline dropOutline took away
    NPdfIncrementalUpdate::Source m_source; // the file as it was read
    NPdfOutlineManager m_outline;
    std::vector<NPdfPageGeometry> m_pageGeometries; // by page index, see preparePageGeometries()
    std::function<void()> m_outlineRequested;
};

#endif
