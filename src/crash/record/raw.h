#pragma once

// Reading what a dead run left as text: its raw record (the sections the signal handlers, the exit
// hook and the clean exit after a panic wrote, crash/unix/signals.h) and its part of desktop.log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crash/record/redact.h"

namespace crash::record {

// Lines of a log tail a record keeps.
inline constexpr std::size_t LOG_TAIL_LINES = 200;

struct RawSection {
    std::string kind;                                         // after "kind=", trimmed
    std::vector<std::pair<std::string, std::string>> fields;  // in file order; keys may repeat
    std::vector<std::uint64_t> frames;                        // the "frame=" lines
    std::string maps;  // every line after "maps", each with "\n"

    // The value of the first field named `key`.
    const std::string* field(std::string_view key) const;
};

// Lines split at "\n", a "\r" before it dropped; a last line without "\n" counts too.
std::vector<std::string_view> split_lines(std::string_view text);

// The sections in file order. A "kind=" line always opens a new section, also inside a memory
// map (a map copied without its final newline swallows the next section's first line).
std::vector<RawSection> parse_raw(std::string_view text);

// The section that decides how the run ended: the highest ranked ("signal" 4, "exit" 3,
// "terminated" 2, "clean_exit" 1; other kinds none), the last of equals; null when none ranks.
const RawSection* worst(const std::vector<RawSection>& sections);

// A dead run's log: its lines, or a note saying why there are none.
struct LogTail {
    std::vector<std::string> lines;
    std::optional<std::string> note;
};

// From the run's last start line ("mirn: desktop run started pid={pid} ") in `current`, else in
// `rotated` followed by all of `current`, to the end: the last 200 lines, each redacted.
LogTail log_tail(const std::optional<std::string>& current,
                 const std::optional<std::string>& rotated, std::uint32_t pid,
                 const Scrubber& scrubber);

}  // namespace crash::record
