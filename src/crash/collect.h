#pragma once

// The collection of dead runs: at start, before this run's capture, marker and handlers exist,
// every run-<pid>.json whose run is dead becomes a stored crash record (or a note for a run that
// was terminated or quit normally), and the run's files go.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash/record/redact.h"

namespace crash {

// The files a run keeps in the crash directory, after "run-<pid>": the marker first. ".unsaved"
// marks a run whose record could not be stored once; the next start tries once more.
inline constexpr std::array<std::string_view, 6> RUN_FILE_SUFFIXES = {
    ".json", ".raw", ".panic.json", ".images", ".memory.json", ".unsaved"};

// Size limits of the files a dead run left; a larger file counts as unreadable.
inline constexpr std::size_t MARKER_LIMIT = 1u << 20;
inline constexpr std::size_t PANIC_LIMIT = 4u << 20;
inline constexpr std::size_t MEMORY_LIMIT = 4u << 20;
inline constexpr std::size_t RAW_LIMIT = 4u << 20;  // a memory map copy stops after 1 MiB
inline constexpr std::size_t IMAGES_LIMIT = 4u << 20;
// The part of desktop.log and desktop.log.1 that is read for a log tail.
inline constexpr std::uint64_t LOG_READ_LIMIT = 16u << 20;

// "run-{pid}{suffix}" in `crash_dir`.
std::filesystem::path run_file(const std::filesystem::path& crash_dir, std::uint32_t pid,
                               std::string_view suffix);

// The pid of a marker's file name: "run-", an optional "+" and decimal digits within 32 bits,
// ".json". So "run-17.panic.json" is no marker.
std::optional<std::uint32_t> marker_pid(std::string_view file_name);

// Collects every dead run of `crash_dir` (another boot, this process's own pid, or a pid that is
// no live process of this program) into `records_dir` and returns the notes, in the order they
// arose; prints nothing. `log_file` is desktop.log, which still ends with the previous runs'
// output. A record that cannot be stored keeps its run's files for one more start.
std::vector<std::string> collect_previous(const std::filesystem::path& crash_dir,
                                          const std::filesystem::path& records_dir,
                                          const std::filesystem::path& log_file, std::uint32_t pid,
                                          const record::Scrubber& scrubber);

}  // namespace crash
