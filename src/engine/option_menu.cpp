/*
 * Lays out, paints and navigates the drop-down list of a select element. `layout_option_menu`
 * measures the labels and fixes the rectangle, row height and visible row count; drawing, hit
 * testing and scrolling then work from that `MenuLayout`. The functions keep no state: the caller
 * holds the first visible row and the highlighted index and passes them in. Both measuring and
 * drawing go through `layout_for`, so the text drawn has the font that was measured.
 */
#include "engine/option_menu.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

namespace engine {
namespace {

// Logical pixels, like the other sizes here; drawing scales them to device pixels.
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

// The caller owns the returned layout and must unref it. Group headings are bold, which also makes
// them measure wider.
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

MenuLayout layout_option_menu(const std::vector<MenuItem>& items, const PixelRect& anchor,
                              int view_width, int view_height) {
    MenuLayout layout;
    // Measure on a scratch surface: text sizes in logical pixels.
    cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* measure = cairo_create(scratch);
    int text_width = 0;
    int text_height = 0;
    for (const MenuItem& item : items) {
        PangoLayout* text = layout_for(measure, item);
        int w = 0, h = 0;
        pango_layout_get_pixel_size(text, &w, &h);
        // Group children are drawn indented, so the indent counts towards the width the list
        // needs.
        text_width = std::max(text_width, w + (item.group_child ? kIndent : 0));
        text_height = std::max(text_height, h);
        g_object_unref(text);
    }
    cairo_destroy(measure);
    cairo_surface_destroy(scratch);

    // An empty list still gets one blank row, so the rectangle never collapses.
    const int rows = std::max<int>(static_cast<int>(items.size()), 1);
    layout.row_height = std::max(text_height, 1) + 2 * kPadY;
    const int width =
        std::min(std::max(anchor.width, text_width + 2 * kPadX + 2 * kBorder), view_width);
    const int below = view_height - (anchor.y + anchor.height);
    const int above = anchor.y;
    const int wanted = rows * layout.row_height + 2 * kBorder;
    // Opens downwards when the whole list fits there or when there is at least as much room as
    // above. With rows of 24, ten items want 242; an element at y 200, 20 high, in a view 300 high
    // has 80 below and 200 above, so the list goes up.
    const bool down = below >= wanted || below >= above;
    const int room = std::max(down ? below : above, layout.row_height + 2 * kBorder);
    // In that example (200 - 2) / 24 gives 8 rows, a height of 194 and a top edge at 200 - 194 =
    // 6. `room` is at least one row plus borders, so one row is shown even where it does not fit.
    layout.rows = std::clamp((room - 2 * kBorder) / layout.row_height, 1, rows);
    const int height = layout.rows * layout.row_height + 2 * kBorder;
    layout.rect.width = std::max(width, 1);
    layout.rect.height = height;
    // Shifts the list left when it would pass the right edge: x 750 with width 126 in a view 800
    // wide becomes 674. The inner max keeps the upper bound from falling below 0, which std::clamp
    // does not allow.
    layout.rect.x = std::clamp(anchor.x, 0, std::max(view_width - layout.rect.width, 0));
    layout.rect.y = down ? anchor.y + anchor.height : anchor.y - height;
    return layout;
}

cairo_surface_t* draw_option_menu(const std::vector<MenuItem>& items, const MenuLayout& layout,
                                  double scale, int first_row, int highlighted) {
    const PixelRect& rect = layout.rect;
    // Rounded up so a fractional scale does not cut off the last column: 101 at 1.5 gives 152.
    const int device_width = std::max(1, static_cast<int>(std::ceil(rect.width * scale)));
    const int device_height = std::max(1, static_cast<int>(std::ceil(rect.height * scale)));
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, device_width, device_height);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    set(cr, kFrame);
    // Fills everything with the frame colour; the inset background drawn next leaves a one-pixel
    // border of it.
    cairo_paint(cr);
    set(cr, kBackground);
    cairo_rectangle(cr, kBorder, kBorder, rect.width - 2 * kBorder, rect.height - 2 * kBorder);
    cairo_fill(cr);
    for (int row = 0; row < layout.rows; ++row) {
        const int index = first_row + row;
        if (index < 0 || index >= static_cast<int>(items.size())) break;
        const MenuItem& item = items[static_cast<std::size_t>(index)];
        const int top = kBorder + row * layout.row_height;
        const bool chosen = index == highlighted && option_menu_choosable(items, index);
        if (chosen) {
            set(cr, kChosen);
            cairo_rectangle(cr, kBorder, top, rect.width - 2 * kBorder, layout.row_height);
            cairo_fill(cr);
        }
        set(cr, chosen ? kChosenText : (item.enabled && !item.group_label ? kText : kDimmed));
        PangoLayout* text = layout_for(cr, item);
        cairo_move_to(cr, kBorder + kPadX + (item.group_child ? kIndent : 0), top + kPadY);
        pango_cairo_show_layout(cr, text);
        g_object_unref(text);
    }
    cairo_destroy(cr);
    // Cairo requires a flush before the surface's pixels are read directly.
    cairo_surface_flush(surface);
    return surface;
}

int option_menu_item_at(const MenuLayout& layout, int item_count, int first_row, int x, int y) {
    const PixelRect& r = layout.rect;
    if (x < r.x || x >= r.x + r.width || layout.row_height <= 0) return -1;
    const int inside = y - r.y - kBorder;
    // The negative check must precede the division, which truncates towards zero and would turn a
    // point just above the rows into the first row. With the list at y 6, rows of 24 and
    // `first_row` 2, y 60 is 53 inside, so row 2 and item 4.
    if (inside < 0 || inside >= layout.rows * layout.row_height) return -1;
    const int index = first_row + inside / layout.row_height;
    return index < item_count ? index : -1;
}

bool option_menu_choosable(const std::vector<MenuItem>& items, int index) {
    if (index < 0 || index >= static_cast<int>(items.size())) return false;
    const MenuItem& item = items[static_cast<std::size_t>(index)];
    return item.enabled && !item.group_label;
}

// Walks one index at a time and counts down for choosable items alone. For A, a heading, B, a
// disabled C and D, two steps from A pass B and end on D; ten steps also end on D. A `from` that
// is a heading, disabled or out of range counts as no item, so the search starts from the list's
// end opposite to the direction.
int option_menu_step(const std::vector<MenuItem>& items, int from, int steps) {
    const int count = static_cast<int>(items.size());
    const int direction = steps < 0 ? -1 : 1;
    int at = from;
    int left = std::abs(steps);
    // From no item, the first step lands on the first choosable one in that direction.
    if (!option_menu_choosable(items, at)) at = direction > 0 ? -1 : count;
    for (int i = at + direction; left > 0 && i >= 0 && i < count; i += direction) {
        if (!option_menu_choosable(items, i)) continue;
        at = i;
        --left;
    }
    // `at` is still outside the list when the search from no item found nothing, and `from` goes
    // back unchanged.
    return option_menu_choosable(items, at) ? at : from;
}

// Scrolls by the least that shows `index`. With 10 items, 8 rows and `first_row` 0, item 9 gives 9
// - 8 + 1 = 2, which is also the last allowed first row. A negative index just brings `first_row`
// into range.
int option_menu_scroll_to(const MenuLayout& layout, int item_count, int first_row, int index) {
    const int last_first = std::max(item_count - layout.rows, 0);
    int first = std::clamp(first_row, 0, last_first);
    if (index < 0) return first;
    if (index < first) first = index;
    if (index >= first + layout.rows) first = index - layout.rows + 1;
    // Clamped again because an `index` past the last item would scroll beyond the end.
    return std::clamp(first, 0, last_first);
}

}  // namespace engine
