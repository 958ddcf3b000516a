#pragma once

#include "documentmodel.h"

#include <string>
#include <vector>

namespace aiservice {

// Cleans the text the recognition reads and the titles it finds.
//
// Words: fonts that map CJK glyphs to the Kangxi radicals (U+2F00...) or to the compatibility
// ideographs (U+F900...) give text that looks right and compares wrong; those characters
// become their unified ideographs. Control characters are dropped.
//
// Titles: private-use glyphs (an icon font's bullets), leader dots and the page number after
// them are dropped. A heading that is left without a letter, or whose text is all set in a
// symbol font (dingbats, music), is no heading.
class TextCleaner {
public:
    static void normaliseWord(std::string* text);
    static std::string cleanTitle(const std::string& text);
    static void cleanHeadings(std::vector<Block>* blocks, std::vector<int>* levels);
};

} // namespace aiservice
