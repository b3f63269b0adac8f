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
constexpr Access RB = Access::ReadBundled;
constexpr Access C = Access::Change;

// Everything the page may change or read. A name that is not here (an alias, an "options/"
// form, a list suffix included) is refused. Nothing here names a file, directory, socket,
// script, program, window, filter graph, output driver or request header, and nothing the page
// reads names a local path but the ones it opened itself.
//
// Nothing a server's page could not read itself comes back through the player. It may name any
// http(s) URL, and libmpv reads the answer where a browser would not let the page read it: on
// another origin, behind a redirect of its own server, on a router or a service of 127.0.0.1. So
// no text out of a body that libmpv fetched reaches a server's page:
// - A playlist that libmpv reads itself (an m3u or pls body, any text under an .m3u name) is not
//   played: the player takes its entries out before the next file starts, so none becomes a
//   request, the current item, a "path", "filename" or "media-title", and "playlist" shows only
//   the entries the page added (`playlist_view`). HLS and DASH are libavformat's streams, not
//   playlists of libmpv, and play.
// - Subtitle text (the ReadBundled rows) stays on the video: any body libmpv fetched can be read
//   as cues, through a redirect or another file's reference as well as by its own URL.
// - Log messages reach it at warn and above, without their text from the first URL on
//   (`log_text`): a failed request names the URL, which may be a line of a fetched body.
// The embedded page reads all of it: its user types what it opens.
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
    {"playlist", R, "the items the page added (only those, for a server's page)"},
    {"playlist-count", R, "playlist length"},
    {"playlist-current-pos", R, "playlist position"},
    {"playlist-playing-pos", R, "playlist position"},
    // subtitle text and its timing, read out of the subtitle's body: the embedded page's only
    {"sub-text", RB, "subtitles drawn by the page"},
    {"sub-start", RB, "subtitle timing"},
    {"sub-end", RB, "subtitle timing"},
    {"secondary-sub-text", RB, "second subtitles drawn by the page"},
    {"secondary-sub-start", RB, "subtitle timing"},
    {"secondary-sub-end", RB, "subtitle timing"},
};

// How long a text from the page may be where libmpv uses it. Each is far beyond what a UI sends,
// and the worst call within them keeps libmpv answering (bench/page_limits_bench.cpp).
constexpr Limit LIMITS[] = {
    {Use::OsdText, 1024,
     "libass lays the message out on the render thread, which holds libmpv's OSD lock against "
     "the core: 16 KiB of combining marks held the core for half a second, 15 MiB of words for "
     "half "
     "a minute; 1 KiB is a dozen lines over the video"},
    {Use::Title, 1024,
     "a title a UI shows is one line; it comes back to the page in media-title and track-list"},
    {Use::Value, 1024,
     "the longest values the table takes are lists of languages and font names; a list of a "
     "million languages held the core for three seconds"},
    {Use::Name, 256,
     "the table's names with a sub-property (track-list/N/...) are a few dozen bytes; libmpv keeps "
     "every observed name"},
    {Use::Url, 4096,
     "libavformat asks for at most 4095 bytes of path and cuts a longer one, so it would fetch "
     "another resource; PATH_MAX is as long"},
    {Use::LoadOptions, 4096, "a title and a few values; libmpv parses every pair on its core"},
    {Use::HeaderName, 256, "header names are tokens of a few dozen bytes"},
    {Use::Headers, 3584,
     "libavformat writes the request line and every header into one 8 KiB buffer and refuses a "
     "longer request (\"overlong headers\"): beside the longest URL and its own lines, this is "
     "what fits"},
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

base::Error too_long(Use use, std::string_view what) {
    return base::err("mpv: " + std::string(what) + " is longer than " + std::to_string(limit(use)) +
                     " bytes");
}

// "mpv: {what} is longer than {N} bytes" when `text` is over the limit of `use`.
base::Result<void> within(std::string_view text, Use use, std::string_view what) {
    if (text.size() <= limit(use)) return {};
    return too_long(use, what);
}

// The use of a value given to `property`, and how its error names it.
Use value_use(std::string_view property) {
    return property == "force-media-title" ? Use::Title : Use::Value;
}
std::string value_what(std::string_view property) {
    return (value_use(property) == Use::Title ? "the title for " : "the value for ") +
           std::string(property);
}

// The bytes of `value`'s texts, keys and scalars (one each) and of its items (one each), counted
// until `limit` is passed: what a JSON value weighs without writing it out.
std::size_t weight(const json::Value& value, std::size_t limit) {
    if (value.is_string()) return value.get_ref<const std::string&>().size();
    if (!value.is_structured()) return 1;
    std::size_t total = 0;
    for (auto it = value.begin(); it != value.end() && total <= limit; ++it) {
        if (value.is_object()) total += it.key().size();
        total += 1 + weight(it.value(), limit - std::min(total, limit));
    }
    return total;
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

std::span<const Limit> limits() {
    return LIMITS;
}

std::size_t limit(Use use) {
    for (const Limit& row : LIMITS) {
        if (row.use == use) return row.bytes;
    }
    return 0;
}

bool changeable(std::string_view name) {
    const Property* found = find_property(name);
    return found && found->access == Access::Change;
}

bool readable(std::string_view name, Sources sources) {
    const Property* found = find_property(name.substr(0, name.find('/')));
    if (!found) return false;
    return found->access != Access::ReadBundled || sources == Sources::WebAndLocalFiles;
}

base::Result<void> read_allowed(std::string_view name, Sources sources) {
    if (auto fits = within(name, Use::Name, "the property name"); !fits) return fits;
    if (!readable(name, sources)) return base::err(NOT_ALLOWED);
    return {};
}

base::Result<void> read_allowed(const std::vector<std::string>& names, Sources sources) {
    if (names.size() > MAX_LIST) {
        return base::err("mpv: at most " + std::to_string(MAX_LIST) + " names at once");
    }
    for (const std::string& name : names) {
        if (auto allowed = read_allowed(name, sources); !allowed) return allowed;
    }
    return {};
}

base::Result<void> value_allowed(std::string_view name, std::string_view value,
                                 const Context& context) {
    if (!changeable(name)) return base::err(NOT_ALLOWED);
    if (auto fits = within(value, value_use(name), value_what(name)); !fits) return fits;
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
    if (value.is_string()) return value_allowed(name, value.get_ref<const std::string&>(), context);
    if (name == "audio-device") return base::err(NOT_ALLOWED);
    const std::size_t bytes = limit(value_use(name));
    if (weight(value, bytes) > bytes) return too_long(value_use(name), value_what(name));
    return {};
}

base::Result<std::string> source(std::string_view text, Sources sources) {
    if (auto fits = within(text, Use::Url, "the URL"); !fits) return std::move(fits).take_error();
    const bool local = sources == Sources::WebAndLocalFiles;
    if (local && !text.empty() && text.front() == '/') return local_file(std::string(text));
    auto parsed = url::parse(text);
    if (!parsed) return base::err(NOT_ALLOWED);
    // libmpv reads the serialisation exactly as it was checked: no protocol prefix, stray
    // white space or second scheme survives it.
    if (parsed->scheme == "http" || parsed->scheme == "https") {
        std::string href = parsed->href();
        // Percent-encoding may have made it longer.
        if (auto fits = within(href, Use::Url, "the URL"); !fits) {
            return std::move(fits).take_error();
        }
        return href;
    }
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

std::string_view command_name(const std::vector<std::string>& args) {
    for (const std::string& word : args) {
        if (!is_prefix(word)) return word;
    }
    return {};
}

base::Result<std::vector<std::string>> command_allowed(std::vector<std::string> args,
                                                       const Context& context) {
    if (args.size() > MAX_LIST) {
        return base::err("mpv: a command has at most " + std::to_string(MAX_LIST) + " words");
    }
    std::size_t at = 0;
    while (at < args.size() && is_prefix(args[at])) ++at;
    if (at >= args.size()) return base::err(NOT_ALLOWED);
    const Command* command = find_command(args[at]);
    if (!command) return base::err(NOT_ALLOWED);
    const std::string name(command->name);
    const std::size_t first = at + 1;  // the command's first argument
    auto arg = [&](std::size_t i) -> std::string* {
        return first + i < args.size() ? &args[first + i] : nullptr;
    };

    // Every argument within the limit of its use, before anything reads it. The sources and the
    // values of a property are measured where they are checked.
    const std::size_t cycled = arg(0) && *arg(0) == "!reverse" ? 1 : 0;  // cycle-values' property
    for (std::size_t i = 0; arg(i); ++i) {
        const bool checked_there =
            (i == 0 && (command->shape == Shape::Load || command->shape == Shape::AddTrack)) ||
            (i == 1 && command->shape == Shape::Set) ||
            (i > cycled && command->shape == Shape::CycleValues);
        if (checked_there) continue;
        base::Result<void> fits;
        if (name == "show-text" && i == 0) {
            fits = within(*arg(i), Use::OsdText, "the text for show-text");
        } else if (command->shape == Shape::Load && i == 2) {
            fits = within(*arg(i), Use::LoadOptions, "the option list for loadfile");
        } else if (command->shape == Shape::AddTrack && i == 2) {
            fits = within(*arg(i), Use::Title, "the title for " + name);
        } else {
            fits = within(*arg(i), Use::Value, "an argument for " + name);
        }
        if (!fits) return std::move(fits).take_error();
    }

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
            std::size_t i = cycled;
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
    // loadfile returns at once either way; run in sync it answers the entry it added, which the
    // player keeps as the page's own.
    if (command->shape == Shape::Load) {
        args.erase(
            std::remove(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(at), "async"),
            args.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return args;
}

base::Result<void> headers_allowed(const std::map<std::string, std::string>& headers) {
    std::size_t block = 0;
    for (const auto& [name, value] : headers) {
        if (auto fits = within(name, Use::HeaderName, "a header name"); !fits) return fits;
        block += name.size() + value.size() + 4;  // "Name: value" and CRLF
        if (block > limit(Use::Headers)) return too_long(Use::Headers, "the request header block");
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

bool is_playlist(std::string_view name) {
    return name == "playlist" || name.starts_with("playlist/");
}

std::optional<json::Value> playlist_view(std::string_view name, const json::Value& playlist,
                                         const std::function<bool(std::int64_t)>& own) {
    json::Value entries = json::Value::array();
    if (playlist.is_array()) {
        for (const json::Value& entry : playlist) {
            if (!entry.is_object() || !entry.contains("id")) continue;
            const json::Value& id = entry["id"];
            if (id.is_number_integer() && own(id.get<std::int64_t>())) entries.push_back(entry);
        }
    }
    if (name == "playlist") return entries;
    std::string_view rest = name.substr(std::string_view("playlist/").size());
    if (rest == "count") return entries.size();
    const std::size_t slash = rest.find('/');
    const std::string_view index = rest.substr(0, slash);
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), n);
    if (index.empty() || ec != std::errc() || end != index.data() + index.size() ||
        n >= entries.size()) {
        return std::nullopt;
    }
    const json::Value& entry = entries[n];
    if (slash == std::string_view::npos) return entry;
    const std::string key(rest.substr(slash + 1));
    // libmpv answers false for the flags it leaves out of the entry.
    if (key == "current" || key == "playing") return entry.value(key, false);
    if (!entry.contains(key)) return std::nullopt;
    return entry[key];
}

std::optional<std::string> log_text(std::string_view level, std::string_view text,
                                    Sources sources) {
    if (sources == Sources::WebAndLocalFiles) return std::string(text);
    if (level != "fatal" && level != "error" && level != "warn") return std::nullopt;
    // A URL begins with its scheme: a letter, then letters, digits, "+", "-" and ".", then "://".
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto scheme_char = [&](char c) {
        return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    };
    for (std::size_t at = text.find("://"); at != std::string_view::npos;
         at = text.find("://", at + 1)) {
        std::size_t begin = at;
        while (begin > 0 && scheme_char(text[begin - 1])) --begin;
        while (begin < at && !letter(text[begin])) ++begin;
        if (begin < at) return std::string(text.substr(0, begin)) + "<URL>";
    }
    return std::string(text);
}

}  // namespace mpv::filter
