#include "engine/option_menu.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

namespace engine {
namespace {

constexpr int kPadX = 12;
constexpr int kPadY = 4;
constexpr int kIndent = 12;
constexpr int kBorder = 1;
constexpr char kFont[] = "Sans 10";

struct Colour {
    double r, g, b;
};
constexpr Colour kBackground{1.0, 1.0, 1.0};
constexpr Colour kFrame{0.69, 0.69, 0.69};
constexpr Colour kText{0.13, 0.13, 0.13};
constexpr Colour kDimmed{0.56, 0.56, 0.56};
constexpr Colour kChosen{0.21, 0.52, 0.89};
constexpr Colour kChosenText{1.0, 1.0, 1.0};

void set(cairo_t* cr, Colour c) {
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

PangoLayout* layout_for(cairo_t* cr, const MenuItem& item) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string(kFont);
    if (item.group_label) pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, item.label.c_str(), -1);
    return layout;
}

}  // namespace

MenuPicture draw_option_menu(const std::vector<MenuItem>& items, const PixelRect& anchor,
                             int view_width, int view_height, double scale, int highlighted) {
    MenuPicture picture;
    // Measure on a scratch surface: text sizes in logical pixels.
    cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* measure = cairo_create(scratch);
    int text_width = 0;
    int text_height = 0;
    for (const MenuItem& item : items) {
        PangoLayout* layout = layout_for(measure, item);
        int w = 0, h = 0;
        pango_layout_get_pixel_size(layout, &w, &h);
        text_width = std::max(text_width, w + (item.group_child ? kIndent : 0));
        text_height = std::max(text_height, h);
        g_object_unref(layout);
    }
    cairo_destroy(measure);
    cairo_surface_destroy(scratch);

    const int rows = std::max<int>(static_cast<int>(items.size()), 1);
    picture.row_height = std::max(text_height, 1) + 2 * kPadY;
    const int width =
        std::min(std::max(anchor.width, text_width + 2 * kPadX + 2 * kBorder), view_width);
    const int below = view_height - (anchor.y + anchor.height);
    const int above = anchor.y;
    const int wanted = rows * picture.row_height + 2 * kBorder;
    const bool down = below >= wanted || below >= above;
    const int room = std::max(down ? below : above, picture.row_height + 2 * kBorder);
    const int shown = std::clamp((room - 2 * kBorder) / picture.row_height, 1, rows);
    const int height = shown * picture.row_height + 2 * kBorder;
    picture.rect.width = std::max(width, 1);
    picture.rect.height = height;
    picture.rect.x = std::clamp(anchor.x, 0, std::max(view_width - picture.rect.width, 0));
    picture.rect.y = down ? anchor.y + anchor.height : anchor.y - height;
    if (highlighted >= shown) picture.first_row = std::min(highlighted - shown + 1, rows - shown);

    const int device_width = std::max(1, static_cast<int>(std::ceil(picture.rect.width * scale)));
    const int device_height = std::max(1, static_cast<int>(std::ceil(height * scale)));
    picture.surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, device_width, device_height);
    cairo_t* cr = cairo_create(picture.surface);
    cairo_scale(cr, scale, scale);
    set(cr, kFrame);
    cairo_paint(cr);
    set(cr, kBackground);
    cairo_rectangle(cr, kBorder, kBorder, picture.rect.width - 2 * kBorder, height - 2 * kBorder);
    cairo_fill(cr);
    for (int row = 0; row < shown; ++row) {
        const int index = picture.first_row + row;
        if (index >= static_cast<int>(items.size())) break;
        const MenuItem& item = items[static_cast<std::size_t>(index)];
        const int top = kBorder + row * picture.row_height;
        const bool chosen = index == highlighted && !item.group_label && item.enabled;
        if (chosen) {
            set(cr, kChosen);
            cairo_rectangle(cr, kBorder, top, picture.rect.width - 2 * kBorder, picture.row_height);
            cairo_fill(cr);
        }
        set(cr, chosen ? kChosenText : (item.enabled && !item.group_label ? kText : kDimmed));
        PangoLayout* layout = layout_for(cr, item);
        cairo_move_to(cr, kBorder + kPadX + (item.group_child ? kIndent : 0), top + kPadY);
        pango_cairo_show_layout(cr, layout);
        g_object_unref(layout);
    }
    cairo_destroy(cr);
    cairo_surface_flush(picture.surface);
    return picture;
}

}  // namespace engine
