/*
 * Keeps a bounded list of memory samples with whole-run extremes, converts both to and from JSON,
 * and parses the /proc texts the figures come from. A sample enters through `MemoryHistory::push`,
 * `to_json` turns the history into a value, and `read_history` rebuilds it, calling `read_sample`
 * for each entry. The key names are the contract between the two directions and have to change
 * together. The parsers and `descendants` work on text and pairs passed in and touch no files, and
 * they return an empty optional for input they can't use.
 */
#include "crash/memory/memory.h"

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "crash/record/fields.h"
#include "crash/record/redact.h"

namespace crash::memory {
namespace {

// Passes the maximum of T as the bound; the narrowing cast below relies on the value being within
// it.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
    auto value = record::parse_decimal(text, std::numeric_limits<T>::max());
    if (!value) return std::nullopt;
    return static_cast<T>(*value);
}

// The fields of `text` split at runs of white space.
std::vector<std::string_view> fields_of(std::string_view text) {
    // The views point into `text`, which must outlive them. Runs count as one separator, so " 12
    // 34\n" gives "12" and "34" with no empty fields.
    std::vector<std::string_view> fields;
    constexpr std::string_view space = " \t\n\r\f\v";
    for (std::size_t at = text.find_first_not_of(space); at != std::string_view::npos;) {
        std::size_t end = text.find_first_of(space, at);
        // For the last field `end` may be npos; the count is then huge and `substr` cuts it at the
        // end of the text.
        fields.push_back(text.substr(at, end - at));
        at = end == std::string_view::npos ? end : text.find_first_not_of(space, end);
    }
    return fields;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    auto start = text.find_first_not_of(space);
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(space) - start + 1);
}

// A peak follows present values that are not lower (`higher`), the minimum those not higher.
void follow(std::optional<std::uint64_t>& extreme, const std::optional<std::uint64_t>& value,
            bool higher) {
    // The first present value becomes the extreme, and a missing one changes nothing: 500, then
    // none, then 400 leaves a peak of 500.
    if (!extreme) {
        extreme = value;
    } else if (value && (higher ? *value >= *extreme : *value <= *extreme)) {
        extreme = value;
    }
}

}  // namespace

void MemoryHistory::push(MemorySample sample) {
    interval_secs = INTERVAL_SECS;
    // Counts every push, including samples dropped later: after 45 pushes it is 45 while `samples`
    // holds the newest 30.
    ++sample_count;
    // The extremes are updated from the new sample alone, so they cover the whole run and outlast
    // the sample that set them. This has to come before `sample` is moved into the list.
    follow(peak_rss_bytes, sample.rss_bytes, true);
    follow(peak_malloc_held_bytes, sample.malloc_held_bytes, true);
    follow(peak_helpers_rss_bytes, sample.helpers_rss_bytes, true);
    follow(min_system_available_bytes, sample.system_available_bytes, false);
    samples.push_back(std::move(sample));
    // Removes from the front, since the oldest come first. It trims any surplus, not just one, so
    // a longer list read from a file is also brought down to 30.
    if (samples.size() > KEPT_SAMPLES)
        samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(KEPT_SAMPLES));
}

// Measurements that could not be taken go through `optional_value` instead of being written as 0,
// which would look like a real reading.
json::Value to_json(const MemorySample& s) {
    return {{"at", record::text_value(s.at)},
            {"uptime_secs", s.uptime_secs},
            {"rss_bytes", record::optional_value(s.rss_bytes)},
            {"malloc_held_bytes", record::optional_value(s.malloc_held_bytes)},
            {"malloc_in_use_bytes", record::optional_value(s.malloc_in_use_bytes)},
            {"helpers_rss_bytes", record::optional_value(s.helpers_rss_bytes)},
            {"helper_count", record::optional_value(s.helper_count)},
            {"system_available_bytes", record::optional_value(s.system_available_bytes)},
            {"system_total_bytes", record::optional_value(s.system_total_bytes)},
            {"swap_free_bytes", record::optional_value(s.swap_free_bytes)},
            {"swap_total_bytes", record::optional_value(s.swap_total_bytes)},
            {"player_open", s.player_open}};
}

json::Value to_json(const MemoryHistory& h) {
    json::Value samples = json::Value::array();
    for (const auto& sample : h.samples) samples.push_back(to_json(sample));
    return {{"interval_secs", h.interval_secs},
            {"sample_count", h.sample_count},
            {"samples", std::move(samples)},
            {"peak_rss_bytes", record::optional_value(h.peak_rss_bytes)},
            {"peak_malloc_held_bytes", record::optional_value(h.peak_malloc_held_bytes)},
            {"peak_helpers_rss_bytes", record::optional_value(h.peak_helpers_rss_bytes)},
            {"min_system_available_bytes", record::optional_value(h.min_system_available_bytes)}};
}

// The time, the uptime and `player_open` are required because the sampler fills them in each time.
// The measurements are optional, as a /proc file may have been unreadable when the sample was
// taken.
base::Result<MemorySample> read_sample(const json::Value& value) {
    auto fields = record::Fields::of(
        value, {"at", "uptime_secs", "rss_bytes", "malloc_held_bytes", "malloc_in_use_bytes",
                "helpers_rss_bytes", "helper_count", "system_available_bytes", "system_total_bytes",
                "swap_free_bytes", "swap_total_bytes", "player_open"});
    if (!fields) return std::move(fields).take_error();
    MemorySample s;
    CRASH_READ_INTO(s.at, fields->required<std::string>("at"));
    CRASH_READ_INTO(s.uptime_secs, fields->required<std::uint64_t>("uptime_secs"));
    CRASH_READ_INTO(s.rss_bytes, fields->optional<std::uint64_t>("rss_bytes"));
    CRASH_READ_INTO(s.malloc_held_bytes, fields->optional<std::uint64_t>("malloc_held_bytes"));
    CRASH_READ_INTO(s.malloc_in_use_bytes, fields->optional<std::uint64_t>("malloc_in_use_bytes"));
    CRASH_READ_INTO(s.helpers_rss_bytes, fields->optional<std::uint64_t>("helpers_rss_bytes"));
    CRASH_READ_INTO(s.helper_count, fields->optional<std::uint32_t>("helper_count"));
    CRASH_READ_INTO(s.system_available_bytes,
                    fields->optional<std::uint64_t>("system_available_bytes"));
    CRASH_READ_INTO(s.system_total_bytes, fields->optional<std::uint64_t>("system_total_bytes"));
    CRASH_READ_INTO(s.swap_free_bytes, fields->optional<std::uint64_t>("swap_free_bytes"));
    CRASH_READ_INTO(s.swap_total_bytes, fields->optional<std::uint64_t>("swap_total_bytes"));
    CRASH_READ_INTO(s.player_open, fields->required<bool>("player_open"));
    return s;
}

base::Result<MemoryHistory> read_history(const json::Value& value) {
    auto fields = record::Fields::of(
        value, {"interval_secs", "sample_count", "samples", "peak_rss_bytes",
                "peak_malloc_held_bytes", "peak_helpers_rss_bytes", "min_system_available_bytes"});
    if (!fields) return std::move(fields).take_error();
    MemoryHistory h;
    CRASH_READ_INTO(h.interval_secs, fields->required<std::uint64_t>("interval_secs"));
    CRASH_READ_INTO(h.sample_count, fields->required<std::uint64_t>("sample_count"));
    // The list is looked up by hand because its entries need `read_sample`; a missing field and a
    // value of the wrong type give different errors.
    const json::Value* samples = fields->find("samples");
    if (!samples) return base::err("missing field `samples`");
    if (!samples->is_array()) return json::invalid_type(*samples, "a sequence");
    for (const auto& item : *samples) {
        auto sample = read_sample(item);
        // One bad sample fails the whole history, so a caller never gets a list with silent gaps.
        if (!sample) return std::move(sample).take_error();
        h.samples.push_back(std::move(*sample));
    }
    CRASH_READ_INTO(h.peak_rss_bytes, fields->optional<std::uint64_t>("peak_rss_bytes"));
    CRASH_READ_INTO(h.peak_malloc_held_bytes,
                    fields->optional<std::uint64_t>("peak_malloc_held_bytes"));
    CRASH_READ_INTO(h.peak_helpers_rss_bytes,
                    fields->optional<std::uint64_t>("peak_helpers_rss_bytes"));
    // The extremes are taken as stored and not recomputed from `samples`, because the sample that
    // set one may have been dropped long ago.
    CRASH_READ_INTO(h.min_system_available_bytes,
                    fields->optional<std::uint64_t>("min_system_available_bytes"));
    return h;
}

std::optional<std::uint32_t> parse_stat_ppid(std::string_view text) {
    // The command name stands in parentheses and may itself hold spaces or ")", so counting fields
    // from the start would go wrong. In "42 (a b) c) S 7 42" the last ")" leaves "S 7 42", and the
    // second field, 7, is the parent.
    auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    auto fields = fields_of(text.substr(close + 1));
    if (fields.size() < 2) return std::nullopt;
    return parse_decimal<std::uint32_t>(fields[1]);
}

// The result is in pages, not bytes, and the caller has to multiply by the page size: "2500 800
// 120" gives 800.
std::optional<std::uint64_t> parse_statm_resident(std::string_view text) {
    auto fields = fields_of(text);
    if (fields.size() < 2) return std::nullopt;
    return parse_decimal<std::uint64_t>(fields[1]);
}

std::optional<std::uint64_t> parse_meminfo(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Moves on before the line is examined, so each `continue` below makes progress. A last
        // line without a line feed leaves `text` empty and ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Requires the colon right after the key, so that "Swap" doesn't match "SwapTotal:". The
        // size test comes first and keeps `line[key.size()]` in range.
        if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':')
            continue;
        std::string_view value = trim(line.substr(key.size() + 1));
        while (value.ends_with("kB")) value.remove_suffix(2);
        // The second trim removes the space left in front of the unit: "8000 kB" becomes "8000 ",
        // then "8000", which gives 8192000 bytes.
        auto kib = parse_decimal<std::uint64_t>(trim(value));
        // A matching line with an unreadable number doesn't end the search; a later line with the
        // same key may still supply the value.
        if (!kib) continue;
        // Saturating: a value past 2^54 KiB is no machine's.
        return *kib > UINT64_MAX / 1024 ? UINT64_MAX : *kib * 1024;
    }
    return std::nullopt;
}

std::vector<std::uint32_t> descendants(
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs, std::uint32_t root) {
    std::vector<std::uint32_t> found;
    // Holds processes whose children are still to be looked for. Each one popped scans all pairs,
    // so their order doesn't matter: (12,11), (11,10), (13,1) with root 10 gives 11, then 12.
    std::vector<std::uint32_t> stack{root};
    while (!stack.empty()) {
        std::uint32_t parent = stack.back();
        stack.pop_back();
        for (const auto& [pid, ppid] : pairs) {
            if (ppid != parent || pid == root) continue;
            // Besides preventing duplicates, this guarantees an end: the pairs are gathered while
            // processes come and go and could form a loop, but each pid is pushed at most once.
            if (std::find(found.begin(), found.end(), pid) != found.end()) continue;
            found.push_back(pid);
            stack.push_back(pid);
        }
    }
    return found;
}

}  // namespace crash::memory
