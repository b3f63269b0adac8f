#pragma once

// The video subsurface's rules that need no compositor: how the content-type switch reads, and
// where the video subsurface goes for the page's rectangle.

#include <cstdint>
#include <optional>
#include <string_view>

#include "render/texture/rect.h"

namespace render::wayland_present {

// The content-type hints asked for (MIRN_DESKTOP_WL_CONTENT_TYPE).
enum class CtMode { Off, Video, Game };

// Trimmed of ASCII white space and lower-cased: "1", "on" and "video" give Video, "game" gives
// Game, anything else (unset and empty included) Off.
CtMode content_type_mode_of(std::optional<std::string_view> value);

// The largest side, in device pixels, of a video subsurface's buffer.
inline constexpr std::int64_t MAX_VIDEO_SIDE = 8192;

// Where the video subsurface goes in the parent surface (logical pixels) for the video rectangle
// `video` in the page's coordinates, over a page subsurface at `page` (its position in the
// parent and its size) at buffer scale `scale`: as the GLArea draws the video, the origin is
// clamped into the page and the size kept, cut at the page's far edges; then the size is capped
// so that neither side of the buffer exceeds MAX_VIDEO_SIDE, and the page's position is added.
// At least 1 × 1. Every sum and product in 64 bits.
gl::Rect place_video(const gl::Rect& video, const gl::Rect& page, std::int32_t scale);

}  // namespace render::wayland_present
