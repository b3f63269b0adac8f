#pragma once

// One libmpv player bound to the main window's video surface: the core and its options, the
// render context on the window (render/linux/video.h), the "mpv-events" thread that turns libmpv
// events into the event pump's player events, media loading, and the teardown in a fixed order.
// At most one is active, in DesktopState's player slot; every player leaves through `destroy`.
//
// Threads: `init` and `destroy` block their caller and wait for the main thread (at most 5 s per
// wait); callers hold the player slot meanwhile, so they run on plain threads or blocking-pool
// jobs, never on a task. Lock order: the thread slot only, taken alone.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/slot.h"
#include "base/thread.h"
#include "framework/app.h"
#include "mpv/ffi/ffi.h"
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

class MpvPlayer {
  public:
    // Dropping one releases its references only; `destroy` is the way out.
    using Owned = std::unique_ptr<MpvPlayer, void (*)(MpvPlayer*)>;

    // Creates, configures and attaches a player; blocks the calling thread.
    static base::Result<std::pair<Owned, MpvSetup>> init(const framework::AppHandle& app,
                                                         std::shared_ptr<events::EventPump> pump,
                                                         MpvInitConfig config);
    // Starts loading `url`; its outcome arrives as events.
    base::Result<void> load(const std::string& url, std::optional<double> start_sec,
                            const std::optional<std::map<std::string, std::string>>& headers);
    // Stops the event thread, frees the render context on the main thread and lets go of the
    // core; answers the render context's detach. The player is gone either way. When the main
    // thread does not answer in time, the detach job still queued frees the context and then the
    // core when it runs.
    static base::Result<void> destroy(Owned player);

    mpv_handle* handle() const { return core_.get(); }
    const ffi::Core& core() const { return core_; }

    MpvPlayer(std::shared_ptr<events::EventPump> pump, ffi::Core core);
    MpvPlayer(const MpvPlayer&) = delete;
    MpvPlayer& operator=(const MpvPlayer&) = delete;

  private:
    std::shared_ptr<events::EventPump> pump_;
    std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
    ffi::Core core_;
    base::Slot<std::optional<base::Thread>> thread_;
};

// The "mpv-events" thread's body: libmpv's events into the pump until `running` goes false or the
// core shuts down.
void pump_events(ffi::Core core, std::shared_ptr<events::EventPump> pump,
                 std::shared_ptr<std::atomic<bool>> running);

// "+{start}" for a positive start, else "none": the number in its shortest form that reads back
// the same, never with an exponent.
std::string start_option(std::optional<double> start_sec);

// Hands a new video rectangle to the main thread; never waits for it.
base::Result<void> set_geometry(const MpvRect& rect);

}  // namespace mpv::real
