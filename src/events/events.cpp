/*
 * Gathers player and shell events from other threads and turns them into JavaScript calls for the
 * page. push() routes an event by coalesce_interval(): names with an interval overwrite a pending
 * slot, the rest join an ordered list. The loop in spawn() takes what is due with drain() and
 * drain_shell(), wraps it with emit_script() and emit_shell_script(), and evaluates the text. All
 * the queues share one lock, and draining removes what it returns, so a batch gets a single
 * attempt.
 */
#include "events/events.h"

#include <thread>
#include <type_traits>

#include "base/thread.h"
#include "page_host/webview_host.h"

namespace events {
namespace {

// Intervals are checked only when the loop wakes, so a 250 ms interval is met on the first pass at
// or after 250 ms, not exactly then.
constexpr std::chrono::milliseconds kPumpPeriod{50};
// The && guard makes the script do nothing while the page has not defined the object; that batch
// is already out of the queues and is not sent again. script() adds the closing parenthesis.
constexpr char kEmit[] = "window.__MIRN_DESKTOP__&&window.__MIRN_DESKTOP__.__emit(";
constexpr char kEmitShell[] = "window.__MIRN_DESKTOP__&&window.__MIRN_DESKTOP__.__emitShell(";

// From `since` to `now`, zero when the clock reads earlier.
bool at_least(EventPump::Instant since, EventPump::Instant now, std::chrono::milliseconds gap) {
    // A gap of exactly the interval counts: with `since` at 1000 ms and a gap of 250 ms, 1249
    // gives false and 1250 gives true.
    return now >= since && now - since >= gap;
}

std::optional<std::string> script(const char* call, const json::Value& batch) {
    auto text = json::to_compact(batch);
    if (!text) return std::nullopt;
    // The JSON goes in as a bare array literal, not a quoted string, so the page's function
    // receives an array.
    return std::string(call) + *text + ")";
}

}  // namespace

std::string_view eof_reason_name(EofReason reason) {
    switch (reason) {
        case EofReason::Eof:
            return "eof";
        case EofReason::Stop:
            return "stop";
        case EofReason::Quit:
            return "quit";
        case EofReason::Error:
            return "error";
        case EofReason::Redirect:
            return "redirect";
        case EofReason::Unknown:
            break;
    }
    return "unknown";
}

json::Value MpvEvent::to_json() const {
    json::Value out = json::Value::object();
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Property>) {
                out["type"] = "property";
                out["name"] = e.name;
                out["value"] = e.value;
            } else if constexpr (std::is_same_v<T, StartFile>) {
                out["type"] = "start-file";
            } else if constexpr (std::is_same_v<T, FileLoaded>) {
                out["type"] = "file-loaded";
            } else if constexpr (std::is_same_v<T, Seeked>) {
                out["type"] = "seeked";
            } else if constexpr (std::is_same_v<T, Eof>) {
                out["type"] = "eof";
                out["reason"] = eof_reason_name(e.reason);
            } else if constexpr (std::is_same_v<T, Error>) {
                out["type"] = "error";
                out["code"] = e.code;
                out["message"] = e.message;
            } else {
                // A kind added to the variant without its own branch above stops the build here
                // instead of being reported as a log.
                static_assert(std::is_same_v<T, Log>);
                out["type"] = "log";
                out["level"] = e.level;
                out["prefix"] = e.prefix;
                out["text"] = e.text;
            }
        },
        kind_);
    return out;
}

json::Value Stamped::to_json() const {
    json::Value out = event.to_json();
    out["generation"] = generation;
    return out;
}

std::optional<std::chrono::milliseconds> coalesce_interval(std::string_view property) {
    using std::chrono::milliseconds;
    if (property == "time-pos") return milliseconds(250);
    if (property == "demuxer-cache-time") return milliseconds(500);
    if (property == "frame-drop-count" || property == "decoder-frame-drop-count") {
        return milliseconds(1000);
    }
    return std::nullopt;
}

void EventPump::push(MpvEvent event) {
    // Stamped on entry, so an event still waiting when a new player starts keeps the generation it
    // was pushed under.
    std::uint32_t current = generation.load();
    auto queues = queues_.lock();
    if (!queues) return;
    const auto* property = event.as_property();
    if (property && coalesce_interval(property->name)) {
        // Value and generation are replaced together: 1.0, 1.1 and 1.2 pushed for "time-pos"
        // between two drains leave just 1.2 with its own stamp.
        queues->pending_props.insert_or_assign(property->name, Pending{current, property->value});
        return;
    }
    queues->queue.push_back(Stamped{current, std::move(event)});
}

void EventPump::push_shell(std::string_view name, json::Value value) {
    auto queues = queues_.lock();
    if (!queues) return;
    queues->pending_shell.insert_or_assign(std::string(name), std::move(value));
}

void EventPump::clear() {
    auto queues = queues_.lock();
    if (!queues) return;
    queues->queue.clear();
    queues->pending_props.clear();
    // Without the old times, the next player's first value of each coalesced property is due at
    // once. The shell maps are left alone.
    queues->prop_last_emit.clear();
}

std::vector<Stamped> EventPump::drain(Instant now) {
    auto queues = queues_.lock();
    if (!queues) return {};
    std::vector<Stamped> out = std::move(queues->queue);
    // A moved-from vector has unspecified contents; clearing it guarantees an empty list for the
    // next push.
    queues->queue.clear();
    for (auto it = queues->pending_props.begin(); it != queues->pending_props.end();) {
        auto interval = coalesce_interval(it->first);
        auto last = queues->prop_last_emit.find(it->first);
        // A name not sent before is due immediately. One that is not due stays in the map, where a
        // newer push may still overwrite it.
        bool due = !interval || last == queues->prop_last_emit.end() ||
                   at_least(last->second, now, *interval);
        if (!due) {
            ++it;
            continue;
        }
        queues->prop_last_emit.insert_or_assign(it->first, now);
        // Coalesced properties follow the whole queue, in name order, so a "time-pos" pushed
        // before an Eof can come after it in the batch.
        out.push_back(Stamped{it->second.generation,
                              MpvEvent::property(it->first, std::move(it->second.value))});
        // Erasing destroys the key and value, so it comes after their last use; the returned
        // iterator continues the walk.
        it = queues->pending_props.erase(it);
    }
    return out;
}

std::vector<std::pair<std::string, json::Value>> EventPump::drain_shell(Instant now) {
    auto queues = queues_.lock();
    if (!queues) return {};
    std::vector<std::pair<std::string, json::Value>> out;
    for (auto it = queues->pending_shell.begin(); it != queues->pending_shell.end();) {
        auto last = queues->shell_last_emit.find(it->first);
        // The same test as in drain(), but with one interval for every name and emission times
        // that clear() does not reset.
        bool due =
            last == queues->shell_last_emit.end() || at_least(last->second, now, SHELL_INTERVAL);
        if (!due) {
            ++it;
            continue;
        }
        queues->shell_last_emit.insert_or_assign(it->first, now);
        out.emplace_back(it->first, std::move(it->second));
        it = queues->pending_shell.erase(it);
    }
    return out;
}

std::optional<std::string> emit_script(const std::vector<Stamped>& batch) {
    json::Value items = json::Value::array();
    for (const auto& stamped : batch) items.push_back(stamped.to_json());
    return script(kEmit, items);
}

std::optional<std::string> emit_shell_script(
    const std::vector<std::pair<std::string, json::Value>>& batch) {
    json::Value items = json::Value::array();
    for (const auto& [name, value] : batch) {
        json::Value item = json::Value::object();
        item["kind"] = name;
        item["value"] = value;
        items.push_back(std::move(item));
    }
    return script(kEmitShell, items);
}

void spawn(std::shared_ptr<host::WebviewHost> host, std::shared_ptr<EventPump> pump) {
    // The loop has no exit, so the captured pointers keep the host and the pump alive as long as
    // the thread runs.
    base::spawn_detached({}, [host = std::move(host), pump = std::move(pump)] {
        for (;;) {
            std::this_thread::sleep_for(kPumpPeriod);
            auto now = std::chrono::steady_clock::now();
            auto batch = pump->drain(now);
            auto shell = pump->drain_shell(now);
            // Player events go first in every pass; a batch that cannot be written is dropped.
            if (!batch.empty()) {
                if (auto text = emit_script(batch)) host->eval(*text);
            }
            if (!shell.empty()) {
                // Evaluated separately, so a player batch that cannot be serialised does not take
                // the shell batch with it.
                if (auto text = emit_shell_script(shell)) host->eval(*text);
            }
        }
    });
}

}  // namespace events
