/*
 * Works from its arguments alone: text becomes a content-type mode, and a video rectangle in page
 * coordinates becomes one in the parent surface.
 */
#include "render/video_subsurface/rules.h"

#include <algorithm>
#include <string>

namespace render::wayland_present {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

CtMode content_type_mode_of(std::optional<std::string_view> value) {
    std::string_view v = value.value_or("");
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
    std::string lower(v);
    for (char& c : lower) {
        // Lowered by hand, so the locale has no say.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "1" || lower == "on" || lower == "video") return CtMode::Video;
    if (lower == "game") return CtMode::Game;
    return CtMode::Off;
}

gl::Rect place_video(const gl::Rect& video, const gl::Rect& page, std::int32_t scale) {
    const std::int64_t s = std::max<std::int64_t>(1, scale);
    const std::int64_t page_w = std::max<std::int64_t>(1, page.width);
    const std::int64_t page_h = std::max<std::int64_t>(1, page.height);
    // Stopping at page_w - 1 leaves at least one pixel, so the upper bound of the width clamp
    // below is never under 1. On a page 800 wide, x = 700 with width 200 keeps x and cuts the
    // width to 100.
    const std::int64_t x = std::clamp<std::int64_t>(video.x, 0, page_w - 1);
    const std::int64_t y = std::clamp<std::int64_t>(video.y, 0, page_h - 1);
    std::int64_t w = std::clamp<std::int64_t>(video.width, 1, page_w - x);
    std::int64_t h = std::clamp<std::int64_t>(video.height, 1, page_h - y);
    // The buffer is the logical size times the scale: neither side above the cap.
    const std::int64_t most = std::max<std::int64_t>(1, MAX_VIDEO_SIDE / s);
    // At scale 3 the limit is 8192 / 3 = 2730, a buffer side of 8190.
    w = std::min(w, most);
    h = std::min(h, most);
    return gl::Rect{static_cast<std::int32_t>(x + page.x), static_cast<std::int32_t>(y + page.y),
                    static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
}

}  // namespace render::wayland_present
