#pragma once

// Where the window's video and page are composed: with GL (libmpv's OpenGL renderer and the GL
// compositor), or, under X11 where GL is only Mesa's software rasteriser, on the CPU (libmpv's
// software renderer, the CPU blend and an X child window fed with shared-memory images): there a
// GL player pays the rasteriser's price for every pixel, a player that scales in software a
// third of it. Decided once per run, with one line.
//
// MIRN_DESKTOP_VIDEO_PATH: "cpu" forces the CPU path (under X11), "gl" the GL path; unset, GL
// is judged as the engine layer judges it for the pages (engine/gl_renderer).

#include <optional>
#include <string>
#include <string_view>

namespace render::linux {

enum class VideoPath { Gl, Cpu };

// The decision from the switch's value, the display's kind and, asked only when the switch
// leaves it open, why GL is software (empty: it is not). With its log line.
struct VideoPathChoice {
    VideoPath path = VideoPath::Gl;
    std::string line;
};
VideoPathChoice choose_video_path(std::optional<std::string_view> forced, bool x11,
                                  std::string (*software_reason)());

// This run's path, decided on the first call (main thread, GTK initialised), which prints its
// line. Main thread.
VideoPath video_path();
inline bool cpu_video() {
    return video_path() == VideoPath::Cpu;
}

}  // namespace render::linux
