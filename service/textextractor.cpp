/*
 * Turns a PDF into one PageText per page, with each word's text, box, font size and style flags.
 * extract() checks the header, opens the document with poppler and then shares the pages among
 * threads, which take page numbers from an atomic counter and fill separate slots of the result.
 * Each thread works on a poppler document and scanner of its own. For each page, readPage()
 * collects the words, derives their flags from the font name with the is...FontName() tests, and
 * hands them with their rotations to TextOrientation, which completes the page.
 */
#include "textextractor.h"

#include "actualtextscanner.h"
#include "textcleaner.h"
#include "textorientation.h"
#include "textutil.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

namespace aiservice {

namespace {

std::string toUtf8(const poppler::ustring& text)
{
    // The byte array carries its length and no terminator, so the string is built from pointer and
    // size.
    const poppler::byte_array bytes = text.to_utf8();
    return std::string(bytes.data(), bytes.size());
}

int rotationDegrees(poppler::page::orientation_enum orientation)
{
    switch (orientation) {
    case poppler::page::landscape:
        return 90;
    case poppler::page::upside_down:
        return 180;
    case poppler::page::seascape:
        return 270;
    default:
        return 0;
    }
}

void quietPoppler(const std::string&, void*)
{
}

// Poppler reports every oddity of a damaged file on stderr; the service answers for the
// document instead.
struct SilencePoppler {
    SilencePoppler() { poppler::set_debug_error_function(quietPoppler, nullptr); }
};

void readPage(poppler::document& document, ActualTextScanner& scanner, int index, PageText* out)
{
    out->index = index;
    std::unique_ptr<poppler::page> page(document.create_page(index));
    // A page that cannot be opened keeps its index and is otherwise left at its defaults; the
    // extraction goes on.
    if (!page)
        return;
    out->rotate = rotationDegrees(page->orientation());
    const poppler::rectf crop = page->page_rect(poppler::crop_box);
    // The crop box is that of the unturned page, so a quarter turn exchanges its sides: 595 x 842
    // with orientation landscape becomes 842 wide and 595 high.
    const bool swapped = out->rotate == 90 || out->rotate == 270;
    out->width = swapped ? crop.height() : crop.width();
    out->height = swapped ? crop.width() : crop.height();

    // Without font information the size of a word is the height of its box.
    const bool withFonts = !scanner.endsWithoutFont(index);
    std::vector<poppler::text_box> boxes = page->text_list(withFonts ? poppler::page::text_list_include_font : 0);
    std::vector<Word> words;
    std::vector<int> turns;
    words.reserve(boxes.size());
    turns.reserve(boxes.size());
    for (const poppler::text_box& box : boxes) {
        Word word;
        word.text = TextCleaner::normaliseWord(toUtf8(box.text()));
        // Skipped before either vector grows, so words[i] and turns[i] always belong to the same
        // box.
        if (word.text.empty())
            continue;
        const poppler::rectf r = box.bbox();
        word.box = Rect{r.left(), r.top(), r.right(), r.bottom()};
        word.fontSize = box.has_font_info() ? box.get_font_size() : r.height();
        word.bold = box.has_font_info() && TextExtractor::isBoldFontName(box.get_font_name());
        if (box.has_font_info()) {
            // Without an argument poppler gives the font of the box's first glyph, which here
            // stands for the whole word.
            const std::string fontName = box.get_font_name();
            word.gothic = TextExtractor::isGothicFontName(fontName);
            word.symbol = TextExtractor::isSymbolFontName(fontName);
            word.italic = TextExtractor::isItalicFontName(fontName);
            word.monospace = TextExtractor::isMonospaceFontName(fontName);
            // Monospace wins over sans: DejaVuSansMono matches both tests and is marked monospace
            // only.
            word.sans = !word.monospace && TextExtractor::isSansFontName(fontName);
        }
        word.spaceAfter = box.has_space_after();
        words.push_back(std::move(word));
        turns.push_back(box.rotation());
    }
    TextOrientation::keepMainDirection(std::move(words), turns, out);
}

} // namespace

TextExtractor::TextExtractor(int threads)
    : m_threads(threads > 0 ? threads : int(std::max(1u, std::thread::hardware_concurrency())))
{
}

namespace {

// A font's name in lower case, without the subset tag "ABCDEF+".
std::string plainFontName(const std::string& fontName)
{
    // Only a first plus at position 6 counts as a subset tag: "ABCDEF+Arial-BoldMT" becomes
    // "arial-boldmt", while a plus elsewhere stays in the name.
    std::string name = fontName.find('+') == 6 ? fontName.substr(7) : fontName;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return TextUtil::toLower(char(c)); });
    return name;
}

bool containsAny(const std::string& name, std::initializer_list<const char*> markers)
{
    return std::any_of(markers.begin(), markers.end(),
                       [&](const char* marker) { return name.find(marker) != std::string::npos; });
}

// TeX's font names: a family prefix and a shape code, as in cmti10, lmtt10, sfsl1000.
bool isTexFont(const std::string& name, std::initializer_list<const char*> shapes)
{
    // The shape must follow the two-letter family directly, so cmti10 matches "ti" but cmbxti10
    // needs "bxti" in the list. Once the family has matched, the name has at least two characters
    // and compare(2, ...) cannot throw.
    for (const char* family : {"cm", "lm", "sf", "ec", "tc"})
        if (name.compare(0, 2, family) == 0)
            for (const char* shape : shapes)
                if (name.compare(2, std::strlen(shape), shape) == 0)
                    return true;
    return false;
}

} // namespace

bool TextExtractor::isBoldFontName(const std::string& fontName)
{
    const std::string name = plainFontName(fontName);
    if (containsAny(name, {"bold", "black", "heavy", "demi", "semibd", "extrabd", "ultra"}))
        return true;
    // TeX's bold extended faces: cmbx10, cmssbx10, sfbx1000, lmbx, ecbx...
    for (const char* family : {"cm", "sf", "ec", "lm", "tc"})
        if (name.compare(0, 2, family) == 0 && name.find("bx") != std::string::npos)
            return true;
    return false;
}

bool TextExtractor::isSymbolFontName(const std::string& fontName)
{
    const std::string name = plainFontName(fontName);
    return containsAny(name, {"dingbat", "symbol", "wingding", "webding", "emmentaler", "feta", "bravura", "leland",
                              "petaluma", "musix", "fontawesome", "marvosym", "wasy"});
}

bool TextExtractor::isGothicFontName(const std::string& fontName)
{
    const std::string name = plainFontName(fontName);
    // Only the part before the first hyphen is tested, so a style suffix does not hide the ending:
    // "SimHei-Bold" gives "simhei", which ends in "hei".
    const std::string family = name.substr(0, name.find('-'));
    auto endsWith = [&](const char* tail) {
        const size_t length = std::strlen(tail);
        // The size is compared first because the unsigned subtraction would wrap around for a
        // family shorter than the tail.
        return family.size() >= length && family.compare(family.size() - length, length, tail) == 0;
    };
    return containsAny(family, {"gothic", "heiti", "yahei", "sanscjk", "hansans", "kakugo"}) || endsWith("hei")
        || endsWith("dotum") || endsWith("gulim");
}

bool TextExtractor::isMonospaceFontName(const std::string& fontName)
{
    const std::string name = plainFontName(fontName);
    // "monotype" is a foundry's name and says nothing about the width of the letters, so it does
    // not count as "mono".
    if (name.find("mono") != std::string::npos && name.find("monotype") == std::string::npos)
        return true;
    if (containsAny(name, {"courier", "consola", "menlo", "typewriter", "inconsolata", "sourcecode", "firacode"}))
        return true;
    // TeX's typewriter faces: cmtt10, sftt1000, ectt, lmtt, txtt, pcrr (Courier).
    for (const char* family : {"cmtt", "cmsltt", "sftt", "ectt", "lmtt", "txtt", "pcr"})
        if (name.compare(0, std::strlen(family), family) == 0)
            return true;
    return false;
}

bool TextExtractor::isItalicFontName(const std::string& fontName)
{
    const std::string name = plainFontName(fontName);
    // The short form "it" counts only after a hyphen or comma, as in "minionpro-it"; alone it
    // would also match inside family names such as "capitals".
    return containsAny(name, {"italic", "oblique", "-it", ",it", "slant"}) || isTexFont(name, {"ti", "sl", "bxti", "itt", "sli"});
}

bool TextExtractor::isSansFontName(const std::string& fontName)
{
    const std::string name = plainFontName(fontName);
    return containsAny(name, {"sans", "helvet", "arial", "verdana", "tahoma", "calibri", "gothic", "futura", "frutiger",
                              "opensans", "roboto", "lato", "carlito", "heros"})
        || isTexFont(name, {"ss"});
}

ServiceError TextExtractor::extract(const std::string& path, std::vector<PageText>* pages) const
{
    // Initialised once per process, even with concurrent callers, and before poppler opens its
    // first document here.
    static SilencePoppler silence;
    {
        std::ifstream file(path, std::ios::binary);
        char head[1024] = {};
        file.read(head, sizeof head);
        // Built from the count actually read, so short files work and zero bytes do not cut the
        // search off. The marker may stand anywhere in the first 1024 bytes; a file that cannot be
        // opened yields an empty string and the same 415.
        const std::string start(head, size_t(file.gcount()));
        if (start.find("%PDF-") == std::string::npos)
            return ServiceError::make(415, errors::NotPdf, "the uploaded file is not a PDF (no %PDF- header)");
    }
    std::unique_ptr<poppler::document> first(poppler::document::load_from_file(path));
    if (!first)
        return ServiceError::make(422, errors::UnreadablePdf,
                                  "the uploaded PDF cannot be read; it may be damaged or truncated");
    if (first->is_locked())
        return ServiceError::make(422, errors::EncryptedPdf,
                                  "the uploaded PDF is encrypted with a password; upload a copy without one");
    const int pageCount = first->pages();
    // Sized once before any thread starts: the threads hold references to their slots, which a
    // later reallocation would invalidate.
    pages->assign(size_t(std::max(0, pageCount)), PageText());
    if (pageCount <= 0)
        return ServiceError();

    // With 8 threads and 3 pages, 3 workers run: the calling thread and two more.
    const int workers = std::min(m_threads, pageCount);
    std::atomic<int> next(0);
    std::atomic<bool> failed(false);
    auto work = [&](poppler::document* document, ActualTextScanner* scanner) {
        std::unique_ptr<poppler::document> own;
        if (!document) {
            own.reset(poppler::document::load_from_file(path));
            document = own.get();
        }
        if (!document || document->is_locked()) {
            // This worker has taken no page number yet, so the others still read every page, but
            // the call as a whole reports an error.
            failed = true;
            return;
        }
        std::unique_ptr<ActualTextScanner> ownScanner;
        if (!scanner) {
            ownScanner.reset(new ActualTextScanner(path));
            scanner = ownScanner.get();
        }
        // The atomic increment gives each page to exactly one thread, and slow pages do not hold
        // up the rest. It continues at 1 if page 0 was read below.
        for (int index = next++; index < pageCount; index = next++)
            readPage(*document, *scanner, index, &(*pages)[size_t(index)]);
    };
    // Poppler sets up colour-management state that all its documents share lazily, when a
    // page is first drawn; two threads doing so at once crashed in lcms on documents with an
    // output intent (PDF/A). So the process's first page is drawn alone, before any other.
    ActualTextScanner firstScanner(path);
    {
        static std::mutex firstPage;
        static bool drawn = false;
        // Held while the page is read, so a concurrent first extraction waits here until the
        // shared state is set up.
        std::lock_guard<std::mutex> lock(firstPage);
        if (!drawn) {
            readPage(*first, firstScanner, next++, &(*pages)[0]);
            drawn = true;
        }
    }
    std::vector<std::thread> threads;
    for (int i = 1; i < workers; ++i)
        threads.emplace_back(work, nullptr, nullptr);
    // The calling thread reuses the document and scanner already open; no other thread touches
    // them.
    work(first.get(), &firstScanner);
    // The threads refer to local variables of this function, so all must end before it returns and
    // before the flag is judged.
    for (std::thread& thread : threads)
        thread.join();
    if (failed)
        return ServiceError::make(422, errors::UnreadablePdf, "the uploaded PDF could not be read on every page");
    return ServiceError();
}

} // namespace aiservice
