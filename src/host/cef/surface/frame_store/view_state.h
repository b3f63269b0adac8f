#pragma once

// The browser view's geometry, as the window's GL surface measures it and the engine is told.

#include <cstdint>

namespace host::cef::surface {

struct ViewState {
    std::int32_t width = 1;     // logical pixels
    std::int32_t height = 1;    // logical pixels
    float scale = 1.0f;         // device pixels per logical pixel
    std::int32_t screen_x = 0;  // the view's origin on the screen, logical pixels
    std::int32_t screen_y = 0;

    bool operator==(const ViewState&) const = default;
};

}  // namespace host::cef::surface
