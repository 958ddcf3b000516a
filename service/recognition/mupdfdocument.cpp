#include "mupdfdocument.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

namespace aiservice {

namespace {

void quiet(void*, const char*)
{
}

} // namespace

MuPdfDocument::MuPdfDocument(size_t storeBytes)
    : m_ctx(fz_new_context(nullptr, nullptr, storeBytes))
{
    if (m_ctx) {
        fz_set_error_callback(m_ctx, quiet, nullptr);
        fz_set_warning_callback(m_ctx, quiet, nullptr);
        fz_disable_icc(m_ctx);
    }
}

MuPdfDocument::~MuPdfDocument()
{
    if (m_ctx) {
        pdf_drop_document(m_ctx, m_doc);
        fz_drop_context(m_ctx);
    }
}

bool MuPdfDocument::open(const char* path)
{
    if (!m_ctx || m_doc)
        return m_doc != nullptr;
    pdf_document* doc = nullptr;
    fz_var(doc);
    fz_try(m_ctx) { doc = pdf_open_document(m_ctx, path); }
    fz_catch(m_ctx) { doc = nullptr; }
    m_doc = doc;
    return m_doc != nullptr;
}

bool MuPdfDocument::locked() const
{
    return m_doc && pdf_needs_password(m_ctx, m_doc) != 0;
}

int MuPdfDocument::pageCount() const
{
    if (!m_doc)
        return -1;
    int count = -1;
    fz_var(count);
    fz_try(m_ctx) { count = pdf_count_pages(m_ctx, m_doc); }
    fz_catch(m_ctx) { count = -1; }
    return count;
}

} // namespace aiservice
