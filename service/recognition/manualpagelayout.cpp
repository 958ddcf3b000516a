#include "manualpagelayout.h"

#include "textutil.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace aiservice {

namespace {

bool atBodySize(const Block& block, double body)
{
    return std::fabs(block.fontSize - body) <= 0.05 * body;
}

bool upperCase(const std::string& text)
{
    bool letter = false;
    for (const char c : text) {
        if (TextUtil::isLower(static_cast<unsigned char>(c)))
            return false;
        letter = letter || TextUtil::isUpper(static_cast<unsigned char>(c));
    }
    return letter;
}

} // namespace

bool ManualPageLayout::find(const std::vector<Block>& blocks, double body, const std::vector<int>& levels,
                            double* left, double* text)
{
    if (body <= 0)
        return false;
    // Section names: headings in bold capitals at one left edge, three at least, each over
    // text indented right of it; the text's indent is where most of those texts start.
    std::map<long, size_t> sectionEdges;
    for (size_t i = 0; i + 1 < blocks.size(); ++i)
        if (levels[i] > 0 && blocks[i].bold && upperCase(blocks[i].text())
            && blocks[i + 1].box.x0 > blocks[i].box.x0 + 1.5 * body)
            ++sectionEdges[std::lround(blocks[i].box.x0)];
    if (sectionEdges.empty())
        return false;
    const auto margin = std::max_element(sectionEdges.begin(), sectionEdges.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    if (margin->second < 3)
        return false;
    *left = double(margin->first);
    std::map<long, size_t> textEdges;
    for (size_t i = 0; i + 1 < blocks.size(); ++i)
        if (levels[i] > 0 && std::lround(blocks[i].box.x0) == margin->first && upperCase(blocks[i].text()))
            ++textEdges[std::lround(blocks[i + 1].box.x0)];
    *text = double(TextUtil::mostFrequent(textEdges));
    return *text >= *left + 1.5 * body;
}

bool ManualPageLayout::markSubsections(const std::vector<Block>& blocks, double body, std::vector<int>* levels)
{
    double left = 0, text = 0;
    if (!find(blocks, body, *levels, &left, &text))
        return false;
    for (size_t i = 0; i + 1 < blocks.size(); ++i) {
        const Block& block = blocks[i];
        const Block& next = blocks[i + 1];
        if ((*levels)[i] != 0 || !block.bold || block.monospace || block.lineCount != 1 || !atBodySize(block, body))
            continue;
        if (block.box.x0 < left + 0.5 * body || block.box.x0 > text - 0.5 * body)
            continue;
        const std::string title = TextUtil::trimmed(block.text());
        // A list item's bullet or a dash before it makes it an item, not a title.
        const char32_t first = title.empty() ? 0 : TextUtil::firstCodePoint(title);
        if (title.empty() || TextUtil::codePointCount(title) > 80 || title.back() == '.' || title.back() == ':'
            || !(TextUtil::isDigit(first) || TextUtil::hasLetter(TextUtil::toUtf8(std::u32string(1, first)))))
            continue;
        // Over the text of the subsection, at the text's indent.
        if (next.page != block.page || next.box.y0 < block.box.y1 - 1 || next.box.x0 < text - 0.5 * body)
            continue;
        (*levels)[i] = 1;
    }
    // Nothing at the body size that starts further in than the text heads a part of a manual
    // page: the commands of its examples are set there, in bold.
    for (size_t i = 0; i < blocks.size(); ++i)
        if ((*levels)[i] > 0 && atBodySize(blocks[i], body) && blocks[i].box.x0 > text + 0.5 * body)
            (*levels)[i] = 0;
    return true;
}

} // namespace aiservice
