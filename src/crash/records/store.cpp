/*
 * Keeps each crash record in a JSON file named after its id. store_record writes a file and then
 * rotates the directory, load_records reads back what is there, and mark_sent rewrites a file with
 * its sending time. Nothing is cached between calls, so the files are the shared state. Names and
 * ids are compared as text, so the order by age depends on ids that sort by time.
 */
#include "crash/records/store.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "base/file.h"
#include "base/immortal.h"
#include "crash/record/files.h"

namespace crash::record {
namespace {

// The record files of `dir` ("*.json"), in listing order; none when it cannot be listed.
std::vector<std::filesystem::path> record_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    std::filesystem::directory_iterator it(dir, error);
    if (error) return files;
    for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        // A listing that fails midway keeps the files found so far.
        if (error) break;
        const auto& path = it->path();
        if (path.extension() == ".json") files.push_back(path);
    }
    return files;
}

// The id becomes part of a path, so "/" and "." are refused: "../x" would name a file outside the
// directory.
bool valid_id(const std::string& id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-';
    });
}

base::Result<CrashRecord> read_record_at(const std::filesystem::path& file) {
    // Regular files only, opened without waiting: a FIFO named like a record must not hang the
    // page's command.
    auto bytes = base::read_small_file(file, RECORD_FILE_LIMIT);
    if (!bytes) return std::move(bytes).take_error();
    return read_record_file(*bytes);
}

}  // namespace

base::Result<void> store_record(const std::filesystem::path& dir, const CrashRecord& record) {
    if (auto created = create_private_dirs(dir); !created) return created;
    auto bytes = write_record_file(record);
    if (!bytes) return std::move(bytes).take_error();
    if (auto written = write_atomic(dir / (record.id + ".json"), *bytes); !written) return written;
    // Rotation follows the write so that the new file is counted, and a failed removal does not
    // reach the caller.
    rotate(dir);
    return {};
}

void rotate(const std::filesystem::path& dir) {
    auto files = record_files(dir);
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return a.filename().string() < b.filename().string();
    });
    // Adding on the left avoids an unsigned size - 5 that would wrap for a short list: of 7 files
    // the first two go, of 3 none.
    for (std::size_t i = 0; i + KEPT_RECORDS < files.size(); ++i) {
        std::error_code ignored;
        std::filesystem::remove(files[i], ignored);
    }
}

std::vector<CrashRecord> load_records(const std::filesystem::path& dir) {
    std::vector<CrashRecord> records;
    for (const auto& file : record_files(dir)) {
        if (auto record = read_record_at(file)) records.push_back(std::move(*record));
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const CrashRecord& a, const CrashRecord& b) { return a.id > b.id; });
    return records;
}

std::size_t mark_sent(const std::filesystem::path& dir, const std::vector<std::string>& ids,
                      std::uint64_t now_unix) {
    if (ids.empty()) return 0;
    // Two page calls naming one record would otherwise both find it pending and both count it.
    static base::Immortal<std::mutex> turn;
    // The lock spans reading, checking and writing. An id repeated within one call also counts
    // once, as the second read finds sent_at set.
    std::lock_guard lock(*turn);
    std::string at = rfc3339(now_unix);
    std::size_t marked = 0;
    for (const auto& id : ids) {
        if (!valid_id(id)) continue;
        auto file = dir / (id + ".json");
        auto record = read_record_at(file);
        if (!record || record->sent_at) continue;
        record->sent_at = at;
        auto bytes = write_record_file(*record);
        if (bytes && write_atomic(file, *bytes)) ++marked;
    }
    return marked;
}

}  // namespace crash::record
