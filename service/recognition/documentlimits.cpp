#include "documentlimits.h"

#include "mupdfdocument.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <vector>

namespace aiservice {

namespace {

// The checks keep no fonts or images: a small store is enough.
const size_t kStoreBytes = 1u << 20;

// The stream's data through its general-purpose filters (the ones a compressed bomb is made
// of); image codecs and whatever follows them are left undecoded. Only plain locals here:
// MuPDF's errors jump across this frame.
fz_stream* openGeneralDecoding(fz_context* ctx, pdf_document* doc, int num, pdf_obj* dict)
{
    fz_stream* stream = pdf_open_raw_stream_number(ctx, doc, num);
    pdf_obj* filters = pdf_dict_get(ctx, dict, PDF_NAME(Filter));
    const int count = pdf_is_array(ctx, filters) ? pdf_array_len(ctx, filters) : (filters ? 1 : 0);
    for (int i = 0; i < count; ++i) {
        pdf_obj* filter = pdf_is_array(ctx, filters) ? pdf_array_get(ctx, filters, i) : filters;
        fz_stream* decoded = nullptr;
        if (pdf_name_eq(ctx, filter, PDF_NAME(FlateDecode)) || pdf_name_eq(ctx, filter, PDF_NAME(Fl)))
            decoded = fz_open_flated(ctx, stream, 15);
        else if (pdf_name_eq(ctx, filter, PDF_NAME(LZWDecode)) || pdf_name_eq(ctx, filter, PDF_NAME(LZW)))
            decoded = fz_open_lzwd(ctx, stream, 1, 9, 0, 0);
        else if (pdf_name_eq(ctx, filter, PDF_NAME(ASCII85Decode)) || pdf_name_eq(ctx, filter, PDF_NAME(A85)))
            decoded = fz_open_a85d(ctx, stream);
        else if (pdf_name_eq(ctx, filter, PDF_NAME(ASCIIHexDecode)) || pdf_name_eq(ctx, filter, PDF_NAME(AHx)))
            decoded = fz_open_ahxd(ctx, stream);
        else if (pdf_name_eq(ctx, filter, PDF_NAME(RunLengthDecode)) || pdf_name_eq(ctx, filter, PDF_NAME(RL)))
            decoded = fz_open_rld(ctx, stream);
        if (!decoded)
            break;
        fz_drop_stream(ctx, stream); // the filter keeps the stream it reads
        stream = decoded;
    }
    return stream;
}

// Adds what the stream decodes to, stopping once *total passes cap. A stream that does not
// decode counts with what it gave.
void countStream(fz_context* ctx, pdf_document* doc, int num, unsigned char* buffer, size_t size, int64_t cap,
                 int64_t* total)
{
    pdf_obj* dict = nullptr;
    fz_stream* stream = nullptr;
    fz_var(dict);
    fz_var(stream);
    fz_try(ctx)
    {
        if (pdf_obj_num_is_stream(ctx, doc, num)) {
            dict = pdf_load_object(ctx, doc, num);
            stream = openGeneralDecoding(ctx, doc, num, dict);
            for (size_t n = 0; *total <= cap && (n = fz_read(ctx, stream, buffer, size)) > 0;)
                *total += int64_t(n);
        }
    }
    fz_always(ctx)
    {
        fz_drop_stream(ctx, stream);
        pdf_drop_obj(ctx, dict);
    }
    fz_catch(ctx) {}
}

int objectCount(fz_context* ctx, pdf_document* doc)
{
    int count = 0;
    fz_var(count);
    fz_try(ctx) { count = pdf_xref_len(ctx, doc); }
    fz_catch(ctx) { count = 0; }
    return count;
}

} // namespace

DocumentLimits::DocumentLimits(int64_t maxPages, int64_t maxDecompressedBytes)
    : m_maxPages(maxPages)
    , m_maxDecompressedBytes(maxDecompressedBytes)
{
}

ServiceError DocumentLimits::check(const std::string& pdfPath) const
{
    if (m_maxPages <= 0 && m_maxDecompressedBytes <= 0)
        return ServiceError();
    MuPdfDocument pdf(kStoreBytes);
    // A file that does not open, or only with a password, is the recognition's to report.
    if (!pdf.open(pdfPath.c_str()) || pdf.locked())
        return ServiceError();
    const int64_t pages = pdf.pageCount();
    if (pages < 0)
        return ServiceError();
    if (m_maxPages > 0 && pages > m_maxPages)
        return ServiceError::make(422, errors::TooManyPages,
                                  "the PDF has " + std::to_string(pages) + " pages, more than the "
                                      + std::to_string(m_maxPages) + " this service recognises (--max-pages)");
    if (m_maxDecompressedBytes <= 0)
        return ServiceError();
    fz_context* ctx = pdf.context();
    pdf_document* doc = pdf.document();
    const int objects = objectCount(ctx, doc);
    std::vector<unsigned char> buffer(64 * 1024);
    int64_t total = 0;
    for (int num = 1; num < objects && total <= m_maxDecompressedBytes; ++num)
        countStream(ctx, doc, num, buffer.data(), buffer.size(), m_maxDecompressedBytes, &total);
    if (total > m_maxDecompressedBytes)
        return ServiceError::make(422, errors::TooMuchDecompressed,
                                  "the PDF's streams decompress to more than "
                                      + std::to_string(m_maxDecompressedBytes)
                                      + " bytes, the most this service unpacks (--max-decompressed)");
    return ServiceError();
}

} // namespace aiservice
