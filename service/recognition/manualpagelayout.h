#pragma once

#include "documentmodel.h"

#include <vector>

namespace aiservice {

// The layout groff gives a manual page: section names ("NAME", "DESCRIPTION") in bold at the
// left margin, their text indented below them, and subsections ("Main porcelain commands")
// in bold at the body size, set half way in, over text at the text's indent. Option tags in
// bold stand at the text's indent and are no headings; a subsection is easily taken for one.
class ManualPageLayout {
public:
    // Marks the subsections of a document laid out as a manual page as headings (level 1;
    // the style ranking that follows puts them under the sections), and takes lines at the
    // body size that start further in than the text (the commands of its examples) for text.
    // Documents of other layouts are left as they are. Whether the document is laid out so.
    static bool markSubsections(const std::vector<Block>& blocks, double bodyFontSize, std::vector<int>* levels);

private:
    // The left edge of the section names and the text's indent, where the document has them.
    static bool find(const std::vector<Block>& blocks, double body, const std::vector<int>& levels, double* left,
                     double* text);
};

} // namespace aiservice
