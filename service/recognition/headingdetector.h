#pragma once

#include "documentmodel.h"
#include "headingfeatures.h"

#include <map>
#include <utility>
#include <vector>

namespace aiservice {

// Finds the headings among a document's blocks, from their text and layout alone, in named
// steps that run in this order on each part of the document (DocumentParts):
//   1. markRunningText   - the same text (digits aside) at the same place on many pages,
//                          lone page numbers in the margins, the header or footer lines
//                          that carry them, and margin lines whose number runs with the
//                          pages ("Page 12 Paths"): never headings;
//   2. findCandidates    - blocks clearly larger or (mostly) bolder than the body text, with
//                          letters, short and not sentence-like;
//      classifyCandidates - where a heading model is given, it decides instead, from the
//                          features of every block (the rule's candidates among them);
//                          lines in the body's style alone on boxes of one shape are
//                          headings too (BoxedHeadings); faint text (light grey: a
//                          watermark) is never a heading;
//   3. rankStyles        - the styles of the candidates left once code and table cells are
//                          set aside (BoldTextFilter), largest first, bold before regular and
//                          upright before italic at one size, and on a box of its own before
//                          all of them (BoxedHeadings), sizes within about 5% merged,
//                          to levels 1 to 5 (where they are more than five, or the headings
//                          many, a style set once shares the level above it); a style whose
//                          space above falls in two groups splits (HeadingLevels);
//   4. applyNumbering    - where the document numbers its headings, "3.2" says level 2;
//   5. applyTableOfContents - where the document prints a table of contents, its entries
//                          matched to blocks are the headings, its indents their levels;
//                          style headings below its deepest level are kept beneath it, and
//                          larger sections it leaves out right under its headings a level
//                          below them (UnlistedStyles);
//   6. dropUnnumberedContents - a page whose headings nearly all come again later, word
//                          for word, or a run of headings that come again after it in their
//                          order, is a table of contents without page numbers: its rows
//                          are not headings; a title heading sections at several places is
//                          a heading wherever it stands (HeadingConsistency); the title block
//                          of the first pages heads no section (FrontMatter);
//   7. applyIndexGroups  - in an index the letters that open its groups ("A", "B", ...) are
//                          headings one level below the index's own;
//   8. SlideDeck         - in a slide deck each frame's title is a heading, and only that;
//   9. applyTaggedLevels - a tagged PDF's own H1..H6 marks, where given, decide;
//  10. enforceNesting    - no heading deeper than one below the heading before it, so that
//                          every heading is reachable in the catalog; numbered siblings
//                          stay at one level (HeadingConsistency).
// The result holds a level 1..5 for each block, 0 for blocks that are not headings.
class HeadingClassifier;

class HeadingDetector {
public:
    // Without a classifier the candidates are the rule's.
    explicit HeadingDetector(const HeadingClassifier* classifier = nullptr);

    struct Style {
        double fontSize = 0;
        bool bold = false;
        bool italic = false; // most of its letters
        bool boxed = false;  // set on a box of its own (BoxedHeadings)
        bool operator<(const Style& other) const
        {
            if (fontSize != other.fontSize)
                return fontSize > other.fontSize;
            if (bold != other.bold)
                return bold > other.bold;
            return italic != other.italic ? italic < other.italic : boxed > other.boxed;
        }
    };

    // Tagged-structure levels by block index, read from the PDF beside the text.
    using TaggedLevels = std::map<size_t, int>;

    std::vector<int> detect(const DocumentText& document, const TaggedLevels& tagged = TaggedLevels()) const;

    static double bodyFontSize(const std::vector<Block>& blocks);
    static std::vector<bool> markRunningText(const DocumentText& document);
    static void markPageNumberedLines(const DocumentText& document, std::vector<bool>* running);
    static void markHeaderLines(const DocumentText& document, std::vector<bool>* running);
    static std::vector<bool> findCandidates(const std::vector<Block>& blocks, const std::vector<bool>& running,
                                            double bodyFontSize);
    // What the classifier is given for a document: the same body size, running text and
    // rule candidates that detect() works from.
    static HeadingFeatures::Input featureInput(const DocumentText& document, const TaggedLevels& tagged);
    std::vector<bool> classifyCandidates(const DocumentText& document, const std::vector<bool>& running,
                                         const std::vector<bool>& candidates, double bodyFontSize,
                                         const TaggedLevels& tagged, const TableOfContents::Reading& contents) const;
    // `boxed` marks the blocks whose box is part of their style (BoxedHeadings); empty: none.
    static std::map<Style, int> rankStyles(const std::vector<Block>& blocks, const std::vector<bool>& candidates,
                                           const std::vector<bool>& boxed = {});
    static void applyNumbering(const std::vector<Block>& blocks, std::vector<int>* levels);
    static void applyTableOfContents(const DocumentText& document, const std::vector<bool>& running,
                                     const TableOfContents::Reading& contents, std::vector<int>* levels);
    static void dropUnnumberedContents(const std::vector<Block>& blocks, std::vector<int>* levels);
    static void applyIndexGroups(const std::vector<Block>& blocks, std::vector<int>* levels);
    static void applyTaggedLevels(const TaggedLevels& tagged, std::vector<int>* levels);
    static void enforceNesting(std::vector<int>* levels);

    static bool isSentenceLike(const std::string& text);
    static Style styleOf(const Block& block, bool boxed = false);

private:
    // The steps above on a document of one part; detect() runs them on each part of a
    // document bound from several (DocumentParts).
    std::vector<int> detectPart(const DocumentText& document, const TaggedLevels& tagged) const;
    const HeadingClassifier* m_classifier = nullptr;
};

} // namespace aiservice
