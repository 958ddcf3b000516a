#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace aiservice {

// The fill colour of text, sRGB 0xRRGGBB: how light and how saturated it is, how far it is
// from another colour, and which colour most characters of a line or block are set in.
class TextColor {
public:
    // Relative luminance, 0 black to 1 white (Rec. 709 weights on the sRGB values).
    static double lightness(unsigned color);
    // HSV saturation, 0 for grey to 1 for a pure hue.
    static double saturation(unsigned color);
    // The largest difference of one channel, 0 to 1.
    static double distance(unsigned a, unsigned b);
    // Light grey text that stands back from the page: watermarks ("DRAFT"), faded background
    // text. Pure white is not faint: it is set on a dark fill (a heading bar) as often as not.
    static bool isFaint(unsigned color);

    // Characters counted by colour.
    class Tally {
    public:
        void add(unsigned color, size_t chars);
        void add(const Tally& other);
        // The colour of most characters (of the darker at a tie); black when empty.
        unsigned dominant() const;
        // The share of the characters set in a colour, or in one within `tolerance` of it
        // (distance); 0 when empty.
        double share(unsigned color, double tolerance = 0) const;

    private:
        std::vector<std::pair<unsigned, size_t>> m_counts;
    };
};

} // namespace aiservice
