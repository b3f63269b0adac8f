/*
 * Converts run markers and panics between their structs and JSON text. Writing builds a value with
 * to_json and prints it; reading parses the text, checks the listed keys with Fields::of and fills
 * the struct member by member, returning at the first error. A nested display or state has its own
 * reader, whose error makes the whole marker unreadable. Each key appears in to_json, in the list
 * given to Fields::of and in the read itself, and the three must agree.
 */
#include "crash/record/formats.h"

#include <cstdlib>

#include "base/text.h"
#include "crash/record/fields.h"

namespace crash::record {
namespace {

// A variable's text when it is set, non-empty and UTF-8.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value || !base::is_valid_utf8(value)) return std::nullopt;
    // Returns a copy, because the text getenv points to may change with a later setenv.
    return std::string(value);
}

}  // namespace

WindowState WindowState::from_bits(std::uint32_t bits) {
    // The initialisers are positional, so they must follow the order in which WindowState declares
    // its members. Bits 5 give main_fullscreen and trailer_fullscreen; bits above 8 are ignored.
    return {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
}

DisplayServer DisplayServer::from_env() {
    // Positional as well: swapping the two flags would still compile. Of WAYLAND_DISPLAY and
    // DISPLAY only the presence is kept, not the value.
    return {env_text("XDG_SESSION_TYPE"), env_text("WAYLAND_DISPLAY").has_value(),
            env_text("DISPLAY").has_value(), env_text("XDG_CURRENT_DESKTOP"),
            env_text("GDK_BACKEND")};
}

json::Value to_json(const WindowState& state) {
    return {{"main_fullscreen", state.main_fullscreen},
            {"trailer_open", state.trailer_open},
            {"trailer_fullscreen", state.trailer_fullscreen},
            {"player_open", state.player_open}};
}

json::Value to_json(const DisplayServer& display) {
    return {{"session_type", optional_text(display.session_type)},
            {"wayland_display", display.wayland_display},
            {"x11_display", display.x11_display},
            {"desktop", optional_text(display.desktop)},
            {"gdk_backend", optional_text(display.gdk_backend)}};
}

// An empty optional is written as null, which read_marker_file takes as absent again. state is
// written as an object every time, since a null there would be refused on reading.
json::Value to_json(const RunMarker& marker) {
    return {{"pid", marker.pid},
            {"started_at", text_value(marker.started_at)},
            {"started_unix", marker.started_unix},
            {"app_version", text_value(marker.app_version)},
            {"build_revision", text_value(marker.build_revision)},
            {"backend", text_value(marker.backend)},
            {"os", text_value(marker.os)},
            {"os_version", text_value(marker.os_version)},
            {"display", marker.display ? to_json(*marker.display) : json::Value(nullptr)},
            {"state", to_json(marker.state)},
            {"state_changed_at", optional_text(marker.state_changed_at)},
            {"boot_id", optional_text(marker.boot_id)},
            {"log_captured", marker.log_captured},
            {"engine", optional_text(marker.engine)}};
}

// Empty frames and backtrace are written as empty arrays rather than null, because the defaulted
// reads in read_panic accept a missing key but not a null.
json::Value to_json(const PanicInfo& panic) {
    return {{"message", text_value(panic.message)},
            {"location", optional_text(panic.location)},
            {"thread", optional_text(panic.thread)},
            {"at", text_value(panic.at)},
            {"frames", text_list(panic.frames)},
            {"backtrace", text_list(panic.backtrace)},
            {"count", panic.count}};
}

base::Result<WindowState> read_window_state(const json::Value& value) {
    // Every key read below has to be in this list; a key left out would still be read, but its
    // repetition would go unnoticed.
    auto fields =
        Fields::of(value, {"main_fullscreen", "trailer_open", "trailer_fullscreen", "player_open"});
    if (!fields) return std::move(fields).take_error();
    WindowState state;
    CRASH_READ_INTO(state.main_fullscreen, fields->required<bool>("main_fullscreen"));
    CRASH_READ_INTO(state.trailer_open, fields->required<bool>("trailer_open"));
    CRASH_READ_INTO(state.trailer_fullscreen, fields->required<bool>("trailer_fullscreen"));
    // Unlike the three flags above, this one may be missing, so an object without it still reads.
    // A null is an error all the same.
    CRASH_READ_INTO(state.player_open, fields->defaulted<bool>("player_open", false));
    return state;
}

base::Result<DisplayServer> read_display(const json::Value& value) {
    auto fields = Fields::of(
        value, {"session_type", "wayland_display", "x11_display", "desktop", "gdk_backend"});
    if (!fields) return std::move(fields).take_error();
    DisplayServer display;
    // The texts may be missing or null, the two flags may not: a display object needs at least
    // wayland_display and x11_display.
    CRASH_READ_INTO(display.session_type, fields->optional<std::string>("session_type"));
    CRASH_READ_INTO(display.wayland_display, fields->required<bool>("wayland_display"));
    CRASH_READ_INTO(display.x11_display, fields->required<bool>("x11_display"));
    CRASH_READ_INTO(display.desktop, fields->optional<std::string>("desktop"));
    CRASH_READ_INTO(display.gdk_backend, fields->optional<std::string>("gdk_backend"));
    return display;
}

// Only message and at are required. An object with just these two reads with no location or
// thread, empty lists and a count of 0.
base::Result<PanicInfo> read_panic(const json::Value& value) {
    auto fields =
        Fields::of(value, {"message", "location", "thread", "at", "frames", "backtrace", "count"});
    if (!fields) return std::move(fields).take_error();
    PanicInfo panic;
    CRASH_READ_INTO(panic.message, fields->required<std::string>("message"));
    CRASH_READ_INTO(panic.location, fields->optional<std::string>("location"));
    CRASH_READ_INTO(panic.thread, fields->optional<std::string>("thread"));
    CRASH_READ_INTO(panic.at, fields->required<std::string>("at"));
    CRASH_READ_INTO(panic.frames, fields->defaulted<std::vector<std::string>>("frames", {}));
    CRASH_READ_INTO(panic.backtrace, fields->defaulted<std::vector<std::string>>("backtrace", {}));
    CRASH_READ_INTO(panic.count, fields->defaulted<std::uint32_t>("count", 0));
    return panic;
}

// The texts have passed through text_value in to_json, so captured bytes that are not UTF-8 do not
// make the printing fail.
base::Result<std::string> write_marker_file(const RunMarker& marker) {
    return json::to_pretty(to_json(marker));
}

base::Result<std::string> write_panic_file(const PanicInfo& panic) {
    return json::to_pretty(to_json(panic));
}

base::Result<RunMarker> read_marker_file(std::string_view bytes) {
    // The parsed value stays in this local until the marker is filled, because fields points into
    // it.
    auto value = parse_file(bytes);
    if (!value) return std::move(value).take_error();
    auto fields =
        Fields::of(*value, {"pid", "started_at", "started_unix", "app_version", "build_revision",
                            "backend", "os", "os_version", "display", "state", "state_changed_at",
                            "boot_id", "log_captured", "engine"});
    if (!fields) return std::move(fields).take_error();
    RunMarker marker;
    CRASH_READ_INTO(marker.pid, fields->required<std::uint32_t>("pid"));
    CRASH_READ_INTO(marker.started_at, fields->required<std::string>("started_at"));
    CRASH_READ_INTO(marker.started_unix, fields->required<std::uint64_t>("started_unix"));
    CRASH_READ_INTO(marker.app_version, fields->required<std::string>("app_version"));
    CRASH_READ_INTO(marker.build_revision, fields->required<std::string>("build_revision"));
    CRASH_READ_INTO(marker.backend, fields->required<std::string>("backend"));
    CRASH_READ_INTO(marker.os, fields->required<std::string>("os"));
    CRASH_READ_INTO(marker.os_version, fields->required<std::string>("os_version"));
    // Does by hand what Fields::optional does for simple types: a missing or null display leaves
    // marker.display empty, and anything else must be readable as a display object.
    if (const json::Value* display = fields->find("display"); display && !display->is_null()) {
        CRASH_READ_INTO(marker.display, read_display(*display));
    }
    // Only a missing key keeps the all-false default. A null is passed on and refused by
    // read_window_state, because Fields::of wants an object.
    if (const json::Value* state = fields->find("state")) {
        CRASH_READ_INTO(marker.state, read_window_state(*state));
    }
    CRASH_READ_INTO(marker.state_changed_at, fields->optional<std::string>("state_changed_at"));
    CRASH_READ_INTO(marker.boot_id, fields->optional<std::string>("boot_id"));
    // A marker without this key reads as a run whose log was not captured.
    CRASH_READ_INTO(marker.log_captured, fields->defaulted<bool>("log_captured", false));
    CRASH_READ_INTO(marker.engine, fields->optional<std::string>("engine"));
    return marker;
}

base::Result<PanicInfo> read_panic_file(std::string_view bytes) {
    auto value = parse_file(bytes);
    if (!value) return std::move(value).take_error();
    // The member rules live in read_panic, which takes a parsed value, so they hold equally for a
    // panic object nested in another one.
    return read_panic(*value);
}

}  // namespace crash::record
