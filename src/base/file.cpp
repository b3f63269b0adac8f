/*
 * Reads small files within a size limit and replaces files through uniquely named temporaries.
 * write_file_atomic takes a descriptor from create_temp, writes and flushes it, renames it over
 * the target and then syncs the directory; that order keeps an incomplete file from appearing
 * under the final name. The writer's pid in the temporary's name links it to remove_stale_temps,
 * which uses pid_in_name and pid_alive to pick out what dead processes left.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <limits>
#include <system_error>

#include "base/io.h"
#include "base/text.h"

namespace base {

std::string system_error_text(int code) {
    return std::system_category().message(code);
}

Result<std::string> read_small_file(const std::filesystem::path& file, std::size_t max_bytes) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return err(system_error_text(errno));
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // Checks the descriptor already open, not the path, so the file examined is the one read even
    // if the name is replaced meanwhile.
    if (::fstat(fd, &info) != 0) return err(system_error_text(errno));
    if (!S_ISREG(info.st_mode)) return err("not a regular file");
    const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
    if (info.st_size > static_cast<off_t>(max_bytes)) return err(too_large);

    // One byte more than allowed tells a file that grew meanwhile from one that fits.
    std::string text(max_bytes + 1, '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        ssize_t n = ::read(fd, text.data() + length, text.size() - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(system_error_text(errno));
        if (n == 0) break;
        length += static_cast<std::size_t>(n);
    }
    // With max_bytes 4 the buffer holds 5: a length of 4 is the whole file, while 5 proves there
    // is more than allowed.
    if (length > max_bytes) return err(too_large);
    text.resize(length);
    return text;
}

namespace {

// Makes a rename in `dir` durable. A failure changes nothing the caller can act on: the file is
// already complete under its name.
void sync_directory(const std::filesystem::path& dir) {
    // A bare file name has an empty parent path, which stands for the current directory.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

constexpr std::string_view kTempMark = ".tmp-";

// A fresh sibling of `file` that no other writer holds; -1 with errno set when none can be made.
// Its name carries the writer's pid, by which `remove_stale_temps` tells a dead writer's.
int create_temp(const std::filesystem::path& file, mode_t mode, std::string& temp) {
    static std::atomic<std::uint64_t> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = file.string() + std::string(kTempMark) + std::to_string(::getpid()) + "-" +
               std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        // Only a name already taken is worth another try, with the next counter value; any other
        // error goes straight back with errno intact.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& file, std::string_view bytes,
                               mode_t mode, bool exact_mode) {
    std::string temp;
    int fd = create_temp(file, mode, temp);
    if (fd < 0) return err(system_error_text(errno));
    int error = 0;
    // open applies the umask, fchmod does not: mode 0755 under umask 027 is created as 0750 and
    // set back to 0755 here.
    if (exact_mode && ::fchmod(fd, mode) != 0) error = errno;
    // Once error is set, the later steps are skipped, so the rename happens only for a file fully
    // written, flushed and closed.
    if (error == 0 && (!write_all(fd, bytes) || ::fsync(fd) != 0)) error = errno;
    // A failed close can be the first report of a failed write.
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error == 0 && ::rename(temp.c_str(), file.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return err(system_error_text(error));
    }
    sync_directory(file.parent_path());
    return {};
}

namespace {

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool pid_alive(pid_t pid) {
    // Signal 0 delivers nothing and only tests for the process; EPERM means it exists but belongs
    // to someone else. The test for a positive pid comes first because kill takes 0 and negative
    // numbers as process groups.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

std::optional<pid_t> pid_in_name(std::string_view text) {
    // Ten digits at most keep the sum below far inside 64 bits. The limit check then refuses
    // 4294967297, which a 32-bit pid_t could otherwise turn into 1.
    if (text.empty() || text.size() > 10 || text.front() == '0') return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return static_cast<pid_t>(value);
}

std::size_t remove_stale_temps(const std::filesystem::path& file) {
    const std::filesystem::path dir = file.parent_path().empty() ? "." : file.parent_path();
    const std::string prefix = file.filename().string() + std::string(kTempMark);
    std::size_t removed = 0;
    std::error_code ec;
    // A directory that cannot be opened or read further ends the loop quietly, with the count so
    // far.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        // "<pid>-<n>", both decimal.
        std::string_view rest = std::string_view(name).substr(prefix.size());
        // For "state.json.tmp-4711-3" the rest is "4711-3": the pid is 4711 and the counter part
        // is 3, which must be digits too.
        auto dash = rest.find('-');
        if (dash == std::string_view::npos || !all_digits(rest.substr(dash + 1))) continue;
        auto pid = pid_in_name(rest.substr(0, dash));
        if (!pid || pid_alive(*pid)) continue;
        struct stat info {};
        // lstat does not follow links, so a symbolic link with a matching name is left alone.
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (::unlink(it->path().c_str()) == 0) {
            ++removed;
        } else if (errno != ENOENT) {
            log_line("mirn: could not remove the stale temporary file ",
                     base::quoted(it->path().string()), ": ", system_error_text(errno));
        }
    }
    return removed;
}

}  // namespace base
