#include "mupdftextengine.h"

#include "biditext.h"
#include "extractionthreadpool.h"
#include "fillrecorder.h"
#include "mupdfdocument.h"
#include "textcleaner.h"
#include "textextractor.h"
#include "textorientation.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

namespace aiservice {

namespace {

// What MuPDF keeps of decoded fonts and images for reuse, per thread: text extraction
// meets each font again on later pages, but needs no large image cache.
const size_t kStoreBytes = 32u << 20;

// The vertical extent of a font's glyphs, in text space (units of the font size): what the
// word boxes take as the text's height. MuPDF's own quads take the font program's ascender
// and descender, which for most faces reach well beyond the letters; the font descriptor's
// /Ascent and /Descent (or the standard fonts' metrics) make boxes as tall as the type,
// which is what the line and paragraph rules expect.
struct VerticalMetrics {
    float ascent = 0.95f;
    float descent = -0.35f;
};

using MetricsByName = std::unordered_map<std::string, VerticalMetrics>;

// MuPDF keeps that many bytes of a font's name.
const size_t kFontNameBytes = 31;

struct StandardMetrics {
    const char* prefix;
    float ascent;
    float descent;
};

// The standard 14 fonts' Ascender and Descender (their AFM files), for fonts that are
// not embedded and say nothing of their own.
const StandardMetrics kStandardMetrics[] = {
    {"Courier", 0.629f, -0.157f},   {"Helvetica", 0.718f, -0.207f},   {"Times", 0.683f, -0.217f},
    {"Symbol", 1.010f, -0.293f},    {"ZapfDingbats", 0.820f, -0.143f}, {"Arial", 0.718f, -0.207f},
    {"CourierNew", 0.629f, -0.157f}, {"TimesNewRoman", 0.683f, -0.217f},
};

void noteMetrics(MetricsByName* metrics, const char* name, const VerticalMetrics& value)
{
    if (!name || !*name)
        return;
    std::string key(name);
    if (key.size() > kFontNameBytes)
        key.resize(kFontNameBytes);
    metrics->emplace(std::move(key), value);
}

// Broken descriptors give negative ascents, zeros or values in the tens of thousands:
// those are not taken.
void readDescriptor(fz_context* ctx, pdf_obj* descriptor, VerticalMetrics* metrics)
{
    pdf_obj* ascent = pdf_dict_get(ctx, descriptor, PDF_NAME(Ascent));
    if (pdf_is_number(ctx, ascent)) {
        const float value = std::fabs(0.001f * pdf_to_real(ctx, ascent));
        if (value != 0 && value < 3)
            metrics->ascent = value;
    }
    pdf_obj* descent = pdf_dict_get(ctx, descriptor, PDF_NAME(Descent));
    if (pdf_is_number(ctx, descent)) {
        const float value = -std::fabs(0.001f * pdf_to_real(ctx, descent));
        if (value != 0 && value > -3)
            metrics->descent = value;
    }
}

void noteFont(fz_context* ctx, pdf_obj* font, MetricsByName* metrics)
{
    VerticalMetrics value;
    const char* baseFont = pdf_to_name(ctx, pdf_dict_get(ctx, font, PDF_NAME(BaseFont)));
    pdf_obj* descendant = pdf_array_get(ctx, pdf_dict_get(ctx, font, PDF_NAME(DescendantFonts)), 0);
    pdf_obj* descriptor = pdf_dict_get(ctx, descendant ? descendant : font, PDF_NAME(FontDescriptor));
    if (!descendant && !descriptor) {
        for (const StandardMetrics& standard : kStandardMetrics)
            if (std::strncmp(baseFont, standard.prefix, std::strlen(standard.prefix)) == 0) {
                value.ascent = standard.ascent;
                value.descent = standard.descent;
                break;
            }
    }
    if (descriptor)
        readDescriptor(ctx, descriptor, &value);
    noteMetrics(metrics, baseFont, value);
    if (descendant)
        noteMetrics(metrics, pdf_to_name(ctx, pdf_dict_get(ctx, descendant, PDF_NAME(BaseFont))), value);
}

const int kMaxFormDepth = 8;

// Resource dictionaries already walked for one page: a form drawn from several places, or
// drawing itself, is walked once.
struct Walked {
    int numbers[64];
    int count = 0;

    bool add(int number)
    {
        for (int i = 0; i < count; ++i)
            if (numbers[i] == number)
                return false;
        if (count == 64)
            return false;
        numbers[count++] = number;
        return true;
    }
};

// The fonts of a resource dictionary and of the forms it draws. Only plain locals here:
// MuPDF's errors jump across these frames.
void noteResourceFonts(fz_context* ctx, pdf_obj* resources, int depth, Walked* walked, MetricsByName* metrics)
{
    if (!pdf_is_dict(ctx, resources) || depth > kMaxFormDepth)
        return;
    if (pdf_is_indirect(ctx, resources) && !walked->add(pdf_to_num(ctx, resources)))
        return;
    pdf_obj* fonts = pdf_dict_get(ctx, resources, PDF_NAME(Font));
    const int fontCount = pdf_dict_len(ctx, fonts);
    for (int i = 0; i < fontCount; ++i)
        noteFont(ctx, pdf_dict_get_val(ctx, fonts, i), metrics);
    pdf_obj* xobjects = pdf_dict_get(ctx, resources, PDF_NAME(XObject));
    const int xobjectCount = pdf_dict_len(ctx, xobjects);
    for (int i = 0; i < xobjectCount; ++i) {
        pdf_obj* xobject = pdf_dict_get_val(ctx, xobjects, i);
        if (pdf_name_eq(ctx, pdf_dict_get(ctx, xobject, PDF_NAME(Subtype)), PDF_NAME(Form))
            && (!pdf_is_indirect(ctx, xobject) || walked->add(pdf_to_num(ctx, xobject))))
            noteResourceFonts(ctx, pdf_dict_get(ctx, xobject, PDF_NAME(Resources)), depth + 1, walked, metrics);
    }
}

// A page whose resources cannot be walked keeps MuPDF's own boxes for the fonts not reached.
void notePageFonts(fz_context* ctx, fz_page* page, MetricsByName* metrics)
{
    Walked walked;
    fz_try(ctx) { noteResourceFonts(ctx, pdf_page_resources(ctx, reinterpret_cast<pdf_page*>(page)), 0, &walked, metrics); }
    fz_catch(ctx) {}
}

// One thread's copy of the document, and how it reads a page.
class Reader : public MuPdfDocument {
public:
    Reader()
        : MuPdfDocument(kStoreBytes)
        , m_ctx(context())
    {
    }

    void readPage(int index, PageText* out) const;

private:
    fz_stext_page* loadText(int index, fz_rect* bounds, int* rotate, MetricsByName* metrics,
                            std::vector<Fill>* fills, std::vector<Rect>* images) const;

    fz_context* m_ctx;
};

// MuPDF's own reading of /Rotate: any angle, snapped to the nearest quarter turn.
int quarterTurnDegrees(int rotate)
{
    rotate %= 360;
    if (rotate < 0)
        rotate += 360;
    rotate = 90 * ((rotate + 45) / 90);
    return rotate >= 360 ? 0 : rotate;
}

void dropBarePage(fz_context* ctx, fz_page* page)
{
    pdf_drop_obj(ctx, reinterpret_cast<pdf_page*>(page)->obj);
}

fz_rect boundBarePage(fz_context* ctx, fz_page* page)
{
    return pdf_bound_page(ctx, reinterpret_cast<pdf_page*>(page));
}

void runBarePage(fz_context* ctx, fz_page* page, fz_device* device, fz_matrix transform, fz_cookie* cookie)
{
    pdf_run_page_contents(ctx, reinterpret_cast<pdf_page*>(page), device, transform, cookie);
}

// A page that MuPDF can bound and run the contents of, loaded without what fz_load_page
// reads first: its links and annotations, which text extraction never looks at (on a
// hyperlinked manual, resolving every link's destination took a fifth of the text's time).
// Its contents run without a page-level transparency group, which only drawing devices
// take notice of.
fz_page* loadBarePage(fz_context* ctx, pdf_document* document, int index)
{
    pdf_obj* object = pdf_lookup_page_obj(ctx, document, index);
    pdf_page* page = fz_new_derived_page(ctx, pdf_page, &document->super);
    page->doc = document;
    page->obj = pdf_keep_obj(ctx, object);
    page->annot_tailp = &page->annots;
    page->widget_tailp = &page->widgets;
    page->super.drop_page = dropBarePage;
    page->super.bound_page = boundBarePage;
    page->super.run_page_contents = runBarePage;
    return &page->super;
}

fz_stext_page* Reader::loadText(int index, fz_rect* bounds, int* rotate, MetricsByName* metrics,
                                std::vector<Fill>* fills, std::vector<Rect>* images) const
{
    fz_page* page = nullptr;
    fz_stext_page* text = nullptr;
    fz_var(page);
    fz_var(text);
    fz_try(m_ctx)
    {
        page = loadBarePage(m_ctx, document(), index);
        *bounds = fz_bound_page(m_ctx, page);
        pdf_obj* pageObject = reinterpret_cast<pdf_page*>(page)->obj;
        *rotate = quarterTurnDegrees(pdf_to_int(m_ctx, pdf_dict_get_inheritable(m_ctx, pageObject, PDF_NAME(Rotate))));
        fz_stext_options options;
        std::memset(&options, 0, sizeof options);
        // Characters outside the page are not shown, so they are not read either. Words are
        // parted here, by the gaps of each line, not by the spaces MuPDF would put in.
        options.flags = FZ_STEXT_MEDIABOX_CLIP | FZ_STEXT_INHIBIT_SPACES;
        text = FillRecorder::readText(m_ctx, page, &options, Rect{bounds->x0, bounds->y0, bounds->x1, bounds->y1}, fills,
                                      images);
        notePageFonts(m_ctx, page, metrics);
    }
    fz_always(m_ctx) { fz_drop_page(m_ctx, page); }
    fz_catch(m_ctx)
    {
        fz_drop_stext_page(m_ctx, text);
        text = nullptr;
    }
    return text;
}

// Quarter turns clockwise of a line's direction on the display (y down): 1 runs down.
int turnOf(fz_point dir)
{
    if (std::fabs(dir.x) >= std::fabs(dir.y))
        return dir.x >= 0 ? 0 : 2;
    return dir.y > 0 ? 1 : 3;
}

bool isSpace(int c)
{
    return c == ' ' || c == '\t' || c == 0xa0 || c == 0x3000 || (c >= 0x2000 && c <= 0x200b);
}

// What a font gives each of its words: the faces its name tells (in an otherwise empty word)
// and its vertical metrics.
struct Face {
    Word style;
    const VerticalMetrics* metrics = nullptr; // null: MuPDF's quads stand
};

bool sameStyle(const Word& a, const Word& b)
{
    return a.bold == b.bold && a.gothic == b.gothic && a.symbol == b.symbol && a.monospace == b.monospace
        && a.italic == b.italic && a.sans == b.sans;
}

Face faceOf(fz_context* ctx, fz_font* font, const MetricsByName& metrics)
{
    Face face;
    const char* name = fz_font_name(ctx, font);
    const std::string fontName = name ? name : "";
    const auto found = metrics.find(fontName);
    if (found != metrics.end())
        face.metrics = &found->second;
    Word& style = face.style;
    style.bold = TextExtractor::isBoldFontName(fontName);
    style.gothic = TextExtractor::isGothicFontName(fontName);
    style.symbol = TextExtractor::isSymbolFontName(fontName);
    style.italic = TextExtractor::isItalicFontName(fontName);
    style.monospace = TextExtractor::isMonospaceFontName(fontName);
    // MuPDF keeps 31 bytes of a name: where the end is cut off, the style the font itself
    // declares stands in for what the end of its name would have said.
    if (fontName.size() >= kFontNameBytes) {
        style.bold = style.bold || fz_font_is_bold(ctx, font);
        style.italic = style.italic || fz_font_is_italic(ctx, font);
        style.monospace = style.monospace || fz_font_is_monospaced(ctx, font);
    }
    style.sans = !style.monospace && TextExtractor::isSansFontName(fontName);
    return face;
}

// A character's box on the page: along its line as MuPDF measured it, across the line from
// its baseline by the font's ascent and descent where they are known.
Rect boxOf(const fz_stext_char& ch, int turn, const VerticalMetrics* metrics, double dx, double dy)
{
    const fz_rect r = fz_rect_from_quad(ch.quad);
    Rect box{r.x0 - dx, r.y0 - dy, r.x1 - dx, r.y1 - dy};
    if (!metrics)
        return box;
    const double ascent = metrics->ascent * ch.size;
    const double descent = metrics->descent * ch.size; // below the baseline: negative
    const double x = ch.origin.x - dx;
    const double y = ch.origin.y - dy;
    switch (turn) {
    case 1: // the tops of the glyphs face right
        box.x0 = x + descent;
        box.x1 = x + ascent;
        break;
    case 2:
        box.y0 = y + descent;
        box.y1 = y + ascent;
        break;
    case 3:
        box.x0 = x - ascent;
        box.x1 = x - descent;
        break;
    default:
        box.y0 = y - ascent;
        box.y1 = y - descent;
        break;
    }
    return box;
}

double along(const fz_point& point, const fz_point& dir)
{
    return point.x * dir.x + point.y * dir.y;
}

// The gap between two characters of a line, along it, in units of the second's size.
double gapBetween(const fz_stext_char& before, const fz_stext_char& after, const fz_point& dir)
{
    return (along(after.origin, dir) - along(before.quad.lr, dir)) / std::max(0.1f, after.size);
}

// Persian and Urdu words keep two of their letters apart with a zero-width non-joiner,
// which XeTeX draws as a space glyph and a move back over it: the letter after the space
// starts where the one before it ended.
bool spaceDrawnOver(const fz_stext_char& before, const fz_stext_char& space, const fz_stext_char& after,
                    const fz_point& dir)
{
    const double spaceStart = along(space.origin, dir);
    const double spaceEnd = along(space.quad.lr, dir);
    return BidiText::isRightToLeft(char32_t(before.c)) && BidiText::isRightToLeft(char32_t(after.c))
        && std::fabs(gapBetween(before, after, dir)) < 0.05 && along(after.origin, dir) < (spaceStart + spaceEnd) / 2;
}

// The gap, in units of the font size, from which a line parts words. Kerning leaves the
// letters of a word closer than 0.15 em; a line set letter-spaced (every gap between its
// characters wider than kerning leaves, over a few of them) parts words only where the gap
// is clearly wider than the one between its letters.
double wordBreakGap(const fz_stext_line* line)
{
    const double kWordGap = 0.15;
    double least = 1e9;
    int gaps = 0;
    const fz_stext_char* previous = nullptr;
    for (const fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
        if (isSpace(ch->c) || ch->c <= 0) {
            previous = nullptr;
            continue;
        }
        if (previous) {
            least = std::min(least, gapBetween(*previous, *ch, line->dir));
            ++gaps;
        }
        previous = ch;
    }
    if (gaps < 4 || least <= 0.03)
        return kWordGap;
    return std::min(0.4, std::max(kWordGap, 1.3 * least));
}

bool holdsRightToLeft(const fz_stext_line* line)
{
    for (const fz_stext_char* ch = line->first_char; ch; ch = ch->next)
        if (ch->c > 0 && BidiText::isRightToLeft(char32_t(ch->c)))
            return true;
    return false;
}

void appendUtf8(std::string* text, int rune)
{
    char bytes[FZ_UTFMAX];
    const int length = fz_runetochar(bytes, rune);
    text->append(bytes, size_t(length));
}

void Reader::readPage(int index, PageText* out) const
{
    out->index = index;
    fz_rect bounds = fz_empty_rect;
    int rotate = 0;
    MetricsByName metrics;
    fz_stext_page* text = loadText(index, &bounds, &rotate, &metrics, &out->fills, &out->images);
    if (!text) {
        out->fills.clear();
        out->images.clear();
        return;
    }
    out->rotate = rotate;
    out->width = bounds.x1 - bounds.x0;
    out->height = bounds.y1 - bounds.y0;

    std::vector<Word> words;
    std::vector<int> turns;
    std::unordered_map<fz_font*, Face> faces;
    const fz_font* lastFont = nullptr;
    const Face* lastFace = nullptr;
    for (fz_stext_block* block = text->first_block; block; block = block->next) {
        if (block->type != FZ_STEXT_BLOCK_TEXT)
            continue;
        for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
            const int turn = turnOf(line->dir);
            const double breakGap = wordBreakGap(line);
            const bool rightToLeft = holdsRightToLeft(line);
            const fz_stext_char* previous = nullptr;
            size_t glyphStart = 0; // where the text of the last glyph starts in the word
            Word word;
            const Face* wordFace = nullptr;
            auto finish = [&](bool spaceAfter) {
                TextCleaner::normaliseWord(&word.text);
                if (!word.text.empty()) {
                    word.spaceAfter = spaceAfter;
                    words.push_back(std::move(word));
                    turns.push_back(turn);
                }
                word = Word();
            };
            for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
                if (isSpace(ch->c)) {
                    if (rightToLeft && previous && ch->next && spaceDrawnOver(*previous, *ch, *ch->next, line->dir)) {
                        appendUtf8(&word.text, 0x200C); // zero-width non-joiner
                        continue;
                    }
                    if (!word.text.empty())
                        finish(true);
                    previous = nullptr;
                    continue;
                }
                if (ch->c <= 0)
                    continue;
                // Characters come in runs of one font: the last one's face is looked up once.
                if (ch->font != lastFont) {
                    auto found = faces.find(ch->font);
                    if (found == faces.end())
                        found = faces.emplace(ch->font, faceOf(m_ctx, ch->font, metrics)).first;
                    lastFont = ch->font;
                    lastFace = &found->second;
                }
                const Face& face = *lastFace;
                // A glyph that stands for several characters gives them all at its origin.
                const bool sameGlyph = previous && previous->origin.x == ch->origin.x && previous->origin.y == ch->origin.y;
                const double gapAfter = previous ? gapBetween(*previous, *ch, line->dir) : 0;
                // Right-to-left text may come in runs drawn in reading order, each left to right:
                // a step back parts words, which are put in their places on the line later.
                const bool gap = previous && !sameGlyph && gapAfter > breakGap;
                const bool stepBack = previous && !sameGlyph && rightToLeft && gapAfter < -0.3;
                previous = ch;
                // A change of face or size starts a word of its own, so each word has one style.
                // Fonts that differ in their width alone (a face expanded to fill a line) and
                // the sizes MuPDF derives from them are no change.
                if (!word.text.empty()
                    && (gap || stepBack || !sameStyle(face.style, wordFace->style)
                        || std::fabs(ch->size - word.fontSize) > 0.03 * word.fontSize))
                    finish(gap);
                if (word.text.empty()) {
                    wordFace = &face;
                    word = face.style;
                    word.fontSize = ch->size;
                    word.color = unsigned(ch->color) & 0xffffffu;
                    word.box = boxOf(*ch, turn, face.metrics, bounds.x0, bounds.y0);
                } else {
                    word.box.unite(boxOf(*ch, turn, face.metrics, bounds.x0, bounds.y0));
                }
                // The text reads the other way later on: a right-to-left glyph's characters
                // (a ligature's letters) are kept backwards until then.
                if (sameGlyph && rightToLeft && BidiText::isRightToLeft(char32_t(ch->c))) {
                    std::string bytes;
                    appendUtf8(&bytes, ch->c);
                    word.text.insert(std::min(glyphStart, word.text.size()), bytes);
                    continue;
                }
                if (!sameGlyph)
                    glyphStart = word.text.size();
                appendUtf8(&word.text, ch->c);
            }
            finish(false);
        }
    }
    fz_drop_stext_page(m_ctx, text);
    TextOrientation::keepMainDirection(std::move(words), turns, out);
    BidiText::arrangeLines(&out->words);
}

} // namespace

ServiceError MuPdfTextEngine::read(const std::string& path, int threads, std::vector<PageText>* pages) const
{
    Reader first;
    if (!first.open(path.c_str()))
        return ServiceError::make(422, errors::UnreadablePdf,
                                  "the uploaded PDF cannot be read; it may be damaged or truncated");
    if (first.locked())
        return ServiceError::make(422, errors::EncryptedPdf,
                                  "the uploaded PDF is encrypted with a password; upload a copy without one");
    // MuPDF repairs what it can of a damaged file; one whose page tree is lost has no pages.
    const int pageCount = first.pageCount();
    if (pageCount <= 0)
        return ServiceError::make(422, errors::UnreadablePdf,
                                  "the uploaded PDF cannot be read; it may be damaged or truncated");
    pages->assign(size_t(pageCount), PageText());
    for (int i = 0; i < pageCount; ++i)
        (*pages)[size_t(i)].index = i;

    const int tasks = std::max(1, std::min({threads, ExtractionThreadPool::kMaxThreads, pageCount}));
    // Threads take runs of pages in turn: each then meets fewer of the document's objects
    // (which its copy of the document keeps once parsed) than when pages are dealt singly,
    // and the runs are short enough that the threads finish close together.
    const int chunk = std::max(1, std::min(64, pageCount / (tasks * 4)));
    std::atomic<int> next(0);
    std::atomic<bool> failed(false);
    ExtractionThreadPool::shared().run(tasks, [&](int task) {
        Reader own;
        const Reader* reader = &first;
        if (task > 0) {
            if (!own.open(path.c_str())) {
                failed = true;
                return;
            }
            reader = &own;
        }
        for (int start = next.fetch_add(chunk); start < pageCount; start = next.fetch_add(chunk)) {
            for (int index = start; index < std::min(pageCount, start + chunk); ++index)
                reader->readPage(index, &(*pages)[size_t(index)]);
        }
    });
    if (failed)
        return ServiceError::make(422, errors::UnreadablePdf, "the uploaded PDF could not be read on every page");
    return ServiceError();
}

} // namespace aiservice
