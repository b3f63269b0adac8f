#pragma once

// One libmpv player bound to the main window's video surface: the core and its options, the
// render context on the window (render/linux/video.h), the "mpv-events" thread that turns libmpv
// events into the event pump's player events, media loading, and the teardown in a fixed order.
// At most one is active, in DesktopState's player slot; every player leaves through `destroy`.
//
// A server's page hears nothing the player read out of a fetched body (mpv/filter/filter.h): the
// player keeps the ids of the playlist entries the page added, takes every other entry (those of
// a playlist libmpv read) out of the playlist at libmpv's "on_after_end_file" hook, before the
// next file starts, shows the page only its own entries, and forwards it log messages as
// `filter::log_text` allows.
//
// Threads: `init` and `destroy` block their caller and wait for the main thread (at most 5 s per
// wait); callers hold the player slot meanwhile, so they run on plain threads or blocking-pool
// jobs, never on a task. Lock order: the thread slot only, taken alone; the page's entries alone,
// held across one libmpv call (libmpv serves calls while it waits at a hook).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/slot.h"
#include "base/thread.h"
#include "framework/app.h"
#include "json/json.h"
#include "mpv/ffi/ffi.h"
#include "mpv/filter/filter.h"
#include "mpv/types/types.h"

namespace events {
class EventPump;
}

namespace mpv {

// The 19 properties every player observes, in order, then the config's extra names that are not
// already in the list.
std::vector<std::string> observed_list(const MpvInitConfig& config);

// What `init` reports beside the player.
struct MpvSetup {
    std::string mpv_version;            // "mpv (version unavailable)" when libmpv gives none
    std::vector<std::string> observed;  // in the order observed
};

}  // namespace mpv

namespace mpv::real {

// Which page the player serves, and the playlist entries that page added, by libmpv's id: shared
// by the player and its event thread.
struct PageEntries {
    explicit PageEntries(filter::Sources s) : sources(s) {}
    bool server() const { return sources == filter::Sources::Web; }

    const filter::Sources sources;
    // Held while an entry is added and its id kept, and while the playlist is read for the page or
    // pruned, so that no reader sees an entry of the page's before it is kept.
    base::Slot<std::unordered_set<std::int64_t>> own;
};

class MpvPlayer {
  public:
    // Dropping one releases its references only; `destroy` is the way out.
    using Owned = std::unique_ptr<MpvPlayer, void (*)(MpvPlayer*)>;

    // Creates, configures and attaches a player for a page of `sources`; blocks the calling
    // thread.
    static base::Result<std::pair<Owned, MpvSetup>> init(
        const framework::AppHandle& app, std::shared_ptr<events::EventPump> pump,
        MpvInitConfig config, filter::Sources sources = filter::Sources::Web);
    // Starts loading `url`; its outcome arrives as events.
    base::Result<void> load(const std::string& url, std::optional<double> start_sec,
                            const std::optional<std::map<std::string, std::string>>& headers);
    // A command of the page's, as checked; the entry a loadfile adds is the page's own.
    base::Result<void> command(const std::vector<std::string>& args);
    // A property as the page reads it: for a server's page, the playlist holds its own entries.
    base::Result<json::Value> get_property(const std::string& name);
    // Stops the event thread, frees the render context on the main thread and lets go of the
    // core; answers the render context's detach. The player is gone either way. When the main
    // thread does not answer in time, the detach job still queued frees the context and then the
    // core when it runs.
    static base::Result<void> destroy(Owned player);
    // `destroy` for a close that does not wait for ever: once the event thread has stopped, it
    // first waits (on this thread) until the core answers a call, so that the main thread is
    // never asked to free the render context of a stuck core. When `left` is set by then (the
    // close went on without it), the player is left behind as it is, never freed, and the answer
    // is none.
    static std::optional<base::Result<void>> destroy_unless_left(
        Owned player, const std::shared_ptr<const std::atomic<bool>>& left);

    mpv_handle* handle() const { return core_.get(); }
    const ffi::Core& core() const { return core_; }

    MpvPlayer(std::shared_ptr<events::EventPump> pump, ffi::Core core,
              std::shared_ptr<PageEntries> page);
    MpvPlayer(const MpvPlayer&) = delete;
    MpvPlayer& operator=(const MpvPlayer&) = delete;

  private:
    // Stops the event thread and joins it.
    void stop_events();
    // The rest of `destroy` once the event thread is gone.
    static base::Result<void> finish(Owned player);
    // A loadfile (`args`) under the page's entries, keeping the id it answers.
    base::Result<void> add_entry(const std::vector<std::string>& args);

    std::shared_ptr<events::EventPump> pump_;
    std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
    ffi::Core core_;
    std::shared_ptr<PageEntries> page_;
    base::Slot<std::optional<base::Thread>> thread_;
};

// What the event thread is told at creation.
struct EventSettings {
    // The longest a file may take to open or wait for the network while it plays.
    std::chrono::milliseconds network_timeout{30000};
    // The least verbose log level asked for when it is quieter than the warnings that carry the
    // causes of failed loads (which are then asked for and not forwarded); none: every line.
    std::optional<std::size_t> log_rank;
};

// The "mpv-events" thread's body: libmpv's events into the pump until `running` goes false or the
// core shuts down; for a server's page it also continues the "on_after_end_file" hook once the
// entries the page did not add are out of the playlist. A file that takes longer than the
// network time-out to open, or waits that long for the network while it plays, is ended here and
// reported as a failed load.
void pump_events(ffi::Core core, std::shared_ptr<events::EventPump> pump,
                 std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<PageEntries> page,
                 EventSettings settings);

// "+{start}" for a positive start, else "none": the number in its shortest form that reads back
// the same, never with an exponent.
std::string start_option(std::optional<double> start_sec);

// Hands a new video rectangle to the main thread; never waits for it.
base::Result<void> set_geometry(const MpvRect& rect);

}  // namespace mpv::real
