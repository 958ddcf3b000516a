#include "npdfpagegeometry.h"

#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <cmath>

namespace {
bool readRectangle(QPDFObjectHandle box, QRectF* rect)
{
    if (!box.isRectangle())
        return false;
    const QPDFObjectHandle::Rectangle r = box.getArrayAsRectangle();
    const double left = std::min(r.llx, r.urx);
    const double right = std::max(r.llx, r.urx);
    const double bottom = std::min(r.lly, r.ury);
    const double top = std::max(r.lly, r.ury);
    *rect = QRectF(left, bottom, right - left, top - bottom);
    return true;
}
}

NPdfPageGeometry::NPdfPageGeometry(const QRectF& visibleBox, int rotate)
    : m_box(visibleBox)
    , m_rotate(normalizedRotation((long long)rotate))
{
}

int NPdfPageGeometry::normalizedRotation(double rotate)
{
    // A real such as 1e20 or NaN has no integer value; whole turns are taken off
    // first, so the cast below only ever sees a number within one turn.
    if (!std::isfinite(rotate) || rotate != std::floor(rotate))
        return 0;
    return normalizedRotation((long long)std::fmod(rotate, 360.0));
}

int NPdfPageGeometry::normalizedRotation(long long rotate)
{
    const long long turned = ((rotate % 360) + 360) % 360;
    return turned % 90 == 0 ? int(turned) : 0;
}

NPdfPageGeometry NPdfPageGeometry::fromPage(QPDFObjectHandle page)
{
    QPDFPageObjectHelper helper(page);
    // A page without a usable MediaBox is shown as US Letter by viewers.
    QRectF media(0, 0, 612, 792);
    readRectangle(helper.getAttribute("/MediaBox", false), &media);
    QRectF visible = media;
    QRectF crop;
    if (readRectangle(helper.getAttribute("/CropBox", false), &crop)) {
        // Viewers show the part of the CropBox that lies on the MediaBox. QRectF
        // intersection assumes y down, which does not matter for an intersection.
        const QRectF clipped = crop.intersected(media);
        if (clipped.width() > 0 && clipped.height() > 0)
            visible = clipped;
    }
    int rotate = 0;
    QPDFObjectHandle rotateValue = helper.getAttribute("/Rotate", false);
    if (rotateValue.isInteger())
        rotate = normalizedRotation(rotateValue.getIntValue());
    else if (rotateValue.isReal())
        rotate = normalizedRotation(rotateValue.getNumericValue());
    return NPdfPageGeometry(visible, rotate);
}

QSizeF NPdfPageGeometry::displayedSize() const
{
    if (m_rotate == 90 || m_rotate == 270)
        return QSizeF(m_box.height(), m_box.width());
    return m_box.size();
}

// Displayed pages turn clockwise by /Rotate. With (a, b) relative to the visible
// box's lower-left corner and W, H its unrotated size:
//   0:   u = a,     v = b
//   90:  u = b,     v = W - a
//   180: u = W - a, v = H - b
//   270: u = H - b, v = a
QPointF NPdfPageGeometry::toUserSpace(const QPointF& displayed) const
{
    const double u = displayed.x();
    const double v = displayed.y();
    const double w = m_box.width();
    const double h = m_box.height();
    double a = u;
    double b = v;
    switch (m_rotate) {
    case 90:
        a = w - v;
        b = u;
        break;
    case 180:
        a = w - u;
        b = h - v;
        break;
    case 270:
        a = v;
        b = h - u;
        break;
    default:
        break;
    }
    return QPointF(m_box.x() + a, m_box.y() + b);
}

QPointF NPdfPageGeometry::toDisplayed(const QPointF& userSpace) const
{
    const double a = userSpace.x() - m_box.x();
    const double b = userSpace.y() - m_box.y();
    const double w = m_box.width();
    const double h = m_box.height();
    switch (m_rotate) {
    case 90:
        return QPointF(b, w - a);
    case 180:
        return QPointF(w - a, h - b);
    case 270:
        return QPointF(h - b, a);
    default:
        return QPointF(a, b);
    }
}
