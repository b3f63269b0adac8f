#pragma once

// The page's geometry as the surface stack measures and draws it, kept by the frame store: the
// view and the popup.

#include <cstdint>

namespace render::page_frames {

// The view as the surface measures it, for the browser.
struct ViewGeometry {
    std::int32_t width = 1;     // logical pixels
    std::int32_t height = 1;    // logical pixels
    float scale = 1.0f;         // device pixels per logical pixel
    std::int32_t screen_x = 0;  // the view's origin on the screen, logical pixels
    std::int32_t screen_y = 0;

    bool operator==(const ViewGeometry&) const = default;
};

// The browser's popup widget (a select list): its rectangle in logical pixels of the view, and
// whether it is shown.
struct PopupRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool visible = false;

    bool operator==(const PopupRect&) const = default;
};

}  // namespace render::page_frames
