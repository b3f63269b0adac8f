#pragma once

// Time texts, record ids and the atomic replacement through which every JSON file of the crash
// records is written.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace crash::record {

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_now();

// "YYYY-MM-DDTHH:MM:SSZ" in UTC (the year in at least four digits).
std::string rfc3339(std::uint64_t unix_seconds);

// The time text without its punctuation, "-" and the pid: "20231114T221320Z-42".
std::string record_id(std::uint64_t unix_seconds, std::uint32_t pid);

// Creates `dir` and its missing parents, each new one with mode 0700 (the crash files hold text
// as it was captured); existing ones are left as they are. The error is the system's text.
base::Result<void> create_private_dirs(const std::filesystem::path& dir);

// Replaces `file` with `bytes` in one step (base::write_file_atomic). Crash files hold text as it
// was captured, before any redaction, so they are the owner's only (0600).
base::Result<void> write_atomic(const std::filesystem::path& file, std::string_view bytes);

}  // namespace crash::record
