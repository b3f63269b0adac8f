#pragma once

// Turning what one dead run left behind into its crash record, or into a one-line note for a run
// that was terminated or quit normally. Pure: the collection reads the files and asks the system
// beforehand.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "crash/memory/memory.h"
#include "crash/record/formats.h"
#include "crash/record/raw.h"
#include "crash/record/redact.h"
#include "crash/records/crash_record.h"

namespace crash::record {

// The compact size a record is trimmed to.
inline constexpr std::size_t RECORD_CAP = 98304;
// Backtrace entries a record that cannot be trimmed further keeps.
inline constexpr std::size_t LAST_RESORT_FRAMES = 16;

// The fixed reasons of the ends nothing recorded.
inline constexpr std::string_view UNCLEAN_TEXT =
    "The app stopped without quitting and without a crash it could record: it was killed "
    "(SIGKILL, out of memory), the machine lost power, or a library ended the process directly "
    "(a Wayland protocol error does this). The log tail normally says which.";
inline constexpr std::string_view EXIT_TEXT =
    "The process called exit() outside the app's own quit path, usually a library giving up (an "
    "X11 I/O error, for example). The log tail normally names it.";
inline constexpr std::string_view TRIMMED_NOTE = "trimmed to fit the record size cap";

// Everything known about one dead run.
struct RunTraces {
    std::optional<std::uint64_t> occurred_unix;  // the newest trace the run left itself
    LogTail log;
    std::optional<memory::MemoryHistory> memory;
    std::optional<PanicInfo> panic;
    const RunMarker* marker = nullptr;
    std::string_view raw;     // the raw record, empty when none
    std::string_view images;  // the image list, empty when none
    std::uint64_t now_unix = 0;
    std::uint64_t page_size = 4096;
};

// The record of the run (redacted, its compact form at most 98304 bytes unless nothing is left
// to trim), or the note for a run that was terminated or quit normally.
std::variant<CrashRecord, std::string> build_record(const RunTraces& traces,
                                                    const Scrubber& scrubber);

}  // namespace crash::record
