/*
 * Takes a PDF through three nested stages: recognize() calls analyse(), which calls extract(). The
 * stages share one document, filled by the text extraction and then changed in place, so the order
 * of the steps decides what each one sees. An error from the text extraction passes up through all
 * three and skips the steps after it.
 */
#include "recognizer.h"

#include "blockbuilder.h"
#include "extractionthreadpool.h"
#include "ndcwriter.h"
#include "taggedstructurereader.h"
#include "textcleaner.h"
#include "textextractor.h"
#include "textorientation.h"

#include <algorithm>
#include <atomic>
#include <iterator>

namespace aiservice {

Recognizer::Recognizer(int threads, NdcLayout layout, std::shared_ptr<const HeadingClassifier> classifier)
    : m_threads(threads)
    , m_layout(layout)
    , m_classifier(std::move(classifier))
{
}

ServiceError Recognizer::extract(const std::string& pdfPath, DocumentText* document,
                                 HeadingDetector::TaggedLevels* tagged) const
{
    // Set here as well as in the callers because extract() can be called on its own; the object
    // lives until the method returns.
    const ExtractionThreadPool::ThreadLimit limit(m_threads);
    const ServiceError error = TextExtractor(m_threads).extract(pdfPath, &document->pages);
    if (error)
        return error;
    // Works on the pages in place, so it comes before the body style is measured and the blocks
    // are built.
    BlockBuilder::weighGothicAsBold(&document->pages);
    const BlockBuilder builder(BlockBuilder::bodyFontSize(document->pages), BlockBuilder::bodyColor(document->pages));
    // Pages are built apart on the extraction threads, then joined in page order.
    const std::vector<PageText>& pages = document->pages;
    // Sized before the tasks start, so that each page has its own element to write and no lock is
    // needed.
    std::vector<std::vector<Block>> blocksOfPage(pages.size());
    // Each increment hands out one page index once, so a thread held up by a heavy page does not
    // keep the others from taking the rest.
    std::atomic<size_t> next(0);
    // A thread count of zero or less means as many as the pool allows. With 3 pages and 8 threads,
    // 3 tasks are started.
    const int threads = m_threads > 0 ? std::min(m_threads, ExtractionThreadPool::kMaxThreads) : ExtractionThreadPool::kMaxThreads;
    const int tasks = int(std::min(pages.size(), size_t(threads)));
    ExtractionThreadPool::shared().run(tasks, [&](int) {
        for (size_t index = next++; index < pages.size(); index = next++)
            blocksOfPage[index] = builder.build(pages[index]);
    });
    size_t blockCount = 0;
    for (const std::vector<Block>& blocks : blocksOfPage)
        blockCount += blocks.size();
    document->blocks.reserve(blockCount);
    for (std::vector<Block>& blocks : blocksOfPage)
        document->blocks.insert(document->blocks.end(), std::make_move_iterator(blocks.begin()),
                                std::make_move_iterator(blocks.end()));
    *tagged = TaggedStructureReader::read(pdfPath, *document);
    return ServiceError();
}

ServiceError Recognizer::analyse(const std::string& pdfPath, DocumentText* document, std::vector<int>* levels) const
{
    // The detection's loops run on as many threads as the text.
    const ExtractionThreadPool::ThreadLimit limit(m_threads);
    HeadingDetector::TaggedLevels tagged;
    const ServiceError error = extract(pdfPath, document, &tagged);
    if (error)
        return error;
    *levels = HeadingDetector(m_classifier.get()).detect(*document, tagged);
    // The levels are passed for changing along with the blocks, so nesting is enforced afterwards,
    // on the levels that are left.
    TextCleaner::cleanHeadings(&document->blocks, levels);
    HeadingDetector::enforceNesting(levels);
    // Comes after the detection and the cleaning, which work on the document as extract() left it.
    TextOrientation::toDisplay(document);
    return ServiceError();
}

ServiceError Recognizer::recognize(const std::string& pdfPath, Result* result) const
{
    // The ndc document is written on as many threads as the text is read.
    const ExtractionThreadPool::ThreadLimit limit(m_threads);
    DocumentText document;
    std::vector<int> levels;
    const ServiceError error = analyse(pdfPath, &document, &levels);
    // Leaves before the result is touched: on failure it still holds what the caller put there.
    if (error)
        return error;
    result->ndc = NdcWriter::write(document, m_layout);
    result->formattingData = NdcWriter::formattingData(levels);
    result->pageCount = document.pages.size();
    result->blockCount = document.blocks.size();
    result->headingCount = 0;
    for (int level : levels)
        result->headingCount += level > 0;
    return ServiceError();
}

} // namespace aiservice
