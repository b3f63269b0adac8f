#include "mpv/filter/filter.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string>

namespace mpv::filter {
namespace {

// Commands the page may run, each what a media UI does.
constexpr std::string_view COMMANDS[] = {
    "loadfile",               // open media (per-file options filtered)
    "loadlist",               // open a playlist
    "seek",                   // seek bar and skip buttons
    "revert-seek",            // undo a seek
    "frame-step",             // step one frame forward
    "frame-back-step",        // and back
    "stop",                   // stop playback, keep the core
    "playlist-next",          // playlist navigation
    "playlist-prev",          //
    "playlist-play-index",    //
    "playlist-clear",         // playlist editing
    "playlist-remove",        //
    "playlist-move",          //
    "playlist-shuffle",       //
    "playlist-unshuffle",     //
    "sub-add",                // external subtitle, audio and video tracks
    "sub-remove",             //
    "sub-reload",             //
    "audio-add",              //
    "audio-remove",           //
    "audio-reload",           //
    "video-add",              //
    "video-remove",           //
    "video-reload",           //
    "rescan-external-files",  // pick up tracks beside the file
    "sub-step",               // subtitle timing
    "sub-seek",               // seek to the next or previous subtitle
    "set",                    // property changes (track selection, volume, speed, ...),
    "add",                    // on properties the filter allows
    "cycle",                  //
    "multiply",               //
    "cycle-values",           //
    "show-text",              // a message on the video
    "show-progress",          // the progress bar on the video
};

// Words libmpv reads before a command's name that change only how it reports or runs. Not
// "expand-properties": it would build the checked arguments out of property values.
constexpr std::string_view PREFIXES[] = {
    "no-osd", "osd-auto", "osd-bar", "osd-msg", "osd-msg-bar", "raw", "async", "sync", "repeatable",
};

// Options and properties the page may not set, after normalising (see `normal`).
constexpr std::string_view REFUSED[] = {
    // configuration files and profiles, which set anything
    "include",
    "profile",
    "config",
    "config-dir",
    "use-filedir-conf",
    // files libmpv writes
    "log-file",
    "dump-stats",
    "stream-dump",
    "dumpstream",
    "stream-record",
    "record-file",
    "save-position-on-quit",
    "write-filename-in-watch-later-config",
    "cache-dir",
    "cache-on-disk",
    "gpu-shader-cache-dir",
    "opengl-shader-cache-dir",
    "icc-cache-dir",
    "vo-image-outdir",
    // the encoder, which writes its output file
    "o",
    "of",
    "ofopts",
    "ovc",
    "ovcopts",
    "oac",
    "oacopts",
    "ovoffset",
    "oaoffset",
    "orawts",
    "ovfirst",
    "oafirst",
    "ocopy-metadata",
    "oset-metadata",
    "oremove-metadata",
    "ocopyts",
    "oneverdrop",
    "oharddup",
    "ofps",
    "oautofps",
    "omaxfps",
    // filter graphs, whose filters can write files
    "vf",
    "af",
    "vf-defaults",
    "af-defaults",
    "lavfi-complex",
    // scripts and the programs they start
    "osc",
    "lua",
    "heartbeat-cmd",
    // outputs: windows of libmpv's own, other outputs (one writes audio to a file), embedding
    "vo",
    "ao",
    "wid",
    "force-window",
    // playlists that may name local files and devices
    "playlist",
};

// Prefixes of refused families.
constexpr std::string_view REFUSED_PREFIXES[] = {
    "input-",        // key bindings, input files, the IPC server and client sockets
    "script",        // scripts, script-opts
    "lua-",          // the old name of script-opts
    "load-",         // built-in scripts, unsafe playlists
    "ytdl",          // youtube-dl and the options handed to it (it can run other programs)
    "screenshot-",   // where and how screenshots are written
    "watch-later-",  // where resume files are written
    "ao-pcm",        // the file audio output
};

// libmpv's ways to name the same option with a list operation appended.
constexpr std::string_view LIST_SUFFIXES[] = {
    "-append", "-add", "-set", "-pre", "-clr", "-remove", "-del", "-toggle", "-help",
};

// Media sources that reach libavformat or libavdevice directly (a lavfi graph can write files),
// the descriptors of this process, and EDL lists that may name them.
constexpr std::string_view REFUSED_SOURCES[] = {
    "av://", "avdevice://", "lavf://", "ffmpeg://", "edl://", "fd://", "fdclose://", "lavfi:",
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '_') c = '-';
    }
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The option a property name reaches: lower case, "_" as "-", without the option-access
// prefixes, the "no-" of a negated flag or a list operation.
std::string normal(std::string_view name) {
    std::string n = lower(name);
    for (bool changed = true; changed;) {
        changed = false;
        for (std::string_view prefix : {"options/", "file-local-options/", "no-"}) {
            if (starts_with(n, prefix)) {
                n.erase(0, prefix.size());
                changed = true;
            }
        }
        for (std::string_view suffix : LIST_SUFFIXES) {
            if (ends_with(n, suffix) && n.size() > suffix.size()) {
                n.erase(n.size() - suffix.size());
                changed = true;
            }
        }
    }
    return n;
}

bool source_allowed(std::string_view text) {
    const std::string t = lower(text);
    return std::none_of(std::begin(REFUSED_SOURCES), std::end(REFUSED_SOURCES),
                        [&](std::string_view s) { return t.find(s) != std::string::npos; });
}

bool listed(std::string_view word, const auto& list) {
    return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// libmpv's read of one key or value up to any of `stop` (m_option's sub-parameter syntax).
std::optional<std::string> read_part(std::string_view& text, std::string_view stop) {
    if (!text.empty() && text.front() == '"') {
        const std::size_t end = text.find('"', 1);
        if (end == std::string_view::npos) return std::nullopt;
        std::string out(text.substr(1, end - 1));
        text.remove_prefix(end + 1);
        return out;
    }
    if (!text.empty() && text.front() == '[') {
        int balance = 1;
        std::size_t i = 1;
        for (; i < text.size() && balance > 0; ++i) {
            if (text[i] == '[') ++balance;
            if (text[i] == ']') --balance;
        }
        if (balance != 0) return std::nullopt;
        std::string out(text.substr(1, i - 2));
        text.remove_prefix(i);
        return out;
    }
    if (!text.empty() && text.front() == '%') {
        std::size_t length = 0;
        const char* begin = text.data() + 1;
        const char* end = text.data() + text.size();
        auto [next, ec] = std::from_chars(begin, end, length);
        if (ec != std::errc() || next == end || *next != '%') return std::nullopt;
        const std::size_t start = static_cast<std::size_t>(next - text.data()) + 1;
        if (length > text.size() - start) return std::nullopt;
        std::string out(text.substr(start, length));
        text.remove_prefix(start + length);
        return out;
    }
    const std::size_t end = text.find_first_of(stop);
    const std::size_t cut = end == std::string_view::npos ? text.size() : end;
    std::string out(text.substr(0, cut));
    text.remove_prefix(cut);
    return out;
}

}  // namespace

bool property_allowed(std::string_view name, std::optional<std::string_view> value) {
    // Option names are plain words; anything else is no name libmpv knows, or a trick.
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '/';
        if (!plain) return false;
    }
    const std::string n = normal(name);
    if (n.empty() || listed(n, REFUSED)) return false;
    for (std::string_view prefix : REFUSED_PREFIXES) {
        if (starts_with(n, prefix)) return false;
    }
    if (value) {
        if (!source_allowed(*value)) return false;
        // The device names its output driver first: the file output is refused as "ao" is.
        if (n == "audio-device" && starts_with(lower(*value), "pcm")) return false;
    }
    return true;
}

std::optional<std::vector<std::pair<std::string, std::string>>> read_key_values(
    std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        auto key = read_part(text, "=");
        if (!key || text.empty() || text.front() != '=') return std::nullopt;
        text.remove_prefix(1);
        auto value = read_part(text, ",");
        if (!value) return std::nullopt;
        pairs.emplace_back(std::move(*key), std::move(*value));
        if (text.empty()) break;
        if (text.front() != ',' && text.front() != ':') return std::nullopt;
        text.remove_prefix(1);
    }
    return pairs;
}

std::string write_key_values(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += ',';
        out += '%' + std::to_string(key.size()) + '%' + key;
        out += "=%" + std::to_string(value.size()) + '%' + value;
    }
    return out;
}

base::Result<std::vector<std::string>> command_allowed(std::vector<std::string> args) {
    std::size_t at = 0;
    while (at < args.size() && listed(std::string_view(args[at]), PREFIXES)) ++at;
    if (at >= args.size()) return base::err(NOT_ALLOWED);
    const std::string_view name = args[at];
    if (!listed(name, COMMANDS)) return base::err(NOT_ALLOWED);
    const std::size_t first = at + 1;  // the command's first argument
    auto arg = [&](std::size_t i) -> std::optional<std::string_view> {
        if (first + i >= args.size()) return std::nullopt;
        return std::string_view(args[first + i]);
    };

    if (name == "loadfile" || name == "loadlist" || name == "sub-add" || name == "audio-add" ||
        name == "video-add") {
        if (auto url = arg(0); url && !source_allowed(*url)) return base::err(NOT_ALLOWED);
    }
    if (name == "loadfile") {
        if (auto options = arg(2)) {
            auto pairs = read_key_values(*options);
            if (!pairs) return base::err(NOT_ALLOWED);
            for (const auto& [key, value] : *pairs) {
                if (!property_allowed(key, value)) return base::err(NOT_ALLOWED);
            }
            // Exactly the pairs checked, whatever libmpv would have made of the original.
            args[first + 2] = write_key_values(*pairs);
        }
    } else if (name == "set") {
        auto property = arg(0);
        if (!property || !property_allowed(*property, arg(1).value_or(""))) {
            return base::err(NOT_ALLOWED);
        }
    } else if (name == "add" || name == "cycle" || name == "multiply") {
        auto property = arg(0);
        if (!property || !property_allowed(*property)) return base::err(NOT_ALLOWED);
    } else if (name == "cycle-values") {
        std::size_t i = arg(0) == "!reverse" ? 1 : 0;
        auto property = arg(i);
        if (!property || !property_allowed(*property)) return base::err(NOT_ALLOWED);
        for (++i; arg(i); ++i) {
            if (!property_allowed(*property, *arg(i))) return base::err(NOT_ALLOWED);
        }
    }
    return args;
}

}  // namespace mpv::filter
