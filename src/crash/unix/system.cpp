/*
 * Redirects standard error, names the system and its boot, tells whether a process still runs this
 * program, and turns return addresses into text. The functions keep no state between calls and
 * need no order among themselves. Missing facts mostly become fallbacks or an empty result; only a
 * failed redirection is reported as an error.
 */
#include "crash/unix/system.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/file.h"
#include "base/text.h"

namespace crash::unix {
namespace {

// The buffer holds the 16 digits of a 64-bit value and the terminator. No "0x" here: the callers
// add it.
std::string hex(std::uintptr_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// Takes the error-code overload so that a process that is gone, or a link that may not be read,
// gives none instead of an exception.
std::optional<std::string> link_target(const std::string& path) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(path, error);
    if (error) return std::nullopt;
    return target.string();
}

std::string_view file_name(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The kernel marks the link of an executable that was replaced or removed on disk.
std::string_view without_deleted(std::string_view path) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    return path;
}

}  // namespace

base::Result<std::optional<int>> redirect_stderr(int fd) {
    // Must come before `dup2`, which closes the old descriptor 2. The minimum of 3 keeps the
    // duplicate off the standard descriptors even when one of them is closed. With descriptor 2
    // closed this yields -1, and the redirection still goes ahead.
    int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (::dup2(fd, STDERR_FILENO) < 0) {
        // Kept before `close`, which may overwrite errno.
        int error = errno;
        if (saved >= 0) ::close(saved);
        return base::err(base::system_error_text(error));
    }
    if (saved < 0) return std::optional<int>();
    struct stat info {
    }, null_info{};
    if (::fstat(saved, &info) != 0) {
        ::close(saved);
        return std::optional<int>();
    }
    // Compares device numbers, not paths, so the null device is recognised however it was opened.
    if (S_ISCHR(info.st_mode) && ::stat("/dev/null", &null_info) == 0 &&
        S_ISCHR(null_info.st_mode) && info.st_rdev == null_info.st_rdev) {
        ::close(saved);
        return std::optional<int>();
    }
    return std::optional<int>(saved);
}

// The first PRETTY_NAME line wins. `PRETTY_NAME="Foo 1"` with release "6.1" gives "Foo 1; kernel
// 6.1".
std::string os_version_of(const std::optional<std::string>& os_release, std::string release) {
    std::string name = "Linux";
    if (os_release) {
        std::string_view rest = *os_release;
        while (!rest.empty()) {
            auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            // Goes before the quotes are stripped: a trailing carriage return would hide the
            // closing one.
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (!line.starts_with("PRETTY_NAME=")) continue;
            line.remove_prefix(12);
            while (line.starts_with('"')) line.remove_prefix(1);
            while (line.ends_with('"')) line.remove_suffix(1);
            name = std::string(line);
            break;
        }
    }
    return name + "; kernel " + release;
}

std::string os_version() {
    std::optional<std::string> os_release;
    if (auto text = base::read_small_file("/etc/os-release", 64 * 1024);
        text && base::is_valid_utf8(*text)) {
        os_release = std::move(*text);
    }
    struct utsname names {};
    std::string release =
        ::uname(&names) == 0 ? base::to_utf8_lossy(names.release) : std::string("unknown");
    return os_version_of(os_release, std::move(release));
}

std::optional<std::string> boot_id() {
    auto text = base::read_small_file("/proc/sys/kernel/random/boot_id", 4096);
    if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
    return std::string(base::trim_unicode(*text));
}

bool pid_alive(pid_t pid) {
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and only checks the target. Zero and negative ids were refused
    // above because `kill` takes them as process groups.
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    auto theirs = link_target("/proc/" + std::to_string(pid) + "/exe");
    auto ours = link_target("/proc/self/exe");
    if (!theirs || !ours) return true;
    // An instance whose executable an update replaced still runs this program.
    return file_name(without_deleted(*theirs)) == file_name(without_deleted(*ours));
}

std::string frame_text(const void* address) {
    auto value = reinterpret_cast<std::uintptr_t>(address);
    Dl_info info{};
    if (::dladdr(address, &info) != 0 && info.dli_fname && *info.dli_fname) {
        auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        // The offset from the load base stays the same wherever the module is loaded: base
        // 0x7f0000001000 and address 0x7f0000001234 give "+0x234".
        return std::string(file_name(info.dli_fname)) + "+0x" + hex(value - base);
    }
    return "0x" + hex(value);
}

std::vector<std::string> capture_frames() {
    std::array<void*, 64> addresses{};
    int count = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
    std::vector<std::string> frames;
    // `backtrace` returns how many slots it filled; the rest stay null and are not turned into
    // text.
    for (int i = 0; i < count; ++i) frames.push_back(frame_text(addresses[i]));
    return frames;
}

}  // namespace crash::unix
