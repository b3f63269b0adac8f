/*
 * Turns GDK input values into the engine's terms, mostly as pure functions; only the click, scroll
 * and smoothing structs carry state between calls, and they lock nothing, so calls on one instance
 * must not overlap. A key press becomes a raw key down and, when it types something, a char event
 * built from the same values. Precise scroll deltas gather until whole units come out, while
 * queued wheel units drain over repeated steps. Fractional wheel amounts become integers through
 * one clamping conversion. The setting parsers turn unusable text into a default or into no
 * smoothing, not an error.
 */
#include "host/cef/input/input.h"

#include <gdk/gdk.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>

#include "host/cef/keymap/keymap.h"

namespace host::cef::input {
namespace {

// The engine's event flags (engine/engine.h's EVENTFLAG_*).
constexpr std::uint32_t CAPS_LOCK_ON = 1;
constexpr std::uint32_t SHIFT_DOWN = 2;
constexpr std::uint32_t CONTROL_DOWN = 4;
constexpr std::uint32_t ALT_DOWN = 8;
constexpr std::uint32_t LEFT_MOUSE_BUTTON = 16;
constexpr std::uint32_t MIDDLE_MOUSE_BUTTON = 32;
constexpr std::uint32_t RIGHT_MOUSE_BUTTON = 64;
constexpr std::uint32_t COMMAND_DOWN = 128;
constexpr std::uint32_t NUM_LOCK_ON = 256;
constexpr std::uint32_t ALTGR_DOWN = 4096;

// The flag a modifier key adds to its own press.
std::uint32_t own_flag(std::uint32_t keyval) {
    switch (keyval) {
        case GDK_KEY_Shift_L:
        case GDK_KEY_Shift_R:
            return SHIFT_DOWN;
        case GDK_KEY_Control_L:
        case GDK_KEY_Control_R:
            return CONTROL_DOWN;
        case GDK_KEY_Alt_L:
        case GDK_KEY_Alt_R:
            return ALT_DOWN;
        case GDK_KEY_Super_L:
        case GDK_KEY_Super_R:
            return COMMAND_DOWN;
        case GDK_KEY_ISO_Level3_Shift:
            return ALTGR_DOWN;
        default:
            return 0;
    }
}

// The gap from 0x7F to 0x9F keeps delete and the C1 controls out, and tab or escape give a key
// down only. The 0xFFFF limit is what lets the caller narrow the character to 16 bits without
// loss.
bool types_char(char32_t cp) {
    return cp == 13 || cp == 32 || (cp >= 0x21 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFFFF);
}

std::int32_t round_half_away(double value) {
    return to_i32(std::round(value));  // std::round rounds halves away from zero
}

// `text` as a whole as a floating-point number: an optional sign, digits with an optional
// fraction and exponent, or inf/infinity/nan, in any letter case.
std::optional<double> parse_double(std::string_view text) {
    std::string_view rest = text;
    // std::from_chars takes a minus but no plus, so a plus is stripped here; without the second
    // check "+-5" would then pass as -5.
    if (!rest.empty() && rest.front() == '+') {
        rest.remove_prefix(1);
        if (!rest.empty() && rest.front() == '-') return std::nullopt;
    }
    if (rest.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // Trailing text such as "70px" fails the end check, and a number out of double's range fails
    // through the error code.
    if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return value;
}

// Only `text` is folded, and only in ASCII, so `lower` must already be lower case; differing
// lengths compare unequal.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    return std::equal(text.begin(), text.end(), lower.begin(), lower.end(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

bool valid_utf8(std::string_view text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace

std::uint32_t modifiers_from_state(std::uint32_t s) {
    std::uint32_t flags = 0;
    if (s & GDK_SHIFT_MASK) flags |= SHIFT_DOWN;
    if (s & GDK_LOCK_MASK) flags |= CAPS_LOCK_ON;
    if (s & GDK_CONTROL_MASK) flags |= CONTROL_DOWN;
    if (s & GDK_MOD1_MASK) flags |= ALT_DOWN;
    if (s & GDK_MOD2_MASK) flags |= NUM_LOCK_ON;
    if (s & (GDK_MOD4_MASK | GDK_SUPER_MASK)) flags |= COMMAND_DOWN;
    if (s & GDK_MOD5_MASK) flags |= ALTGR_DOWN;
    if (s & GDK_BUTTON1_MASK) flags |= LEFT_MOUSE_BUTTON;
    if (s & GDK_BUTTON2_MASK) flags |= MIDDLE_MOUSE_BUTTON;
    if (s & GDK_BUTTON3_MASK) flags |= RIGHT_MOUSE_BUTTON;
    return flags;
}

std::optional<char32_t> keyval_code_point(std::uint32_t keyval) {
    const char32_t cp = gdk_keyval_to_unicode(keyval);
    // GDK gives 0 for a key without a character. Surrogates are refused because they are not
    // characters by themselves.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return cp;
}

std::vector<KeyOut> translate_key(std::uint32_t keyval, std::uint16_t hardware_keycode,
                                  bool pressed, std::uint32_t gdk_state) {
    KeyOut key;
    key.windows_key_code = keymap::vkey_from_keyval(keyval).value_or(0);
    key.native_key_code = hardware_keycode;
    key.modifiers = modifiers_from_state(gdk_state);
    if (!pressed) {
        key.kind = KeyKind::KeyUp;
        return {key};
    }
    // GDK's state is the one just before the event, so a Shift press arrives without the shift
    // bit. A release still carries it, which is why only presses get this addition.
    key.modifiers |= own_flag(keyval);
    std::vector<KeyOut> out{key};
    if (auto cp = keyval_code_point(keyval); cp && types_char(*cp)) {
        KeyOut typed = key;
        typed.kind = KeyKind::Char;
        typed.character = static_cast<char16_t>(*cp);
        out.push_back(typed);
    }
    return out;
}

std::int32_t to_i32(double value) {
    // NaN must go first: std::clamp would hand it through, and casting it to an integer is
    // undefined. Clamping before the cast protects large values the same way, so 1e12 gives
    // 2147483647.
    if (std::isnan(value)) return 0;
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(std::trunc(value), lo, hi));
}

std::int32_t ClickTracker::press(std::uint32_t button, std::uint32_t time, double x, double y,
                                 std::uint32_t double_click_ms, double double_click_distance) {
    // The unsigned subtraction survives the clock's wrap: from 4294967290 to 10 is 16 ms. Distance
    // is checked per axis and against the previous press, not the first of the series.
    const bool repeat = count >= 1 && button == last_button &&
                        static_cast<std::uint32_t>(time - last_time) <= double_click_ms &&
                        std::abs(x - last_x) <= double_click_distance &&
                        std::abs(y - last_y) <= double_click_distance;
    // A fourth quick press stays at 3; a press that fails a test starts again at 1 and becomes the
    // new reference.
    count = repeat ? std::min(count + 1, 3) : 1;
    last_button = button;
    last_time = time;
    last_x = x;
    last_y = y;
    return count;
}

std::int32_t ClickTracker::release_count(std::uint32_t button) const {
    // Releasing a button other than the last one pressed counts as a single click.
    return button == last_button && count > 0 ? count : 1;
}

std::optional<Edge> resize_edge(double x, double y, int width, int height) {
    const bool left = x <= RESIZE_BORDER;
    const bool right = x >= width - RESIZE_BORDER;
    // Top and bottom are tested before the sides so that corners win. In an 800 x 600 view, (3, 2)
    // is NorthWest and (797, 300) is East. In a view too narrow to tell, left beats right.
    if (y <= RESIZE_BORDER) return left ? Edge::NorthWest : right ? Edge::NorthEast : Edge::North;
    if (y >= height - RESIZE_BORDER) {
        return left ? Edge::SouthWest : right ? Edge::SouthEast : Edge::South;
    }
    if (left) return Edge::West;
    if (right) return Edge::East;
    return std::nullopt;
}

std::optional<WheelDelta> WheelAccumulator::add_smooth(double dx, double dy) {
    smooth_seen = true;
    auto whole = [](double& remainder, double delta) {
        if (std::isfinite(delta)) remainder += -WHEEL_NOTCH * delta;
        // Deltas like 0.1 do not add up exactly; a sum this close to whole counts as whole.
        if (std::abs(remainder - std::round(remainder)) <= 1e-9) remainder = std::round(remainder);
        // Truncation leaves the fraction for the next call. Three deltas of 0.004 add -0.48 each:
        // the first two send nothing, the third reaches -1.44, sends -1 and keeps -0.44.
        const std::int32_t units = to_i32(remainder);
        remainder -= units;
        return units;
    };
    const std::int32_t x = whole(remainder_x, dx);
    const std::int32_t y = whole(remainder_y, dy);
    if (x == 0 && y == 0) return std::nullopt;
    return WheelDelta{x, y};
}

std::optional<WheelDelta> SmoothWheel::step(double elapsed_ms, double tau_ms) {
    // None means fully drained. A step can also return a pair of zeros while units are still
    // pending, so zeros are no sign of the end.
    if (pending_x == 0 && pending_y == 0 && carry_x == 0 && carry_y == 0) return std::nullopt;
    // Exponential decay makes the pace independent of the step rate: two 8 ms steps release the
    // same share as one of 16 ms. The floor of 1 on the time constant prevents a division by zero.
    const double k =
        std::clamp(1 - std::exp(-std::max(elapsed_ms, 0.0) / std::max(tau_ms, 1.0)), 0.0, 1.0);
    auto axis = [k](double& pending, double& carry) {
        // Decay alone would never reach zero, so the last unit goes out at once together with the
        // carry. For a whole queued total the rounding only removes floating-point error.
        if (std::abs(pending) <= 1) {
            const std::int32_t out = round_half_away(pending + carry);
            pending = 0;
            carry = 0;
            return out;
        }
        // With 120 pending, 16 ms elapsed and a constant of 80, k is about 0.181: 21.75 is
        // released, 21 sent, 0.75 carried and 98.25 left pending.
        const double amount = k * pending;
        pending -= amount;
        const double v = amount + carry;
        const std::int32_t out = to_i32(v);
        carry = v - out;
        return out;
    };
    const std::int32_t x = axis(pending_x, carry_x);
    const std::int32_t y = axis(pending_y, carry_y);
    return WheelDelta{x, y};
}

double wheel_step_scale_of(std::optional<std::string_view> value) {
    double step = DEFAULT_WHEEL_STEP;
    if (value && valid_utf8(*value)) {
        // NaN is filtered because the clamp below would let it through; infinity is accepted and
        // ends at 400. A value of 240 gives a factor of 2, and the default about 0.583.
        if (auto parsed = parse_double(*value); parsed && !std::isnan(*parsed)) step = *parsed;
    }
    return std::clamp(step, 20.0, 400.0) / WHEEL_NOTCH;
}

std::optional<double> wheel_smooth_tau_of(std::optional<std::string_view> value) {
    if (!value || !valid_utf8(*value)) return std::nullopt;
    // Only the exact text "0" turns smoothing off; "0.0" is parsed as a number and clamped up to
    // 5.
    if (*value == "0" || equals_ignoring_case(*value, "off")) return std::nullopt;
    if (equals_ignoring_case(*value, "default")) return DEFAULT_WHEEL_TAU_MS;
    auto parsed = parse_double(*value);
    if (!parsed || std::isnan(*parsed)) return std::nullopt;
    return std::clamp(*parsed, 5.0, 200.0);
}

const char* cursor_name(std::uint32_t type) {
    static constexpr const char* NAMES[] = {
        "default",  // 0 pointer
        "crosshair",   "pointer",       "text",       "wait",         "help",
        "e-resize",    "n-resize",      "ne-resize",  "nw-resize",    "s-resize",
        "se-resize",   "sw-resize",     "w-resize",   "ns-resize",    "ew-resize",
        "nesw-resize", "nwse-resize",   "col-resize", "row-resize",   "default",
        "default",     "default",       "default",    "default",  // 20-24
        "default",     "default",       "default",    "default",  // 25-28
        "move",        "vertical-text", "cell",       "context-menu", "alias",
        "progress",    "not-allowed",   "copy",       "none",         "not-allowed",
        "zoom-in",     "zoom-out",      "grab",       "grabbing",     "default",
        "default",     "default",       "default",  // 43-46
        "move",        "copy",          "alias",    // 47-49
    };
    // The array index is the engine's cursor type, so order matters. This catches a lost or extra
    // name, but not two swapped ones.
    static_assert(std::size(NAMES) == 50);
    return type < std::size(NAMES) ? NAMES[type] : "default";
}

}  // namespace host::cef::input
