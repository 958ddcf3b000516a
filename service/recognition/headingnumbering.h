#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace aiservice {

// Section numbering at the start of a title: "3", "3.2", "3.2.1", "A.1", "IV.", "Chapter 4",
// "Appendix B", "章 5.", "第3章", "第 I 部". The depth is the level the number itself says (1 for "3" and
// "Chapter 4", 2 for "3.2"); 0 when the text does not start with a number of that kind.
class HeadingNumbering {
public:
    static int depth(const std::string& title);
    // The components of a dotted number at the start of a title ("5", "11", "2" of
    // "5.11.2. Limits"); none where the title does not start with one, or names its kind of
    // division in words ("Chapter 4").
    static std::vector<std::string> dottedNumber(const std::string& title);
    // The length of a leading word that names the kind of division ("Chapter ", "Capítulo ",
    // "Anhang ", "Глава "), space included, when a number follows it; 0 otherwise.
    static size_t labelLength(const std::string& title);
    // The length of a leading CJK ordinal of a division ("第3章", "第 I 部", "第二編"), up to
    // and with its division word; 0 where the title does not start with one.
    static size_t ordinalLength(const std::string& title);
};

} // namespace aiservice
