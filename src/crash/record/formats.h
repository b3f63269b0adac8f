#pragma once

// The run marker (run-<pid>.json) and the panic file (run-<pid>.panic.json): what a run leaves in
// the crash directory for the next start to find when it dies. Both are written pretty (two-space
// indentation, every key every time, absent values as null, no line feed at the end) and read
// under the rules of crash/record/fields.h. Values are kept as captured; redaction happens when a
// crash record is built from them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"

namespace crash::record {

// The window-state flags of crash::STATE_BITS.
struct WindowState {
    bool main_fullscreen = false;     // bit 1
    bool trailer_open = false;        // bit 2
    bool trailer_fullscreen = false;  // bit 4
    bool player_open = false;         // bit 8; defaults to false when read

    static WindowState from_bits(std::uint32_t bits);
    bool operator==(const WindowState&) const = default;
};

// The display facts of a run, from the environment at start.
struct DisplayServer {
    std::optional<std::string> session_type;  // XDG_SESSION_TYPE
    bool wayland_display = false;             // WAYLAND_DISPLAY non-empty
    bool x11_display = false;                 // DISPLAY non-empty
    std::optional<std::string> desktop;       // XDG_CURRENT_DESKTOP
    std::optional<std::string> gdk_backend;   // GDK_BACKEND

    // Each text absent when its variable is unset, empty or not UTF-8; each flag true for a
    // non-empty UTF-8 value.
    static DisplayServer from_env();
    bool operator==(const DisplayServer&) const = default;
};

struct RunMarker {
    std::uint32_t pid = 0;
    std::string started_at;
    std::uint64_t started_unix = 0;
    std::string app_version;
    std::string build_revision;
    std::string backend;
    std::string os;
    std::string os_version;
    std::optional<DisplayServer> display;
    WindowState state;  // all false when read without it
    std::optional<std::string> state_changed_at;
    std::optional<std::string> boot_id;
    bool log_captured = false;
    std::optional<std::string> engine;

    bool operator==(const RunMarker&) const = default;
};

struct PanicInfo {
    std::string message;
    std::optional<std::string> location;
    std::optional<std::string> thread;
    std::string at;
    std::vector<std::string> frames;
    std::vector<std::string> backtrace;
    std::uint32_t count = 0;

    bool operator==(const PanicInfo&) const = default;
};

json::Value to_json(const WindowState& state);
json::Value to_json(const DisplayServer& display);
json::Value to_json(const RunMarker& marker);
json::Value to_json(const PanicInfo& panic);

base::Result<WindowState> read_window_state(const json::Value& value);
base::Result<DisplayServer> read_display(const json::Value& value);
base::Result<PanicInfo> read_panic(const json::Value& value);

// The bytes of run-<pid>.json and of run-<pid>.panic.json.
base::Result<std::string> write_marker_file(const RunMarker& marker);
base::Result<std::string> write_panic_file(const PanicInfo& panic);
base::Result<RunMarker> read_marker_file(std::string_view bytes);
base::Result<PanicInfo> read_panic_file(std::string_view bytes);

}  // namespace crash::record
