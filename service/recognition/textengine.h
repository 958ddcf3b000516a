#pragma once

#include "documentmodel.h"
#include "serviceerror.h"

#include <string>
#include <vector>

namespace aiservice {

// Reads the words of every page of a PDF: text, box, font and style per word, in the
// page's reading order, as PageText (documentmodel.h) holds them.
class TextEngine {
public:
    virtual ~TextEngine() = default;

    // Fills one PageText per page. Pages that cannot be read stay empty; a document that
    // cannot be opened at all, or only with a password, is an error.
    virtual ServiceError read(const std::string& path, int threads, std::vector<PageText>* pages) const = 0;
};

} // namespace aiservice
