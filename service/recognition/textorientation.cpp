#include "textorientation.h"

#include "textutil.h"

#include <algorithm>
#include <map>
#include <utility>

namespace aiservice {

namespace {

Rect ordered(double xa, double ya, double xb, double yb)
{
    return Rect{std::min(xa, xb), std::min(ya, yb), std::max(xa, xb), std::max(ya, yb)};
}

// Display width and height W, H; upright frame w, h (swapped for quarter turns).
Rect uprightOf(const Rect& r, int turn, double W, double H)
{
    switch (turn) {
    case 1: // runs down the display: its tops face right
        return ordered(r.y0, W - r.x0, r.y1, W - r.x1);
    case 2:
        return ordered(W - r.x0, H - r.y0, W - r.x1, H - r.y1);
    case 3: // runs up the display: its tops face left
        return ordered(H - r.y0, r.x0, H - r.y1, r.x1);
    default:
        return r;
    }
}

Rect displayOf(const Rect& r, int turn, double W, double H)
{
    switch (turn) {
    case 1:
        return ordered(W - r.y0, r.x0, W - r.y1, r.x1);
    case 2:
        return ordered(W - r.x0, H - r.y0, W - r.x1, H - r.y1);
    case 3:
        return ordered(r.y0, H - r.x0, r.y1, H - r.x1);
    default:
        return r;
    }
}

bool quarter(int turn)
{
    return turn == 1 || turn == 3;
}

// Text turned one way (up the display) may come with its paragraphs from the last to the
// first, each paragraph's lines in order: where the paragraphs of a turned page mostly
// climb, their order is reversed, the words of each kept as they were.
void restoreParagraphOrder(std::vector<Word>* words)
{
    std::vector<std::pair<size_t, size_t>> lines; // [first, end)
    for (size_t i = 0; i < words->size(); ++i) {
        const Rect& box = (*words)[i].box;
        if (!lines.empty()) {
            const Rect& last = (*words)[i - 1].box;
            const double overlap = std::min(box.y1, last.y1) - std::max(box.y0, last.y0);
            if (overlap > 0.5 * std::min(box.height(), last.height())) {
                lines.back().second = i + 1;
                continue;
            }
        }
        lines.emplace_back(i, i + 1);
    }
    // Paragraphs: lines that follow each other down the page closely.
    std::vector<std::pair<size_t, size_t>> paragraphs; // [first word, end word)
    for (size_t k = 0; k < lines.size(); ++k) {
        if (k > 0) {
            const Rect& above = (*words)[lines[k - 1].first].box;
            const Rect& below = (*words)[lines[k].first].box;
            if (below.y0 > above.y0 && below.y0 - above.y1 < 1.5 * above.height()) {
                paragraphs.back().second = lines[k].second;
                continue;
            }
        }
        paragraphs.push_back(lines[k]);
    }
    size_t climbing = 0, falling = 0;
    for (size_t k = 1; k < paragraphs.size(); ++k) {
        const double before = (*words)[paragraphs[k - 1].first].box.y0;
        const double after = (*words)[paragraphs[k].first].box.y0;
        climbing += after < before;
        falling += after > before;
    }
    if (climbing <= falling)
        return;
    std::vector<Word> ordered;
    ordered.reserve(words->size());
    for (auto paragraph = paragraphs.rbegin(); paragraph != paragraphs.rend(); ++paragraph)
        for (size_t i = paragraph->first; i < paragraph->second; ++i)
            ordered.push_back(std::move((*words)[i]));
    words->swap(ordered);
}

} // namespace

void TextOrientation::keepMainDirection(std::vector<Word> words, const std::vector<int>& turns, PageText* page)
{
    std::map<int, size_t> characters;
    for (size_t i = 0; i < words.size() && i < turns.size(); ++i)
        characters[turns[i]] += TextUtil::codePointCount(words[i].text);
    // Upright wins a tie: most pages have no turned text at all.
    int turn = 0;
    size_t best = characters.count(0) ? characters[0] : 0;
    for (const auto& entry : characters)
        if (entry.second > best) {
            best = entry.second;
            turn = entry.first;
        }
    const double W = page->width, H = page->height;
    page->turn = turn;
    if (quarter(turn))
        std::swap(page->width, page->height);
    page->words.clear();
    page->words.reserve(words.size());
    for (size_t i = 0; i < words.size() && i < turns.size(); ++i) {
        if (turns[i] != turn)
            continue;
        words[i].box = uprightOf(words[i].box, turn, W, H);
        page->words.push_back(std::move(words[i]));
    }
    for (Fill& fill : page->fills)
        fill.box = uprightOf(fill.box, turn, W, H);
    for (Rect& image : page->images)
        image = uprightOf(image, turn, W, H);
    if (turn != 0)
        restoreParagraphOrder(&page->words);
}

Rect TextOrientation::toUpright(const PageText& page, const Rect& displayed)
{
    const double W = quarter(page.turn) ? page.height : page.width;
    const double H = quarter(page.turn) ? page.width : page.height;
    return uprightOf(displayed, page.turn, W, H);
}

void TextOrientation::toDisplay(DocumentText* document)
{
    for (Block& block : document->blocks) {
        if (block.page < 0 || size_t(block.page) >= document->pages.size())
            continue;
        const PageText& page = document->pages[size_t(block.page)];
        const double W = quarter(page.turn) ? page.height : page.width;
        const double H = quarter(page.turn) ? page.width : page.height;
        block.box = displayOf(block.box, page.turn, W, H);
    }
    for (PageText& page : document->pages) {
        if (page.turn == 0)
            continue;
        const double W = quarter(page.turn) ? page.height : page.width;
        const double H = quarter(page.turn) ? page.width : page.height;
        for (Word& word : page.words)
            word.box = displayOf(word.box, page.turn, W, H);
        for (Fill& fill : page.fills)
            fill.box = displayOf(fill.box, page.turn, W, H);
        for (Rect& image : page.images)
            image = displayOf(image, page.turn, W, H);
        page.width = W;
        page.height = H;
        page.turn = 0;
    }
}

} // namespace aiservice
