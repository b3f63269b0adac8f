/*
 * Builds the benchmarks' window, then prepares its surfaces in order; the first failure goes back
 * to the caller's setup, which then starts no player.
 */
#include "video_window.h"

#include "lib/browser_ops/browser_ops.h"
#include "render/linux/surface_stack.h"

namespace bench {

base::Result<void> open_video_window(const framework::AppHandle& app) {
    // playback_probe finds the window again by the label "main".
    auto main = framework::WindowBuilder(app, "main", "about:blank")
                    .title("mirn")
                    .inner_size(1440, 900)
                    .decorations(false)
                    .transparent(true)
                    .build();
    if (!main) return std::move(main).take_error();
    render::linux::set_browser_ops(shell::browser_ops());
    if (auto opaque = render::linux::make_window_opaque(*main); !opaque) return opaque;
    // Only success is checked; the returned state is dropped.
    auto view = render::linux::cef_view_state(*main);
    if (!view) return std::move(view).take_error();
    return {};
}

}  // namespace bench
