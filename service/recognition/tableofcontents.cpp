#include "tableofcontents.h"

#include "extractionthreadpool.h"
#include "headingnumbering.h"
#include "textutil.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>

namespace aiservice {

namespace {

const size_t kMinEntriesOnPage = 5;
const double kMarginShare = 0.07; // running headers and footers live in the outer 7%
// Pages and blocks one thread takes at a time.
const size_t kPagesPerSlice = 16;
const size_t kBlocksPerSlice = 1024;

bool isLeader(char32_t cp)
{
    return cp == '.' || cp == 0xB7 || cp == 0x2024 || cp == 0x2025 || cp == 0x2026 || cp == 0x22C5 || cp == 0x30FB
        || cp == 0xFF0E || cp == 0xFF65 || cp == 0x2219;
}

// The number of leader characters at the end of text, and the text without them.
size_t stripLeaders(std::string* text)
{
    size_t count = 0;
    while (!text->empty()) {
        size_t start = text->size() - 1;
        while (start > 0 && (static_cast<unsigned char>((*text)[start]) & 0xC0) == 0x80)
            --start;
        size_t i = start;
        const char32_t cp = TextUtil::decode(*text, &i);
        if (isLeader(cp))
            ++count;
        else if (cp != ' ')
            break;
        text->erase(start);
    }
    return count;
}

bool hasLetter(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return TextUtil::isAlpha(c) || c >= 0x80; });
}

// The page number a row ends with: arabic digits or a lower-case roman numeral.
bool pageNumber(const std::string& raw, int* value, bool* roman)
{
    std::string text = raw;
    // leaders glued to the number: "....12"
    size_t start = 0;
    while (start < text.size() && (text[start] == '.' || text[start] == ' '))
        ++start;
    text = text.substr(start);
    if (text.empty() || text.size() > 6)
        return false;
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return TextUtil::isDigit(c); })) {
        if (text.size() > 5)
            return false;
        *value = std::atoi(text.c_str());
        *roman = false;
        return true;
    }
    const int r = TableOfContents::romanValue(text);
    if (r > 0) {
        *value = r;
        *roman = true;
        return true;
    }
    return false;
}

// Each entry ends its row with a page number, a word of its own: a page with fewer such
// words than a table needs entries is none, whatever its rows.
bool mayListEntries(const PageText& page)
{
    size_t numbers = 0;
    int value = 0;
    bool roman = false;
    for (const Word& word : page.words) {
        // Numbers end in a digit or in i, v or x (romanValue): the cheap test first.
        const char last = word.text.empty() ? '\0' : word.text.back();
        if ((TextUtil::isDigit(static_cast<unsigned char>(last)) || last == 'i' || last == 'v' || last == 'x')
            && pageNumber(word.text, &value, &roman) && ++numbers >= kMinEntriesOnPage)
            return true;
    }
    return false;
}

template <typename Item, typename Weight>
void dominantStyle(const std::vector<Item>& items, Weight weight, double* fontSize, bool* bold)
{
    std::map<std::pair<double, bool>, size_t> counts;
    for (const auto& item : items)
        counts[{std::round(item->fontSize * 2) / 2, item->bold}] += weight(item);
    size_t best = 0;
    for (const auto& entry : counts)
        if (entry.second > best) {
            best = entry.second;
            *fontSize = entry.first.first;
            *bold = entry.first.second;
        }
}

// "II Bootstrapping" in a table of contents, where the heading prints "Part II" on a line
// of its own above "Bootstrapping": the title without a bare leading number (roman or
// arabic, no dot, which titleKey keeps as a word); empty when it has none.
std::string withoutBareNumber(const std::string& raw)
{
    const std::string text = TextUtil::trimmed(raw);
    const size_t space = text.find(' ');
    if (space == std::string::npos || space == 0 || space > 6)
        return std::string();
    const bool roman = std::all_of(text.begin(), text.begin() + long(space),
                                   [](char c) { return std::strchr("IVXLC", c) != nullptr; });
    const bool arabic = space <= 3 && std::all_of(text.begin(), text.begin() + long(space), [](char c) {
                            return TextUtil::isDigit(static_cast<unsigned char>(c));
                        });
    return roman || arabic ? TextUtil::trimmed(text.substr(space + 1)) : std::string();
}

} // namespace

int TableOfContents::romanValue(const std::string& text)
{
    static const char* const kRomans[] = {"i",   "ii",   "iii",  "iv",  "v",    "vi",    "vii",  "viii", "ix",
                                          "x",   "xi",   "xii",  "xiii", "xiv", "xv",    "xvi",  "xvii", "xviii",
                                          "xix", "xx",   "xxi",  "xxii", "xxiii", "xxiv", "xxv",  "xxvi", "xxvii",
                                          "xxviii", "xxix", "xxx"};
    for (size_t i = 0; i < sizeof kRomans / sizeof kRomans[0]; ++i)
        if (text == kRomans[i])
            return int(i) + 1;
    return 0;
}

std::string TableOfContents::titleKey(const std::string& raw)
{
    std::string text = TextUtil::trimmed(raw);
    // Numbering is printed differently in a table of contents and at the heading
    // ("1 Intro" against "Chapter 1" over "Intro"), so it takes no part.
    for (int round = 0; round < 2; ++round) {
        if (HeadingNumbering::depth(text) == 0)
            break;
        const size_t label = HeadingNumbering::labelLength(text);
        size_t cut = text.find(' ', label); // past "Chapter 4" in "Chapter 4 Title"
        if (const size_t ordinal = HeadingNumbering::ordinalLength(text)) // 第3章, 第 I 部
            cut = ordinal;
        text = cut == std::string::npos ? std::string() : TextUtil::trimmed(text.substr(cut));
    }
    // "10.11stbmv": a dotted number set without a space before the title.
    size_t digits = 0;
    bool dotted = false;
    while (digits < text.size() && (TextUtil::isDigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.')) {
        dotted = dotted || (text[digits] == '.' && digits > 0);
        ++digits;
    }
    if (dotted && digits < text.size() && TextUtil::isAlpha(static_cast<unsigned char>(text[digits])))
        text = text.substr(digits);
    std::string key;
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        const char32_t cp = TextUtil::decode(text, &i);
        if (cp < 0x80) {
            if (TextUtil::isAlnum(cp))
                key += TextUtil::toLower(char(cp));
            continue;
        }
        if (cp == 0xA0 || (cp >= 0x2000 && cp <= 0x206F) || cp == 0x3000 || cp == 0x30FB || cp == 0xB7
            || (cp >= 0x3001 && cp <= 0x3003) || (cp >= 0xFF01 && cp <= 0xFF0F))
            continue;
        // keep the code point's bytes as they are
        key.append(text, start, i - start);
    }
    return key;
}

std::vector<TableOfContents::Row> TableOfContents::rows(const PageText& page)
{
    std::vector<const Word*> words;
    words.reserve(page.words.size());
    for (const Word& word : page.words)
        words.push_back(&word);
    std::stable_sort(words.begin(), words.end(), [](const Word* a, const Word* b) {
        return a->box.y0 + a->box.y1 < b->box.y0 + b->box.y1;
    });
    std::vector<Row> out;
    for (const Word* word : words) {
        bool joined = false;
        if (!out.empty()) {
            Row& row = out.back();
            const double overlap = std::min(row.box.y1, word->box.y1) - std::max(row.box.y0, word->box.y0);
            const double smaller = std::max(0.1, std::min(row.box.height(), word->box.height()));
            if (overlap >= 0.5 * smaller) {
                row.words.push_back(word);
                row.box.unite(word->box);
                joined = true;
            }
        }
        if (!joined) {
            Row row;
            row.box = word->box;
            row.words.push_back(word);
            out.push_back(std::move(row));
        }
    }
    // A table set in two columns: a row splits where a wide gap follows a page number or
    // crosses the middle of the page, and the right column is read after the left one.
    const double middle = page.width > 0 ? page.width / 2 : 306;
    const double rightSide = 0.4 * (page.width > 0 ? page.width : 612); // a right column starts past it
    std::vector<Row> split;
    bool twoColumns = false;
    for (Row& row : out) {
        std::stable_sort(row.words.begin(), row.words.end(),
                         [](const Word* a, const Word* b) { return a->box.x0 < b->box.x0; });
        Row current;
        for (size_t w = 0; w < row.words.size(); ++w) {
            const Word* word = row.words[w];
            if (!current.words.empty()) {
                const Word* last = current.words.back();
                const double gap = word->box.x0 - last->box.x1;
                int value = 0;
                bool roman = false;
                const bool afterNumber = pageNumber(last->text, &value, &roman);
                // A lone number past a wide gap is the page number of the left entry.
                size_t following = 1;
                while (w + following < row.words.size()
                       && row.words[w + following]->box.x0 - row.words[w + following - 1]->box.x1
                           < 2 * std::max(1.0, word->fontSize))
                    ++following;
                const bool entryFollows = following >= 2;
                const double size = std::max(1.0, word->fontSize);
                if (word->box.x0 > rightSide
                    && ((afterNumber && gap > size) || (gap > 2 * size && last->box.x1 < middle && entryFollows))) {
                    split.push_back(std::move(current));
                    current = Row();
                    twoColumns = true;
                }
            }
            if (current.words.empty())
                current.box = word->box;
            else
                current.box.unite(word->box);
            current.words.push_back(word);
        }
        split.push_back(std::move(current));
    }
    out = std::move(split);
    if (twoColumns) {
        std::stable_sort(out.begin(), out.end(),
                         [rightSide](const Row& a, const Row& b) { return (a.box.x0 > rightSide) < (b.box.x0 > rightSide); });
        double left[2] = {1e9, 1e9};
        for (const Row& row : out) {
            const bool letters = std::any_of(row.words.begin(), row.words.end(),
                                             [](const Word* word) { return hasLetter(word->text); });
            if (letters)
                left[row.box.x0 > rightSide] = std::min(left[row.box.x0 > rightSide], row.box.x0);
        }
        if (left[0] < 1e9 && left[1] < 1e9)
            for (Row& row : out)
                if (row.box.x0 > rightSide)
                    row.columnShift = left[1] - left[0];
    }
    for (Row& row : out) {
        const Word* previous = nullptr;
        for (const Word* word : row.words) {
            if (previous) {
                const double gap = word->box.x0 - previous->box.x1;
                if (previous->spaceAfter || gap > 0.25 * std::max(1.0, word->fontSize)
                    || (gap > 0.1 * word->fontSize && TextUtil::needsSpaceBetween(row.text, word->text)))
                    row.text += ' ';
            }
            row.text += word->text;
            previous = word;
        }
        dominantStyle(row.words, [](const Word* w) { return TextUtil::codePointCount(w->text); }, &row.fontSize,
                      &row.bold);
    }
    return out;
}

TableOfContents::Entry TableOfContents::parseRow(const Row& row, bool aligned)
{
    Entry entry;
    if (row.words.size() < 2)
        return entry;
    const Word* last = row.words.back();
    int value = 0;
    bool roman = false;
    if (!pageNumber(last->text, &value, &roman))
        return entry;
    // The title: the words before the number, without the leaders.
    std::string title;
    const Word* titleEnd = nullptr;
    size_t leaders = 0;
    for (size_t i = 0; i + 1 < row.words.size(); ++i) {
        std::string text = row.words[i]->text;
        const size_t before = leaders;
        std::string stripped = text;
        leaders += stripLeaders(&stripped);
        if (stripped.empty())
            continue;
        if (!title.empty())
            title += ' ';
        title += leaders > before ? stripped : text;
        titleEnd = row.words[i];
    }
    // A leader glued to the number counts too.
    if (!last->text.empty() && last->text[0] == '.')
        leaders += 3;
    title = TextUtil::trimmed(title);
    leaders += stripLeaders(&title);
    if (!titleEnd || title.empty() || !hasLetter(title) || title.back() == ',')
        return Entry();
    const double size = std::max(1.0, row.fontSize);
    const bool wideGap = last->box.x0 - titleEnd->box.x1 > 2.5 * size;
    // Some contents set the page number right after the title, with neither leaders nor a
    // tab ("1.1 TeX Live a kolekce 3"): a numbered title still reads as an entry.
    const bool numberedTitle = !roman && HeadingNumbering::depth(title) > 0;
    if (leaders < 3 && !wideGap && !numberedTitle && !aligned)
        return Entry();
    entry.title = title;
    entry.printedPage = value;
    entry.roman = roman;
    entry.x = row.words.front()->box.x0 - row.columnShift;
    std::vector<const Word*> titleWords(row.words.begin(), row.words.end() - 1);
    dominantStyle(titleWords, [](const Word* w) { return TextUtil::codePointCount(w->text); }, &entry.fontSize,
                  &entry.bold);
    return entry;
}

std::vector<TableOfContents::Entry> TableOfContents::find(const DocumentText& document, std::vector<bool>* tocPages)
{
    tocPages->assign(document.pages.size(), false);
    std::vector<std::vector<Entry>> byPage(document.pages.size());
    // Pages are read apart, several at a time; each writes its own entries only.
    ExtractionThreadPool::shared().forEach(document.pages.size(), kPagesPerSlice, [&](size_t first, size_t last) {
        for (size_t p = first; p < last; ++p) {
            const PageText& page = document.pages[p];
            if (page.words.size() < kMinEntriesOnPage * 2 || !mayListEntries(page))
                continue;
            const double height = page.height > 0 ? page.height : 792;
            const std::vector<Row> rows = TableOfContents::rows(page);
            auto inMargins = [&](const Row& row) {
                return row.box.y1 < kMarginShare * height || row.box.y0 > (1 - kMarginShare) * height;
            };
            // Where the entries' page numbers end: a title that runs close to its number
            // ("Changes to packages in the amsmath category 5") is an entry where its number
            // ends there too.
            std::vector<Entry> parsed(rows.size());
            std::vector<double> numberEnds;
            for (size_t r = 0; r < rows.size(); ++r)
                if (!inMargins(rows[r]) && hasLetter(rows[r].text)) {
                    parsed[r] = parseRow(rows[r]);
                    if (!parsed[r].title.empty())
                        numberEnds.push_back(rows[r].words.back()->box.x1);
                }
            auto aligned = [&](const Row& row) {
                if (row.words.empty())
                    return false;
                const double end = row.words.back()->box.x1;
                return std::count_if(numberEnds.begin(), numberEnds.end(),
                                     [end](double other) { return std::fabs(other - end) <= 1.0; })
                    >= 3;
            };
            size_t textRows = 0;
            size_t textRowsToLastEntry = 0;
            std::vector<Entry> entries;
            const Row* pending = nullptr; // a title wrapped over to the next row
            for (size_t r = 0; r < rows.size(); ++r) {
                const Row& row = rows[r];
                if (inMargins(row))
                    continue;
                if (!hasLetter(row.text)) {
                    pending = nullptr;
                    continue;
                }
                ++textRows;
                Entry entry = parsed[r].title.empty() && aligned(row) ? parseRow(row, true) : std::move(parsed[r]);
                if (entry.title.empty()) {
                    pending = &row;
                    continue;
                }
                if (pending && row.box.y0 - pending->box.y1 < 0.8 * std::max(1.0, row.fontSize)
                    && std::fabs(pending->fontSize - row.fontSize) <= 0.05 * row.fontSize
                    && pending->box.x0 <= row.box.x0 + 1 && entry.title.size() + pending->text.size() < 400) {
                    entry.title = TextUtil::trimmed(pending->text) + " " + entry.title;
                    entry.x = pending->box.x0 - pending->columnShift;
                }
                pending = nullptr;
                entry.tocPage = int(p);
                entry.bottom = row.box.y1;
                entry.left = row.box.x0;
                entry.right = row.box.x1;
                entries.push_back(std::move(entry));
                textRowsToLastEntry = textRows;
            }
            // The text that follows the list on its last page (the document starting under a
            // short contents, or in a contents box's other column) is not the list's.
            if (entries.size() >= kMinEntriesOnPage && entries.size() * 2 >= textRowsToLastEntry)
                byPage[p] = std::move(entries);
        }
    });

    // Runs of such pages; a run's page numbers must mostly rise, which an index's do not.
    std::vector<Entry> out;
    long lastTocPage = -1;
    size_t p = 0;
    while (p < byPage.size()) {
        if (byPage[p].empty()) {
            ++p;
            continue;
        }
        size_t end = p;
        std::vector<Entry> run;
        while (end < byPage.size() && !byPage[end].empty()) {
            run.insert(run.end(), byPage[end].begin(), byPage[end].end());
            ++end;
        }
        size_t rising = 0, steps = 0;
        int previous = -1;
        for (const Entry& entry : run) {
            if (entry.roman)
                continue;
            if (previous >= 0) {
                ++steps;
                rising += entry.printedPage >= previous;
            }
            previous = entry.printedPage;
        }
        // The contents come in one place, with lists of figures or tables right after
        // them; a later run is an index or a list of some other kind.
        const bool nearFirst = lastTocPage < 0 || long(p) <= lastTocPage + 3;
        if (nearFirst && steps >= 3 && rising * 10 >= steps * 8) {
            lastTocPage = long(end) - 1;
            // Entries that break the order are misread rows: keep the longest run of
            // page numbers that never decreases, and the front matter before it.
            std::vector<Entry> kept;
            std::vector<size_t> arabic;
            for (size_t k = 0; k < run.size(); ++k)
                if (!run[k].roman)
                    arabic.push_back(k);
            std::vector<bool> keep(run.size(), false);
            {
                std::vector<size_t> tails;            // positions in arabic
                std::vector<long> before(arabic.size(), -1);
                for (size_t a = 0; a < arabic.size(); ++a) {
                    const int value = run[arabic[a]].printedPage;
                    size_t lo = 0, hi = tails.size();
                    while (lo < hi) {
                        const size_t mid = (lo + hi) / 2;
                        if (run[arabic[tails[mid]]].printedPage <= value)
                            lo = mid + 1;
                        else
                            hi = mid;
                    }
                    before[a] = lo > 0 ? long(tails[lo - 1]) : -1;
                    if (lo == tails.size())
                        tails.push_back(a);
                    else
                        tails[lo] = a;
                }
                for (long a = tails.empty() ? -1 : long(tails.back()); a >= 0; a = before[size_t(a)])
                    keep[arabic[size_t(a)]] = true;
            }
            const size_t firstArabic = arabic.empty() ? run.size() : arabic.front();
            for (size_t k = 0; k < run.size(); ++k)
                if (keep[k] || (run[k].roman && k < firstArabic))
                    kept.push_back(std::move(run[k]));
            assignLevels(&kept);
            for (size_t q = p; q < end; ++q)
                (*tocPages)[q] = true;
            out.insert(out.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
        }
        p = end;
    }
    return out;
}

void TableOfContents::assignLevels(std::vector<Entry>* entries)
{
    if (entries->empty())
        return;
    // Odd and even pages may have different margins: the shift of one side against the
    // other that lines up most of their indents (none, where the margins are the same).
    std::map<long, size_t> startCounts[2]; // half points
    for (const Entry& entry : *entries)
        ++startCounts[entry.tocPage % 2][std::lround(entry.x * 2)];
    double shift = 0;
    if (!startCounts[0].empty() && !startCounts[1].empty()) {
        auto score = [&](long delta) {
            size_t lined = 0;
            for (const auto& odd : startCounts[1]) {
                const auto near = startCounts[0].lower_bound(odd.first - delta - 3);
                if (near != startCounts[0].end() && near->first <= odd.first - delta + 3)
                    lined += odd.second;
            }
            return lined;
        };
        const size_t still = score(0);
        size_t best = still;
        long bestDelta = 0;
        for (const auto& odd : startCounts[1])
            for (const auto& even : startCounts[0]) {
                if (odd.second < 2 || even.second < 2)
                    continue;
                const long delta = odd.first - even.first;
                const size_t lined = score(delta);
                if (lined > best || (lined == best && std::labs(delta) < std::labs(bestDelta))) {
                    best = lined;
                    bestDelta = delta;
                }
            }
        if (best * 20 > still * 21)
            shift = double(bestDelta) / 2;
    }
    const double usualLeft[2] = {0, shift};

    std::vector<double> entrySizes;
    for (const Entry& entry : *entries)
        entrySizes.push_back(entry.fontSize);
    std::nth_element(entrySizes.begin(), entrySizes.begin() + long(entrySizes.size() / 2), entrySizes.end());
    // Indent steps are an em or more; a few points are the width of a number or a glyph.
    const double tolerance = std::max(3.0, 0.8 * entrySizes[entrySizes.size() / 2]);

    // An entry belongs under the nearest entry before it that starts further left, and
    // beside one that starts where it does.
    struct Open {
        double x;
        int level;
    };
    std::vector<double> xs;
    for (const Entry& entry : *entries)
        xs.push_back(entry.x - (usualLeft[entry.tocPage % 2] - usualLeft[0]));
    // The indents the table uses throughout: an entry whose parent is two indents to its
    // left sits two levels below it ("Chapter" over a subsection without a section).
    std::vector<double> sorted = xs;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::pair<double, size_t>> groups;
    for (double x : sorted) {
        if (groups.empty() || x > groups.back().first + tolerance)
            groups.push_back({x, 0});
        ++groups.back().second;
    }
    std::vector<double> indents;
    for (const auto& group : groups)
        if (group.second >= std::max<size_t>(3, entries->size() / 50))
            indents.push_back(group.first);
    auto skipped = [&](double parent, double child) {
        int count = 0;
        for (double indent : indents)
            count += indent > parent + tolerance && indent < child - tolerance;
        return count;
    };
    std::vector<Open> open;
    bool indented = false;
    for (size_t i = 0; i < entries->size(); ++i) {
        Entry& entry = (*entries)[i];
        const double x = xs[i];
        while (!open.empty() && open.back().x > x + tolerance)
            open.pop_back();
        if (!open.empty() && std::fabs(open.back().x - x) <= tolerance) {
            entry.level = open.back().level;
        } else {
            entry.level = open.empty() ? 1 : std::min(kMaxHeadingLevel, open.back().level + 1 + skipped(open.back().x, x));
            indented = indented || !open.empty();
            open.push_back({x, entry.level});
        }
    }
    // Numbering tells the levels of a flat table, and of one whose indents say otherwise
    // for most numbered entries (numbers hung in the margin, chapters centred); an
    // unnumbered entry then takes the level numbered entries of its indent mostly have.
    std::vector<int> depths;
    size_t numbered = 0, agreeing = 0;
    for (const Entry& entry : *entries) {
        depths.push_back(std::min(kMaxHeadingLevel, HeadingNumbering::depth(entry.title)));
        if (depths.back() > 0) {
            ++numbered;
            agreeing += depths.back() == entry.level || depths.back() + 1 == entry.level;
        }
    }
    if (!indented || (numbered >= 5 && numbered * 2 >= entries->size() && agreeing * 10 < numbered * 8)) {
        std::map<int, std::map<int, size_t>> byIndentLevel;
        for (size_t i = 0; i < entries->size(); ++i)
            if (depths[i] > 0)
                ++byIndentLevel[(*entries)[i].level][depths[i]];
        for (size_t i = 0; i < entries->size(); ++i) {
            Entry& entry = (*entries)[i];
            if (depths[i] > 0) {
                entry.level = depths[i];
                continue;
            }
            const auto found = byIndentLevel.find(entry.level);
            int level = indented ? entry.level : 1;
            size_t best = 0;
            if (found != byIndentLevel.end())
                for (const auto& depth : found->second)
                    if (depth.second > best) {
                        best = depth.second;
                        level = depth.first;
                    }
            entry.level = level;
        }
    }
    // Parts set larger than the chapters beside them at the same indent rank above them.
    std::map<double, size_t> sizes;
    size_t top = 0;
    for (const Entry& entry : *entries)
        if (entry.level == 1) {
            ++sizes[entry.fontSize];
            ++top;
        }
    const double common = TextUtil::mostFrequent(sizes);
    size_t larger = 0;
    for (const auto& size : sizes)
        if (size.first >= common * 1.08)
            larger += size.second;
    if (larger > 0 && larger * 2 < top) {
        for (Entry& entry : *entries)
            if (!(entry.level == 1 && entry.fontSize >= common * 1.08))
                entry.level = std::min(kMaxHeadingLevel, entry.level + 1);
    }
}

TableOfContents::Reading TableOfContents::read(const DocumentText& document, const std::vector<bool>& running)
{
    Reading reading;
    reading.entries = find(document, &reading.pages);
    if (reading.entries.empty())
        return reading;
    reading.columns.assign(reading.pages.size(), {});
    for (const Entry& entry : reading.entries) {
        if (size_t(entry.tocPage) >= reading.columns.size())
            continue;
        std::vector<Reading::Column>& columns = reading.columns[size_t(entry.tocPage)];
        auto column = std::find_if(columns.begin(), columns.end(), [&](const Reading::Column& c) {
            return entry.left < c.right && entry.right > c.left;
        });
        if (column == columns.end()) {
            columns.push_back({entry.left, entry.right, entry.bottom});
            continue;
        }
        column->left = std::min(column->left, entry.left);
        column->right = std::max(column->right, entry.right);
        column->bottom = std::max(column->bottom, entry.bottom);
    }
    const std::vector<Block>& blocks = document.blocks;
    std::vector<bool> excluded(blocks.size(), false);
    for (size_t i = 0; i < blocks.size(); ++i)
        excluded[i] = (i < running.size() && running[i]) || reading.holds(blocks[i]);
    reading.found = match(document, reading.entries, excluded);
    return reading;
}

bool TableOfContents::Reading::holds(const Block& block) const
{
    const size_t page = size_t(block.page);
    if (page >= pages.size() || !pages[page])
        return false;
    // A page the run of the table takes in whole, with no row of its own kept, is all table.
    if (page >= columns.size() || columns[page].empty())
        return true;
    // A block beside every column of rows (the text in a contents box's other column) is not
    // the table's.
    for (const Column& column : columns[page])
        if (block.box.x0 < column.right && block.box.x1 > column.left)
            return block.box.y0 < column.bottom;
    return false;
}

std::vector<long> TableOfContents::match(const DocumentText& document, const std::vector<Entry>& entries,
                                         const std::vector<bool>& excluded)
{
    std::vector<long> found(entries.size(), -1);
    const std::vector<Block>& blocks = document.blocks;
    std::unordered_map<std::string, std::vector<size_t>> byKey;
    std::vector<std::string> keys(blocks.size());
    ExtractionThreadPool::shared().forEach(blocks.size(), kBlocksPerSlice, [&](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i)
            if (!excluded[i])
                keys[i] = titleKey(blocks[i].text());
    });
    for (size_t i = 0; i < blocks.size(); ++i)
        if (!excluded[i] && !keys[i].empty())
            byKey[keys[i]].push_back(i);
    std::vector<std::string> entryKeys, looseKeys;
    for (const Entry& entry : entries) {
        entryKeys.push_back(titleKey(entry.title));
        looseKeys.push_back(titleKey(withoutBareNumber(entry.title)));
    }

    // Printed page numbers are the page indexes shifted by the front matter: the shift
    // most entries agree on, for arabic and roman numbers apart.
    int offsets[2] = {0, 0};
    for (int roman = 0; roman < 2; ++roman) {
        std::map<int, double> votes;
        for (size_t e = 0; e < entries.size(); ++e) {
            if (entries[e].roman != bool(roman))
                continue;
            const auto it = byKey.find(entryKeys[e]);
            if (it == byKey.end() || it->second.size() > 50)
                continue;
            for (size_t index : it->second)
                votes[blocks[index].page - entries[e].printedPage] += 1.0 / double(it->second.size());
        }
        double best = 0;
        for (const auto& vote : votes)
            if (vote.second > best) {
                best = vote.second;
                offsets[roman] = vote.first;
            }
    }

    std::map<double, size_t> sizeCounts;
    for (const Block& block : blocks)
        sizeCounts[block.fontSize] += block.text().size();
    const double body = TextUtil::mostFrequent(sizeCounts);

    std::map<int, std::vector<size_t>> byPage;
    for (size_t i = 0; i < blocks.size(); ++i)
        if (!excluded[i] && !keys[i].empty())
            byPage[blocks[i].page].push_back(i);
    std::vector<bool> used(blocks.size(), false);
    long previous = -1;
    for (size_t e = 0; e < entries.size(); ++e) {
        const std::string& key = entryKeys[e];
        if (key.empty())
            continue;
        const int expected = entries[e].printedPage + offsets[entries[e].roman ? 1 : 0];
        long best = -1;
        double bestScore = 1e9;
        for (int page = expected - 1; page <= expected + 1; ++page) {
            const auto it = byPage.find(page);
            if (it == byPage.end())
                continue;
            for (size_t index : it->second) {
                if (used[index])
                    continue;
                const std::string& blockKey = keys[index];
                int quality;
                if (blockKey == key) {
                    quality = 0;
                } else if (!looseKeys[e].empty() && blockKey == looseKeys[e]) {
                    quality = 1;
                } else {
                    const std::string& shorter = blockKey.size() < key.size() ? blockKey : key;
                    const std::string& longer = blockKey.size() < key.size() ? key : blockKey;
                    if (shorter.size() < 4 || shorter.size() * 10 < longer.size() * 7
                        || longer.compare(0, shorter.size(), shorter) != 0)
                        continue;
                    quality = 1;
                }
                // Exact titles first, then the expected page, then reading order after
                // the previous entry's heading; among those the block set larger or
                // bolder, rather than a running header that repeats the title.
                const Block& block = blocks[index];
                const PageText& shown = document.pages[size_t(block.page)];
                const double height = shown.height > 0 ? shown.height : 792;
                const bool inMargin = block.box.y1 < kMarginShare * height || block.box.y0 > (1 - kMarginShare) * height;
                const double prominence = (block.bold ? 1.0 : 0.0)
                    + 2 * std::clamp(block.fontSize / std::max(1.0, body) - 1, 0.0, 1.0);
                const double score = quality * 100 + std::abs(page - expected) * 10 + (long(index) < previous ? 5 : 0)
                    + (inMargin ? 3 : 0) - prominence;
                if (score < bestScore) {
                    bestScore = score;
                    best = long(index);
                }
            }
        }
        if (best >= 0) {
            found[e] = best;
            used[size_t(best)] = true;
            previous = best;
        }
    }
    return found;
}

} // namespace aiservice
