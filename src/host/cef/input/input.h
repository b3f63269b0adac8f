#pragma once

// The engine-facing half of the page's input, free of GTK's types: GDK key values and modifier
// states become the engine's key events and flags, presses become click counts, press positions
// become resize edges, scroll deltas become wheel units, and wheel notches are spread over time.
// The GTK handlers that feed these live in host/cef/gdk_input. Plain values, no threads.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace host::cef::input {

// The engine's event flags for a GDK modifier state; other state bits are dropped.
std::uint32_t modifiers_from_state(std::uint32_t gdk_state);

enum class KeyKind { RawKeyDown, Char, KeyUp };

// One engine key event of a key.
struct KeyOut {
    std::int32_t windows_key_code = 0;  // 0 when the key has none
    std::int32_t native_key_code = 0;   // the GDK hardware key code
    std::uint32_t modifiers = 0;        // engine event flags
    char16_t character = 0;             // char events only
    KeyKind kind = KeyKind::RawKeyDown;
    bool operator==(const KeyOut&) const = default;
};

// A release: one key up. A press: a raw key down, with the flag of the modifier key itself
// added, then a char event when the key types a character of the basic plane (carriage return,
// space and the printable ones; no control characters).
std::vector<KeyOut> translate_key(std::uint32_t keyval, std::uint16_t hardware_keycode,
                                  bool pressed, std::uint32_t gdk_state);

// The Unicode code point of `keyval` (GDK's table); none for keys without one.
std::optional<char32_t> keyval_code_point(std::uint32_t keyval);

// A double to the engine's 32-bit pixels and units: truncated toward zero, clamped, NaN as 0.
std::int32_t to_i32(double value);

// Click counting over presses: a press close enough in time, place and button to the previous
// one counts one more, up to 3.
struct ClickTracker {
    double last_x = 0;
    double last_y = 0;
    std::uint32_t last_button = 0;
    std::uint32_t last_time = 0;  // GDK event time, milliseconds (wraps)
    std::int32_t count = 0;       // of the previous press; 0 before the first

    // The click count of a press, which becomes the previous one.
    std::int32_t press(std::uint32_t button, std::uint32_t time, double x, double y,
                       std::uint32_t double_click_ms, double double_click_distance);
    // The click count of releasing `button`.
    std::int32_t release_count(std::uint32_t button) const;
};

// Window edges in GDK's GdkWindowEdge order.
enum class Edge { NorthWest, North, NorthEast, West, East, SouthWest, South, SouthEast };
inline constexpr double RESIZE_BORDER = 5;

// The edge a press at x, y in a view of width x height starts a resize from; none inside.
std::optional<Edge> resize_edge(double x, double y, int width, int height);

using WheelDelta = std::pair<std::int32_t, std::int32_t>;  // horizontal, vertical

inline constexpr double WHEEL_NOTCH = 120;  // wheel units per notch

// Precise scrolling's fractions not yet sent, and whether any precise scroll was seen (discrete
// wheel events are ignored from then on).
struct WheelAccumulator {
    double remainder_x = 0;
    double remainder_y = 0;
    bool smooth_seen = false;

    // A smooth scroll delta (GDK's: positive is down and right) in whole wheel units to send
    // now (positive is up and left); none when both are 0. A non-finite delta leaves its axis.
    std::optional<WheelDelta> add_smooth(double dx, double dy);
};

// A wheel notch's units spread over time: each step releases a share of what is pending, with
// the fractions carried, so that the steps of one notch add up to it exactly.
struct SmoothWheel {
    double pending_x = 0;
    double pending_y = 0;
    double carry_x = 0;
    double carry_y = 0;

    // The units to send after `elapsed_ms` with time constant `tau_ms`; none when nothing is
    // left.
    std::optional<WheelDelta> step(double elapsed_ms, double tau_ms);
    void reset() { *this = SmoothWheel{}; }
};

// The wheel units per notch as a factor of 120 for MIRN_DESKTOP_WHEEL_STEP's value (none:
// unset): a floating-point number, 70 when missing or not one, clamped to 20..400.
double wheel_step_scale_of(std::optional<std::string_view> value);
inline constexpr double DEFAULT_WHEEL_STEP = 70;

// The smoothing time constant in milliseconds for MIRN_DESKTOP_WHEEL_SMOOTH's value (none:
// unset): off for none, "0", "off" or anything that is not a number, 80 for "default", else
// the number clamped to 5..200.
std::optional<double> wheel_smooth_tau_of(std::optional<std::string_view> value);
inline constexpr double DEFAULT_WHEEL_TAU_MS = 80;

// The cursor name of an engine cursor type; "default" for the pointer and unknown types.
const char* cursor_name(std::uint32_t cursor_type);

}  // namespace host::cef::input
