#pragma once

// What the page may ask of libmpv, and what it hears back. The page may be any remote web UI, so
// everything it names is checked against allow-lists before libmpv sees it: the player-control
// commands a media UI needs, the properties it may change and read (one table, each row with its
// reason), the media sources it may open and the request headers it may send; every text it
// passes is bounded by its use (one table of limits). What libmpv tells a server's page carries
// nothing libmpv read out of a body it fetched (the rule beside the property table). Policy
// refusals answer NOT_ALLOWED. No libmpv here: what the checks need of the moment (the audio
// devices libmpv lists, the playlist entries the page added) comes from the caller.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/json.h"

namespace mpv::filter {

inline constexpr char NOT_ALLOWED[] = "mpv: not allowed from the page";

// What the page may do with a property. Change includes reading it; ReadBundled is reading by the
// embedded page only.
enum class Access { Read, ReadBundled, Change };

struct Property {
    std::string_view name;
    Access access;
    std::string_view reason;
};

// How a command's arguments are checked.
enum class Shape {
    Plain,        // nothing the page names reaches a file, a property or a source
    Load,         // source, flags, per-file options
    AddTrack,     // source, flags, title, language
    Set,          // property, value
    Adjust,       // property, step or direction
    CycleValues,  // ["!reverse"], property, values...
};

struct Command {
    std::string_view name;
    Shape shape;
    std::string_view reason;
};

// What a text from the page is used for; each use has its limit in bytes.
enum class Use {
    OsdText,      // the message of show-text
    Title,        // force-media-title, the title of an added track
    Value,        // any other option or property value, any other command argument
    Name,         // a property name to read or observe
    Url,          // a media source
    LoadOptions,  // loadfile's per-file options, all of them
    HeaderName,   // a request header's name
    Headers,      // the request headers together, as sent
};

struct Limit {
    Use use;
    std::size_t bytes;
    std::string_view reason;
};

// At most this many texts in one list from the page: a command with its arguments, the names of
// one observe. libmpv takes each command and each observed name on its core thread, and the
// player slot stays held meanwhile: a million of them held both for seconds.
inline constexpr std::size_t MAX_LIST = 64;

// The tables, for their tests.
std::span<const Property> properties();
std::span<const Command> commands();
std::span<const Limit> limits();
std::size_t limit(Use use);

// Which page this is, and so which media sources it may open: a server's page opens web URLs
// only; the embedded bundle, where the user types the path into our own page, also local regular
// files, and it reads what the player reads out of them.
enum class Sources { Web, WebAndLocalFiles };

// What a check needs of this moment.
struct Context {
    Sources sources = Sources::Web;
    // The names libmpv lists in "audio-device-list" now; asked only when a value names a device.
    std::function<std::vector<std::string>()> audio_devices;
};

// An exact name of the table (no "options/" forms, aliases or list suffixes).
bool changeable(std::string_view name);
// A property this page may read, or a sub-property of one ("track-list/0/lang").
bool readable(std::string_view name, Sources sources);
// `readable`, for a name within its limit; the names of one call at most MAX_LIST.
base::Result<void> read_allowed(std::string_view name, Sources sources);
base::Result<void> read_allowed(const std::vector<std::string>& names, Sources sources);

// A text value the page gives a changeable property.
base::Result<void> value_allowed(std::string_view name, std::string_view value,
                                 const Context& context);
// `mpv_set_property`: a changeable property and a value it may take.
base::Result<void> set_allowed(std::string_view name, const json::Value& value,
                               const Context& context);

// A media source as it goes to libmpv: an http or https URL (re-serialised as parsed), or, with
// local files allowed, the absolute path of a regular file (given as such or as a file URL), in
// either form within the URL limit. NOT_ALLOWED for anything else; a local path that names no
// regular file says so.
base::Result<std::string> source(std::string_view text, Sources sources);

// `args` as it may go to libmpv: an allowed command (after the harmless prefixes libmpv reads
// before the name) whose sources, properties and values pass; sources and `loadfile`'s options
// come back rewritten in a form libmpv reads exactly as they were checked (and loadfile without
// "async", so that it answers the entry it added). NOT_ALLOWED otherwise; a text over its limit,
// or more than MAX_LIST words, says so.
base::Result<std::vector<std::string>> command_allowed(std::vector<std::string> args,
                                                       const Context& context);

// The command's name in `args`, after the prefixes libmpv reads before it; empty when none.
std::string_view command_name(const std::vector<std::string>& args);

// Request headers for the media: names that are HTTP tokens, values without CR, LF or NUL, all of
// them within their limits.
base::Result<void> headers_allowed(const std::map<std::string, std::string>& headers);

// "playlist", or one of its sub-properties.
bool is_playlist(std::string_view name);
// What a server's page reads of `name` ("playlist", "playlist/count", "playlist/N" and
// "playlist/N/{key}") in libmpv's `playlist`: the entries whose "id" `own` accepts, counted
// from 0 among themselves. None when that view has no such item.
std::optional<json::Value> playlist_view(std::string_view name, const json::Value& playlist,
                                         const std::function<bool(std::int64_t)>& own);

// The text of a libmpv log message as this page hears it: a server's page hears warnings and
// errors only, and nothing of a line from its first URL on; none when it hears nothing of it.
std::optional<std::string> log_text(std::string_view level, std::string_view text, Sources sources);

// libmpv's key=value list (`loadfile`'s options) read as libmpv reads it: each key and value
// plain, "quoted", [bracketed] or %length%-prefixed, pairs separated by "," (or ":" after a
// quoted value). None when libmpv would refuse it.
std::optional<std::vector<std::pair<std::string, std::string>>> read_key_values(
    std::string_view text);
// The pairs written back with every key and value %length%-prefixed.
std::string write_key_values(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace mpv::filter
