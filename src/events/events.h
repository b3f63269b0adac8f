#pragma once

// The shell-to-page event pump. Player events (from the player's event thread) and named shell
// events (from the network services) collect here; a plain thread drains them every 50 ms and
// hands each non-empty batch to the page through the bridge's `__emit` / `__emitShell`.
//
// Lock order: the pump's one slot only, held just for the map and list operations; serialising
// and evaluating happen after it is released. `generation` lives outside it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/slot.h"
#include "json/json.h"

namespace host {
class WebviewHost;
}

namespace events {

// Why a file ended.
enum class EofReason { Eof, Stop, Quit, Error, Redirect, Unknown };

// "eof", "stop", "quit", "error", "redirect" or "unknown".
std::string_view eof_reason_name(EofReason reason);

// One player event as the page receives it (without its generation).
class MpvEvent {
  public:
    struct Property {
        std::string name;
        json::Value value;  // null when libmpv reports none
    };
    struct StartFile {};
    struct FileLoaded {};
    struct Seeked {};
    struct Eof {
        EofReason reason = EofReason::Unknown;
    };
    struct Error {
        std::int32_t code = 0;
        std::string message;
    };
    struct Log {
        std::string level;
        std::string prefix;
        std::string text;
    };
    using Kind = std::variant<Property, StartFile, FileLoaded, Seeked, Eof, Error, Log>;

    // Any kind is an event: `pump.push(MpvEvent::Seeked{})`.
    template <class K, class = std::enable_if_t<std::is_constructible_v<Kind, K&&>>>
    MpvEvent(K&& kind) : kind_(std::forward<K>(kind)) {}  // NOLINT

    static MpvEvent property(std::string name, json::Value value) {
        return MpvEvent(Property{std::move(name), std::move(value)});
    }

    const Kind& kind() const { return kind_; }
    // The property event; null for the other kinds.
    const Property* as_property() const { return std::get_if<Property>(&kind_); }

    // {"type": ..., then the kind's own keys}.
    json::Value to_json() const;

  private:
    Kind kind_;
};

// A player event with the generation that was current when it was pushed.
struct Stamped {
    std::uint32_t generation = 0;
    MpvEvent event;

    // The event's keys, then "generation".
    json::Value to_json() const;
};

// How often a property's changes reach the page: "time-pos" 250 ms, "demuxer-cache-time" 500 ms,
// the two frame-drop counters 1 s; none (every change) for any other name.
std::optional<std::chrono::milliseconds> coalesce_interval(std::string_view property);

// How often each shell event name may reach the page.
inline constexpr std::chrono::milliseconds SHELL_INTERVAL{250};

class EventPump {
  public:
    using Instant = std::chrono::steady_clock::time_point;

    EventPump() = default;
    EventPump(const EventPump&) = delete;
    EventPump& operator=(const EventPump&) = delete;

    // From the player's event thread. Coalesced properties keep only their latest value.
    void push(MpvEvent event);
    // From the services: the latest value of each name wins.
    void push_shell(std::string_view name, json::Value value);
    // When a player goes away: drops its pending events and forgets property emission times.
    void clear();

    // The pump thread's side: the events due at `now` (queued ones first, in push order), and
    // the shell events due at `now`.
    std::vector<Stamped> drain(Instant now);
    std::vector<std::pair<std::string, json::Value>> drain_shell(Instant now);

    // The current player generation, stored by the player commands at each creation.
    std::atomic<std::uint32_t> generation{0};

  private:
    struct Pending {
        std::uint32_t generation = 0;
        json::Value value;
    };
    struct Queues {
        std::vector<Stamped> queue;
        std::map<std::string, Pending, std::less<>> pending_props;
        std::map<std::string, Instant, std::less<>> prop_last_emit;
        std::map<std::string, json::Value, std::less<>> pending_shell;
        std::map<std::string, Instant, std::less<>> shell_last_emit;
    };
    base::Slot<Queues> queues_;
};

// The scripts the pump thread evaluates for one player batch and one shell batch; none when the
// batch cannot be serialised (it is dropped).
std::optional<std::string> emit_script(const std::vector<Stamped>& batch);
std::optional<std::string> emit_shell_script(
    const std::vector<std::pair<std::string, json::Value>>& batch);

// Starts the pump thread draining `pump` into `host` every 50 ms; returns at once. A thread that
// cannot start is fatal.
void spawn(std::shared_ptr<host::WebviewHost> host, std::shared_ptr<EventPump> pump);

}  // namespace events
