#pragma once

// The main window's geometry, kept in "window.json" in the application data directory so the
// window reopens where the user left it. Nothing here stops the program: a failed save prints one
// line, a failed restore does nothing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "framework/window.h"

namespace window_state {

struct WindowGeometry {
    std::int32_t x = 0;  // outer frame, physical desktop pixels
    std::int32_t y = 0;
    std::uint32_t width = 0;  // inner area, physical pixels
    std::uint32_t height = 0;
    bool maximized = false;
    double scale_factor = 1.0;  // recorded only; the restore does not use it
};

// Both overlaps a saved rectangle needs with a monitor before it is put back there.
inline constexpr std::int32_t MIN_OVERLAP = 80;
// The most "window.json" may hold; a record takes about 120 bytes.
inline constexpr std::size_t MAX_FILE_SIZE = 4096;

// "window.json" in the application data directory, which it creates (with parents) every call.
base::Result<std::filesystem::path> state_file(const framework::AppHandle& app);

// Records the window's geometry unless it is fullscreen or minimised.
void save(const framework::AppHandle& app, const framework::Window& window);
// Puts the window back where the file says, when that is `restorable` on the connected monitors;
// otherwise the window keeps the geometry the setup gave it.
void restore(const framework::AppHandle& app, const framework::Window& window);

// Pretty JSON object with the six keys in field order; no line feed at the end.
base::Result<std::string> serialize(const WindowGeometry& geometry);
// An object with each of the six keys exactly once (other keys skipped), or an array of the six
// values in field order.
base::Result<WindowGeometry> parse(std::string_view text);

// Writes the serialised geometry to `file` + ".tmp", flushes it to disk and renames it over `file`,
// so `file` always holds a whole record (the old one until the new one is complete).
base::Result<void> write_file(const std::filesystem::path& file, const WindowGeometry& geometry);
// The whole of `file`, parsed: opened without waiting, and only when it is a regular file of at
// most MAX_FILE_SIZE bytes.
base::Result<WindowGeometry> read_file(const std::filesystem::path& file);

// Both overlaps of the rectangle with the monitor are at least MIN_OVERLAP, with the edges summed
// in saturating signed 32-bit arithmetic.
bool overlaps_enough(const WindowGeometry& geometry, const framework::Monitor& monitor);
// Index of the first monitor that `overlaps_enough`; none when no monitor does.
std::optional<std::size_t> first_overlapped_monitor(
    const WindowGeometry& geometry, const std::vector<framework::Monitor>& monitors);
// The saved size fits inside the monitor.
bool fits_on(const WindowGeometry& geometry, const framework::Monitor& monitor);
// A size other than 0, and the first monitor the rectangle overlaps enough also holds its size: a
// size no monitor can show (40000 x 40000) is never handed to the window system.
bool restorable(const WindowGeometry& geometry, const std::vector<framework::Monitor>& monitors);

}  // namespace window_state
