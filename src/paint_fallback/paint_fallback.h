#pragma once

// The paint-fallback marker, "paint-fallback.json" in the per-user application data directory:
// written when a launch on the accelerated paint path never showed a frame, it keeps that path off
// for the same application and engine version for 30 days; a launch whose first frame arrives in
// time removes it. Read once at start-up, on the main thread, before the browser is created.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"

namespace paint_fallback {

inline constexpr char FILE_NAME[] = "paint-fallback.json";
// How long a marker holds, in seconds (30 days).
inline constexpr std::uint64_t MAX_AGE = 2'592'000;
// A marker file larger than this is not one of ours.
inline constexpr std::size_t MAX_FILE_SIZE = 64 * 1024;

struct State {
    std::optional<std::filesystem::path> path;  // none: no usable data directory
    std::string app_version;
    std::string cef_version;
};

struct Marker {
    bool disabled = true;
    std::string app_version;
    std::string cef_version;
    std::uint64_t recorded_at = 0;  // Unix time in seconds

    bool operator==(const Marker&) const = default;
};

// Set together by `init` when a marker applies to this launch, before anything reads them.
// ACCEL_DISABLED turns the automatic accelerated-paint choice off; MARKER_APPLIED tells the
// first-paint watchdog that this launch already is the fallback.
extern std::atomic<bool> ACCEL_DISABLED;
extern std::atomic<bool> MARKER_APPLIED;

// Reads the marker for this app and engine version, and keeps where it lies. Once per process:
// a second call changes nothing.
void init(const framework::AppHandle& app, const std::string& app_version,
          const std::string& cef_version);
// What `init` kept; null before it ran.
const State* state();
// Writes the marker for this launch's versions, now; its path, or why not.
base::Result<std::filesystem::path> record();
// Removes the marker, if there is one.
void clear();

// The pieces, with their inputs given.

// The current Unix time in whole seconds; 0 before 1970.
std::uint64_t now_seconds();
// The marker a file holds: an object with the four keys (others ignored, in any order) or an
// array of the four values in order; none for anything else.
std::optional<Marker> parse(std::string_view text);
// The pretty-printed object, keys in order, no line end after it.
base::Result<std::string> to_text(const Marker& marker);
// Whether `marker` turns accelerated paint off for these versions at `now`.
bool applies(const Marker& marker, std::string_view app_version, std::string_view cef_version,
             std::uint64_t now);

// `init`'s reading without its once-only state: the marker's place under `data_dir` (created
// when missing) and whether a marker there applies, with init's messages.
struct Loaded {
    State state;
    bool applies = false;
};
Loaded load(const base::Result<std::filesystem::path>& data_dir, std::string app_version,
            std::string cef_version, std::uint64_t now);
base::Result<std::filesystem::path> record_at(const State& state, std::uint64_t now);
void clear_at(const State& state);

}  // namespace paint_fallback
