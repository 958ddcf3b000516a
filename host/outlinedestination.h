#ifndef OUTLINEDESTINATION_H
#define OUTLINEDESTINATION_H

#include <QRectF>
#include <cstdint>

// Where an outline item jumps to. The module fills only the page index and the
// target point; the other fields are the host's and carry fixed values.
struct OutlineDestination {
    int32_t destType = 0;
    int32_t pageIndex = -1; // 0-based
    int32_t viewMode = -1;
    float left = 0.0f; // points from the left page edge
    float top = 0.0f; // points from the bottom page edge
    int32_t zoomMode = 0;
    int32_t flags = 0;
    int32_t reserved[5] = { -1, -1, -1, -1, -1 };
    int32_t fitParams[4] = { 0, 0, 0, -1 };
    int32_t options = 0;
    QRectF rect = QRectF(0.0, 0.0, 0.0, 0.0);

    // The record for a target on a page: page index set, viewMode 0, the point at (1, 1)
    // until the caller computes it.
    static OutlineDestination forPage(int32_t page)
    {
        OutlineDestination destination;
        destination.pageIndex = page;
        destination.viewMode = 0;
        destination.left = 1.0f;
        destination.top = 1.0f;
        return destination;
    }
};

#endif
