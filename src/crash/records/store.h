#pragma once

// The stored crash records: records/<id>.json in the crash directory, pretty JSON, the newest five
// by file name kept. Only files whose extension is exactly "json" are listed, counted and removed;
// a temporary file or anything else there is left alone.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "crash/records/crash_record.h"

namespace crash::record {

inline constexpr std::size_t KEPT_RECORDS = 5;
// A record file larger than this is not read (the size cap keeps records far below it).
inline constexpr std::size_t RECORD_FILE_LIMIT = 16u << 20;

// Writes records/<id>.json (creating the directory, 0700, when missing), then rotates.
base::Result<void> store_record(const std::filesystem::path& dir, const CrashRecord& record);
// Deletes the records whose names sort lowest until five remain.
void rotate(const std::filesystem::path& dir);
// Every readable record, newest (highest id) first; unreadable files are skipped and left.
std::vector<CrashRecord> load_records(const std::filesystem::path& dir);
// Stamps each named pending record with the time text of `now_unix` and rewrites it; the number
// marked. Ids other than ASCII letters, digits and "-" name nothing. Calls take turns, so a
// record is counted by one call only.
std::size_t mark_sent(const std::filesystem::path& dir, const std::vector<std::string>& ids,
                      std::uint64_t now_unix);

}  // namespace crash::record
