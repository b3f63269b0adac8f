#pragma once

// What the event thread knows of the file being opened or played, so that a load that cannot
// succeed ends in an error the page can tell apart from the others: the cause libmpv's log gives
// for a failed open (the server's HTTP status, a refused connection, an unknown host), and how
// long the media has waited for the network. libmpv's own network time-out ends a connection that
// answers nothing, but a server that stops sending mid-file is asked again and again (libmpv
// reconnects) and one that sends too slowly never times out: past the bound the file is ended
// here, as a failed load. A file whose container says it is cut short ends in an error too,
// instead of as a normal end.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace mpv::real {

class LoadWatch {
  public:
    using Clock = std::chrono::steady_clock;

    // `bound`: the longest a file may take to open, or wait for the network while it plays.
    explicit LoadWatch(std::chrono::milliseconds bound) : bound_(bound) {}

    // A file starts loading: what was known of the last one goes.
    void started(Clock::time_point now);
    // Its media opened.
    void loaded();
    // An observed property changed ("paused-for-cache", "demuxer-cache-time", "eof-reached").
    void property(std::string_view name, const json::Value& value, Clock::time_point now);
    // A libmpv log message, which may name why a load failed.
    void log(std::string_view prefix, std::string_view text);

    // Why the current file must end now: the bound has passed while it opened or waited for the
    // network, or it reached an end its container says is not the file's. Once per file; the
    // caller then ends the file, and `ended` reports it as an error.
    std::optional<std::string> give_up(Clock::time_point now);

    struct Failure {
        std::int32_t code;
        std::string message;
    };
    // The error of a file that ended with libmpv's status `code` (0 for none): libmpv's text with
    // the cause known here, or the cause of giving up. None for a file that ended without one.
    std::optional<Failure> ended(int code, Clock::time_point now);

  private:
    std::string seconds() const;

    std::chrono::milliseconds bound_;
    std::optional<Clock::time_point> opening_;  // since the file started, until it opened
    std::optional<Clock::time_point> waiting_;  // since playback paused for the cache
    bool arrived_ = false;                      // the cache grew while it waited
    bool at_end_ = false;                       // eof-reached
    std::optional<std::string> cause_;          // why an open failed, from the log
    std::optional<std::string> damage_;         // why the end is not the file's, from the log
    std::optional<std::string> gave_up_;        // why this file was ended here
};

// libmpv's text for `code` with `cause` before its number: "loading failed: {cause} (mpv error
// -13)".
std::string error_with_cause(int code, std::string_view cause);

}  // namespace mpv::real
