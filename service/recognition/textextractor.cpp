/*
 * Checks that a file looks like a PDF before MuPdfTextEngine reads its pages, and judges font
 * styles by name alone. The name tests share no state; each brings the name to plain lower case
 * first, so their markers must be written in lower case. They are independent of each other:
 * "CMBXTI10" passes as both bold and italic.
 */
#include "textextractor.h"

#include "mupdftextengine.h"
#include "textutil.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <thread>

namespace aiservice {

// Zero or less means one thread per hardware thread; hardware_concurrency may return 0 when it
// cannot tell, hence the minimum of 1.
TextExtractor::TextExtractor(int threads)
    : m_threads(threads > 0 ? threads : int(std::max(1u, std::thread::hardware_concurrency())))
{
}

namespace {

// A font's name in lower case, without the subset tag "ABCDEF+".
std::string plainFontName(const std::string& fontName)
{
    // Only a plus sign at index 6 marks a subset tag: "ABCDEF+CMBX10" becomes "cmbx10".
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
    // The shape must follow the two-letter family directly, so "cmssbx10" matches "ss" but not
    // "bx".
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
    // "semibold" and "extrabold" already contain "bold"; only their abbreviations need entries.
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
    // The style after the hyphen is cut off so that the endings are tested on the family:
    // "SimHei-Bold" still ends with "hei".
    const std::string family = name.substr(0, name.find('-'));
    auto endsWith = [&](const char* tail) {
        const size_t length = std::strlen(tail);
        return family.size() >= length && family.compare(family.size() - length, length, tail) == 0;
    };
    return containsAny(family, {"gothic", "heiti", "yahei", "sanscjk", "hansans", "kakugo"}) || endsWith("hei")
        || endsWith("dotum") || endsWith("gulim");
}

bool TextExtractor::isMonospaceFontName(const std::string& fontName)
{
    const std::string name = plainFontName(fontName);
    // "monotype" contains "mono" but names no fixed-width design, so it must not match here.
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
    {
        // The header may stand anywhere in the first 1024 bytes. gcount limits the search to what
        // was read, so a short file works, and one that cannot be opened yields an empty string
        // and the NotPdf error. The block closes the file before the engine gets the path.
        std::ifstream file(path, std::ios::binary);
        char head[1024] = {};
        file.read(head, sizeof head);
        const std::string start(head, size_t(file.gcount()));
        if (start.find("%PDF-") == std::string::npos)
            return ServiceError::make(415, errors::NotPdf, "the uploaded file is not a PDF (no %PDF- header)");
    }
    return MuPdfTextEngine().read(path, m_threads, pages);
}

} // namespace aiservice
