#include "npdfdocument.h"

#include "npdfoutlinereader.h"
#include "npdfoutlinewriter.h"

#include <QFile>
#include <QFileInfo>

#include <qpdf/QPDF.hh>

#include <exception>
#include <sys/stat.h>

NPdfDocument::NPdfDocument() = default;
NPdfDocument::~NPdfDocument() = default;

bool NPdfDocument::open(const QString& path, QString* error)
{
    m_pdf.reset();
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
    try {
        auto pdf = std::make_unique<QPDF>();
        // Damage qpdf can repair is not worth a page of warnings on stderr.
        pdf->setSuppressWarnings(true);
        pdf->processFile(QFile::encodeName(info.absoluteFilePath()).constData());
        NPdfOutlineReader reader(*pdf);
        m_outline.load(reader.outlineRoot(), reader.read());
        m_outline.setPageCount(int(pdf->getAllPages().size()));
        m_pdf = std::move(pdf);
    } catch (const std::exception& e) {
        if (error)
            *error = QStringLiteral("not a readable PDF (%1)").arg(QString::fromStdString(e.what()));
        return false;
    }
    m_path = info.absoluteFilePath();
    return true;
}

INPdfOutlineManager* NPdfDocument::outlineManager()
{
    if (m_outlineRequested)
        m_outlineRequested();
    return m_pdf ? &m_outline : nullptr;
}

bool NPdfDocument::dropOutline(QString* error)
{
    if (!m_pdf) {
        if (error)
            *error = QStringLiteral("no document open");
        return false;
    }
    try {
        // The old items become unreachable and QPDFWriter leaves them out.
        QPDFObjectHandle catalog = m_pdf->getRoot();
        if (catalog.hasKey("/Outlines"))
            catalog.removeKey("/Outlines");
    } catch (const std::exception& e) {
        if (error)
            *error = QString::fromStdString(e.what());
        return false;
    }
    m_outline.load(QPDFObjectHandle(), {});
    return true;
}

long NPdfDocument::filePath(BSTR* path)
{
    if (!path)
        return -1;
    const NWString wide = toWideString(m_path);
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

bool NPdfDocument::save(const QString& outputPath, QString* error)
{
    if (!m_pdf) {
        if (error)
            *error = QStringLiteral("no document open");
        return false;
    }
    if (isSameFile(outputPath, m_path)) {
        if (error)
            *error = QStringLiteral("the output would replace the input file");
        return false;
    }
    NPdfOutlineWriter writer(*m_pdf);
    // Applying again replaces the objects of the previous save's new items, which
    // then drop out as unreachable, so saving twice does not link items twice.
    if (!writer.applyOutline(m_outline, error))
        return false;
    return writer.writeFile(outputPath, error);
}
