#pragma once

#include "serviceerror.h"

#include <cstdint>
#include <string>

namespace aiservice {

// Checks a PDF against the page and decompressed-size limits of one recognition before
// any text is extracted: the page count from the page tree, and every stream decoded once
// with a running count that stops at the cap, so a small compressed bomb is refused
// without ever being held in memory. A file the check cannot parse is left to the
// recognition itself, which says what is wrong with it.
class DocumentLimits {
public:
    DocumentLimits(int64_t maxPages, int64_t maxDecompressedBytes);

    ServiceError check(const std::string& pdfPath) const;

private:
    int64_t m_maxPages;
    int64_t m_maxDecompressedBytes;
};

} // namespace aiservice
