/*
 * Finds by overlapping areas which of a page's filled boxes lies behind a piece of text. Fills are
 * searched from the back of the list, so a later one wins over those beneath it. The colour from
 * background() is what under() measures visibility against, and the index under() returns can go
 * to groundOf() for the colour.
 */
#include "pagefills.h"

#include "textcolor.h"

#include <algorithm>
#include <cmath>

namespace aiservice {

namespace {

// Without the clamping, boxes apart in both directions would give two negative sides and so a
// positive overlap.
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

int PageFills::under(const PageText& page, const Rect& box, unsigned background, bool* partly)
{
    if (partly)
        *partly = false;
    const double boxArea = area(box);
    if (boxArea <= 0)
        return -1;
    for (size_t i = page.fills.size(); i-- > 0;) {
        const Fill& fill = page.fills[i];
        const double covered = overlap(fill.box, box);
        const bool visible = TextColor::distance(fill.color, background) > kVisible;
        // A fill too close to the page's colour ends the search too: a white patch over a grey bar
        // on a white page gives -1.
        if (covered >= 0.5 * boxArea)
            return visible ? int(i) : -1;
        if (partly && visible && covered >= 0.1 * boxArea)
            *partly = true;
    }
    return -1;
}

bool PageFills::adjoin(const Fill& a, const Fill& b)
{
    const double kSlack = 1.5;
    return std::fabs(a.box.x0 - b.box.x0) <= kSlack && std::fabs(a.box.x1 - b.box.x1) <= kSlack
        && std::max(a.box.y0, b.box.y0) - std::min(a.box.y1, b.box.y1) <= kSlack;
}

unsigned PageFills::groundOf(const PageText& page, int fill, unsigned background)
{
    return fill >= 0 && size_t(fill) < page.fills.size() ? page.fills[size_t(fill)].color : background;
}

} // namespace aiservice
