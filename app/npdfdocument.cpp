#include "npdfdocument.h"

#include "npdfoutlinereader.h"
#include "npdfoutlinewriter.h"
#include "npdfstopsignals.h"
#include "nsavefilepipeline.h"

#include <QFile>
#include <QFileInfo>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFWriter.hh>

#include <exception>
#include <sys/stat.h>

namespace {
// The outline's own dictionaries, the root and every item below it however they are
// linked; each is visited once, so broken or cyclic links end. A link to anything but
// an item (which always has a title) is not followed: a broken file could point at a page.
void collectOutlineObjects(QPDFObjectHandle root, std::set<QPDFObjGen>& objects)
{
    std::vector<QPDFObjectHandle> pending { root };
    while (!pending.empty()) {
        QPDFObjectHandle item = pending.back();
        pending.pop_back();
        if (!item.isIndirect() || !item.isDictionary() || (!item.isSameObjectAs(root) && !item.hasKey("/Title"))
            || !objects.insert(item.getObjGen()).second)
            continue;
        for (const char* key : { "/First", "/Last", "/Next", "/Prev" }) {
            if (item.hasKey(key))
                pending.push_back(item.getKey(key));
        }
    }
}
}

NPdfDocument::NPdfDocument() = default;
NPdfDocument::~NPdfDocument() = default;

bool NPdfDocument::requireOpen(QString* error) const
{
    if (!m_pdf && error)
        *error = QStringLiteral("no document open");
    return bool(m_pdf);
}

bool NPdfDocument::open(const QString& path, QString* error, const QString& password)
{
    close();
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) {
        if (error)
            *error = QStringLiteral("no such file");
        return false;
    }
    QFile probe(path);
    if (!probe.open(QIODevice::ReadOnly)) {
        if (error)
            *error = probe.errorString();
        return false;
    }
    probe.close();
    // Before qpdf reads it: a change while it reads shows at the save.
    m_source = NPdfIncrementalUpdate::Source::of(info.absoluteFilePath());
    m_catalogChanged = false;
    m_nextNewObject = 0;
    m_droppedObjects.clear();
    m_pageGeometries.clear();
    try {
        auto pdf = std::make_unique<QPDF>();
        // Damage qpdf can repair is not worth a page of warnings on stderr.
        pdf->setSuppressWarnings(true);
        const QByteArray passwordBytes = password.toUtf8();
        pdf->processFile(QFile::encodeName(info.absoluteFilePath()).constData(),
            password.isNull() ? nullptr : passwordBytes.constData());
        m_pdf = std::move(pdf);
    } catch (const QPDFExc& e) {
        if (error) {
            *error = e.getErrorCode() == qpdf_e_password
                ? (password.isNull() ? QStringLiteral("it is encrypted; give its password with --password")
                                     : QStringLiteral("the password is not right"))
                : QStringLiteral("not a readable PDF (%1)").arg(QString::fromStdString(e.what()));
        }
        m_outline.load(QPDFObjectHandle(), {});
        return false;
    } catch (const std::exception& e) {
        if (error)
            *error = QStringLiteral("not a readable PDF (%1)").arg(QString::fromStdString(e.what()));
        m_outline.load(QPDFObjectHandle(), {});
        return false;
    }
    m_path = info.absoluteFilePath();
    m_uploadPath = m_path;
    return true;
}

bool NPdfDocument::readOutline(QString* error)
{
    if (!requireOpen(error))
        return false;
    if (!m_outlineRead) {
        m_outlineRead = true;
        try {
            NPdfOutlineReader reader(*m_pdf);
            // Whether the document had bookmarks before any were dropped.
            QPDFObjectHandle root = reader.outlineRoot();
            m_hadOutline = root.isInitialized() && !root.isNull();
            if (m_dropRequested)
                dropOutlineNow();
            // New items go after the old ones, wherever those point.
            reader.setResolveDestinations(false);
            m_outline.load(reader.outlineRoot(), reader.read());
            m_outline.setPageCount(int(m_pdf->getAllPages().size()));
        } catch (const std::exception& e) {
            m_readError = QStringLiteral("not a readable PDF (%1)").arg(QString::fromStdString(e.what()));
            m_outline.load(QPDFObjectHandle(), {});
        }
    }
    if (!m_readError.isEmpty() && error)
        *error = m_readError;
    return m_readError.isEmpty();
}

void NPdfDocument::preparePageGeometries()
{
    if (!m_pdf || !m_pageGeometries.empty())
        return;
    try {
        std::vector<NPdfPageGeometry> geometries;
        for (const QPDFObjectHandle& page : m_pdf->getAllPages())
            geometries.push_back(NPdfPageGeometry::fromPage(page));
        m_pageGeometries = std::move(geometries);
    } catch (const std::exception&) {
        // save() reads the pages it needs, and reports what it cannot read.
    }
}

void NPdfDocument::close()
{
    // The outline's handles point into the document; they go first.
    m_outline.load(QPDFObjectHandle(), {});
    m_pageGeometries.clear();
    m_pdf.reset();
    m_uploadPath = m_path;
    m_outlineRead = false;
    m_dropRequested = false;
    m_hadOutline = false;
    m_readError.clear();
}

bool NPdfDocument::isEncrypted() const
{
    return m_pdf && m_pdf->isEncrypted();
}

bool NPdfDocument::writeDecryptedCopy(const QString& path, QString* error)
{
    if (!requireOpen(error))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    NSaveFilePipeline pipeline(&file);
    pipeline.setStopPredicate(&NPdfStopSignals::stopPending);
    QString message;
    try {
        // The writer leaves the document as it is, encryption included, for the
        // real output.
        QPDFWriter writer(*m_pdf);
        writer.setOutputPipeline(&pipeline);
        writer.setPreserveEncryption(false);
        writer.write();
    } catch (const std::exception& e) {
        message = pipeline.failed() ? pipeline.errorString() : QString::fromStdString(e.what());
    }
    if (message.isEmpty() && pipeline.failed())
        message = pipeline.errorString();
    file.close();
    if (!message.isEmpty()) {
        file.remove();
        if (error)
            *error = message;
        return false;
    }
    m_uploadPath = path;
    return true;
}

INPdfOutlineManager* NPdfDocument::outlineManager()
{
    if (m_outlineRequested)
        m_outlineRequested();
    return readOutline() ? &m_outline : nullptr;
}

bool NPdfDocument::dropOutline(QString* error)
{
    if (!requireOpen(error))
        return false;
    if (!m_outlineRead) {
        m_dropRequested = true;
        return true;
    }
    try {
        dropOutlineNow();
    } catch (const std::exception& e) {
        if (error)
            *error = QString::fromStdString(e.what());
        return false;
    }
    m_outline.load(QPDFObjectHandle(), {});
    return true;
}

void NPdfDocument::dropOutlineNow()
{
    // The old items become unreachable and QPDFWriter leaves them out; an update
    // writes them as null.
    QPDFObjectHandle catalog = m_pdf->getRoot();
    if (catalog.hasKey("/Outlines")) {
        collectOutlineObjects(catalog.getKey("/Outlines"), m_droppedObjects);
        catalog.removeKey("/Outlines");
        m_catalogChanged = true;
    }
}

long NPdfDocument::filePath(BSTR* path)
{
    if (!path)
        return -1;
    const NWString wide = toWideString(m_uploadPath);
    *path = SysAllocString(wide.c_str());
    return 0;
}

int NPdfDocument::pageCount() const
{
    if (!m_pdf)
        return 0;
    try {
        return int(m_pdf->getAllPages().size());
    } catch (const std::exception&) {
        return 0;
    }
}

bool NPdfDocument::isSameFile(const QString& first, const QString& second)
{
    struct stat a;
    struct stat b;
    if (::stat(QFile::encodeName(first).constData(), &a) != 0
        || ::stat(QFile::encodeName(second).constData(), &b) != 0)
        return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool NPdfDocument::save(
    const QString& outputPath, QString* error, const std::function<void(qint64 bytes)>& progress, bool* stopped)
{
    if (stopped)
        *stopped = false;
    if (!requireOpen(error))
        return false;
    if (isSameFile(outputPath, m_path)) {
        if (error)
            *error = QStringLiteral("the output would replace the input file");
        return false;
    }
    if (!readOutline(error))
        return false;
    NPdfOutlineWriter writer(*m_pdf);
    writer.setPageGeometries(&m_pageGeometries);
    writer.setShowNewOutline(!m_hadOutline);
    writer.setSource(m_source);
    writer.setNewObjectNumbers(&m_nextNewObject);
    if (m_catalogChanged)
        writer.addChangedObject(m_pdf->getRoot());
    for (const QPDFObjGen& object : m_droppedObjects)
        writer.addDroppedObject(object);
    writer.setProgressHandler(progress);
    // Applying again replaces the objects of the previous save's new items, which
    // then drop out as unreachable, so saving twice does not link items twice.
    if (!writer.applyOutline(m_outline, error))
        return false;
    const bool written = writer.writeFile(outputPath, error);
    if (stopped)
        *stopped = writer.stopped();
    return written;
}
