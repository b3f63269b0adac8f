#pragma once

// The compositor's rectangle, in pixels with the origin at the top left: of a frame (the parts an
// upload sends, the tiles a layer covers) or of a target (where a layer is drawn).

#include <cstdint>

namespace render::gl {

struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    bool operator==(const Rect&) const = default;
};

}  // namespace render::gl
