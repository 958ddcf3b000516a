#pragma once

#include "documentmodel.h"

#include <vector>

namespace aiservice {

// Headings a printed table of contents leaves out though they are set larger than the
// listed heading right above them: a manual whose contents list only its files, with a
// section in a large face opening under each ("File 12 foo.sty", then "Package foo").
// Where the table decides the headings, such sections would all be lost.
class UnlistedStyles {
public:
    // levels: the headings the table of contents gave (0 elsewhere); listed: the blocks
    // its entries matched; excluded: running text and the table's own pages. A block the
    // table does not name, a candidate by size or weight, that follows a listed heading
    // with at most a short label between them and is set larger than it, becomes a heading
    // one level below it, where the document does so again and again, on many pages and
    // with texts of their own.
    //
    // before: the headings as found before the table was read. One in the very style the
    // table's first-level entries have, which the table leaves out (an unnumbered preface, the
    // bibliography), stays at that level.
    static void keep(const DocumentText& document, const std::vector<bool>& running,
                     const std::vector<bool>& excluded, const std::vector<bool>& listed,
                     const std::vector<int>& before, std::vector<int>* levels);
};

} // namespace aiservice
