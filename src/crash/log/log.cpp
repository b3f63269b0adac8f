/*
 * Routes everything written to standard error through a pipe into a log file, and offers a second,
 * direct way into the same file. `Log::start` sets up the pipe and a detached thread running
 * `copy_loop`, which writes each chunk to the file and to the original standard error, then lets
 * `rotate_if_needed` replace the file. `write_direct` uses its own duplicate of the file's
 * descriptor, so each reopening must go through `point_direct_at`. `read_tail` stands apart and
 * reads the end of an existing file.
 */
#include "crash/log/log.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/immortal.h"
#include "base/io.h"
#include "base/panic.h"
#include "base/process.h"
#include "base/slot.h"
#include "base/text.h"
#include "base/thread.h"
#include "crash/unix/signals.h"
#include "crash/unix/system.h"

namespace crash::log {
namespace {

constexpr auto kReadPause = std::chrono::milliseconds(50);

base::Slot<int>& direct() {
    static base::Immortal<base::Slot<int>> slot(-1);
    return *slot;
}

// The initial standard error, kept for the rest of the process once captured; -1 without one.
std::atomic<int> g_original{-1};

struct OriginalCell {
    std::mutex mutex;
    std::shared_ptr<Fd> handle;  // guarded by mutex
};

// The first handle stays for good and later ones are ignored. The reference in the cell keeps the
// descriptor open, which is why `write_direct` can use the bare number in `g_original` without
// owning it.
void keep_original(const std::shared_ptr<Fd>& handle) {
    static base::Immortal<OriginalCell> cell;
    std::lock_guard lock(cell->mutex);
    if (cell->handle) return;
    cell->handle = handle;
    g_original.store(handle->get());
}

// O_APPEND matters because the copy thread and `write_direct` both write here: each write lands at
// the current end instead of over the other's bytes.
int open_log(const std::filesystem::path& file) {
    return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
}

// The minimum of 3 keeps the copy off descriptors 0 to 2 even when one of them is closed. A
// negative `fd` passes through as -1, meaning no file.
int duplicate(int fd) {
    return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// The file becomes the target of `write_direct` and the standard error of children.
void point_direct_at(int file) {
    set_direct_target(duplicate(file));
    base::set_child_stderr(duplicate(file));
}

bool pipe_busy() {
    int fd = unix::DRAIN_FD.load();
    if (fd < 0) return false;
    int waiting = 0;
    // FIONREAD counts only what is still in the pipe; IN_FLIGHT covers a chunk already read from
    // it and now being written out.
    return unix::IN_FLIGHT.load() || (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0);
}

}  // namespace

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Log::~Log() {
    ::close(writer_);
}

// Only the first call acts, so a later one can't redirect descriptor 2 again. The result is true
// even when there was nothing saved to put back.
bool Log::restore() {
    if (restored_.exchange(true)) return false;
    if (saved_) ::dup2(saved_->get(), STDERR_FILENO);
    return true;
}

std::filesystem::path rotated_path(const std::filesystem::path& file) {
    auto rotated = file;
    rotated.replace_filename(file.filename().string() + ".1");
    return rotated;
}

base::Result<std::shared_ptr<Log>> Log::start(const std::filesystem::path& file) {
    struct stat info {};
    // A file of exactly 4 MiB is kept and appended to; one byte more and it is renamed, replacing
    // an earlier ".1" file. A failed rename just means appending to the old file.
    if (::stat(file.c_str(), &info) == 0 &&
        static_cast<std::uint64_t>(info.st_size) > ROTATE_AT_START)
        (void)::rename(file.c_str(), rotated_path(file).c_str());

    int log_file = open_log(file);
    if (log_file < 0) return base::err(base::system_error_text(errno));
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        // Saved first because `close` may overwrite errno.
        int error = errno;
        ::close(log_file);
        return base::err(base::system_error_text(error));
    }
    auto saved = unix::redirect_stderr(ends[1]);
    if (!saved) {
        ::close(ends[0]);
        ::close(ends[1]);
        ::close(log_file);
        return std::move(saved).take_error();
    }
    unix::DRAIN_FD.store(ends[0]);
    std::shared_ptr<Fd> original;
    if (*saved) {
        original = std::make_shared<Fd>(**saved);
        keep_original(original);
    }
    // Done before the thread exists, so `write_direct` has its target as soon as the capture is
    // set up.
    point_direct_at(log_file);

    auto thread =
        base::spawn_thread({.name = "mirn-log"}, [file, log_file, original, pipe = ends[0]] {
            Sink sink{log_file, original, 0};
            // Kept outside the retry loop, like `sink`, so that a restart of `copy_loop` after a
            // panic carries on with the same counts and descriptors.
            unsigned reopen_counter = 0;
            auto buffer = std::make_unique<char[]>(READ_SIZE);
            for (;;) {
                try {
                    copy_loop(pipe, file, sink, reopen_counter, buffer.get());
                    break;
                } catch (const base::Panic&) {
                    // Recorded by the panic hook; the copying goes on.
                }
            }
            if (sink.file >= 0) ::close(sink.file);
            sink.tee.reset();
            ::close(pipe);
        });
    // Descriptor 2 must leave the pipe before the read end is closed; otherwise the next write to
    // standard error would hit a pipe without a reader and raise SIGPIPE.
    if (!thread) {
        if (original) {
            ::dup2(original->get(), STDERR_FILENO);
        } else if (int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
            // It was /dev/null or closed before; either way nothing reads it.
            ::dup2(null, STDERR_FILENO);
            ::close(null);
        }
        set_direct_target(-1);
        base::set_child_stderr(-1);
        ::close(log_file);
        ::close(ends[0]);
        ::close(ends[1]);
        unix::DRAIN_FD.store(-1);
        return base::err("could not start the log thread");
    }
    thread->detach();
    return std::make_shared<Log>(std::move(original), ends[1]);
}

void copy_loop(int pipe, const std::filesystem::path& file, Sink& sink, unsigned& reopen_counter,
               char* buffer) {
    for (;;) {
        ssize_t n = ::read(pipe, buffer, READ_SIZE);
        if (n < 0) {
            // An interrupted read is retried at once; after other errors the pause keeps a lasting
            // failure from spinning the thread.
            if (errno != EINTR) std::this_thread::sleep_for(kReadPause);
            continue;
        }
        if (n == 0) return;
        unix::IN_FLIGHT.store(true);
        auto size = static_cast<std::size_t>(n);
        // The two outputs are independent: a failed file write still reaches the tee, and a failed
        // tee write ends only the teeing, for the rest of the thread's life.
        if (sink.file >= 0 && base::write_all(sink.file, buffer, size)) sink.written += size;
        if (sink.tee && !base::write_all(sink.tee->get(), buffer, size)) sink.tee.reset();
        unix::IN_FLIGHT.store(false);
        rotate_if_needed(file, sink, reopen_counter);
    }
}

void rotate_if_needed(const std::filesystem::path& file, Sink& sink, unsigned& reopen_counter) {
    if (sink.file < 0) {
        // With no file open, 63 chunks pass without an attempt and the 64th tries to open it. The
        // counter restarts either way, so a full disk or missing directory isn't hit on every
        // chunk.
        if (++reopen_counter < REOPEN_EVERY) return;
        reopen_counter = 0;
        sink.file = open_log(file);
        sink.written = 0;
        point_direct_at(sink.file);
        return;
    }
    // Counts only this thread's bytes since the last opening, not the file's size: a file of 3 MiB
    // at start is rotated at about 11 MiB, later if direct lines were added.
    if (sink.written <= ROTATE_IN_RUN) return;
    (void)::rename(file.c_str(), rotated_path(file).c_str());
    // Comes after the rename, so that the name is free and a new file is created. The old
    // descriptor would still follow the renamed one. If opening fails, -1 is stored and the branch
    // above takes over.
    int reopened = open_log(file);
    ::close(sink.file);
    sink.file = reopened;
    sink.written = 0;
    point_direct_at(sink.file);
}

bool write_direct(std::string_view line) {
    if (pipe_busy()) unix::drain_wait(4);
    bool written = false;
    {
        auto target = direct().lock();
        if (!target) return false;
        // The lock spans the write so that `set_direct_target` can't close the descriptor in the
        // middle of it.
        if (*target >= 0) written = base::write_all(*target, line);
    }
    if (!written) return false;
    // Reached only once the line is in the file. On failure nothing has gone to the original
    // standard error yet, so a caller's fallback doesn't repeat the line there.
    if (int original = g_original.load(); original >= 0) (void)base::write_all(original, line);
    return true;
}

void set_direct_target(int fd) {
    auto target = direct().lock();
    if (!target) {
        // Ownership of `fd` passes to this function even when the slot can't be locked, so it is
        // closed here rather than leaked.
        if (fd >= 0) ::close(fd);
        return;
    }
    if (*target >= 0) ::close(*target);
    *target = fd;
}

std::optional<std::string> read_tail(const std::filesystem::path& file, std::uint64_t limit) {
    // Another run left the file: whatever lies under its name must neither hang the start (a
    // FIFO) nor be read without end (a link to /dev/zero).
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // Checks the opened descriptor rather than the path, so the file examined is the one that is
    // read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    auto length = static_cast<std::uint64_t>(info.st_size);
    // Skips to the last `limit` bytes: with a length of 100 and a limit of 30, reading starts at
    // offset 70.
    if (length > limit && ::lseek(fd, static_cast<off_t>(length - limit), SEEK_SET) < 0)
        return std::nullopt;
    // What was written after the length was read stays out: at most `limit` bytes.
    std::string bytes;
    char chunk[65536];
    while (bytes.size() < limit) {
        // The last request shrinks to what is left: a limit of 100000 asks for 65536 bytes, then
        // 34464 if the first read was full.
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, limit - bytes.size()));
        ssize_t n = ::read(fd, chunk, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    // The seek may land inside a multi-byte character, so even a well-formed log can need the
    // lossy conversion.
    if (base::is_valid_utf8(bytes)) return bytes;
    return base::to_utf8_lossy(bytes);
}

}  // namespace crash::log
