#include "mpv/filter/filter.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>

#include "base/text.h"
#include "url/url.h"

namespace mpv::filter {
namespace {

constexpr Access R = Access::Read;
constexpr Access C = Access::Change;

// Everything the page may change or read. A name that is not here (an alias, an "options/"
// form, a list suffix included) is refused. Nothing here names a file, directory, socket,
// script, program, window, filter graph, output driver or request header, and nothing the page
// reads names a local path but the ones it opened itself.
constexpr Property PROPERTIES[] = {
    // playback
    {"pause", C, "play and pause"},
    {"time-pos", C, "the position, and seeking to one"},
    {"percent-pos", C, "the seek bar"},
    {"chapter", C, "chapter buttons"},
    {"edition", C, "the edition of a file that has several"},
    {"playlist-pos", C, "playlist navigation"},
    {"playlist-pos-1", C, "playlist navigation, counted from 1"},
    {"speed", C, "playback speed"},
    {"loop-file", C, "repeat the file"},
    {"loop-playlist", C, "repeat the playlist"},
    {"ab-loop-a", C, "A-B loop start"},
    {"ab-loop-b", C, "A-B loop end"},
    {"start", C, "where a file starts (a per-file option of loadfile)"},
    {"end", C, "where a file ends"},
    {"force-media-title", C, "the title of a stream the page names itself"},
    // audio
    {"volume", C, "volume"},
    {"mute", C, "mute"},
    {"audio-delay", C, "audio sync"},
    {"aid", C, "audio track choice"},
    {"alang", C, "preferred audio languages"},
    {"audio-device", C, "output device, only one libmpv lists in audio-device-list"},
    // subtitles
    {"sid", C, "subtitle track choice"},
    {"secondary-sid", C, "second subtitle track choice"},
    {"slang", C, "preferred subtitle languages"},
    {"sub-visibility", C, "show and hide subtitles"},
    {"secondary-sub-visibility", C, "show and hide the second subtitles"},
    {"sub-delay", C, "subtitle timing"},
    {"sub-speed", C, "subtitle timing of a file made for another frame rate"},
    {"sub-scale", C, "subtitle size"},
    {"sub-pos", C, "subtitle position"},
    {"sub-font", C, "subtitle font family (a name fontconfig matches)"},
    {"sub-font-size", C, "subtitle size"},
    {"sub-color", C, "subtitle style"},
    {"sub-border-color", C, "subtitle style"},
    {"sub-border-size", C, "subtitle style"},
    {"sub-back-color", C, "subtitle style"},
    {"sub-shadow-color", C, "subtitle style"},
    {"sub-shadow-offset", C, "subtitle style"},
    {"sub-bold", C, "subtitle style"},
    {"sub-italic", C, "subtitle style"},
    {"sub-margin-x", C, "subtitle placement"},
    {"sub-margin-y", C, "subtitle placement"},
    {"sub-align-x", C, "subtitle placement"},
    {"sub-align-y", C, "subtitle placement"},
    {"sub-use-margins", C, "subtitle placement"},
    {"sub-ass-override", C, "whether the page's subtitle style overrides the file's"},
    {"sub-codepage", C, "the text encoding of a subtitle file"},
    {"sub-forced-only", C, "forced subtitles only"},
    // video
    {"vid", C, "video track choice"},
    {"vlang", C, "preferred video languages"},
    {"video-zoom", C, "zoom"},
    {"video-pan-x", C, "pan"},
    {"video-pan-y", C, "pan"},
    {"video-align-x", C, "placement in the video area"},
    {"video-align-y", C, "placement in the video area"},
    {"panscan", C, "crop to fill the video area"},
    {"video-aspect-override", C, "aspect ratio"},
    {"video-rotate", C, "rotation"},
    {"video-unscaled", C, "original size"},
    {"brightness", C, "picture adjustment"},
    {"contrast", C, "picture adjustment"},
    {"saturation", C, "picture adjustment"},
    {"gamma", C, "picture adjustment"},
    {"hue", C, "picture adjustment"},
    {"deinterlace", C, "deinterlacing"},
    {"hwdec", C, "hardware decoding choice (decoder names only)"},

    // playback state a UI shows
    {"duration", R, "length"},
    {"time-remaining", R, "time left"},
    {"playtime-remaining", R, "time left at the current speed"},
    {"playback-time", R, "position"},
    {"time-start", R, "the timestamp the file starts at"},
    {"core-idle", R, "whether playback runs"},
    {"idle-active", R, "nothing loaded"},
    {"eof-reached", R, "the end of the file"},
    {"seeking", R, "a seek in progress"},
    {"seekable", R, "whether the seek bar works"},
    {"partially-seekable", R, "whether the seek bar works within the cache only"},
    {"playback-abort", R, "playback ending"},
    {"mpv-version", R, "the player's version (mpv_init answers it too)"},
    {"vo-configured", R, "whether a video frame can be shown"},
    // network and cache
    {"paused-for-cache", R, "buffering"},
    {"cache-buffering-state", R, "buffering progress"},
    {"cache-speed", R, "download speed"},
    {"demuxer-cache-time", R, "buffered up to"},
    {"demuxer-cache-duration", R, "buffered ahead"},
    {"demuxer-cache-idle", R, "whether the cache still fills"},
    {"demuxer-cache-state", R, "the buffered ranges of the seek bar"},
    {"demuxer-via-network", R, "whether the media streams"},
    {"demuxer-start-time", R, "the timestamp the stream starts at"},
    // video and audio parameters
    {"width", R, "video size"},
    {"height", R, "video size"},
    {"dwidth", R, "video size as displayed"},
    {"dheight", R, "video size as displayed"},
    {"video-params", R, "video format"},
    {"video-out-params", R, "video format as rendered"},
    {"video-dec-params", R, "video format as decoded"},
    {"video-frame-info", R, "the current frame's type"},
    {"video-format", R, "video format"},
    {"video-codec", R, "video codec"},
    {"container-fps", R, "frame rate"},
    {"estimated-vf-fps", R, "frame rate as filtered"},
    {"estimated-frame-count", R, "frame count"},
    {"estimated-frame-number", R, "frame number"},
    {"video-bitrate", R, "bitrate"},
    {"audio-bitrate", R, "bitrate"},
    {"sub-bitrate", R, "bitrate"},
    {"packet-video-bitrate", R, "bitrate"},
    {"packet-audio-bitrate", R, "bitrate"},
    {"packet-sub-bitrate", R, "bitrate"},
    {"audio-params", R, "audio format"},
    {"audio-out-params", R, "audio format as played"},
    {"audio-codec", R, "audio codec"},
    {"audio-codec-name", R, "audio codec"},
    {"hwdec-current", R, "the hardware decoder in use"},
    {"hwdec-interop", R, "the hardware decoding interop loaded"},
    {"frame-drop-count", R, "playback statistics"},
    {"decoder-frame-drop-count", R, "playback statistics"},
    {"vo-delayed-frame-count", R, "playback statistics"},
    {"mistimed-frame-count", R, "playback statistics"},
    {"avsync", R, "playback statistics"},
    {"total-avsync-change", R, "playback statistics"},
    {"display-fps", R, "playback statistics"},
    {"estimated-display-fps", R, "playback statistics"},
    {"audio-device-list", R, "the output devices the page may choose from"},
    {"current-ao", R, "the audio output in use"},
    // the item, its tracks, chapters and metadata
    {"track-list", R, "tracks; external ones name only files the page added"},
    {"current-tracks", R, "the chosen tracks"},
    {"chapter-list", R, "chapters"},
    {"chapters", R, "chapter count"},
    {"edition-list", R, "editions"},
    {"editions", R, "edition count"},
    {"current-edition", R, "the edition playing"},
    {"metadata", R, "tags"},
    {"filtered-metadata", R, "tags"},
    {"chapter-metadata", R, "tags of the chapter"},
    {"media-title", R, "title"},
    {"file-format", R, "container format"},
    {"file-size", R, "size"},
    {"path", R, "the playing item, as the page named it"},
    {"filename", R, "the playing item's last part"},
    {"stream-pos", R, "read position"},
    {"stream-end", R, "stream size"},
    {"playlist", R, "the items the page added (a remote playlist's own entries among them)"},
    {"playlist-count", R, "playlist length"},
    {"playlist-current-pos", R, "playlist position"},
    {"playlist-playing-pos", R, "playlist position"},
    // subtitle text, of sources that passed the source rule
    {"sub-text", R, "subtitles drawn by the page"},
    {"sub-start", R, "subtitle timing"},
    {"sub-end", R, "subtitle timing"},
    {"secondary-sub-text", R, "second subtitles drawn by the page"},
    {"secondary-sub-start", R, "subtitle timing"},
    {"secondary-sub-end", R, "subtitle timing"},
};

constexpr Command COMMANDS[] = {
    {"loadfile", Shape::Load, "open media"},
    {"seek", Shape::Plain, "seek bar and skip buttons"},
    {"revert-seek", Shape::Plain, "undo a seek"},
    {"frame-step", Shape::Plain, "step one frame forward"},
    {"frame-back-step", Shape::Plain, "and back"},
    {"stop", Shape::Plain, "stop playback, keep the core"},
    {"playlist-next", Shape::Plain, "playlist navigation"},
    {"playlist-prev", Shape::Plain, "playlist navigation"},
    {"playlist-play-index", Shape::Plain, "playlist navigation"},
    {"playlist-clear", Shape::Plain, "playlist editing"},
    {"playlist-remove", Shape::Plain, "playlist editing"},
    {"playlist-move", Shape::Plain, "playlist editing"},
    {"playlist-shuffle", Shape::Plain, "playlist editing"},
    {"playlist-unshuffle", Shape::Plain, "playlist editing"},
    {"sub-add", Shape::AddTrack, "an external subtitle track"},
    {"audio-add", Shape::AddTrack, "an external audio track"},
    {"video-add", Shape::AddTrack, "an external video track"},
    {"sub-remove", Shape::Plain, "drop an external track"},
    {"audio-remove", Shape::Plain, "drop an external track"},
    {"video-remove", Shape::Plain, "drop an external track"},
    {"sub-reload", Shape::Plain, "reload an external track from where it came"},
    {"audio-reload", Shape::Plain, "reload an external track from where it came"},
    {"video-reload", Shape::Plain, "reload an external track from where it came"},
    {"rescan-external-files", Shape::Plain, "pick up tracks beside a local file"},
    {"sub-step", Shape::Plain, "subtitle timing"},
    {"sub-seek", Shape::Plain, "seek to the next or previous subtitle"},
    {"set", Shape::Set, "change a property of the table"},
    {"add", Shape::Adjust, "step a property of the table"},
    {"cycle", Shape::Adjust, "step a property of the table"},
    {"multiply", Shape::Adjust, "scale a property of the table"},
    {"cycle-values", Shape::CycleValues, "step a property of the table through given values"},
    {"show-text", Shape::Plain, "a message on the video"},
    {"show-progress", Shape::Plain, "the progress bar on the video"},
};

// Words libmpv reads before a command's name that change only how it reports or runs. Not
// "expand-properties": it would build the checked arguments out of property values.
constexpr std::string_view PREFIXES[] = {
    "no-osd", "osd-auto", "osd-bar", "osd-msg", "osd-msg-bar", "raw", "async", "sync", "repeatable",
};

const Property* find_property(std::string_view name) {
    auto found = std::find_if(std::begin(PROPERTIES), std::end(PROPERTIES),
                              [&](const Property& p) { return p.name == name; });
    return found == std::end(PROPERTIES) ? nullptr : &*found;
}

const Command* find_command(std::string_view name) {
    auto found = std::find_if(std::begin(COMMANDS), std::end(COMMANDS),
                              [&](const Command& c) { return c.name == name; });
    return found == std::end(COMMANDS) ? nullptr : &*found;
}

bool is_prefix(std::string_view word) {
    return std::find(std::begin(PREFIXES), std::end(PREFIXES), word) != std::end(PREFIXES);
}

base::Result<std::string> local_file(std::string path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
        return base::err(NOT_ALLOWED);
    }
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);  // through symbolic links
    if (status.type() == std::filesystem::file_type::not_found) {
        return base::err("mpv: no such file: " + base::quoted(path));
    }
    if (ec || status.type() != std::filesystem::file_type::regular) {
        return base::err("mpv: not a regular file: " + base::quoted(path));
    }
    return path;
}

// RFC 9110's token.
bool is_token(std::string_view name) {
    constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kMarks.find(c) != std::string_view::npos;
    });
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

std::span<const Property> properties() {
    return PROPERTIES;
}

std::span<const Command> commands() {
    return COMMANDS;
}

bool changeable(std::string_view name) {
    const Property* found = find_property(name);
    return found && found->access == Access::Change;
}

bool readable(std::string_view name) {
    return find_property(name.substr(0, name.find('/'))) != nullptr;
}

base::Result<void> value_allowed(std::string_view name, std::string_view value,
                                 const Context& context) {
    if (!changeable(name)) return base::err(NOT_ALLOWED);
    // alsa-lib reads a device name as a plug-in definition, whose "file" plug-in pipes into a
    // program: only the names libmpv offers itself.
    if (name == "audio-device") {
        const auto devices =
            context.audio_devices ? context.audio_devices() : std::vector<std::string>{};
        if (std::find(devices.begin(), devices.end(), value) == devices.end()) {
            return base::err(NOT_ALLOWED);
        }
    }
    return {};
}

base::Result<void> set_allowed(std::string_view name, const json::Value& value,
                               const Context& context) {
    if (!changeable(name)) return base::err(NOT_ALLOWED);
    if (name == "audio-device") {
        if (!value.is_string()) return base::err(NOT_ALLOWED);
        return value_allowed(name, value.get_ref<const std::string&>(), context);
    }
    return {};
}

base::Result<std::string> source(std::string_view text, Sources sources) {
    const bool local = sources == Sources::WebAndLocalFiles;
    if (local && !text.empty() && text.front() == '/') return local_file(std::string(text));
    auto parsed = url::parse(text);
    if (!parsed) return base::err(NOT_ALLOWED);
    // libmpv reads the serialisation exactly as it was checked: no protocol prefix, stray
    // white space or second scheme survives it.
    if (parsed->scheme == "http" || parsed->scheme == "https") return parsed->href();
    if (local && parsed->scheme == "file" && (!parsed->host || parsed->host->empty()) &&
        !parsed->query && !parsed->fragment) {
        return local_file(url::percent_decode(parsed->path));
    }
    return base::err(NOT_ALLOWED);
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

base::Result<std::vector<std::string>> command_allowed(std::vector<std::string> args,
                                                       const Context& context) {
    std::size_t at = 0;
    while (at < args.size() && is_prefix(args[at])) ++at;
    if (at >= args.size()) return base::err(NOT_ALLOWED);
    const Command* command = find_command(args[at]);
    if (!command) return base::err(NOT_ALLOWED);
    const std::size_t first = at + 1;  // the command's first argument
    auto arg = [&](std::size_t i) -> std::string* {
        return first + i < args.size() ? &args[first + i] : nullptr;
    };

    switch (command->shape) {
        case Shape::Plain:
            break;
        case Shape::Load:
        case Shape::AddTrack: {
            std::string* url = arg(0);
            if (!url) break;  // libmpv refuses it
            auto checked = source(*url, context.sources);
            if (!checked) return std::move(checked).take_error();
            *url = std::move(*checked);
            std::string* options = command->shape == Shape::Load ? arg(2) : nullptr;
            if (!options) break;
            auto pairs = read_key_values(*options);
            if (!pairs) return base::err(NOT_ALLOWED);
            for (const auto& [key, value] : *pairs) {
                if (auto allowed = value_allowed(key, value, context); !allowed) {
                    return std::move(allowed).take_error();
                }
            }
            // Exactly the pairs checked, whatever libmpv would have made of the original.
            *options = write_key_values(*pairs);
            break;
        }
        case Shape::Set: {
            const std::string* property = arg(0);
            const std::string* value = arg(1);
            if (!property) return base::err(NOT_ALLOWED);
            if (auto allowed = value_allowed(*property, value ? *value : "", context); !allowed) {
                return std::move(allowed).take_error();
            }
            break;
        }
        case Shape::Adjust: {
            const std::string* property = arg(0);
            if (!property || !changeable(*property)) return base::err(NOT_ALLOWED);
            break;
        }
        case Shape::CycleValues: {
            std::size_t i = arg(0) && *arg(0) == "!reverse" ? 1 : 0;
            const std::string* property = arg(i);
            if (!property || !changeable(*property)) return base::err(NOT_ALLOWED);
            for (++i; arg(i); ++i) {
                if (auto allowed = value_allowed(*property, *arg(i), context); !allowed) {
                    return std::move(allowed).take_error();
                }
            }
            break;
        }
    }
    return args;
}

base::Result<void> headers_allowed(const std::map<std::string, std::string>& headers) {
    for (const auto& [name, value] : headers) {
        if (!is_token(name)) {
            return base::err("mpv: the header name " + base::quoted(name) +
                             " is not an HTTP token");
        }
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            return base::err("mpv: the value of the header " + name +
                             " holds a line break or a NUL");
        }
    }
    return {};
}

}  // namespace mpv::filter
