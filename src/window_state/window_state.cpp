/*
 * Keeps the window's position, size and maximised flag across runs as JSON in the app data
 * directory. save reads the live window, and serialize and write_file turn the result into the
 * file; restore takes the reverse path through read_file and parse. Before anything is applied,
 * restorable checks the saved rectangle against the monitors present now, so a window is not put
 * back where its screen has gone. save prints a failure to store, while restore gives up silently
 * and leaves the window as it is.
 */
#include "window_state/window_state.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

#include "base/file.h"
#include "base/io.h"
#include "json/json.h"

namespace window_state {

namespace {

// The order is also the layout of the array form in parse, which reads fields by index. A new key
// needs a matching line in serialize, a read in parse and a new count in the length message.
constexpr std::array<std::string_view, 6> KEYS = {"x",      "y",         "width",
                                                  "height", "maximized", "scale_factor"};

template <class T>
base::Result<void> store(base::Result<T> read, T& out) {
    // A failed read leaves out untouched.
    if (!read) return std::move(read).take_error();
    out = std::move(*read);
    return {};
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
    // The 64-bit sum cannot overflow, whereas overflow in 32 signed bits would be undefined:
    // 2147483000 + 1000 gives 2147484000, which is clamped to 2147483647.
    std::int64_t sum = std::int64_t{a} + std::int64_t{b};
    if (sum > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (sum < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(sum);
}

std::int32_t saturating_sub(std::int32_t a, std::int32_t b) {
    std::int64_t difference = std::int64_t{a} - std::int64_t{b};
    if (difference > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (difference < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(difference);
}

// Overlap of [start, start + length) with [other_start, other_start + other_length). Sizes beyond
// the signed range wrap negative, so an absurd saved size never counts as covering a monitor.
std::int32_t overlap(std::int32_t start, std::uint32_t length, std::int32_t other_start,
                     std::uint32_t other_length) {
    // A saved width of 3000000000 becomes -1294967296, which puts the end before the start.
    std::int32_t end = saturating_add(start, static_cast<std::int32_t>(length));
    std::int32_t other_end = saturating_add(other_start, static_cast<std::int32_t>(other_length));
    // Negative when there is a gap: a window at 1800, 800 wide, on a monitor from 0 to 1920 gives
    // 1920 - 1800 = 120, and one at 2000 gives -80.
    return saturating_sub(std::min(end, other_end), std::max(start, other_start));
}

}  // namespace

base::Result<std::filesystem::path> state_file(const framework::AppHandle& app) {
    auto dir = app.app_data_dir();
    if (!dir) return base::err("no app data directory: " + dir.error());
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return base::err("could not create " + dir->string() + ": " + ec.message());
    return *dir / "window.json";
}

base::Result<std::string> serialize(const WindowGeometry& geometry) {
    // A non-finite number would be written as null, and the whole file would then be unreadable.
    if (!std::isfinite(geometry.scale_factor))
        return base::err("the scale factor is not a finite number");
    json::Value value = json::Value::object();
    value["x"] = geometry.x;
    value["y"] = geometry.y;
    value["width"] = geometry.width;
    value["height"] = geometry.height;
    value["maximized"] = geometry.maximized;
    value["scale_factor"] = geometry.scale_factor;
    return json::to_pretty(value);
}

base::Result<WindowGeometry> parse(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) return std::move(value).take_error();
    // These point into value, which therefore has to stay alive until the reads below are done.
    std::array<const json::Value*, KEYS.size()> values{};
    if (value->is_object()) {
        for (std::size_t i = 0; i < KEYS.size(); ++i) {
            auto member = json::member(*value, KEYS[i]);
            if (!member) return std::move(member).take_error();
            values[i] = *member;
        }
    } else if (value->is_array()) {
        if (value->size() != KEYS.size())
            return base::err("invalid length " + std::to_string(value->size()) +
                             ", expected an array of 6 values");
        for (std::size_t i = 0; i < KEYS.size(); ++i) values[i] = &(*value)[i];
    } else {
        return json::invalid_type(*value, "a window geometry");
    }
    WindowGeometry geometry;
    // All six reads run, left to right, before the loop starts, so of several bad fields the first
    // in KEYS order is the one reported.
    for (const auto& read :
         {store(json::as_i32(*values[0]), geometry.x), store(json::as_i32(*values[1]), geometry.y),
          store(json::as_u32(*values[2]), geometry.width),
          store(json::as_u32(*values[3]), geometry.height),
          store(json::as_bool(*values[4]), geometry.maximized),
          store(json::as_f64(*values[5]), geometry.scale_factor)}) {
        if (!read) return base::err(read.error());
    }
    return geometry;
}

base::Result<void> write_file(const std::filesystem::path& file, const WindowGeometry& geometry) {
    auto text = serialize(geometry);
    if (!text) return base::err("could not serialize the window geometry: " + text.error());
    auto written = base::write_file_atomic(file, *text, 0666);
    if (!written) return base::err("could not write " + file.string() + ": " + written.error());
    return {};
}

base::Result<WindowGeometry> read_file(const std::filesystem::path& file) {
    auto text = base::read_small_file(file, MAX_FILE_SIZE);
    if (!text) return base::err("could not read " + file.string() + ": " + text.error());
    return parse(*text);
}

bool overlaps_enough(const WindowGeometry& geometry, const framework::Monitor& monitor) {
    return overlap(geometry.x, geometry.width, monitor.position.x, monitor.size.width) >=
               MIN_OVERLAP &&
           overlap(geometry.y, geometry.height, monitor.position.y, monitor.size.height) >=
               MIN_OVERLAP;
}

std::optional<std::size_t> first_overlapped_monitor(
    const WindowGeometry& geometry, const std::vector<framework::Monitor>& monitors) {
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (overlaps_enough(geometry, monitors[i])) return i;
    }
    return std::nullopt;
}

// Compares sizes only, so a window that fits may still hang over the monitor's edge.
bool fits_on(const WindowGeometry& geometry, const framework::Monitor& monitor) {
    return geometry.width <= monitor.size.width && geometry.height <= monitor.size.height;
}

bool restorable(const WindowGeometry& geometry, const std::vector<framework::Monitor>& monitors) {
    // fits_on would accept a zero size, so it is refused here.
    if (geometry.width == 0 || geometry.height == 0) return false;
    // Only the first overlapping monitor in list order counts: a window too large for it is
    // refused even if a later one it also overlaps would hold it.
    auto monitor = first_overlapped_monitor(geometry, monitors);
    return monitor && fits_on(geometry, monitors[*monitor]);
}

void save(const framework::AppHandle& app, const framework::Window& window) {
    // A fullscreen or minimised window is skipped, which leaves the last saved geometry in place;
    // a query that fails counts as no.
    if (window.is_fullscreen().value_or(false)) return;
    if (window.is_minimized().value_or(false)) return;
    auto position = window.outer_position();
    if (!position) return;
    auto size = window.inner_size();
    if (!size) return;
    WindowGeometry geometry;
    geometry.x = position->x;
    geometry.y = position->y;
    geometry.width = size->width;
    geometry.height = size->height;
    geometry.maximized = window.is_maximized().value_or(false);
    geometry.scale_factor = window.scale_factor().value_or(1.0);
    // serialize refuses a non-finite factor, which would lose the position and size too.
    if (!std::isfinite(geometry.scale_factor)) geometry.scale_factor = 1.0;

    // The lambda brings both kinds of failure to the single log line below.
    auto saved = [&]() -> base::Result<void> {
        auto file = state_file(app);
        if (!file) return std::move(file).take_error();
        return write_file(*file, geometry);
    }();
    if (!saved) base::log_line("mirn: could not save the window geometry: ", saved.error());
}

void restore(const framework::AppHandle& app, const framework::Window& window) {
    auto file = state_file(app);
    if (!file) return;
    // A missing file, as on a first run, ends the restore just as an unreadable one does.
    auto geometry = read_file(*file);
    if (!geometry) return;
    auto monitors = window.available_monitors();
    if (!monitors || !restorable(*geometry, *monitors)) return;
    // Each step is tried even when the one before it failed.
    (void)window.set_position({geometry->x, geometry->y});
    (void)window.set_size({geometry->width, geometry->height});
    // Done last, so the position and size are set before the window is maximised.
    if (geometry->maximized) (void)window.maximize();
}

}  // namespace window_state
