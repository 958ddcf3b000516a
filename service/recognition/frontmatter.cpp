#include "frontmatter.h"

#include "headingnumbering.h"
#include "tableofcontents.h"
#include "textutil.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace aiservice {

namespace {

const int kFrontPages = 2;
const size_t kMaxDateWords = 6;

std::pair<long, bool> styleKey(const Block& block)
{
    return {std::lround(block.fontSize * 2), block.bold};
}

// The title of a table of contents or of a list of figures heads a part of the front
// matter that outlines list.
bool isContentsTitle(const std::string& text)
{
    const std::string key = TableOfContents::titleKey(text);
    for (const char* title : {"contents", "tableofcontents", "listoffigures", "listoftables", "inhalt",
                              "inhaltsverzeichnis", "sommaire", "tabledesmatieres", "indice", "índice",
                              "содержание", "目次", "目录", "目錄"})
        if (key == title)
            return true;
    return false;
}

std::string lower(const std::string& text)
{
    std::string out = text;
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return TextUtil::toLower(char(c)); });
    return out;
}

// The levels start at 1 again once the title above them is gone.
void closeUp(std::vector<int>* levels)
{
    int top = 0;
    for (int level : *levels)
        if (level > 0)
            top = top == 0 ? level : std::min(top, level);
    if (top > 1)
        for (int& level : *levels)
            if (level > 0)
                level -= top - 1;
}

} // namespace

std::vector<size_t> FrontMatter::dropRepeatedTitle(const std::vector<Block>& blocks, std::vector<int>* levels)
{
    // A document's title printed over its own first heading, larger, with the same words (a
    // web page's title over its first heading, often with the site's name after it: "Basics
    // - Manual 12"): the heading below is the one that heads the text.
    std::vector<size_t> repeats;
    for (size_t i = 0; i < blocks.size() && blocks[i].page < kFrontPages; ++i) {
        if ((*levels)[i] == 0)
            continue;
        size_t next = i + 1;
        while (next < blocks.size() && (*levels)[next] == 0)
            ++next;
        if (next == blocks.size() || blocks[next].page > blocks[i].page + 1
            || blocks[next].fontSize >= blocks[i].fontSize)
            continue;
        const std::string title = TableOfContents::titleKey(blocks[i].text());
        const std::string heading = TableOfContents::titleKey(blocks[next].text());
        if (!heading.empty() && title.compare(0, heading.size(), heading) == 0) {
            (*levels)[i] = 0;
            repeats.push_back(next);
        }
    }
    return repeats;
}

bool FrontMatter::isDateOrAuthorLine(const std::string& raw)
{
    const std::string text = lower(TextUtil::trimmed(raw));
    if (text.empty())
        return false;
    if (text.compare(0, 3, "by ") == 0 || (text.find('@') != std::string::npos && text.find(' ') == std::string::npos))
        return true;
    size_t words = 1;
    for (char c : text)
        words += c == ' ';
    if (words > kMaxDateWords)
        return false;
    // A year of four digits, with a month's name or as an ISO date.
    bool year = false, iso = false;
    for (size_t i = 0; i + 4 <= text.size(); ++i) {
        const bool four = std::all_of(text.begin() + long(i), text.begin() + long(i + 4),
                                      [](unsigned char c) { return TextUtil::isDigit(c); });
        const bool alone = (i == 0 || !TextUtil::isDigit(static_cast<unsigned char>(text[i - 1])))
            && (i + 4 == text.size() || !TextUtil::isDigit(static_cast<unsigned char>(text[i + 4])));
        if (four && alone) {
            year = text[i] == '1' || text[i] == '2';
            iso = year && i + 10 <= text.size() && text[i + 4] == '-' && text[i + 7] == '-';
            if (year)
                break;
        }
    }
    if (iso)
        return true;
    if (!year)
        return false;
    for (const char* month : {"january", "february", "march", "april", "may", "june", "july", "august", "september",
                              "october", "november", "december", "jan ", "feb ", "mar ", "apr ", "jun ", "jul ",
                              "aug ", "sep ", "oct ", "nov ", "dec "})
        if (text.find(month) != std::string::npos)
            return true;
    return false;
}

void FrontMatter::dropTitle(const std::vector<Block>& blocks, std::vector<int>* levels)
{
    // The heading under such a title stays, set once as it may be.
    const std::vector<size_t> repeats = dropRepeatedTitle(blocks, levels);
    if (!repeats.empty())
        closeUp(levels);
    // Date and author lines may share a style with each other; they count for no style.
    std::vector<bool> heading(blocks.size(), false), dated(blocks.size(), false);
    std::map<std::pair<long, bool>, size_t> uses;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if ((*levels)[i] == 0)
            continue;
        dated[i] = blocks[i].page < kFrontPages && isDateOrAuthorLine(blocks[i].text());
        heading[i] = !dated[i];
        if (heading[i])
            ++uses[styleKey(blocks[i])];
    }
    size_t first = blocks.size(); // the first heading in a style used again
    for (size_t i = 0; i < blocks.size() && first == blocks.size(); ++i)
        if (heading[i] && uses[styleKey(blocks[i])] >= 2)
            first = i;
    if (first == blocks.size() || blocks[first].page >= kFrontPages)
        return;
    std::map<std::pair<long, bool>, size_t> usedLater;
    for (size_t i = first; i < blocks.size(); ++i)
        if (heading[i])
            ++usedLater[styleKey(blocks[i])];
    bool dropped = false;
    int coverTitlePage = -1;
    for (size_t i = 0; i < first; ++i) {
        // A numbered title ("Chapter 7. Basics", "第5章") heads a chapter printed on its own.
        const std::string text = TextUtil::trimmed(blocks[i].text());
        if ((*levels)[i] == 0 || isContentsTitle(text) || (!dated[i] && HeadingNumbering::depth(text) > 0)
            || std::count(repeats.begin(), repeats.end(), i) > 0)
            continue;
        const bool coverTitle = blocks[i].page != blocks[first].page && blocks[i].page != coverTitlePage && !dated[i];
        if (coverTitle)
            coverTitlePage = blocks[i].page;
        if (dated[i] || (!coverTitle && !usedLater.count(styleKey(blocks[i])))) {
            (*levels)[i] = 0;
            dropped = true;
        }
    }
    if (dropped)
        closeUp(levels);
}

} // namespace aiservice
