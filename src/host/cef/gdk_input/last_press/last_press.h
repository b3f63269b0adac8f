#pragma once

// The last pointer press on the page, kept for the window move-drag the page can ask for. The
// pointer input code records each press on the main thread; the window commands read it from
// their own thread. Free of GTK: the values are GDK's, as plain numbers.

#include <cstdint>
#include <optional>

namespace host::cef::gdk_input {

struct PressRecord {
    std::uint32_t button = 0;  // GDK button number
    std::int32_t root_x = 0;   // screen coordinates
    std::int32_t root_y = 0;
    std::uint32_t time = 0;  // GDK event time
};

// A copy of the last recorded press; none before the first. Never cleared.
std::optional<PressRecord> last_press();

// Keeps `press` as the last press (the pointer input code's press handler).
void record_press(const PressRecord& press);

}  // namespace host::cef::gdk_input
