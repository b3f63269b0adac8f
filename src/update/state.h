#pragma once

// The update state the page watches, and the history kept for support reports. Their JSON forms
// are what `updates_get_state`, `updates_get_diagnostics` and the "update-state" event carry: every
// key always written, in the order below, an absent value as null.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/json.h"
#include "update/clock.h"

namespace update {

class UpdateState {
  public:
    // No check runs; the wall-clock time of the last up-to-date finding, if any.
    struct Idle {
        std::optional<std::uint64_t> last_checked_ms;
        bool operator==(const Idle&) const = default;
    };
    struct Checking {
        bool operator==(const Checking&) const = default;
    };
    // An update is offered.
    struct Available {
        std::string version;
        std::optional<std::string> notes;
        bool needs_authorization = false;
        bool operator==(const Available&) const = default;
    };
    struct Downloading {
        std::string version;
        std::uint64_t received = 0;
        std::optional<std::uint64_t> total;
        bool operator==(const Downloading&) const = default;
    };
    // Installed; the restart follows.
    struct Ready {
        std::string version;
        std::optional<std::string> notes;
        bool operator==(const Ready&) const = default;
    };
    // The last check or install failed.
    struct Error {
        std::string message;
        bool user_initiated = false;
        // No answer came from the update host (the request could not be sent, or no response
        // came in time), so the page can say so plainly; `message` still tells how.
        bool unreachable = false;
        bool operator==(const Error&) const = default;
    };
    using Variant = std::variant<Idle, Checking, Available, Downloading, Ready, Error>;

    UpdateState() : v_(Idle{}) {}
    template <class S, class = std::enable_if_t<std::is_constructible_v<Variant, S&&>>>
    UpdateState(S&& state) : v_(std::forward<S>(state)) {}  // NOLINT: any variant is a state

    template <class S>
    const S* as() const {
        return std::get_if<S>(&v_);
    }
    std::size_t index() const { return v_.index(); }
    // "idle", "checking", "available", "downloading", "ready" or "error".
    std::string_view name() const;
    bool operator==(const UpdateState&) const = default;

    // {"state": name, then the variant's keys}.
    json::Value to_json() const;

  private:
    Variant v_;
};

// The one-line summary of a state: "state=idle last_checked_ms=None",
// "state=downloading version=0.2.0 received=10 total=Some(20)",
// "state=error user_initiated=false message=\"...\"" (the message quoted as base::quoted does).
std::string stderr_summary(const UpdateState& state);

// Why a check ran.
enum class CheckTrigger { Startup, Interval, Resume, Focus, Manual };
std::string_view trigger_name(CheckTrigger trigger);

enum class CheckResult { Pending, UpToDate, Found, Error };
std::string_view result_name(CheckResult result);

struct CheckRecord {
    CheckTrigger trigger = CheckTrigger::Startup;
    std::uint64_t started_ms = 0;
    std::optional<std::uint64_t> finished_ms;
    CheckResult result = CheckResult::Pending;
    std::optional<std::string> version;
    std::optional<std::string> error;

    json::Value to_json() const;
};

struct DownloadRecord {
    std::string version;
    bool user_initiated = false;
    std::uint64_t started_ms = 0;
    std::optional<std::uint64_t> finished_ms;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    std::optional<std::string> error;

    json::Value to_json() const;
};

struct TransitionRecord {
    std::uint64_t at_ms = 0;
    std::string state;  // the summary of the state entered

    json::Value to_json() const;
};

// The in-memory history (never written to disk).
struct DiagLog {
    static constexpr std::size_t MAX_TRANSITIONS = 10;

    std::uint64_t launched_at_ms = 0;
    std::uint32_t checks = 0;  // stops at its maximum
    std::optional<CheckRecord> first_check;
    std::optional<CheckRecord> last_check;
    // When the latest check started, on both clocks.
    std::optional<std::pair<Instant, std::uint64_t>> last_check_at;
    std::optional<std::string> version_found;
    std::optional<DownloadRecord> download;
    std::deque<TransitionRecord> transitions;  // oldest first
};

// The snapshot `updates_get_diagnostics` answers.
struct UpdateDiagnostics {
    std::uint64_t launched_at_ms = 0;
    std::uint64_t captured_at_ms = 0;
    UpdateState state;
    std::uint32_t checks = 0;
    std::optional<CheckRecord> first_check;
    std::optional<CheckRecord> last_check;
    std::optional<std::string> version_found;
    std::optional<std::string> staged_version;
    bool download_ahead_in_flight = false;
    std::optional<DownloadRecord> download;
    std::deque<TransitionRecord> transitions;

    json::Value to_json() const;
};

}  // namespace update
