#include "fillrecorder.h"

#include <mupdf/fitz.h>

#include <algorithm>
#include <cmath>

namespace aiservice {

namespace {

// Rules and borders drawn as thin filled rectangles are no boxes.
const double kThinnest = 3;
// Fills more transparent than this leave the page as it was.
const float kFaintestAlpha = 0.05f;

// The device: MuPDF calls it with the page's drawing operations and it passes each on to the
// structured-text device. Only plain data here: MuPDF's errors jump across these frames.
struct Device {
    fz_device super;
    fz_device* target;
    std::vector<Fill>* fills;
    std::vector<Rect>* images;
    Rect bounds;
};

// One subpath being walked, in device space: a rectangle, maybe with rounded corners, has its
// straight edges along the axes.
struct Shape {
    fz_matrix ctm;
    Device* device;
    unsigned color;
    fz_point first, current;
    fz_rect box;
    int lines;
    int curves;
    bool open;
    bool straight;
};

// `r` in the page's frame, clipped to it; false where what is left is thinner than a rule.
bool onPage(const Device* device, const fz_rect& r, Rect* box)
{
    const Rect& page = device->bounds;
    *box = Rect{std::max<double>(r.x0, page.x0) - page.x0, std::max<double>(r.y0, page.y0) - page.y0,
                std::min<double>(r.x1, page.x1) - page.x0, std::min<double>(r.y1, page.y1) - page.y0};
    return box->width() >= kThinnest && box->height() >= kThinnest;
}

void note(Device* device, const fz_rect& r, unsigned color)
{
    Rect box;
    if (!onPage(device, r, &box) || device->fills->size() >= FillRecorder::kMaxFills)
        return;
    try {
        device->fills->push_back(Fill{box, color});
    } catch (...) {
        // Out of memory: the page's text matters more than its boxes.
    }
}

// An image fills the unit square of its matrix.
void noteImage(Device* device, fz_matrix ctm)
{
    Rect box;
    if (!onPage(device, fz_transform_rect(fz_unit_rect, ctm), &box) || device->images->size() >= FillRecorder::kMaxFills)
        return;
    try {
        device->images->push_back(box);
    } catch (...) {
    }
}

bool alongAnAxis(fz_point a, fz_point b)
{
    return std::fabs(a.x - b.x) < 0.5f || std::fabs(a.y - b.y) < 0.5f;
}

void finishShape(Shape* shape)
{
    if (!shape->open)
        return;
    shape->open = false;
    // A circle or an oval is all curves; a box with rounded corners has its straight sides.
    if (shape->straight && shape->lines >= 2 && (shape->curves == 0 || shape->lines >= 3) && shape->curves <= 8)
        note(shape->device, shape->box, shape->color);
}

void startShape(Shape* shape, fz_point at)
{
    finishShape(shape);
    shape->open = true;
    shape->straight = true;
    shape->lines = 0;
    shape->curves = 0;
    shape->first = shape->current = at;
    shape->box = fz_make_rect(at.x, at.y, at.x, at.y);
}

void reach(Shape* shape, fz_point to, bool line)
{
    if (!shape->open)
        startShape(shape, shape->current);
    if (line) {
        shape->straight = shape->straight && alongAnAxis(shape->current, to);
        ++shape->lines;
    } else {
        ++shape->curves;
    }
    shape->current = to;
    shape->box = fz_include_point_in_rect(shape->box, to);
}

void moveTo(fz_context*, void* arg, float x, float y)
{
    Shape* shape = static_cast<Shape*>(arg);
    startShape(shape, fz_transform_point_xy(x, y, shape->ctm));
}

void lineTo(fz_context*, void* arg, float x, float y)
{
    Shape* shape = static_cast<Shape*>(arg);
    reach(shape, fz_transform_point_xy(x, y, shape->ctm), true);
}

void curveTo(fz_context*, void* arg, float, float, float, float, float x3, float y3)
{
    Shape* shape = static_cast<Shape*>(arg);
    reach(shape, fz_transform_point_xy(x3, y3, shape->ctm), false);
}

void closePath(fz_context*, void* arg)
{
    Shape* shape = static_cast<Shape*>(arg);
    if (shape->open && (shape->current.x != shape->first.x || shape->current.y != shape->first.y))
        reach(shape, shape->first, true);
    finishShape(shape);
    shape->current = shape->first;
}

void rectTo(fz_context*, void* arg, float x0, float y0, float x1, float y1)
{
    Shape* shape = static_cast<Shape*>(arg);
    finishShape(shape);
    // Turned by a quarter or not at all, a rectangle stays one along the axes.
    const fz_matrix& m = shape->ctm;
    if ((std::fabs(m.b) > 1e-3f || std::fabs(m.c) > 1e-3f) && (std::fabs(m.a) > 1e-3f || std::fabs(m.d) > 1e-3f))
        return;
    note(shape->device, fz_transform_rect(fz_make_rect(x0, y0, x1, y1), m), shape->color);
    shape->current = shape->first = fz_transform_point_xy(x0, y0, m);
}

const fz_path_walker kWalker = {moveTo, lineTo, curveTo, closePath, nullptr, nullptr, nullptr, rectTo};

// The fill's colour on white paper, 0xRRGGBB; false where it cannot be told.
bool srgbOf(fz_context* ctx, fz_colorspace* colorspace, const float* color, float alpha, fz_color_params params,
            unsigned* out)
{
    if (!colorspace || !color)
        return false;
    float rgb[3] = {0, 0, 0};
    bool converted = true;
    fz_try(ctx) { fz_convert_color(ctx, colorspace, color, fz_device_rgb(ctx), rgb, nullptr, params); }
    fz_catch(ctx) { converted = false; }
    if (!converted)
        return false;
    unsigned value = 0;
    for (float channel : rgb) {
        const float blended = alpha * std::min(1.f, std::max(0.f, channel)) + (1 - alpha);
        value = (value << 8) | unsigned(std::lround(blended * 255));
    }
    *out = value;
    return true;
}

void fillPath(fz_context* ctx, fz_device* dev, const fz_path* path, int evenOdd, fz_matrix ctm,
              fz_colorspace* colorspace, const float* color, float alpha, fz_color_params params)
{
    Device* device = reinterpret_cast<Device*>(dev);
    unsigned rgb = 0;
    if (alpha >= kFaintestAlpha && srgbOf(ctx, colorspace, color, alpha, params, &rgb)) {
        Shape shape;
        shape.ctm = ctm;
        shape.device = device;
        shape.color = rgb;
        shape.open = false;
        shape.current = shape.first = fz_make_point(0, 0);
        const size_t before = device->fills->size();
        fz_try(ctx)
        {
            fz_walk_path(ctx, path, &kWalker, &shape);
            finishShape(&shape);
        }
        fz_catch(ctx) {}
        // An even-odd fill of several rectangles may cut holes in the first: no box is sure.
        if (evenOdd && device->fills->size() > before + 1)
            device->fills->resize(before);
    }
    fz_fill_path(ctx, device->target, path, evenOdd, ctm, colorspace, color, alpha, params);
}

// Everything else goes on to the structured-text device as it came.

void closeDevice(fz_context* ctx, fz_device* dev)
{
    fz_close_device(ctx, reinterpret_cast<Device*>(dev)->target);
}

void strokePath(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke, fz_matrix ctm,
                fz_colorspace* colorspace, const float* color, float alpha, fz_color_params params)
{
    fz_stroke_path(ctx, reinterpret_cast<Device*>(dev)->target, path, stroke, ctm, colorspace, color, alpha, params);
}

void clipPath(fz_context* ctx, fz_device* dev, const fz_path* path, int evenOdd, fz_matrix ctm, fz_rect scissor)
{
    fz_clip_path(ctx, reinterpret_cast<Device*>(dev)->target, path, evenOdd, ctm, scissor);
}

void clipStrokePath(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke,
                    fz_matrix ctm, fz_rect scissor)
{
    fz_clip_stroke_path(ctx, reinterpret_cast<Device*>(dev)->target, path, stroke, ctm, scissor);
}

void fillText(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_colorspace* colorspace,
              const float* color, float alpha, fz_color_params params)
{
    fz_fill_text(ctx, reinterpret_cast<Device*>(dev)->target, text, ctm, colorspace, color, alpha, params);
}

void strokeText(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke, fz_matrix ctm,
                fz_colorspace* colorspace, const float* color, float alpha, fz_color_params params)
{
    fz_stroke_text(ctx, reinterpret_cast<Device*>(dev)->target, text, stroke, ctm, colorspace, color, alpha, params);
}

void clipText(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect scissor)
{
    fz_clip_text(ctx, reinterpret_cast<Device*>(dev)->target, text, ctm, scissor);
}

void clipStrokeText(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke,
                    fz_matrix ctm, fz_rect scissor)
{
    fz_clip_stroke_text(ctx, reinterpret_cast<Device*>(dev)->target, text, stroke, ctm, scissor);
}

void ignoreText(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm)
{
    fz_ignore_text(ctx, reinterpret_cast<Device*>(dev)->target, text, ctm);
}

void fillShade(fz_context* ctx, fz_device* dev, fz_shade* shade, fz_matrix ctm, float alpha, fz_color_params params)
{
    fz_fill_shade(ctx, reinterpret_cast<Device*>(dev)->target, shade, ctm, alpha, params);
}

void fillImage(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, float alpha, fz_color_params params)
{
    Device* device = reinterpret_cast<Device*>(dev);
    noteImage(device, ctm);
    if (device->target->fill_image)
        fz_fill_image(ctx, device->target, image, ctm, alpha, params);
}

void fillImageMask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, fz_colorspace* colorspace,
                   const float* color, float alpha, fz_color_params params)
{
    Device* device = reinterpret_cast<Device*>(dev);
    noteImage(device, ctm);
    if (device->target->fill_image_mask)
        fz_fill_image_mask(ctx, device->target, image, ctm, colorspace, color, alpha, params);
}

void clipImageMask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, fz_rect scissor)
{
    fz_clip_image_mask(ctx, reinterpret_cast<Device*>(dev)->target, image, ctm, scissor);
}

void popClip(fz_context* ctx, fz_device* dev)
{
    fz_pop_clip(ctx, reinterpret_cast<Device*>(dev)->target);
}

void beginMask(fz_context* ctx, fz_device* dev, fz_rect area, int luminosity, fz_colorspace* colorspace,
               const float* backdrop, fz_color_params params)
{
    fz_begin_mask(ctx, reinterpret_cast<Device*>(dev)->target, area, luminosity, colorspace, backdrop, params);
}

void endMask(fz_context* ctx, fz_device* dev)
{
    fz_end_mask(ctx, reinterpret_cast<Device*>(dev)->target);
}

void beginGroup(fz_context* ctx, fz_device* dev, fz_rect area, fz_colorspace* colorspace, int isolated, int knockout,
                int blendmode, float alpha)
{
    fz_begin_group(ctx, reinterpret_cast<Device*>(dev)->target, area, colorspace, isolated, knockout, blendmode, alpha);
}

void endGroup(fz_context* ctx, fz_device* dev)
{
    fz_end_group(ctx, reinterpret_cast<Device*>(dev)->target);
}

int beginTile(fz_context* ctx, fz_device* dev, fz_rect area, fz_rect view, float xstep, float ystep, fz_matrix ctm,
              int id)
{
    return fz_begin_tile_id(ctx, reinterpret_cast<Device*>(dev)->target, area, view, xstep, ystep, ctm, id);
}

void endTile(fz_context* ctx, fz_device* dev)
{
    fz_end_tile(ctx, reinterpret_cast<Device*>(dev)->target);
}

void renderFlags(fz_context* ctx, fz_device* dev, int set, int clear)
{
    fz_render_flags(ctx, reinterpret_cast<Device*>(dev)->target, set, clear);
}

void setDefaultColorspaces(fz_context* ctx, fz_device* dev, fz_default_colorspaces* colorspaces)
{
    fz_set_default_colorspaces(ctx, reinterpret_cast<Device*>(dev)->target, colorspaces);
}

void beginLayer(fz_context* ctx, fz_device* dev, const char* name)
{
    fz_begin_layer(ctx, reinterpret_cast<Device*>(dev)->target, name);
}

void endLayer(fz_context* ctx, fz_device* dev)
{
    fz_end_layer(ctx, reinterpret_cast<Device*>(dev)->target);
}

// The device takes on the methods the structured-text device has (and fill_path and the
// images'), so that MuPDF does for the pair the work it does for that device alone; an image
// is placed, not decoded.
fz_device* newDevice(fz_context* ctx, fz_device* target, const Rect& bounds, std::vector<Fill>* fills,
                     std::vector<Rect>* images)
{
    Device* device = fz_new_derived_device(ctx, Device);
    device->target = target;
    device->fills = fills;
    device->images = images;
    device->bounds = bounds;
    fz_device& d = device->super;
    const fz_device& t = *target;
    d.hints = t.hints;
    d.flags = t.flags;
    d.close_device = closeDevice;
    d.fill_path = fillPath;
    d.stroke_path = t.stroke_path ? strokePath : nullptr;
    d.clip_path = t.clip_path ? clipPath : nullptr;
    d.clip_stroke_path = t.clip_stroke_path ? clipStrokePath : nullptr;
    d.fill_text = t.fill_text ? fillText : nullptr;
    d.stroke_text = t.stroke_text ? strokeText : nullptr;
    d.clip_text = t.clip_text ? clipText : nullptr;
    d.clip_stroke_text = t.clip_stroke_text ? clipStrokeText : nullptr;
    d.ignore_text = t.ignore_text ? ignoreText : nullptr;
    d.fill_shade = t.fill_shade ? fillShade : nullptr;
    d.fill_image = fillImage;
    d.fill_image_mask = fillImageMask;
    d.clip_image_mask = t.clip_image_mask ? clipImageMask : nullptr;
    d.pop_clip = t.pop_clip ? popClip : nullptr;
    d.begin_mask = t.begin_mask ? beginMask : nullptr;
    d.end_mask = t.end_mask ? endMask : nullptr;
    d.begin_group = t.begin_group ? beginGroup : nullptr;
    d.end_group = t.end_group ? endGroup : nullptr;
    d.begin_tile = t.begin_tile ? beginTile : nullptr;
    d.end_tile = t.end_tile ? endTile : nullptr;
    d.render_flags = t.render_flags ? renderFlags : nullptr;
    d.set_default_colorspaces = t.set_default_colorspaces ? setDefaultColorspaces : nullptr;
    d.begin_layer = t.begin_layer ? beginLayer : nullptr;
    d.end_layer = t.end_layer ? endLayer : nullptr;
    return &device->super;
}

} // namespace

fz_stext_page* FillRecorder::readText(fz_context* ctx, fz_page* page, const fz_stext_options* options,
                                      const Rect& bounds, std::vector<Fill>* fills, std::vector<Rect>* images)
{
    fz_stext_page* text = nullptr;
    fz_device* textDevice = nullptr;
    fz_device* device = nullptr;
    fz_var(text);
    fz_var(textDevice);
    fz_var(device);
    fz_try(ctx)
    {
        text = fz_new_stext_page(ctx, fz_make_rect(float(bounds.x0), float(bounds.y0), float(bounds.x1), float(bounds.y1)));
        textDevice = fz_new_stext_device(ctx, text, options);
        device = newDevice(ctx, textDevice, bounds, fills, images);
        fz_run_page_contents(ctx, page, device, fz_identity, nullptr);
        fz_close_device(ctx, device);
    }
    fz_always(ctx)
    {
        fz_drop_device(ctx, device);
        fz_drop_device(ctx, textDevice);
    }
    fz_catch(ctx)
    {
        fz_drop_stext_page(ctx, text);
        text = nullptr;
    }
    return text;
}

} // namespace aiservice
