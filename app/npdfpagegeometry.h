#ifndef NPDFPAGEGEOMETRY_H
#define NPDFPAGEGEOMETRY_H

#include <QPointF>
#include <QRectF>
#include <QSizeF>

class QPDFObjectHandle;

// How a page is displayed: its visible box (CropBox clipped to MediaBox, both
// possibly inherited) and its /Rotate. Converts between points of the displayed
// page (x from its left edge, y from its bottom edge, after rotation) and the
// page's default user space, where PDF destinations live.
class NPdfPageGeometry {
public:
    NPdfPageGeometry() = default;
    // visibleBox in default user space, left/bottom at (x, y); rotate in degrees.
    NPdfPageGeometry(const QRectF& visibleBox, int rotate);

    static NPdfPageGeometry fromPage(QPDFObjectHandle page);
    // 0, 90, 180 or 270; anything else PDF does not allow and reads as 0.
    static int normalizedRotation(long long rotate);
    // The same for a /Rotate written as a real; fractions and values without an
    // integer (NaN, infinities) read as 0 too.
    static int normalizedRotation(double rotate);

    QRectF visibleBox() const { return m_box; }
    int rotation() const { return m_rotate; }
    QSizeF displayedSize() const;

    QPointF toUserSpace(const QPointF& displayed) const;
    QPointF toDisplayed(const QPointF& userSpace) const;

private:
    QRectF m_box = QRectF(0, 0, 612, 792);
    int m_rotate = 0;
};

#endif
