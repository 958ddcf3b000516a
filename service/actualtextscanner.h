#pragma once

#include <memory>
#include <string>

namespace aiservice {

// Tells the pages on which poppler's word list would hold a word without a font: the
// replacement text of a marked-content sequence (/ActualText) is emitted as a word of the
// font current at the sequence's end, and where no font is current (the sequence set its
// font inside q ... Q, say) poppler's font lookup of that word dereferences a null font.
// Those pages are read without font information instead.
//
// One scanner reads one file with qpdf; it is not shared between threads.
class ActualTextScanner {
public:
    explicit ActualTextScanner(const std::string& path);
    ~ActualTextScanner();

    // Whether some /ActualText sequence of the page (0-based) ends while no font is set.
    // A page that cannot be read is reported as such, which is the safe answer.
    bool endsWithoutFont(int pageIndex);

    // The same check on one content stream, resources given as a dictionary's PDF text
    // ("<< /Font << /F1 5 0 R >> >>"); for tests.
    static bool contentEndsWithoutFont(const std::string& content, const std::string& resources);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace aiservice
