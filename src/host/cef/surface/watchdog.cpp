// The first-paint watchdog: on the accelerated paint path, some GPU stacks never produce a frame
// although the import probe said they could. Two one-shot timers on the main loop look at the
// frame store's `painted` flag; when neither saw a frame and a browser exists, the paint-fallback
// marker is written and the application restarts on the CPU path. All of it on the main thread.

#include <glib.h>

#include <atomic>
#include <limits>
#include <memory>
#include <utility>

#include "base/env.h"
#include "base/io.h"
#include "base/text.h"
#include "framework/main_thread.h"
#include "host/cef/surface/surface.h"
#include "paint_fallback/paint_fallback.h"
#include "render/page_frames/frame_store.h"

namespace host::cef::surface {
namespace {

constexpr base::Switch ACCEL_PAINT{"MIRN_DESKTOP_ACCEL_PAINT"};
constexpr base::Switch GRACE{"MIRN_DESKTOP_FIRST_PAINT_GRACE_MS"};

std::atomic<bool> ARMED{false};

struct Watch {
    std::uint64_t grace_ms = DEFAULT_GRACE_MS;
    bool may_record = false;
    std::function<void()> restart;
};

std::uint64_t twice(std::uint64_t ms) {
    return ms > std::numeric_limits<std::uint64_t>::max() / 2
               ? std::numeric_limits<std::uint64_t>::max()
               : ms * 2;
}

bool painted() {
    return render::page_frames::store().painted.load(std::memory_order_acquire);
}

void second_stage(const Watch& watch) {
    if (painted()) {
        base::log_line("mirn: first frame arrived late; keeping the accelerated paint path");
        return;
    }
    if (!with_browser([](_cef_browser_t*) {})) {
        base::log_line("mirn: no frame and no browser either; leaving the paint path alone");
        return;
    }
    base::log_line(
        "mirn: NO FRAME after ", std::to_string(twice(watch.grace_ms)),
        "ms on the accelerated paint path \xE2\x80\x94 the window is blank. This is the GPU "
        "process failing to produce dmabufs after our probe said it could (SELinux/gbm and some "
        "NVIDIA+Wayland stacks do exactly this). Falling back to CPU paint and restarting.");
    auto recorded = paint_fallback::record();
    if (!recorded) {
        base::log_line("mirn: could not record the paint fallback (", recorded.error(),
                       "); NOT restarting, because a restart that cannot remember why would "
                       "loop. Set MIRN_DESKTOP_ACCEL_PAINT=0 to start on the CPU paint path.");
        return;
    }
    base::log_line("mirn: recorded the paint fallback in ", recorded->string());
    // Returns at once: the exit path runs next on the main loop, then the successor starts.
    watch.restart();
}

gboolean run_second(gpointer data) noexcept {
    framework::guard_main([data] { second_stage(*static_cast<Watch*>(data)); });
    return G_SOURCE_REMOVE;
}

void delete_watch(gpointer data) noexcept {
    delete static_cast<Watch*>(data);
}

guint timeout_ms(std::uint64_t ms) {
    return ms > std::numeric_limits<guint>::max() ? std::numeric_limits<guint>::max()
                                                  : static_cast<guint>(ms);
}

void first_stage(const Watch& watch) {
    if (painted()) {
        paint_fallback::clear();
        return;
    }
    const std::string grace = std::to_string(watch.grace_ms);
    if (!watch.may_record) {
        base::log_line("mirn: no frame after ", grace,
                       "ms on the accelerated paint path, but this launch is already the fallback "
                       "or was forced on by hand; not restarting");
        return;
    }
    base::log_line("mirn: no frame yet after ", grace,
                   "ms on the accelerated paint path; giving it the same again before falling "
                   "back");
    // Each timer's source owns its copy of the watch.
    g_timeout_add_full(G_PRIORITY_DEFAULT, timeout_ms(watch.grace_ms), &run_second,
                       new Watch(watch), &delete_watch);
}

gboolean run_first(gpointer data) noexcept {
    framework::guard_main([data] { first_stage(*static_cast<Watch*>(data)); });
    return G_SOURCE_REMOVE;
}

}  // namespace

std::uint64_t first_paint_grace_ms(std::optional<std::string_view> value) {
    if (!value || !base::is_valid_utf8(*value)) return DEFAULT_GRACE_MS;
    std::string_view digits = base::trim_unicode(*value);
    if (digits.starts_with("+")) digits.remove_prefix(1);
    if (digits.empty()) return DEFAULT_GRACE_MS;
    std::uint64_t ms = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return DEFAULT_GRACE_MS;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (ms > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return DEFAULT_GRACE_MS;
        ms = ms * 10 + digit;
    }
    return ms;
}

void arm_first_paint_watchdog_with(std::function<void()> restart) {
    // CPU paint needs no watchdog.
    if (!accelerated_paint()) return;
    auto watch = std::make_unique<Watch>();
    // A launch that already is the fallback, or was forced on by hand, only reports.
    watch->may_record =
        !paint_fallback::MARKER_APPLIED.load() && ACCEL_PAINT.tri_state() != base::TriState::On;
    watch->grace_ms = first_paint_grace_ms(GRACE.value());
    if (watch->grace_ms == 0) {
        base::log_line(
            "mirn: first-paint watchdog disabled by MIRN_DESKTOP_FIRST_PAINT_GRACE_MS=0");
        return;
    }
    if (ARMED.exchange(true)) return;
    watch->restart = std::move(restart);
    const guint interval = timeout_ms(watch->grace_ms);
    // A timer that never ran (the loop ended first) frees its watch with the source.
    g_timeout_add_full(G_PRIORITY_DEFAULT, interval, &run_first, watch.release(), &delete_watch);
}

namespace testing {
std::atomic<void (*)(const framework::AppHandle&)> g_restart{nullptr};
void replace_restart(void (*restart)(const framework::AppHandle&)) {
    g_restart.store(restart);
}
}  // namespace testing

void arm_first_paint_watchdog(const framework::AppHandle& app) {
    arm_first_paint_watchdog_with([app] {
        if (auto replaced = testing::g_restart.load()) return replaced(app);
        app.restart();
    });
}

}  // namespace host::cef::surface
