/*
 * Plays a given source without the page's help, as a trial of the video path. A detached thread
 * waits, puts a new player into the shared slot under the slot's lock and then places its video in
 * a quarter of the window. A failed step is logged and ends the run, with no retry.
 */
#include "lib/test_video.h"

#include <charconv>
#include <chrono>
#include <thread>

#include "base/io.h"
#include "base/thread.h"
#include "commands/commands.h"
#include "events/events.h"
#include "lib/state/desktop_state.h"
#include "mpv/player.h"

namespace shell {
namespace {

using mpv::real::MpvPlayer;

// Counted from the start of the thread, not from the first paint.
constexpr auto kDelay = std::chrono::milliseconds(1500);

// At least one fractional digit: 720 as "720.0".
std::string decimal(double value) {
    char text[400];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    if (ec != std::errc()) return "?";
    std::string out(text, end);
    // A point, an exponent or the n of inf and nan marks text that is left as it is: 720 becomes
    // "720.0", 1e+30 stays.
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    return out;
}

base::Result<std::string> start_player(const framework::AppHandle& app, DesktopState& state,
                                       const std::string& path) {
    // Held to the end of the function, so no other holder of the lock sees the slot between the
    // old player and the new one.
    auto guard = state.player.lock();
    if (!guard) return base::err("mpv state is poisoned");
    if (state.player_closing.load()) return base::err(commands::PLAYER_CLOSING);
    if (*guard) {
        ActivePlayer previous = std::move(**guard);
        // Emptied before the destroy, so a failed destroy leaves an empty slot and not a
        // moved-from player.
        guard->reset();
        if (auto destroyed = MpvPlayer::destroy(std::move(previous.player)); !destroyed) {
            return std::move(destroyed).take_error();
        }
    }
    // fetch_add gives the old value: from 4 it returns 4 and the new generation is 5. The pump
    // learns it before the new core can send events.
    const std::uint32_t generation = state.generation.fetch_add(1) + 1;
    state.pump->generation.store(generation);
    auto created = MpvPlayer::init(app, state.pump, {});
    if (!created) return std::move(created).take_error();
    auto [player, setup] = std::move(created).value();
    if (auto loaded = player->load(path, std::nullopt, std::nullopt); !loaded) {
        (void)MpvPlayer::destroy(std::move(player));
        return std::move(loaded).take_error();
    }
    guard->emplace(std::move(player), generation, state.document.load());
    return setup.mpv_version;
}

// The bottom-right quarter of the main window, in logical pixels.
base::Result<mpv::MpvRect> quarter(const framework::AppHandle& app) {
    auto window = app.get_window("main");
    // Half of the 1440 x 900 that setup() gives the window.
    if (!window) return mpv::MpvRect{720, 450, 720, 450};
    auto size = window->inner_size();
    if (!size) return base::err("no window size: " + size.error());
    auto scale = window->scale_factor();
    // A failed or smaller scale counts as 1. At scale 2, 2880 x 1800 physical pixels give 2880 / 2
    // / 2 = 720 and 1800 / 2 / 2 = 450.
    const double s = scale && *scale >= 1 ? *scale : 1.0;
    const double w = static_cast<double>(size->width) / s / 2;
    const double h = static_cast<double>(size->height) / s / 2;
    return mpv::MpvRect{w, h, w, h};
}

void run(const framework::AppHandle& app, const std::string& path) {
    std::this_thread::sleep_for(kDelay);
    auto state = app.state<DesktopState>();
    auto version = start_player(app, *state, path);
    if (!version) {
        base::log_line("[test-video] failed: ", version.error());
        return;
    }
    base::log_line("[test-video] mpv ", *version, " playing ", path);
    auto rect = quarter(app);
    if (!rect) {
        base::log_line("[test-video] failed: ", rect.error());
        return;
    }
    base::log_line("[test-video] video rect ", describe(*rect), " (logical px)");
    if (auto placed = mpv::real::set_geometry(*rect); !placed) {
        base::log_line("[test-video] failed: ", placed.error());
    }
}

}  // namespace

std::string describe(const mpv::MpvRect& rect) {
    return "MpvRect { x: " + decimal(rect.x) + ", y: " + decimal(rect.y) +
           ", width: " + decimal(rect.width) + ", height: " + decimal(rect.height) + " }";
}

void start_test_video(const framework::AppHandle& app, std::string source) {
    base::spawn_detached({}, [app, path = std::move(source)] { run(app, path); });
}

}  // namespace shell
