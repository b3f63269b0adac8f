#pragma once

// The update manager: the one shared record of the self-update machinery, kept for the whole run
// as DesktopState::updates.
//
// Locks: `state`, `diag`, `pending`, `staged` and `last_forced_check` each have their own, and no
// operation holds two at once; each is held for one short operation and never across an await.
// A poisoned one is a programming error (panic). `busy` and `download_ahead_in_flight` are atomics:
// whoever swaps `busy` from false to true owns it and stores false when its work ends.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/slot.h"
#include "update/clock.h"
#include "update/plugin/updater.h"
#include "update/state.h"

namespace update {

// A package downloaded ahead, verified.
struct Staged {
    std::string version;
    std::string bytes;
};

// What tests put in place of the build settings and the system's clocks. Only code builds a
// manager with them; nothing reaches them from the environment.
struct Seams {
    std::string endpoint;
    std::string pubkey;
    std::optional<std::string> ca_file;
    // None: the system's clocks.
    std::shared_ptr<const Clock> clock;
};

class UpdateManager {
  public:
    // Idle, nothing staged or pending, no work in flight; the history notes its creation time.
    // Checks use the updater plug-in's settings and the system's clocks.
    UpdateManager();
    explicit UpdateManager(Seams seams);
    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    const Clock& clock() const { return *clock_; }
    const std::optional<Seams>& seams() const { return seams_; }

    UpdateState current();
    std::optional<std::pair<Instant, std::uint64_t>> last_check_at();
    std::optional<std::string> staged_version();
    // The staged bytes when the staged version is exactly `version` (they leave); else none, and
    // whatever is staged stays.
    std::optional<std::string> take_staged_for(std::string_view version);
    void set_staged(Staged staged);
    void clear_staged();

    void set_pending(plugin::Update update);
    std::optional<plugin::Update> take_pending();
    void clear_pending();

    base::Slot<std::optional<Instant>>& last_forced_check() { return last_forced_check_; }

    void note_check_started(CheckTrigger trigger);
    void note_check_finished(CheckResult result, std::optional<std::string> version,
                             std::optional<std::string> error);
    void note_download_started(const std::string& version, bool user_initiated);
    void note_download_finished(const std::string& version, std::optional<std::string> error);

    // The state step of `set_state`: none when `next` equals the current state; else whether the
    // variant changed.
    std::optional<bool> replace_state(UpdateState next);
    // The history step of `set_state`: a download's progress, a transition.
    void record_state(const UpdateState& next, bool variant_changed);
    // The history part of the diagnostics (state and staged version are the caller's).
    UpdateDiagnostics history_snapshot();

    std::atomic<bool> busy{false};
    std::atomic<bool> download_ahead_in_flight{false};

  private:
    std::optional<Seams> seams_;
    std::shared_ptr<const Clock> clock_;
    base::Slot<UpdateState> state_;
    base::Slot<DiagLog> diag_;
    base::Slot<std::optional<plugin::Update>> pending_;
    base::Slot<std::optional<Staged>> staged_;
    base::Slot<std::optional<Instant>> last_forced_check_;
};

// Ownership of `busy`: released when dropped, unless handed on or kept.
class BusyClaim {
  public:
    // Swaps `busy` to true; the claim is held only when it read false.
    explicit BusyClaim(UpdateManager& manager)
        : manager_(&manager), held_(!manager.busy.exchange(true)) {}
    BusyClaim(BusyClaim&& other) noexcept
        : manager_(other.manager_), held_(std::exchange(other.held_, false)) {}
    BusyClaim(const BusyClaim&) = delete;
    BusyClaim& operator=(const BusyClaim&) = delete;
    BusyClaim& operator=(BusyClaim&&) = delete;
    ~BusyClaim() { release(); }

    bool held() const { return held_; }
    void release() {
        if (std::exchange(held_, false)) manager_->busy.store(false);
    }
    // The work ends without letting go (a successful install restarts the program).
    void keep() { held_ = false; }

  private:
    UpdateManager* manager_;
    bool held_;
};

}  // namespace update
