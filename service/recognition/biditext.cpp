#include "biditext.h"

#include "textutil.h"

#include <QChar>

#include <algorithm>

namespace aiservice {

namespace {

enum class Kind { RightToLeft, LeftToRight, Number, Neutral };

Kind kindOf(char32_t cp)
{
    switch (QChar::direction(uint(cp))) {
    case QChar::DirR:
    case QChar::DirAL:
        return Kind::RightToLeft;
    case QChar::DirL:
        return Kind::LeftToRight;
    case QChar::DirEN:
    case QChar::DirAN:
        return Kind::Number;
    default:
        return Kind::Neutral;
    }
}

// The Arabic letters' initial, medial, final and isolated shapes and ligatures of letters,
// which some fonts map their glyphs to.
bool isPresentationForm(char32_t cp)
{
    return (cp >= 0xFB50 && cp <= 0xFDFF) || (cp >= 0xFE70 && cp <= 0xFEFC);
}

bool combining(char32_t cp)
{
    return QChar::direction(uint(cp)) == QChar::DirNSM;
}

// A letter with the combining marks drawn after it.
struct Cluster {
    size_t first = 0; // index of its first character on the display
    size_t count = 0;
    Kind kind = Kind::Neutral;
    int level = 0; // embedding level: odd for right to left
};

bool isEasternDigit(char32_t cp)
{
    return (cp >= 0x0660 && cp <= 0x0669) || (cp >= 0x06F0 && cp <= 0x06F9);
}

// XeTeX's Persian sections print each part of their number as a word of its own ("۳ . ۱"
// on the page for section 1.3): the spaces around the dot, once in reading order, are
// none of the number's ("۱.۳").
bool spaceInANumber(const std::u32string& displayed, const std::vector<Cluster>& clusters, size_t at)
{
    auto is = [&](long k, auto test) {
        return k >= 0 && size_t(k) < clusters.size() && clusters[size_t(k)].count == 1
            && test(displayed[clusters[size_t(k)].first]);
    };
    auto space = [](char32_t cp) { return cp == U' '; };
    auto dot = [](char32_t cp) { return cp == U'.'; };
    const long i = long(at);
    if (!is(i, space))
        return false;
    return (is(i - 1, isEasternDigit) && is(i + 1, dot) && is(i + 2, space) && is(i + 3, isEasternDigit))
        || (is(i - 3, isEasternDigit) && is(i - 2, space) && is(i - 1, dot) && is(i + 1, isEasternDigit));
}

bool sameBaseline(const Word& a, const Word& b)
{
    const double overlap = std::min(a.box.y1, b.box.y1) - std::max(a.box.y0, b.box.y0);
    const double smaller = std::max(0.1, std::min(a.box.height(), b.box.height()));
    return overlap >= 0.5 * smaller;
}

} // namespace

bool BidiText::isRightToLeft(char32_t cp)
{
    // The blocks of the right-to-left scripts, their presentation forms included; the
    // character's own direction decides within them (digits and marks are not strong).
    const bool rightToLeftBlock = (cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF)
        || (cp >= 0xFE70 && cp <= 0xFEFF) || (cp >= 0x10800 && cp <= 0x10FFF) || (cp >= 0x1E800 && cp <= 0x1EFFF);
    return rightToLeftBlock && kindOf(cp) == Kind::RightToLeft;
}

bool BidiText::hasRightToLeft(const std::string& utf8)
{
    // Every right-to-left letter takes two bytes or more, starting at 0xD6 or above.
    if (std::none_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xD6; }))
        return false;
    for (size_t i = 0; i < utf8.size();)
        if (isRightToLeft(TextUtil::decode(utf8, &i)))
            return true;
    return false;
}

void BidiText::arrangeLines(std::vector<Word>* words)
{
    for (size_t start = 0; start < words->size();) {
        size_t end = start + 1;
        bool rightToLeft = hasRightToLeft((*words)[start].text);
        while (end < words->size() && sameBaseline((*words)[end - 1], (*words)[end])) {
            rightToLeft = rightToLeft || hasRightToLeft((*words)[end].text);
            ++end;
        }
        if (rightToLeft && end - start > 1)
            std::stable_sort(words->begin() + long(start), words->begin() + long(end),
                             [](const Word& a, const Word& b) { return a.box.x0 < b.box.x0; });
        start = end;
    }
}

int BidiText::baseOf(const std::vector<std::string>& lines)
{
    size_t rightToLeft = 0, leftToRight = 0;
    for (const std::string& line : lines)
        for (size_t i = 0; i < line.size();) {
            const Kind kind = kindOf(TextUtil::decode(line, &i));
            rightToLeft += kind == Kind::RightToLeft;
            leftToRight += kind == Kind::LeftToRight;
        }
    return rightToLeft > leftToRight ? 1 : 0;
}

std::u32string BidiText::readingOrder(const std::u32string& displayed, std::vector<size_t>* order, int pageBase)
{
    std::vector<Cluster> clusters;
    size_t rightToLeft = 0, leftToRight = 0;
    for (size_t i = 0; i < displayed.size(); ++i) {
        if (combining(displayed[i]) && !clusters.empty()) {
            ++clusters.back().count;
            continue;
        }
        const Kind kind = kindOf(displayed[i]);
        rightToLeft += kind == Kind::RightToLeft;
        leftToRight += kind == Kind::LeftToRight;
        clusters.push_back(Cluster{i, 1, kind, 0});
    }
    // A line of Arabic words with a Latin name or two reads right to left, and an English line
    // quoting an Arabic word left to right; a line of both alike reads as its page does.
    int base = rightToLeft > leftToRight ? 1 : 0;
    if (pageBase >= 0 && rightToLeft <= 2 * leftToRight && leftToRight <= 2 * rightToLeft)
        base = pageBase;
    // A separator between two digits ("1.2", "3,5", "12:30") and a sign at a number's end
    // ("50%") belong to the number.
    for (size_t i = 0; i < clusters.size(); ++i) {
        if (clusters[i].kind != Kind::Neutral || clusters[i].count != 1)
            continue;
        const QChar::Direction direction = QChar::direction(uint(displayed[clusters[i].first]));
        const bool numberBefore = i > 0 && clusters[i - 1].kind == Kind::Number;
        const bool numberAfter = i + 1 < clusters.size() && clusters[i + 1].kind == Kind::Number;
        if (((direction == QChar::DirCS || direction == QChar::DirES) && numberBefore && numberAfter)
            || (direction == QChar::DirET && (numberBefore || numberAfter)))
            clusters[i].kind = Kind::Number;
    }

    // Strong characters and numbers first: in a left-to-right line a number next to
    // right-to-left letters is part of their run (and still reads left to right).
    auto nearestStrong = [&](size_t at, int step) {
        for (long k = long(at) + step; k >= 0 && k < long(clusters.size()); k += step)
            if (clusters[size_t(k)].kind == Kind::RightToLeft || clusters[size_t(k)].kind == Kind::LeftToRight)
                return clusters[size_t(k)].kind;
        return Kind::Neutral;
    };
    for (size_t i = 0; i < clusters.size(); ++i) {
        Cluster& c = clusters[i];
        if (c.kind == Kind::RightToLeft)
            c.level = 1;
        else if (c.kind == Kind::LeftToRight)
            c.level = base == 1 ? 2 : 0;
        else if (c.kind == Kind::Number)
            c.level = base == 1 || nearestStrong(i, -1) == Kind::RightToLeft || nearestStrong(i, 1) == Kind::RightToLeft
                ? 2
                : 0;
    }
    // Neutrals (spaces, punctuation) between two pieces of one direction take it; others
    // take the line's. Numbers inside right-to-left runs count as right to left here.
    auto sideOf = [&](long k, int step) { // 1 right to left, 0 left to right, -1 none
        for (; k >= 0 && k < long(clusters.size()); k += step) {
            const Cluster& c = clusters[size_t(k)];
            if (c.kind != Kind::Neutral)
                return c.kind == Kind::RightToLeft || (c.kind == Kind::Number && c.level == 2) ? 1 : 0;
        }
        return -1;
    };
    for (size_t i = 0; i < clusters.size(); ++i) {
        if (clusters[i].kind != Kind::Neutral)
            continue;
        const int before = sideOf(long(i) - 1, -1);
        const int after = sideOf(long(i) + 1, 1);
        if (before == 1 && after == 1)
            clusters[i].level = 1;
        else if (before == 0 && after == 0)
            clusters[i].level = base == 1 ? 2 : 0;
        else
            clusters[i].level = base;
    }

    // The display reverses every run at a level or deeper, from the deepest level up; doing
    // the same from the shallowest level down undoes it.
    int deepest = 0;
    for (const Cluster& c : clusters)
        deepest = std::max(deepest, c.level);
    for (int level = 1; level <= deepest; ++level)
        for (size_t i = 0; i < clusters.size();) {
            if (clusters[i].level < level) {
                ++i;
                continue;
            }
            size_t end = i;
            while (end < clusters.size() && clusters[end].level >= level)
                ++end;
            std::reverse(clusters.begin() + long(i), clusters.begin() + long(end));
            i = end;
        }

    std::u32string out;
    out.reserve(displayed.size());
    if (order)
        order->clear();
    for (size_t at = 0; at < clusters.size(); ++at) {
        const Cluster& c = clusters[at];
        if (spaceInANumber(displayed, clusters, at))
            continue;
        for (size_t k = c.first; k < c.first + c.count; ++k) {
            char32_t cp = displayed[k];
            if (c.level % 2 == 1 && k == c.first)
                cp = char32_t(QChar::mirroredChar(uint(cp)));
            // A presentation form becomes the letters it shapes, in their reading order (a
            // ligature's letters only now: turned with the word, they would read backwards).
            const std::u32string letters = isPresentationForm(cp) ? TextUtil::compatibilityForm(cp) : std::u32string(1, cp);
            out += letters;
            if (order)
                order->insert(order->end(), letters.size(), k);
        }
    }
    return out;
}

} // namespace aiservice
