/*
 * Produces the time texts and ids of crash records and creates their directories and files with
 * owner-only modes. record_id filters the output of rfc3339, so a change to the time format
 * changes the ids too. The date is computed with integer arithmetic alone, independent of the
 * local time zone.
 */
#include "crash/record/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/file.h"

namespace crash::record {

std::uint64_t unix_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // Without the check a negative count would wrap to a huge unsigned number.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string rfc3339(std::uint64_t unix_seconds) {
    // Days to the proleptic Gregorian date, in 400-year eras starting on 1 March.
    std::uint64_t days = unix_seconds / 86400;
    std::uint64_t rest = unix_seconds % 86400;
    // Example: 1700000000 s is day 19675 with 80000 s left; z is 739143, era 5, day_of_era 8658,
    // year_of_era 23, day_of_year 258, mp 8, which gives 2023-11-14T22:13:20Z.
    std::uint64_t z = days + 719468;
    std::uint64_t era = z / 146097;
    std::uint64_t day_of_era = z - era * 146097;
    std::uint64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    std::uint64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    std::uint64_t mp = (5 * day_of_year + 2) / 153;
    std::uint64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    // mp counts months from March as 0, so 10 and 11 are January and February; they belong to the
    // next calendar year, hence the 1 added to year.
    std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    std::uint64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    char text[96];
    std::snprintf(text, sizeof text, "%04llu-%02llu-%02lluT%02llu:%02llu:%02lluZ",
                  static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                  static_cast<unsigned long long>(day),
                  static_cast<unsigned long long>(rest / 3600),
                  static_cast<unsigned long long>(rest / 60 % 60),
                  static_cast<unsigned long long>(rest % 60));
    return text;
}

std::string record_id(std::uint64_t unix_seconds, std::uint32_t pid) {
    std::string id;
    for (char c : rfc3339(unix_seconds)) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (alnum) id += c;
    }
    return id + "-" + std::to_string(pid);
}

base::Result<void> create_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        // Each prefix is tried in turn, parents first. EEXIST is also what a plain file in the way
        // gives, so it proves no directory.
        if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return base::err(base::system_error_text(errno));
    }
    // Catches a last part that exists but is no directory. stat follows symbolic links, so a link
    // to a directory is accepted.
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) return base::err(base::system_error_text(errno));
    if (!S_ISDIR(info.st_mode)) return base::err(base::system_error_text(ENOTDIR));
    return {};
}

base::Result<void> write_atomic(const std::filesystem::path& file, std::string_view bytes) {
    return base::write_file_atomic(file, bytes, 0600);
}

}  // namespace crash::record
