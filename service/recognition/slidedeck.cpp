#include "slidedeck.h"

#include "headingdetector.h"
#include "textutil.h"

#include <algorithm>

namespace aiservice {

namespace {

const double kLandscape = 1.2;           // width over height
const size_t kMostCharactersOnASlide = 900; // the median page of a deck holds fewer
const double kTitleBand = 0.3;           // share of the page height from the top
const double kLargeType = 0.03;          // body size over page height

std::vector<std::vector<size_t>> blocksOfPages(const DocumentText& document)
{
    std::vector<std::vector<size_t>> out(document.pages.size());
    for (size_t i = 0; i < document.blocks.size(); ++i) {
        const int page = document.blocks[i].page;
        if (page >= 0 && size_t(page) < out.size())
            out[size_t(page)].push_back(i);
    }
    return out;
}

bool onlyDigits(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return TextUtil::isDigit(c) || TextUtil::isSpace(c) || c == '/'; });
}

} // namespace

bool SlideDeck::isDeck(const DocumentText& document)
{
    if (document.pages.size() < 3)
        return false;
    size_t landscape = 0;
    std::vector<size_t> characters(document.pages.size(), 0);
    for (const PageText& page : document.pages)
        landscape += page.height > 0 && page.width >= kLandscape * page.height;
    for (const Block& block : document.blocks)
        if (block.page >= 0 && size_t(block.page) < characters.size())
            characters[size_t(block.page)] += TextUtil::codePointCount(block.text());
    std::nth_element(characters.begin(), characters.begin() + long(characters.size() / 2), characters.end());
    const size_t median = characters[characters.size() / 2];
    // Slides are read from afar: their body is large for the page (beamer sets 11 pt on a page
    // 273 pt high), where a manual for the screen in landscape sets 10 pt on 450.
    double height = 0;
    for (const PageText& page : document.pages)
        height = std::max(height, page.height);
    const bool largeType = height > 0 && HeadingDetector::bodyFontSize(document.blocks) >= kLargeType * height;
    return landscape * 10 >= document.pages.size() * 8 && median > 0 && median <= kMostCharactersOnASlide && largeType;
}

void SlideDeck::applyFrameTitles(const DocumentText& document, std::vector<int>* levels)
{
    const std::vector<Block>& blocks = document.blocks;
    const double body = HeadingDetector::bodyFontSize(blocks);
    std::fill(levels->begin(), levels->end(), 0);
    std::string previousTitle;
    const auto pages = blocksOfPages(document);
    for (size_t p = 0; p < pages.size(); ++p) {
        const double height = document.pages[p].height > 0 ? document.pages[p].height : 540;
        size_t best = blocks.size();
        bool bestInBand = false;
        for (size_t i : pages[p]) {
            const Block& block = blocks[i];
            const std::string text = TextUtil::trimmed(block.text());
            if (block.lineCount > 3 || !TextUtil::hasLetter(text) || onlyDigits(text))
                continue;
            const bool inBand = block.box.y0 < kTitleBand * height;
            // Near the top the largest text is the title; elsewhere only text that stands out.
            if (!inBand && block.fontSize < 1.2 * body)
                continue;
            const bool better = best == blocks.size() || (inBand && !bestInBand)
                || (inBand == bestInBand
                    && (block.fontSize > blocks[best].fontSize + 0.1
                        || (std::abs(block.fontSize - blocks[best].fontSize) <= 0.1 && block.box.y0 < blocks[best].box.y0)));
            if (better) {
                best = i;
                bestInBand = inBand;
            }
        }
        if (best == blocks.size())
            continue;
        const std::string title = TextUtil::trimmed(blocks[best].text());
        if (title == previousTitle)
            continue;
        previousTitle = title;
        (*levels)[best] = 1;
    }
}

} // namespace aiservice
