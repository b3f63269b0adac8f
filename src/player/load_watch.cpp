/*
 * Turns libmpv's log lines, property changes and the passing of time into one reason why a file
 * failed. `started` clears the record and starts the opening clock, `loaded` stops it, and
 * `property` and `log` collect evidence while the file plays. The event loop polls `give_up` after
 * the events it forwards and, on a reason, tells libmpv to move on; `ended` then builds the error
 * and clears the record again. There is no locking, so one thread must make all the calls.
 */
#include "player/load_watch.h"

#include <charconv>
#include <cstdlib>

#include "http/error.h"
#include "mpv/ffi/ffi.h"

namespace mpv::real {
namespace {

bool starts_with(std::string_view text, std::string_view head) {
    return text.substr(0, head.size()) == head;
}

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than `tail`.
bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The cause of a failed open in one of FFmpeg's network lines (libmpv prefix "ffmpeg"), in the
// program's own words: the lines themselves carry the URL and the server's own reason phrase.
std::optional<std::string> open_cause(std::string_view text) {
    if (starts_with(text, "http: HTTP error ")) {
        // 17 is the length of the prefix just matched, so `rest` begins at the status code.
        std::string_view rest = text.substr(17);
        int status = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
        // Parsing stops at the first character that is not part of the number, and exactly three
        // must have been used: "404 Not Found" gives 404, while "40" or "4040" names no cause.
        if (ec != std::errc() || end - rest.data() != 3) return std::nullopt;
        return "the server answered " + http::status_text(status);
    }
    if (starts_with(text, "tcp: Connection to ")) {
        if (text.find("Connection refused") != std::string_view::npos) {
            return std::string("the server refused the connection");
        }
        if (text.find("timed out") != std::string_view::npos) {
            return std::string("the connection to the server timed out");
        }
        return std::string("the server could not be reached");
    }
    if (starts_with(text, "tcp: Failed to resolve hostname ")) {
        if (text.find("Name or service not known") != std::string_view::npos ||
            text.find("No address associated with hostname") != std::string_view::npos) {
            return std::string("no such host");
        }
        return std::string("the server's host name could not be looked up");
    }
    if (starts_with(text, "tls: ")) return std::string("the secure connection failed");
    return std::nullopt;
}

}  // namespace

std::string error_with_cause(int code, std::string_view cause) {
    std::string text = ffi::error_string(code);
    const std::string number = " (mpv error " + std::to_string(code) + ")";
    if (ends_with(text, number)) {
        // For "loading failed (mpv error -13)" the suffix takes 16 of the 30 characters, so the
        // cause goes in at position 14, ahead of the number.
        text.insert(text.size() - number.size(), ": " + std::string(cause));
        return text;
    }
    return std::string(cause) + " (" + text + ")";
}

void LoadWatch::started(Clock::time_point now) {
    *this = LoadWatch(bound_);
    // Set after the reset above, which would otherwise wipe it.
    opening_ = now;
}

void LoadWatch::loaded() {
    opening_.reset();
}

void LoadWatch::property(std::string_view name, const json::Value& value, Clock::time_point now) {
    if (name == "paused-for-cache") {
        if (value == true) {
            // A repeated true keeps the first time, so the bound runs from the start of the wait
            // and not from the latest report.
            if (!waiting_) {
                waiting_ = now;
                arrived_ = false;
            }
        } else {
            waiting_.reset();
        }
    } else if (name == "demuxer-cache-time") {
        // Any report during a wait counts, whatever its value. It changes only the wording in
        // `give_up`, not the deadline.
        if (waiting_) arrived_ = true;
    } else if (name == "eof-reached") {
        at_end_ = value == true;
    }
}

void LoadWatch::log(std::string_view prefix, std::string_view text) {
    if (prefix == "ffmpeg") {
        // A line that is not recognised leaves the earlier cause alone; among recognised ones the
        // latest wins.
        if (auto cause = open_cause(text)) cause_ = std::move(cause);
    } else if (prefix == "ffmpeg/demuxer" && ends_with(text, ": partial file")) {
        // The container names data the stream did not hold: a file cut short in the download or
        // on disk.
        damage_ = "the file is cut short";
    }
}

std::optional<std::string> LoadWatch::give_up(Clock::time_point now) {
    if (gave_up_) return std::nullopt;
    // With a bound of 30 s, a file started at 10 s is given up at the first poll from 40 s on.
    // Damage alone is not enough in the last case: what did arrive plays until `eof-reached`.
    if (opening_ && now - *opening_ >= bound_) {
        gave_up_ = "the server sent no media within " + seconds();
    } else if (waiting_ && now - *waiting_ >= bound_) {
        gave_up_ = arrived_ ? "the server sent too slowly to play for " + seconds()
                            : "the server stopped sending for " + seconds();
    } else if (at_end_ && damage_) {
        gave_up_ = damage_;
    } else {
        return std::nullopt;
    }
    return gave_up_;
}

std::optional<LoadWatch::Failure> LoadWatch::ended(int code, Clock::time_point now) {
    std::optional<Failure> failure;
    if (gave_up_) {
        // A file skipped after `give_up` can end with a status that is no error, so a failure code
        // is supplied for it.
        const int given = code < 0 ? code : ffi::LOADING_FAILED;
        failure = Failure{given, error_with_cause(given, *gave_up_)};
    } else if (code < 0) {
        std::optional<std::string> cause = cause_;
        // libmpv's own network time-out ended an open that nothing answered.
        if (!cause && opening_ && now - *opening_ >= bound_ * 9 / 10) {
            // libmpv is given the same time-out as this bound and may end the open slightly before
            // our clock gets there, hence the nine tenths: 27 s of 30 s. A cause from the log
            // takes precedence.
            cause = "the server sent no media within " + seconds();
        }
        failure = Failure{code, cause ? error_with_cause(code, *cause) : ffi::error_string(code)};
    }
    *this = LoadWatch(bound_);
    // The reset above waits until the message is built from the old fields; with them cleared,
    // `give_up` finds nothing to report between files.
    return failure;
}

std::string LoadWatch::seconds() const {
    char text[64];
    // The bound is in milliseconds, and to_chars writes the shortest form: 30000 gives "30 s" and
    // 2500 gives "2.5 s".
    const double s = static_cast<double>(bound_.count()) / 1000.0;
    auto [end, ec] = std::to_chars(text, text + sizeof text, s);
    return (ec == std::errc() ? std::string(text, end) : std::to_string(s)) + " s";
}

}  // namespace mpv::real
