#pragma once

#include <cstddef>

typedef struct fz_context fz_context;
typedef struct pdf_document pdf_document;

namespace aiservice {

// A PDF opened with MuPDF in a context of its own, for one thread at a time. The context
// shares nothing with others, not even locks (MuPDF counts references to fonts and colour
// spaces under a lock of the context, which threads sharing one would take for every
// character), prints no errors or warnings (the service answers for the document instead)
// and converts colours without ICC profiles (colours are only noted, never drawn).
class MuPdfDocument {
public:
    explicit MuPdfDocument(size_t storeBytes);
    ~MuPdfDocument();
    MuPdfDocument(const MuPdfDocument&) = delete;
    MuPdfDocument& operator=(const MuPdfDocument&) = delete;

    // False where the file is no PDF MuPDF can read, even repaired.
    bool open(const char* path);
    // Whether it opens only with a password (the empty one is tried on opening).
    bool locked() const;
    // -1 where the page tree cannot be read.
    int pageCount() const;

    fz_context* context() const { return m_ctx; }
    pdf_document* document() const { return m_doc; }

private:
    fz_context* m_ctx;
    pdf_document* m_doc = nullptr;
};

} // namespace aiservice
