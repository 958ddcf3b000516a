/*
 * Measures 0xRRGGBB colours channel by channel and counts characters per colour. Tally keeps one
 * entry for each distinct value and leans on the measures: dominant settles ties by lightness, and
 * share groups near colours by distance.
 */
#include "textcolor.h"

#include <algorithm>
#include <cmath>

namespace aiservice {

namespace {

double channel(unsigned color, int shift)
{
    return double((color >> shift) & 0xffu) / 255.0;
}

} // namespace

double TextColor::lightness(unsigned color)
{
    return 0.2126 * channel(color, 16) + 0.7152 * channel(color, 8) + 0.0722 * channel(color, 0);
}

double TextColor::saturation(unsigned color)
{
    // 0x804040 gives (128 - 64) / 128 = 0.5; black is handled apart to avoid dividing by zero.
    const double r = channel(color, 16), g = channel(color, 8), b = channel(color, 0);
    const double high = std::max({r, g, b});
    return high > 0 ? (high - std::min({r, g, b})) / high : 0;
}

double TextColor::distance(unsigned a, unsigned b)
{
    double most = 0;
    for (int shift : {16, 8, 0})
        most = std::max(most, std::fabs(channel(a, shift) - channel(b, shift)));
    return most;
}

bool TextColor::isFaint(unsigned color)
{
    // Only luminance decides: 0xC0C0C0 (0.753) is faint and 0xBFBFBF (0.749) is not.
    return (color & 0xffffffu) != 0xffffffu && lightness(color) >= 0.75;
}

void TextColor::Tally::add(unsigned color, size_t chars)
{
    for (auto& count : m_counts)
        if (count.first == color) {
            count.second += chars;
            return;
        }
    m_counts.emplace_back(color, chars);
}

void TextColor::Tally::add(const Tally& other)
{
    for (const auto& count : other.m_counts)
        add(count.first, count.second);
}

unsigned TextColor::Tally::dominant() const
{
    unsigned best = 0;
    size_t most = 0;
    for (const auto& count : m_counts)
        if (count.second > most || (count.second == most && lightness(count.first) < lightness(best))) {
            best = count.first;
            most = count.second;
        }
    return best;
}

double TextColor::Tally::share(unsigned color, double tolerance) const
{
    size_t all = 0, near = 0;
    for (const auto& count : m_counts) {
        all += count.second;
        // With 30 characters in black and 10 in 0x101010, black's share is 0.75 at tolerance 0 and
        // 1 at 0.1, as the two lie 0.063 apart.
        near += distance(count.first, color) <= tolerance ? count.second : 0;
    }
    return all ? double(near) / double(all) : 0;
}

} // namespace aiservice
