#pragma once

#include "textengine.h"

namespace aiservice {

// The words of a PDF from MuPDF's structured text: characters with their font, size, colour
// and quad in one pass over each page's content. Pages are read on the process's
// extraction threads, each with a context and a document of its own, since MuPDF lets one
// document be used by one thread at a time.
class MuPdfTextEngine : public TextEngine {
public:
    ServiceError read(const std::string& path, int threads, std::vector<PageText>* pages) const override;
};

} // namespace aiservice
