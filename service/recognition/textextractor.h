#pragma once

#include "documentmodel.h"
#include "serviceerror.h"

#include <string>

namespace aiservice {

// Reads the words of every page of an uploaded PDF with the text engine, on up to `threads`
// of the process's extraction threads; names the faces of fonts by their names.
class TextExtractor {
public:
    explicit TextExtractor(int threads);

    ServiceError extract(const std::string& path, std::vector<PageText>* pages) const;

    static bool isBoldFontName(const std::string& fontName);
    // A CJK sans-serif face: SimHei, FandolHei, HaranoAjiGothic, Noto Sans CJK, ...
    static bool isGothicFontName(const std::string& fontName);
    // Dingbats, music and icon fonts, whose glyphs are no letters whatever they map to.
    static bool isSymbolFontName(const std::string& fontName);
    // A typewriter face: Courier, DejaVu Sans Mono, Liberation Mono, TeX's cmtt and lmmono...
    static bool isMonospaceFontName(const std::string& fontName);
    // Italic or oblique faces (Times-Italic, cmti10, DejaVuSans-Oblique).
    static bool isItalicFontName(const std::string& fontName);
    // Sans-serif faces (Helvetica, Arial, cmss10, DejaVuSans); monospace ones are not counted.
    static bool isSansFontName(const std::string& fontName);

private:
    int m_threads;
};

} // namespace aiservice
