#include "pagefills.h"

#include "textcolor.h"

#include <algorithm>

namespace aiservice {

namespace {

double area(const Rect& r)
{
    return std::max(0.0, r.width()) * std::max(0.0, r.height());
}

double overlap(const Rect& a, const Rect& b)
{
    return area(Rect{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)});
}

} // namespace

unsigned PageFills::background(const PageText& page)
{
    const Rect whole{0, 0, page.width, page.height};
    const double pageArea = area(whole);
    for (auto fill = page.fills.rbegin(); fill != page.fills.rend(); ++fill)
        if (pageArea > 0 && overlap(fill->box, whole) >= 0.9 * pageArea)
            return fill->color;
    return 0xffffff;
}

int PageFills::under(const PageText& page, const Rect& box, unsigned background)
{
    const double boxArea = area(box);
    if (boxArea <= 0)
        return -1;
    for (size_t i = page.fills.size(); i-- > 0;) {
        const Fill& fill = page.fills[i];
        if (overlap(fill.box, box) >= 0.8 * boxArea)
            return TextColor::distance(fill.color, background) > kVisible ? int(i) : -1;
    }
    return -1;
}

unsigned PageFills::groundOf(const PageText& page, int fill, unsigned background)
{
    return fill >= 0 && size_t(fill) < page.fills.size() ? page.fills[size_t(fill)].color : background;
}

} // namespace aiservice
