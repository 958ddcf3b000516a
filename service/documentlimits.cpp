/*
 * Refuses a PDF that has too many pages or whose streams unpack to too much data. The page count
 * is tested first; then the stream objects are decoded one by one into a pipeline that keeps no
 * data, only a running total, and throws once that passes the cap. A file qpdf cannot open or walk
 * gets the same default ServiceError as one within the limits.
 */
#include "documentlimits.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <stdexcept>

namespace aiservice {

namespace {

// Not derived from std::exception, so the per-stream handler in check() lets it through to the
// outer one.
struct BudgetExceeded {
};

// The end of a decoding pipeline: counts what arrives and stops the decoding at the cap.
class CountingPipeline : public Pipeline {
public:
    CountingPipeline(int64_t* total, int64_t cap)
        : Pipeline("decompressed size", nullptr)
        , m_total(total)
        , m_cap(cap)
    {
    }
    void write(unsigned char const*, size_t length) override
    {
        *m_total += int64_t(length);
        // A total equal to the cap still passes; with a cap of 100, the chunk that brings it to
        // 101 stops the decoding.
        if (*m_total > m_cap)
            throw BudgetExceeded();
    }
    void finish() override { }

private:
    // Belongs to the caller and must outlive the pipeline; it adds up across streams.
    int64_t* m_total;
    int64_t m_cap;
};

} // namespace

// Zero or less switches the respective limit off.
DocumentLimits::DocumentLimits(int64_t maxPages, int64_t maxDecompressedBytes)
    : m_maxPages(maxPages)
    , m_maxDecompressedBytes(maxDecompressedBytes)
{
}

ServiceError DocumentLimits::check(const std::string& pdfPath) const
{
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    try {
        pdf.processFile(pdfPath.c_str());
    } catch (const std::exception&) {
        return ServiceError();
    }
    int64_t pages = 0;
    try {
        pages = int64_t(QPDFPageDocumentHelper(pdf).getAllPages().size());
    } catch (const std::exception&) {
        return ServiceError();
    }
    if (m_maxPages > 0 && pages > m_maxPages)
        return ServiceError::make(422, errors::TooManyPages,
                                  "the PDF has " + std::to_string(pages) + " pages, more than the "
                                      + std::to_string(m_maxPages) + " this service recognises (--max-pages)");
    if (m_maxDecompressedBytes <= 0)
        return ServiceError();
    int64_t total = 0;
    CountingPipeline counter(&total, m_maxDecompressedBytes);
    try {
        for (QPDFObjectHandle object : pdf.getAllObjects()) {
            if (!object.isStream())
                continue;
            try {
                // At this level general filters such as Flate are undone, while JPEG data stays
                // encoded and counts at its stored size.
                object.pipeStreamData(&counter, 0, qpdf_dl_generalized, true);
            } catch (const std::exception&) {
                // A stream that does not decode counts with what it gave.
            }
        }
    } catch (const BudgetExceeded&) {
        return ServiceError::make(422, errors::TooMuchDecompressed,
                                  "the PDF's streams decompress to more than "
                                      + std::to_string(m_maxDecompressedBytes)
                                      + " bytes, the most this service unpacks (--max-decompressed)");
    } catch (const std::exception&) {
        return ServiceError();
    }
    return ServiceError();
}

} // namespace aiservice
