/*
 * Finds /ActualText sequences that end while no font is selected. A text search,
 * mayHoldActualText(), runs first, and only content that passes it is parsed by a FontStateWalker,
 * which follows the operators and opens a nested walker for each form drawn. Both entry points
 * begin with no font set and turn an exception on the way into the answer true.
 */
#include "actualtextscanner.h"

#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <cstring>
#include <exception>
#include <set>
#include <vector>

namespace aiservice {

namespace {

// The page counts as depth 0. Search and walker stop at the same depth, so a form the walker could
// enter is not missed by the search.
const int kMaxFormDepth = 8;

bool contains(const std::string& haystack, const char* needle)
{
    return haystack.find(needle) != std::string::npos;
}

// Throws when the stream has a filter that qpdf does not decode at this level; the catch in the
// public methods then answers true.
std::string streamText(QPDFObjectHandle stream)
{
    std::shared_ptr<Buffer> data = stream.getStreamData(qpdf_dl_generalized);
    return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

// Follows q/Q, Tf and the marked-content nesting of a content stream, into form XObjects.
class FontStateWalker : public QPDFObjectHandle::ParserCallbacks {
public:
    // The set is borrowed and shared by all nested walkers of one scan, so it must outlive them.
    FontStateWalker(QPDFObjectHandle resources, bool fontSet, int depth, std::set<QPDFObjGen>* forms)
        : m_resources(resources)
        , m_fontSet(fontSet)
        , m_depth(depth)
        , m_forms(forms)
    {
    }

    void handleObject(QPDFObjectHandle object) override
    {
        if (m_found)
            return;
        if (!object.isOperator()) {
            // The operators handled here need two operands at most, so the cap only bounds memory
            // on malformed content.
            if (m_operands.size() < 16)
                m_operands.push_back(object);
            return;
        }
        operate(object.getOperatorValue());
        m_operands.clear();
    }

    void handleEOF() override {}

    bool found() const { return m_found; }

private:
    // Missing entries come back as a null object instead of an exception, so callers need just a
    // type test.
    QPDFObjectHandle resource(const char* category, QPDFObjectHandle name)
    {
        if (!name.isName() || !m_resources.isDictionary())
            return QPDFObjectHandle::newNull();
        QPDFObjectHandle group = m_resources.getKey(category);
        return group.isDictionary() ? group.getKey(name.getName()) : QPDFObjectHandle::newNull();
    }

    void operate(const std::string& op)
    {
        // Of the graphics state saved by q only the font flag matters here. A Q without its q is
        // ignored.
        if (op == "q") {
            m_saved.push_back(m_fontSet);
        } else if (op == "Q") {
            if (!m_saved.empty()) {
                m_fontSet = m_saved.back();
                m_saved.pop_back();
            }
        } else if (op == "Tf") {
            // A name the resources lack leaves poppler without a font as well.
            m_fontSet = !m_operands.empty() && !resource("/Font", m_operands[0]).isNull();
        } else if (op == "BMC") {
            // BMC carries no properties, yet it needs an entry so that its EMC does not pop that
            // of an outer sequence.
            m_actualText.push_back(false);
        } else if (op == "BDC") {
            // The properties are either an inline dictionary or a name to be looked up in the
            // resources.
            QPDFObjectHandle properties = m_operands.size() == 2 ? m_operands[1] : QPDFObjectHandle::newNull();
            if (properties.isName())
                properties = resource("/Properties", properties);
            m_actualText.push_back(properties.isDictionary() && properties.hasKey("/ActualText"));
        } else if (op == "EMC") {
            if (!m_actualText.empty()) {
                // For "BDC q /F1 12 Tf Q EMC" with /ActualText in the properties, Tf sets the
                // flag, Q restores false, and EMC finds the sequence ending without a font.
                if (m_actualText.back() && !m_fontSet)
                    m_found = true;
                m_actualText.pop_back();
            }
        } else if (op == "Do" && m_operands.size() == 1) {
            walkForm(resource("/XObject", m_operands[0]));
        }
    }

    void walkForm(QPDFObjectHandle form)
    {
        if (!form.isStream() || !form.getDict().getKey("/Subtype").isNameAndEquals("/Form"))
            return;
        // The set holds the forms now being walked, so a failed insert means that a form draws
        // itself. Direct forms have no object id to compare and are bounded by the depth alone.
        if (m_depth >= kMaxFormDepth || (form.isIndirect() && !m_forms->insert(form.getObjGen()).second))
            return;
        QPDFObjectHandle resources = form.getDict().getKey("/Resources");
        // The form starts with the caller's font state, but its own changes stay inside, as PDF
        // restores the graphics state after a form.
        FontStateWalker inner(resources.isDictionary() ? resources : m_resources, m_fontSet, m_depth + 1, m_forms);
        QPDFObjectHandle::parseContentStream(form, &inner);
        m_found = m_found || inner.found();
        if (form.isIndirect())
            m_forms->erase(form.getObjGen()); // drawn again elsewhere, it may meet another state
    }

    QPDFObjectHandle m_resources;
    bool m_fontSet;
    int m_depth;
    std::set<QPDFObjGen>* m_forms;
    std::vector<QPDFObjectHandle> m_operands;
    std::vector<bool> m_saved;
    std::vector<bool> m_actualText;
    bool m_found = false;
};

// Whether any content the page draws, its forms' included, mentions /ActualText or names
// marked-content properties: only then is the state worth following.
bool mayHoldActualText(QPDFObjectHandle resources, const std::string& content, int depth,
                       std::set<QPDFObjGen>* seen)
{
    if (contains(content, "ActualText"))
        return true;
    if (!resources.isDictionary())
        return false;
    // A named property list keeps /ActualText out of the content text, so any BDC beside such a
    // list is enough to go on.
    if (resources.getKey("/Properties").isDictionary() && contains(content, "BDC"))
        return true;
    QPDFObjectHandle xobjects = resources.getKey("/XObject");
    if (!xobjects.isDictionary() || depth >= kMaxFormDepth)
        return false;
    for (const std::string& key : xobjects.getKeys()) {
        QPDFObjectHandle form = xobjects.getKey(key);
        if (!form.isStream() || !form.getDict().getKey("/Subtype").isNameAndEquals("/Form"))
            continue;
        // Unlike the walker's set, this one is not emptied on the way back: a form's text is the
        // same wherever it is drawn.
        if (form.isIndirect() && !seen->insert(form.getObjGen()).second)
            continue;
        QPDFObjectHandle inner = form.getDict().getKey("/Resources");
        if (mayHoldActualText(inner.isDictionary() ? inner : resources, streamText(form), depth + 1, seen))
            return true;
    }
    return false;
}

} // namespace

struct ActualTextScanner::Private {
    QPDF pdf;
    bool open = false;
    // The helpers refer to objects of pdf, so they are declared after it and destroyed first.
    std::vector<QPDFPageObjectHelper> pages;
};

ActualTextScanner::ActualTextScanner(const std::string& path)
    : d(new Private)
{
    try {
        d->pdf.setSuppressWarnings(true);
        d->pdf.processFile(path.c_str());
        d->pages = QPDFPageDocumentHelper(d->pdf).getAllPages();
        d->open = true;
    } catch (const std::exception&) {
        d->open = false;
    }
}

ActualTextScanner::~ActualTextScanner() = default;

bool ActualTextScanner::endsWithoutFont(int pageIndex)
{
    if (!d->open || pageIndex < 0 || size_t(pageIndex) >= d->pages.size())
        return true;
    try {
        QPDFPageObjectHelper& page = d->pages[size_t(pageIndex)];
        // /Resources may be inherited from a parent node of the page tree; false asks for no
        // private copy.
        QPDFObjectHandle resources = page.getAttribute("/Resources", false);
        Pl_Buffer buffer("page content");
        // Joins all content streams of the page, so a sequence may begin in one and end in the
        // next.
        page.pipeContents(&buffer);
        std::unique_ptr<Buffer> data(buffer.getBuffer());
        const std::string content(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
        std::set<QPDFObjGen> seen;
        if (!mayHoldActualText(resources, content, 0, &seen))
            return false;
        // A new set is needed, since the walker would skip every form the search has already put
        // into seen.
        std::set<QPDFObjGen> forms;
        FontStateWalker walker(resources, false, 0, &forms);
        QPDFObjectHandle::parseContentStream(QPDFObjectHandle::newStream(&d->pdf, content), &walker);
        return walker.found();
    } catch (const std::exception&) {
        return true;
    }
}

bool ActualTextScanner::contentEndsWithoutFont(const std::string& content, const std::string& resources)
{
    try {
        QPDF pdf;
        pdf.emptyPDF();
        QPDFObjectHandle dict = QPDFObjectHandle::parse(resources.empty() ? "<< >>" : resources);
        std::set<QPDFObjGen> seen;
        if (!mayHoldActualText(dict, content, 0, &seen))
            return false;
        std::set<QPDFObjGen> forms;
        FontStateWalker walker(dict, false, 0, &forms);
        QPDFObjectHandle::parseContentStream(QPDFObjectHandle::newStream(&pdf, content), &walker);
        return walker.found();
    } catch (const std::exception&) {
        return true;
    }
}

} // namespace aiservice
