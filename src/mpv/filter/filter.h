#pragma once

// What the page may ask of libmpv. The page may be any remote web UI, so `mpv_command` takes only
// the player-control commands a media UI needs, and every property the page names (through the
// property commands, `loadfile`'s per-file options or `mpv_set_property`) goes through one filter
// that refuses what opens files, sockets, scripts, programs or windows. Refusals all answer
// NOT_ALLOWED. No libmpv here: the rules are plain text, checked before libmpv is called.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace mpv::filter {

inline constexpr char NOT_ALLOWED[] = "mpv: not allowed from the page";

// The property (or option) the page may set. Reaches through libmpv's other names for the same
// option: the "options/" and "file-local-options/" prefixes and the list-option suffixes
// ("-append", "-add", "-set", "-remove", ...).
bool property_allowed(std::string_view name, std::optional<std::string_view> value = std::nullopt);

// `args` as it may go to libmpv: an allowed command (after the harmless prefixes libmpv reads
// before the name) whose property arguments pass the filter; `loadfile`'s options come back
// rewritten in a form libmpv reads exactly as they were checked. NOT_ALLOWED otherwise.
base::Result<std::vector<std::string>> command_allowed(std::vector<std::string> args);

// libmpv's key=value list (`loadfile`'s options) read as libmpv reads it: each key and value
// plain, "quoted", [bracketed] or %length%-prefixed, pairs separated by "," (or ":" after a
// quoted value). None when libmpv would refuse it.
std::optional<std::vector<std::pair<std::string, std::string>>> read_key_values(
    std::string_view text);
// The pairs written back with every key and value %length%-prefixed.
std::string write_key_values(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace mpv::filter
