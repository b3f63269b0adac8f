#include "render/linux/video.h"

// No libmpv render context exists yet.

namespace render::linux {

std::optional<gl::Rect> video_rect(std::int32_t, std::int32_t, std::int32_t) {
    return std::nullopt;
}
void render_mpv_into(unsigned, std::int32_t, std::int32_t) {}
void stop_native_present() {}

}  // namespace render::linux
