#pragma once

// The list of a <select> element, drawn by the engine (main thread). WebKit would open a menu
// window of its own; a windowless browser shows the list as its popup layer instead.

#include <cairo.h>

#include <string>
#include <vector>

#include "engine/paint/paint.h"

namespace engine {

struct MenuItem {
    std::string label;
    bool group_label = false;  // an <optgroup> heading
    bool group_child = false;
    bool enabled = true;
    bool selected = false;
};

// Where a list goes: its place in the view (logical pixels) and its rows.
struct MenuLayout {
    PixelRect rect;      // logical pixels of the view
    int row_height = 0;  // logical pixels
    int rows = 0;        // rows shown at once; fewer than the items when they do not all fit
};

// Lays out `items` below `anchor` (the element, logical pixels of a `view_width` × `view_height`
// view), or above it when there is more room there, at least as wide as the element.
MenuLayout layout_option_menu(const std::vector<MenuItem>& items, const PixelRect& anchor,
                              int view_width, int view_height);

// The list drawn at `scale` device pixels per logical pixel, its rows from `first_row` on, with
// `highlighted` drawn as the item under the pointer or the keys (-1: none): a cairo ARGB32
// surface of the layout's rectangle × scale, the caller's.
cairo_surface_t* draw_option_menu(const std::vector<MenuItem>& items, const MenuLayout& layout,
                                  double scale, int first_row, int highlighted);

// The item at point (x, y) of the view with the rows from `first_row` on shown; -1 when the
// point is on no item.
int option_menu_item_at(const MenuLayout& layout, int item_count, int first_row, int x, int y);

// Whether `index` can be chosen: an item, enabled, not a group's heading.
bool option_menu_choosable(const std::vector<MenuItem>& items, int index);

// The choosable item `steps` choosable items away from `from` (negative: upwards), stopping at
// the first or last choosable one; `from` when none is.
int option_menu_step(const std::vector<MenuItem>& items, int from, int steps);

// The first row to show so that `index` is in view, keeping `first_row` when it already is.
int option_menu_scroll_to(const MenuLayout& layout, int item_count, int first_row, int index);

}  // namespace engine
