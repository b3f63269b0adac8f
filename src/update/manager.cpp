/*
 * Keeps the shared record of the update machinery: the state, the pending update, the staged
 * package and a history for diagnostics, each in its own slot locked for one short step. A state
 * change takes two calls: `replace_state` swaps the state and tells whether the variant changed,
 * then `record_state` takes that answer into the history. Checks and downloads are logged in
 * pairs, a start note opening the record that the finish note completes.
 */
#include "update/manager.h"

#include <limits>

#include "base/panic.h"

namespace update {
namespace {

// Lock order: none; every guard here is the only one its operation holds.
template <class T>
typename base::Slot<T>::Guard locked(base::Slot<T>& slot, const char* what) {
    auto guard = slot.lock();
    if (!guard) base::panic(std::string("the update manager's ") + what + " lock is poisoned");
    return guard;
}

// A clock the manager does not own.
std::shared_ptr<const Clock> shared_system_clock() {
    // The deleter does nothing because the clock is a function-local static, which must not be
    // deleted when the manager goes.
    return std::shared_ptr<const Clock>(&system_clock(), [](const Clock*) {});
}

}  // namespace

UpdateManager::UpdateManager() : clock_(shared_system_clock()) {
    locked(diag_, "history")->launched_at_ms = clock_->wall_ms();
}

// `clock_` reads `seams_`, not the moved-from parameter, so `seams_` must stay declared before it
// in the class.
UpdateManager::UpdateManager(Seams seams)
    : seams_(std::move(seams)), clock_(seams_->clock ? seams_->clock : shared_system_clock()) {
    locked(diag_, "history")->launched_at_ms = clock_->wall_ms();
}

UpdateState UpdateManager::current() {
    return *locked(state_, "state");
}

std::optional<std::pair<Instant, std::uint64_t>> UpdateManager::last_check_at() {
    return locked(diag_, "history")->last_check_at;
}

std::optional<std::string> UpdateManager::staged_version() {
    auto staged = locked(staged_, "staged package");
    if (!*staged) return std::nullopt;
    return (*staged)->version;
}

std::optional<std::string> UpdateManager::take_staged_for(std::string_view version) {
    auto staged = locked(staged_, "staged package");
    if (!*staged || (*staged)->version != version) return std::nullopt;
    std::string bytes = std::move((*staged)->bytes);
    staged->reset();
    return bytes;
}

void UpdateManager::set_staged(Staged staged) {
    *locked(staged_, "staged package") = std::move(staged);
}

void UpdateManager::clear_staged() {
    locked(staged_, "staged package")->reset();
}

void UpdateManager::set_pending(plugin::Update update) {
    *locked(pending_, "pending update") = std::move(update);
}

std::optional<plugin::Update> UpdateManager::take_pending() {
    auto pending = locked(pending_, "pending update");
    // Moving from an optional leaves it engaged, so the exchange empties the slot; a second take
    // gets none.
    return std::exchange(*pending, std::nullopt);
}

void UpdateManager::clear_pending() {
    locked(pending_, "pending update")->reset();
}

void UpdateManager::note_check_started(CheckTrigger trigger) {
    std::uint64_t now = clock_->wall_ms();
    auto diag = locked(diag_, "history");
    Instant instant = clock_->now();
    if (diag->checks < std::numeric_limits<std::uint32_t>::max()) ++diag->checks;
    // Both readings are kept because the monotonic instant stands still while the machine sleeps
    // and wall time does not.
    diag->last_check_at = {instant, now};
    CheckRecord record;
    record.trigger = trigger;
    record.started_ms = now;
    if (!diag->first_check) diag->first_check = record;
    diag->last_check = std::move(record);
}

void UpdateManager::note_check_finished(CheckResult result, std::optional<std::string> version,
                                        std::optional<std::string> error) {
    std::uint64_t now = clock_->wall_ms();
    auto diag = locked(diag_, "history");
    // A check that finds no version leaves the last one found in place.
    if (version) diag->version_found = *version;
    if (diag->last_check) {
        diag->last_check->finished_ms = now;
        diag->last_check->result = result;
        diag->last_check->version = std::move(version);
        diag->last_check->error = std::move(error);
    }
    // `first_check` was copied at the start, without a result, so it is copied again here. With
    // `checks` at 2 or more it stays as it was.
    if (diag->checks == 1) diag->first_check = diag->last_check;
}

void UpdateManager::note_download_started(const std::string& version, bool user_initiated) {
    std::uint64_t now = clock_->wall_ms();
    DownloadRecord record;
    record.version = version;
    record.user_initiated = user_initiated;
    record.started_ms = now;
    locked(diag_, "history")->download = std::move(record);
}

void UpdateManager::note_download_finished(const std::string& version,
                                           std::optional<std::string> error) {
    std::uint64_t now = clock_->wall_ms();
    auto diag = locked(diag_, "history");
    // A finish for another version is dropped: with "1.3" on record, a finish for "1.2" changes
    // nothing.
    if (!diag->download || diag->download->version != version) return;
    diag->download->finished_ms = now;
    diag->download->error = std::move(error);
}

std::optional<bool> UpdateManager::replace_state(UpdateState next) {
    auto state = locked(state_, "state");
    if (*state == next) return std::nullopt;
    // Compared before the move overwrites the old state. Available to Downloading gives true;
    // Downloading with more bytes received gives false.
    bool variant_changed = state->index() != next.index();
    *state = std::move(next);
    return variant_changed;
}

void UpdateManager::record_state(const UpdateState& next, bool variant_changed) {
    std::uint64_t now = clock_->wall_ms();
    auto diag = locked(diag_, "history");
    // Runs before the early return below, since progress within Downloading comes with
    // `variant_changed` false.
    if (const auto* progress = next.as<UpdateState::Downloading>();
        progress && diag->download && diag->download->version == progress->version) {
        diag->download->received = progress->received;
        diag->download->total = progress->total;
    }
    if (!variant_changed) return;
    // The oldest entry leaves before the new one enters, so the list never grows past
    // `MAX_TRANSITIONS`.
    if (diag->transitions.size() >= DiagLog::MAX_TRANSITIONS) diag->transitions.pop_front();
    diag->transitions.push_back({now, stderr_summary(next)});
}

UpdateDiagnostics UpdateManager::history_snapshot() {
    // One guard covers the whole copy, so the history fields agree with each other; the in-flight
    // flag is an atomic outside this lock.
    auto diag = locked(diag_, "history");
    UpdateDiagnostics out;
    out.captured_at_ms = clock_->wall_ms();
    out.launched_at_ms = diag->launched_at_ms;
    out.checks = diag->checks;
    out.first_check = diag->first_check;
    out.last_check = diag->last_check;
    out.version_found = diag->version_found;
    out.download = diag->download;
    out.transitions = diag->transitions;
    out.download_ahead_in_flight = download_ahead_in_flight.load();
    return out;
}

}  // namespace update
