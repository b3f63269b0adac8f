/*
 * Picks GL or the CPU for composing the video and logs why. The choice is a function of its
 * arguments alone, with the software check passed in as a callback; the other function feeds it
 * the real switch and display. The result sits in a function-local static, so later changes to
 * either input have no effect.
 */
#include "render/linux/video_path.h"

#include <gtk/gtk.h>

#include "base/env.h"
#include "base/io.h"
#include "base/panic.h"
#include "engine/gl_renderer/gl_renderer.h"

// Last: Xlib's headers, with their macros.
#include "x11/libx11.h"

namespace render::linux {
namespace {

constexpr base::Switch VIDEO_PATH{"MIRN_DESKTOP_VIDEO_PATH"};

}  // namespace

VideoPathChoice choose_video_path(std::optional<std::string_view> forced, bool x11,
                                  std::string (*software_reason)()) {
    constexpr char ASKS[] = " as MIRN_DESKTOP_VIDEO_PATH asks";
    if (forced == "gl") {
        return {VideoPath::Gl, std::string("[render] the video is drawn with GL,") + ASKS};
    }
    // The CPU path's output is an X window; Wayland keeps its own paths.
    if (!x11) {
        // Without X11 the answer is GL either way; a line is logged only when "cpu" was asked for
        // and could not be honoured.
        if (forced != "cpu") return {VideoPath::Gl, ""};
        return {VideoPath::Gl,
                "[render] the video is drawn with GL: MIRN_DESKTOP_VIDEO_PATH=cpu applies under "
                "X11 only"};
    }
    if (forced == "cpu") {
        return {VideoPath::Cpu, std::string("[render] the video is drawn on the CPU,") + ASKS};
    }
    // Reached only under X11 with the switch unset or any other word, such as "CPU": matching is
    // exact.
    const std::string reason = software_reason();
    if (reason.empty()) return {VideoPath::Gl, ""};
    return {VideoPath::Cpu,
            "[render] the video is drawn on the CPU: GL here is software (" + reason + ")"};
}

VideoPath video_path() {
    // Tested before the static, so a call off the main thread panics even after the decision is
    // made.
    if (!base::is_main_thread()) base::panic("the video path decided off the main thread");
    static const VideoPath PATH = [] {
        GdkDisplay* display = gdk_display_get_default();
        const bool x11 = display && GDK_IS_X11_DISPLAY(display);
        VideoPathChoice choice =
            choose_video_path(VIDEO_PATH.value(), x11, engine::gl_renderer::software_reason);
        if (!choice.line.empty()) base::log_line(choice.line);
        return choice.path;
    }();
    return PATH;
}

}  // namespace render::linux
