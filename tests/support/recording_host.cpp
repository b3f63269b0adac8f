/*
 * Every script is stored as text under the mutex, and the events inside an `__emit` call are
 * parsed out as well, so a test can wait for scripts or inspect single events from another thread.
 * The getters return copies, which later evals do not change.
 */
#include "support/recording_host.h"

#include <string_view>

namespace support {
namespace {

// How the event pump hands the page a batch of player events: one call of the bridge's `__emit`
// with a JSON array.
constexpr std::string_view kEmit = "window.__MIRN_DESKTOP__&&window.__MIRN_DESKTOP__.__emit(";

}  // namespace

void RecordingHost::eval(const std::string& script) {
    {
        std::lock_guard lock(mutex_);
        scripts_.push_back(script);
        if (script.starts_with(kEmit) && script.ends_with(")")) {
            // Cuts off the prefix and the closing parenthesis: a call ending in `__emit([1,2])`
            // leaves `[1,2]`. A batch that does not parse as an array stays in `scripts_` only.
            auto batch = json::parse_strict(
                std::string_view(script).substr(kEmit.size(), script.size() - kEmit.size() - 1));
            if (batch && batch->is_array())
                for (auto& event : *batch) events_.push_back(std::move(event));
        }
    }
    // Runs after the lock is released, so `forward_` may call the getters without deadlocking.
    if (forward_) forward_(script);
}

std::vector<std::string> RecordingHost::scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
}

std::vector<json::Value> RecordingHost::player_events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void RecordingHost::clear() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
    events_.clear();
}

base::Result<std::vector<std::string>> RecordingHost::wait_for_scripts(
    std::size_t count, std::chrono::milliseconds limit) const {
    std::size_t seen = 0;
    auto waited = wait_until(
        std::to_string(count) + " scripts evaluated by the page host",
        [&] {
            seen = scripts().size();
            return seen >= count;
        },
        limit);
    if (!waited) return base::err(waited.error() + " (" + std::to_string(seen) + " came)");
    return scripts();
}

}  // namespace support
