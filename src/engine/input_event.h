#pragma once

// One input call of the browser host, as the main thread delivers it (see input.h).

#include <cstdint>
#include <variant>

#include "engine/engine.h"

namespace engine {

struct KeyInput {
    cef_key_event_type_t type;
    cef_event_flags_t modifiers;
    int windows_key_code;
    int native_key_code;
    char16_t character;
};
struct ClickInput {
    int x, y;
    cef_event_flags_t modifiers;
    cef_mouse_button_type_t button;
    bool up;
    int count;
};
struct MoveInput {
    int x, y;
    cef_event_flags_t modifiers;
    bool leave;
};
struct WheelInput {
    int x, y;
    cef_event_flags_t modifiers;
    int delta_x, delta_y;
};
struct FocusInput {
    bool focus;
};
using InputEvent = std::variant<KeyInput, ClickInput, MoveInput, WheelInput, FocusInput>;

// When an input call was made: the time of the GDK event the main thread was handling then (GDK's
// milliseconds; 0 when none, as for a call from a timer or another thread) and the monotonic
// clock then.
struct InputTime {
    std::uint32_t event_ms = 0;
    std::int64_t monotonic_us = 0;
};
// Now, on any thread.
InputTime input_time_now();

}  // namespace engine
