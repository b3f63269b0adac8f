#include "commands/player.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/io.h"
#include "base/panic.h"
#include "base/thread.h"
#include "commands/commands.h"
#include "events/events.h"
#include "framework/main_thread.h"
#include "mpv/filter/filter.h"
#include "player/player.h"
#include "render/linux/video.h"
#include "state/desktop_state.h"

namespace commands {
namespace {

using mpv::real::MpvPlayer;
using PlayerSlot = std::optional<ActivePlayer>;
using Guard = base::Slot<PlayerSlot>::Guard;

constexpr char kPoisoned[] = "mpv state is poisoned";
constexpr char kNoPlayer[] = "mpv is not initialised";
constexpr char kStale[] = "mpv: stale generation";
constexpr char kBusy[] = "timed out waiting for the player";

// While the main thread waits here it runs the main-thread jobs a holder waits for, so what is
// left to wait for is libmpv's own calls and the destruction of a core.
constexpr auto kMainThreadSlotWait = std::chrono::seconds(5);

// How long the close and exit wait for the player in all, from the first close on: the rest of
// the exit (the browser's and the engine's shutdown) has to fit beside it in a few seconds,
// whatever libmpv is doing.
constexpr auto kCloseBudget = std::chrono::milliseconds(1500);

// Who takes the slot: a command refuses once the player is closing; the close itself does not.
enum class Taker { Command, Close };

// While the main thread waits for another thread: the jobs that thread posted to it, and
// libmpv's render context, which a thread blocked in libmpv may be waiting for.
void serve_while_waiting() {
    framework::serve_main_calls();
    render::linux::service_mpv();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// The slot, locked. The main thread never waits for it without a bound (`deadline`): while it
// waits it serves what a holder may be waiting for.
base::Result<Guard> lock_slot(DesktopState& state, Taker taker,
                              std::chrono::steady_clock::time_point deadline =
                                  std::chrono::steady_clock::now() + kMainThreadSlotWait) {
    const bool command = taker == Taker::Command;
    if (command && state.player_closing.load()) return base::err(PLAYER_CLOSING);
    // Again once held: the close sets the flag before it waits here, so a command that waited
    // meanwhile does not start, and the close is next.
    auto checked = [&](Guard guard) -> base::Result<Guard> {
        if (!guard) return base::err(kPoisoned);
        if (command && state.player_closing.load()) return base::err(PLAYER_CLOSING);
        return guard;
    };
    if (!base::is_main_thread()) return checked(state.player.lock());
    for (;;) {
        if (auto guard = state.player.try_lock()) return checked(std::move(*guard));
        if (std::chrono::steady_clock::now() >= deadline) return base::err(kBusy);
        serve_while_waiting();
    }
}

// A player of a document that has gone is destroyed by whoever takes the slot next, before
// anything else reaches it; the slot is then empty.
void drop_stale(DesktopState& state, PlayerSlot& active) {
    if (!active || active->document == state.document.load()) return;
    ActivePlayer stale = std::move(*active);
    active.reset();
    if (auto destroyed = MpvPlayer::destroy(std::move(stale.player)); !destroyed) {
        base::log_line("mirn: the player of a page that went did not close: ", destroyed.error());
    }
}

// The guard of every command but init and destroy: `action` on the active player, under the lock.
template <class F>
auto with_player(DesktopState& state, Generation generation, F&& action)
    -> decltype(action(std::declval<MpvPlayer&>())) {
    auto guard = lock_slot(state, Taker::Command);
    if (!guard) return std::move(guard).take_error();
    PlayerSlot& active = **guard;
    drop_stale(state, active);
    if (!active) return base::err(kNoPlayer);
    if (generation && *generation != active->generation) return base::err(kStale);
    return action(*active->player);
}

// What the filter needs of this moment: the sources the page may open and the audio devices
// libmpv lists now.
mpv::filter::Sources page_sources(const DesktopState& state) {
    return state.bundled_page.load() ? mpv::filter::Sources::WebAndLocalFiles
                                     : mpv::filter::Sources::Web;
}

mpv::filter::Context filter_context(const DesktopState& state, const MpvPlayer& player) {
    mpv::filter::Context context;
    context.sources = page_sources(state);
    context.audio_devices = [handle = player.handle()] {
        std::vector<std::string> names;
        auto listed = mpv::ffi::get_property(handle, "audio-device-list");
        if (!listed || !listed->is_array()) return names;
        for (const json::Value& device : *listed) {
            if (device.is_object() && device.contains("name") && device["name"].is_string()) {
                names.push_back(device["name"].get<std::string>());
            }
        }
        return names;
    };
    return context;
}

}  // namespace

json::Value MpvInitResult::to_json() const {
    json::Value out = json::Value::object();
    out["mpvVersion"] = mpv_version;
    out["observed"] = observed;
    out["generation"] = generation;
    return out;
}

base::Result<MpvInitResult> mpv_init(const framework::AppHandle& app, DesktopState& state,
                                     const mpv::MpvInitConfig& config) {
    auto guard = lock_slot(state, Taker::Command);
    if (!guard) return std::move(guard).take_error();
    PlayerSlot& active = **guard;
    // Read under the slot's lock: a document that goes while this player is made leaves it to
    // the next taker.
    const std::uint64_t document = state.document.load();
    drop_stale(state, active);
    // Refused before the current player goes.
    if (config.observe) {
        if (auto readable = mpv::filter::read_allowed(*config.observe, page_sources(state));
            !readable)
            return std::move(readable).take_error();
    }
    if (active) {
        ActivePlayer previous = std::move(*active);
        active.reset();
        if (auto destroyed = MpvPlayer::destroy(std::move(previous.player)); !destroyed) {
            return std::move(destroyed).take_error();
        }
    }
    // The close may have begun while the previous player went: no new one then.
    if (state.player_closing.load()) return base::err(PLAYER_CLOSING);
    // A creation attempt spends its generation whether or not the player starts.
    const std::uint32_t generation = state.generation.fetch_add(1) + 1;
    state.pump->generation.store(generation);
    auto created = MpvPlayer::init(app, state.pump, config, page_sources(state));
    if (!created) return std::move(created).take_error();
    auto [player, setup] = std::move(created).value();
    active.emplace(std::move(player), generation, document);
    return MpvInitResult{std::move(setup.mpv_version), std::move(setup.observed), generation};
}

base::Result<void> mpv_load(DesktopState& state, const std::string& url,
                            std::optional<double> start_sec,
                            const std::optional<std::map<std::string, std::string>>& headers,
                            Generation generation) {
    return with_player(state, generation, [&](MpvPlayer& player) -> base::Result<void> {
        if (headers) {
            if (auto clean = mpv::filter::headers_allowed(*headers); !clean) return clean;
        }
        auto checked = mpv::filter::source(url, filter_context(state, player).sources);
        if (!checked) return std::move(checked).take_error();
        return player.load(*checked, start_sec, headers);
    });
}

base::Result<void> mpv_command(DesktopState& state, const std::vector<std::string>& args,
                               Generation generation) {
    return with_player(state, generation, [&](MpvPlayer& player) -> base::Result<void> {
        if (args.empty()) return mpv::ffi::command(player.handle(), args);
        auto checked = mpv::filter::command_allowed(args, filter_context(state, player));
        if (!checked) return std::move(checked).take_error();
        return player.command(*checked);
    });
}

base::Result<json::Value> mpv_get_property(DesktopState& state, const std::string& name,
                                           Generation generation) {
    return with_player(state, generation, [&](MpvPlayer& player) -> base::Result<json::Value> {
        if (auto readable = mpv::filter::read_allowed(name, page_sources(state)); !readable) {
            return std::move(readable).take_error();
        }
        return player.get_property(name);
    });
}

base::Result<void> mpv_set_property(DesktopState& state, const std::string& name,
                                    const json::Value& value, Generation generation) {
    return with_player(state, generation, [&](MpvPlayer& player) -> base::Result<void> {
        auto allowed = mpv::filter::set_allowed(name, value, filter_context(state, player));
        if (!allowed) return allowed;
        return mpv::ffi::set_property(player.handle(), name, value);
    });
}

base::Result<void> mpv_observe(DesktopState& state, const std::vector<std::string>& names,
                               Generation generation) {
    return with_player(state, generation, [&](MpvPlayer& player) -> base::Result<void> {
        if (auto readable = mpv::filter::read_allowed(names, page_sources(state)); !readable) {
            return readable;
        }
        for (const std::string& name : names) {
            if (auto watched = mpv::ffi::observe(player.handle(), name); !watched) return watched;
        }
        return {};
    });
}

base::Result<void> mpv_set_geometry(const framework::AppHandle&, DesktopState& state,
                                    const mpv::MpvRect& rect, Generation generation) {
    // The lock is held for the guard only; the rectangle is queued after it is released.
    auto guarded =
        with_player(state, generation, [](MpvPlayer&) -> base::Result<void> { return {}; });
    if (!guarded) return guarded;
    return mpv::real::set_geometry(rect);
}

base::Result<void> mpv_destroy(DesktopState& state, Generation generation) {
    return destroy_player(state, generation);
}

namespace {

base::Result<void> destroy_taken(DesktopState& state, Generation generation) {
    auto guard = lock_slot(state, Taker::Command);
    if (!guard) return std::move(guard).take_error();
    PlayerSlot& active = **guard;
    drop_stale(state, active);
    // A stale generation leaves the current player alone.
    if (generation && active && *generation != active->generation) return {};
    if (!active) return {};
    ActivePlayer taken = std::move(*active);
    active.reset();
    return MpvPlayer::destroy(std::move(taken.player));
}

// One player's teardown on a thread of its own, which the closing main thread waits for.
struct Teardown {
    std::shared_ptr<std::atomic<bool>> left = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex;
    std::optional<base::Result<void>> answer;  // guarded by mutex; set once the teardown ended
};

// The close's end of the player: taken out of the slot and torn down on a thread of its own
// while the main thread serves the main-thread jobs the teardown needs, until `deadline`. A
// player (or a slot held by a command stuck in libmpv) that is not done by then is left behind,
// with its render context given up unfreed, so nothing on the main thread waits for its core.
base::Result<void> close_within(DesktopState& state,
                                std::chrono::steady_clock::time_point deadline) {
    auto leave = [&](std::string_view what) -> base::Result<void> {
        state.player_left.store(true);
        render::linux::abandon();
        base::log_line("mirn: ", what, " within ", std::to_string(kCloseBudget.count()),
                       " ms; the exit goes on without it");
        return {};
    };
    std::optional<ActivePlayer> taken;
    {
        auto guard = lock_slot(state, Taker::Close, deadline);
        if (!guard) {
            if (guard.error() == kBusy) return leave("the player's slot did not come free");
            return std::move(guard).take_error();
        }
        PlayerSlot& active = **guard;
        if (!active) return {};
        taken.emplace(std::move(*active));
        active.reset();
    }
    auto teardown = std::make_shared<Teardown>();
    auto thread = base::spawn_thread(
        {.name = "mpv-teardown"},
        [teardown, player = std::make_shared<ActivePlayer::Player>(std::move(taken->player))] {
            std::shared_ptr<const std::atomic<bool>> left = teardown->left;
            auto answer = MpvPlayer::destroy_unless_left(std::move(*player), left);
            std::lock_guard lock(teardown->mutex);
            teardown->answer = std::move(answer);
        });
    if (!thread) return base::err("could not start the player's teardown: " + thread.error());
    for (;;) {
        {
            std::lock_guard lock(teardown->mutex);
            if (teardown->answer) {
                std::optional<base::Result<void>> answer = std::move(*teardown->answer);
                (void)thread->join();  // it has ended, or is about to
                if (!*answer) return std::move(*answer).take_error();
                return {};
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            teardown->left->store(true);
            thread->detach();
            return leave("the player's core did not finish its teardown");
        }
        serve_while_waiting();
    }
}

}  // namespace

base::Result<void> destroy_player(DesktopState& state, Generation generation) {
    return destroy_taken(state, generation);
}

base::Result<void> close_player(DesktopState& state) {
    state.player_closing.store(true);
    // Fixed by the first close of the run: the exit's own calls wait only for what is left of it.
    if (!state.close_deadline)
        state.close_deadline = std::chrono::steady_clock::now() + kCloseBudget;
    if (state.player_left.load()) return {};
    return close_within(state, *state.close_deadline);
}

void leave_document(DesktopState& state) {
    state.document.fetch_add(1);
    // Whatever the old player had queued is not for the next document.
    state.pump->clear();
}

void drop_stale_player(DesktopState& state) {
    auto guard = lock_slot(state, Taker::Close);
    if (!guard) return;
    drop_stale(state, **guard);
}

}  // namespace commands
