#pragma once

// The capture of standard error into "desktop.log": descriptor 2 becomes a close-on-exec pipe
// whose bytes the thread "mirn-log" appends to the log file, exactly as written, and tees to the
// standard error the process started with. The file is rotated to "desktop.log.1" at start when
// over 4 MiB and after 8 MiB written by the copy thread; GLib's messages go straight into it
// through `write_direct`.
//
// Lock order: DIRECT's mutex only; it is never held across anything but one write.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace crash::log {

inline constexpr std::size_t READ_SIZE = 16384;
inline constexpr std::uint64_t ROTATE_AT_START = std::uint64_t{4} << 20;
inline constexpr std::uint64_t ROTATE_IN_RUN = std::uint64_t{8} << 20;
inline constexpr unsigned REOPEN_EVERY = 64;

// A descriptor closed with its last owner.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }

  private:
    int fd_;
};

// The running capture. crash::Ctx keeps one reference for the rest of the process; the pipe's
// write end lives as long as the handle, so the copy thread never sees the pipe end.
class Log {
  public:
    // Rotates, opens the file (append, 0600), points descriptor 2 at a new pipe and starts the
    // copy thread. On failure everything opened is closed and descriptor 2 points where it did.
    static base::Result<std::shared_ptr<Log>> start(const std::filesystem::path& file);

    Log(std::shared_ptr<Fd> saved, int writer) : saved_(std::move(saved)), writer_(writer) {}
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    ~Log();

    // Gives descriptor 2 back to the initial standard error (when there was one worth keeping);
    // false when it was already given back.
    bool restore();
    bool restored() const { return restored_.load(); }

  private:
    std::shared_ptr<Fd> saved_;  // the initial standard error, or null
    int writer_;                 // the pipe's write end
    std::atomic<bool> restored_{false};
};

// The copy thread's own state.
struct Sink {
    int file = -1;              // the open log file; -1 after a failed reopen
    std::shared_ptr<Fd> tee;    // the initial standard error, or null
    std::uint64_t written = 0;  // bytes the copy thread wrote to the current file
};

// Reads the pipe until its end, writing each chunk to the file and the tee; rotates after each.
// `buffer` holds READ_SIZE bytes, the one buffer of the thread.
void copy_loop(int pipe, const std::filesystem::path& file, Sink& sink, unsigned& reopen_counter,
               char* buffer);
// Reopens a closed file on every 64th call; rotates an open one past 8 MiB written.
void rotate_if_needed(const std::filesystem::path& file, Sink& sink, unsigned& reopen_counter);

// "desktop.log" gives "desktop.log.1".
std::filesystem::path rotated_path(const std::filesystem::path& file);

// Writes one complete line to the log file (after a short wait for piped output already on its
// way) and to the initial standard error; false when there is no log file to write to.
bool write_direct(std::string_view line);
// The log file `write_direct` writes to (-1: none); takes over `fd` and closes the previous one.
void set_direct_target(int fd);

// The last `limit` bytes of `file` as text (invalid UTF-8 replaced); none when unreadable or not
// a regular file. Opening never waits, and no more than `limit` bytes are read.
std::optional<std::string> read_tail(const std::filesystem::path& file, std::uint64_t limit);

}  // namespace crash::log
