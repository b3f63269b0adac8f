#pragma once

// What the page may ask of libmpv. The page may be any remote web UI, so everything it names is
// checked against allow-lists before libmpv sees it: the player-control commands a media UI
// needs, the properties it may change and read (one table, each row with its reason), the media
// sources it may open and the request headers it may send. Policy refusals answer NOT_ALLOWED.
// No libmpv here: what the checks need of the moment (the audio devices libmpv lists) comes from
// the caller.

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

// What the page may do with a property. Change includes reading it.
enum class Access { Read, Change };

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

// The tables, for their tests.
std::span<const Property> properties();
std::span<const Command> commands();

// Which media sources the page may open: web URLs only, or (the embedded bundle, where the user
// types the path into our own page) also local regular files.
enum class Sources { Web, WebAndLocalFiles };

// What a check needs of this moment.
struct Context {
    Sources sources = Sources::Web;
    // The names libmpv lists in "audio-device-list" now; asked only when a value names a device.
    std::function<std::vector<std::string>()> audio_devices;
};

// An exact name of the table (no "options/" forms, aliases or list suffixes).
bool changeable(std::string_view name);
// A readable property, or a sub-property of one ("track-list/0/lang").
bool readable(std::string_view name);

// A text value the page gives a changeable property.
base::Result<void> value_allowed(std::string_view name, std::string_view value,
                                 const Context& context);
// `mpv_set_property`: a changeable property and a value it may take.
base::Result<void> set_allowed(std::string_view name, const json::Value& value,
                               const Context& context);

// A media source as it goes to libmpv: an http or https URL (re-serialised as parsed), or, with
// local files allowed, the absolute path of a regular file (given as such or as a file URL).
// NOT_ALLOWED for anything else; a local path that names no regular file says so.
base::Result<std::string> source(std::string_view text, Sources sources);

// `args` as it may go to libmpv: an allowed command (after the harmless prefixes libmpv reads
// before the name) whose sources, properties and values pass; sources and `loadfile`'s options
// come back rewritten in a form libmpv reads exactly as they were checked. NOT_ALLOWED otherwise.
base::Result<std::vector<std::string>> command_allowed(std::vector<std::string> args,
                                                       const Context& context);

// Request headers for the media: names that are HTTP tokens, values without CR, LF or NUL.
base::Result<void> headers_allowed(const std::map<std::string, std::string>& headers);

// libmpv's key=value list (`loadfile`'s options) read as libmpv reads it: each key and value
// plain, "quoted", [bracketed] or %length%-prefixed, pairs separated by "," (or ":" after a
// quoted value). None when libmpv would refuse it.
std::optional<std::vector<std::pair<std::string, std::string>>> read_key_values(
    std::string_view text);
// The pairs written back with every key and value %length%-prefixed.
std::string write_key_values(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace mpv::filter
