#include "commands/player.h"

#include "commands/commands.h"
#include "events/events.h"
#include "lib/state/desktop_state.h"

// Playback arrives with its own subsystem. Until then no player is ever created: the slot stays
// empty, so every command answers as it will for an empty slot, and creation fails in words.

namespace commands {
namespace {

constexpr char kPoisoned[] = "mpv state is poisoned";
constexpr char kNoPlayer[] = "mpv is not initialised";
constexpr char kStale[] = "mpv: stale generation";
constexpr char kUnavailable[] = "playback is not available in this build";

// The guard of every command but init and destroy, under the slot's lock.
base::Result<void> guard(DesktopState& state, Generation generation) {
    return state.player.with(kPoisoned,
                             [&](std::optional<ActivePlayer>& active) -> base::Result<void> {
                                 if (!active) return base::err(kNoPlayer);
                                 if (generation && *generation != active->generation)
                                     return base::err(kStale);
                                 return base::err(kUnavailable);
                             });
}

}  // namespace

json::Value MpvInitResult::to_json() const {
    json::Value out = json::Value::object();
    out["mpvVersion"] = mpv_version;
    out["observed"] = observed;
    out["generation"] = generation;
    return out;
}

base::Result<MpvInitResult> mpv_init(const framework::AppHandle&, DesktopState& state,
                                     const mpv::MpvInitConfig&) {
    auto active = state.player.lock();
    if (!active) return base::err(kPoisoned);
    // A creation attempt spends its generation whether or not the player starts.
    active->reset();
    std::uint32_t generation = state.generation.fetch_add(1) + 1;
    state.pump->generation.store(generation);
    return base::err(kUnavailable);
}

base::Result<void> mpv_load(DesktopState& state, const std::string&, std::optional<double>,
                            const std::optional<std::map<std::string, std::string>>&,
                            Generation generation) {
    return guard(state, generation);
}

base::Result<void> mpv_command(DesktopState& state, const std::vector<std::string>&,
                               Generation generation) {
    return guard(state, generation);
}

base::Result<json::Value> mpv_get_property(DesktopState& state, const std::string&,
                                           Generation generation) {
    auto guarded = guard(state, generation);
    if (!guarded) return std::move(guarded).take_error();
    return base::err(kUnavailable);
}

base::Result<void> mpv_set_property(DesktopState& state, const std::string&, const json::Value&,
                                    Generation generation) {
    return guard(state, generation);
}

base::Result<void> mpv_observe(DesktopState& state, const std::vector<std::string>&,
                               Generation generation) {
    return guard(state, generation);
}

base::Result<void> mpv_set_geometry(const framework::AppHandle&, DesktopState& state,
                                    const mpv::MpvRect&, Generation generation) {
    return guard(state, generation);
}

base::Result<void> mpv_destroy(DesktopState& state, Generation generation) {
    return destroy_player(state, generation);
}

base::Result<void> destroy_player(DesktopState& state, std::optional<std::uint32_t> generation) {
    return state.player.with(kPoisoned, [&](std::optional<ActivePlayer>& active) {
        // A stale generation leaves the current player alone.
        if (generation && active && *generation != active->generation) return;
        active.reset();
    });
}

}  // namespace commands
