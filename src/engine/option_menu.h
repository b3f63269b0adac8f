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

// A drawn list: its place in the view (logical pixels) and its pixels at device scale.
struct MenuPicture {
    PixelRect rect;                      // logical pixels of the view
    cairo_surface_t* surface = nullptr;  // cairo ARGB32, the rectangle × scale; the caller's
    int first_row = 0;                   // the first item shown when they do not all fit
    int row_height = 0;                  // logical pixels
};

// Lays out `items` below `anchor` (the element, logical pixels of a `view_width` × `view_height`
// view), or above it when there is more room there, at least as wide as the element, and draws
// them at `scale` device pixels per logical pixel. `highlighted` is the item drawn as chosen
// (-1: none).
MenuPicture draw_option_menu(const std::vector<MenuItem>& items, const PixelRect& anchor,
                             int view_width, int view_height, double scale, int highlighted);

}  // namespace engine
