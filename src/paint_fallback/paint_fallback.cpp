/*
 * Carries the decision to avoid accelerated paint from one launch to the next through a small JSON
 * file. `init` calls `load`, which settles the file's path, parses what it finds and checks it
 * with `applies`; a match raises both flags. The resulting State is then kept for the process, and
 * `record` and `clear` take the path and versions from it, so neither touches the disk until
 * `init` has run. `load`, `applies` and the `_at` functions work only on their arguments, apart
 * from the file itself.
 */
#include "paint_fallback/paint_fallback.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <system_error>

#include "base/file.h"
#include "base/immortal.h"
#include "base/io.h"
#include "json/json.h"

namespace paint_fallback {

std::atomic<bool> ACCEL_DISABLED{false};
std::atomic<bool> MARKER_APPLIED{false};

namespace {

struct Kept {
    std::once_flag once;
    std::optional<State> value;
    // Points at `value` once that is complete. Readers go through this pointer and not through the
    // optional, which `init` may still be filling on another thread.
    std::atomic<const State*> set{nullptr};
};

Kept& kept() {
    static base::Immortal<Kept> k;
    return k.get();
}

// The test subtracts from the maximum instead of adding first, so the check itself cannot wrap. It
// matters because `recorded_at` comes from a file and may be any 64-bit number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

template <class T>
bool read_into(base::Result<T> read, T& out) {
    // On failure `out` keeps its earlier value, and the false result stops the && chain in `parse`
    // at the first bad field.
    if (!read) return false;
    out = std::move(*read);
    return true;
}

}  // namespace

std::uint64_t now_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock before the epoch gives a negative count, which would become a huge number if cast to
    // unsigned.
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::optional<Marker> parse(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) return std::nullopt;
    Marker marker;
    bool ok = false;
    if (value->is_object()) {
        ok = read_into(json::field<bool>(*value, "disabled"), marker.disabled) &&
             read_into(json::field<std::string>(*value, "app_version"), marker.app_version) &&
             read_into(json::field<std::string>(*value, "cef_version"), marker.cef_version) &&
             read_into(json::field<std::uint64_t>(*value, "recorded_at"), marker.recorded_at);
    } else if (value->is_array() && value->size() == 4) {
        const json::Value& items = *value;
        ok = read_into(json::as_bool(items[0]), marker.disabled) &&
             read_into(json::as_string(items[1]), marker.app_version) &&
             read_into(json::as_string(items[2]), marker.cef_version) &&
             read_into(json::as_u64(items[3]), marker.recorded_at);
    }
    // A failed chain may leave `marker` half filled, so it is dropped whole and never returned in
    // part.
    if (!ok) return std::nullopt;
    return marker;
}

base::Result<std::string> to_text(const Marker& marker) {
    json::Value object = json::Value::object();
    object["disabled"] = marker.disabled;
    object["app_version"] = marker.app_version;
    object["cef_version"] = marker.cef_version;
    object["recorded_at"] = marker.recorded_at;
    return json::to_pretty(object);
}

bool applies(const Marker& marker, std::string_view app_version, std::string_view cef_version,
             std::uint64_t now) {
    // Both versions must match exactly, so an update of either one ends the marker early. The age
    // limit is exclusive: a marker recorded at 1,000,000 still applies at 3,591,999 and no longer
    // at 3,592,000.
    return marker.disabled && marker.app_version == app_version &&
           marker.cef_version == cef_version &&
           // A marker from the future (a clock set back) holds no longer than 30 days either.
           marker.recorded_at <= saturating_add(now, MAX_AGE) &&
           now < saturating_add(marker.recorded_at, MAX_AGE);
}

Loaded load(const base::Result<std::filesystem::path>& data_dir, std::string app_version,
            std::string cef_version, std::uint64_t now) {
    Loaded out;
    out.state.app_version = std::move(app_version);
    out.state.cef_version = std::move(cef_version);
    if (!data_dir) {
        base::log_line("mirn: no paint-fallback marker directory (no app data directory: ",
                       data_dir.error(), ")");
        return out;
    }
    const std::filesystem::path& dir = data_dir.value();
    std::error_code failed;
    // The error_code overload reports failure through `failed` instead of throwing, and a
    // directory that already exists is not an error.
    std::filesystem::create_directories(dir, failed);
    if (failed) {
        base::log_line("mirn: no paint-fallback marker directory (could not create ", dir.string(),
                       ": ", failed.message(), ")");
        return out;
    }
    const std::filesystem::path path = dir / FILE_NAME;
    // Set before the file is read, so every later return still hands back a path and `record` can
    // write a marker where none was found.
    out.state.path = path;

    // A missing, unreadable or foreign file is no marker, without a word.
    auto text = base::read_small_file(path, MAX_FILE_SIZE);
    if (!text) return out;
    auto marker = parse(*text);
    if (!marker) return out;
    // A marker that does not apply is left on disk here; `clear` removes it or `record` overwrites
    // it later.
    if (applies(*marker, out.state.app_version, out.state.cef_version, now)) {
        out.applies = true;
    } else {
        base::log_line("mirn: a paint-fallback marker from app ", marker->app_version, " / cef ",
                       marker->cef_version, " (recorded ", std::to_string(marker->recorded_at),
                       ") no longer applies on app ", out.state.app_version, " / cef ",
                       out.state.cef_version, "; retrying accelerated paint once");
    }
    return out;
}

void init(const framework::AppHandle& app, const std::string& app_version,
          const std::string& cef_version) {
    Kept& k = kept();
    // Callers that arrive during the first run wait for it to finish, so the state is in place
    // when any call returns.
    std::call_once(k.once, [&] {
        Loaded loaded = load(app.app_data_dir(), app_version, cef_version, now_seconds());
        if (loaded.applies) {
            ACCEL_DISABLED.store(true);
            MARKER_APPLIED.store(true);
        }
        k.value = std::move(loaded.state);
        // Must come last: the release store pairs with the acquire load in `state`, so a thread
        // that sees the pointer also sees the finished State and both flags.
        k.set.store(&*k.value, std::memory_order_release);
    });
}

const State* state() {
    return kept().set.load(std::memory_order_acquire);
}

base::Result<std::filesystem::path> record_at(const State& state, std::uint64_t now) {
    // The path is empty when `load` had no usable directory; that becomes an error here, while
    // `clear_at` returns quietly because there is nothing to remove.
    if (!state.path) return base::err("no app data directory for the paint-fallback marker");
    const std::filesystem::path& path = *state.path;
    auto text = to_text({true, state.app_version, state.cef_version, now});
    if (!text) return base::err("could not write " + path.string() + ": " + text.error());
    auto written = base::write_file_atomic(path, *text, 0666);
    if (!written) return base::err("could not write " + path.string() + ": " + written.error());
    return path;
}

base::Result<std::filesystem::path> record() {
    const State* kept_state = state();
    if (!kept_state) return base::err("paint fallback not initialised");
    return record_at(*kept_state, now_seconds());
}

void clear_at(const State& state) {
    if (!state.path) return;
    const std::string path = state.path->string();
    if (::unlink(path.c_str()) == 0) {
        // ENOENT is the ordinary case of no marker and stays silent; only a real removal or
        // another failure is logged.
        base::log_line("mirn: accelerated paint worked; removed the stale paint-fallback marker ",
                       path);
    } else if (errno != ENOENT) {
        base::log_line("mirn: could not remove ", path, " (", base::system_error_text(errno), ")");
    }
}

void clear() {
    if (const State* kept_state = state()) clear_at(*kept_state);
}

}  // namespace paint_fallback
