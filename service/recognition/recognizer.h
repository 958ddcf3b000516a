#pragma once

#include "documentmodel.h"
#include "headingclassifier.h"
#include "headingdetector.h"
#include "ndclayout.h"
#include "serviceerror.h"

#include <memory>
#include <string>
#include <vector>

namespace aiservice {

// One format recognition of a PDF file: text blocks, headings, the ndc document and the
// formatting data. Stateless; may run on several threads at once.
class Recognizer {
public:
    struct Result {
        std::string ndc;            // the ndc document, JSON text
        std::string formattingData; // JSON array text
        size_t pageCount = 0;
        size_t blockCount = 0;
        size_t headingCount = 0;
    };

    // Without a classifier the heading candidates are the rule's.
    Recognizer(int threads, NdcLayout layout, std::shared_ptr<const HeadingClassifier> classifier = nullptr);

    // The text blocks and the tagged structure's heading levels, as the detection sees them.
    ServiceError extract(const std::string& pdfPath, DocumentText* document, HeadingDetector::TaggedLevels* tagged) const;
    // The text blocks and their levels (0: not a heading), without writing any JSON.
    ServiceError analyse(const std::string& pdfPath, DocumentText* document, std::vector<int>* levels) const;
    ServiceError recognize(const std::string& pdfPath, Result* result) const;

private:
    int m_threads;
    NdcLayout m_layout;
    std::shared_ptr<const HeadingClassifier> m_classifier;
};

} // namespace aiservice
