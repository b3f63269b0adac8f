/*
 * Writes a plain-text account of a fatal signal, a termination request or an unexpected exit() to
 * a descriptor opened beforehand. install has to run first: it stores the descriptor and the
 * owning process, sets on_signal for the HANDLED signals and keeps the replaced handlers in PREV.
 * on_signal writes its section, waits in drain_wait for DRAIN_FD to empty and ends in chain, which
 * hands the signal to the earlier handler. The writers format in stack buffers, since a handler
 * can interrupt other code midway, even inside the allocator.
 */
#include "crash/unix/signals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/io.h"
#include "crash/state/state.h"

namespace crash::unix {

std::atomic<int> RAW_FD{-1};
std::atomic<int> DRAIN_FD{-1};
std::atomic<bool> IN_FLIGHT{false};
std::atomic<bool> CLEAN_EXIT{false};
std::atomic<bool> HANDLING{false};
std::atomic<bool> ATEXIT_REGISTERED{false};
std::atomic<pid_t> OWNER{0};
struct sigaction PREV[SIGNAL_COUNT];
std::atomic<bool> PREV_SET[SIGNAL_COUNT];

namespace {

constexpr int kFrames = 64;
constexpr std::size_t kStatmBytes = 128;
constexpr std::size_t kMapsChunk = 2048;
constexpr std::size_t kMapsLimit = std::size_t{1} << 20;

void put(int fd, const char* text, std::size_t length) noexcept {
    (void)base::write_all(fd, text, length);
}

void put(int fd, const char* text) noexcept {
    put(fd, text, std::strlen(text));
}

// A line "key" + decimal + "\n".
void dec_line(int fd, const char* key, std::int64_t value) noexcept {
    put(fd, key);
    w_dec(fd, value);
    put(fd, "\n", 1);
}

bool is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &on_signal;
}

// A forked child inherits the handlers and descriptors but not the pid, so it adds nothing to its
// parent's record.
bool in_owner() noexcept {
    return getpid() == OWNER.load();
}

std::size_t read_some(int fd, char* buffer, std::size_t size) noexcept {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? 0 : static_cast<std::size_t>(n);
    }
}

void write_statm(int raw) noexcept {
    int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char text[kStatmBytes];
    std::size_t length = 0;
    while (length < sizeof text) {
        std::size_t n = read_some(fd, text + length, sizeof text - length);
        if (n == 0) break;
        length += n;
    }
    ::close(fd);
    if (length == 0) return;
    while (length > 0 && text[length - 1] == '\n') --length;
    if (std::memchr(text, '\n', length) != nullptr) return;
    put(raw, "statm=");
    put(raw, text, length);
    put(raw, "\n", 1);
}

void write_maps(int raw) noexcept {
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    put(raw, "maps\n");
    char chunk[kMapsChunk];
    std::size_t copied = 0;
    // The limit is checked before each read, so the copy can pass 1 MiB by up to 2047 bytes.
    while (copied < kMapsLimit) {
        std::size_t n = read_some(fd, chunk, sizeof chunk);
        if (n == 0) break;
        put(raw, chunk, n);
        copied += n;
    }
    ::close(fd);
}

// slot must be below SIGNAL_COUNT. Lines go out as they are made, the simple ones first, so a
// fault during the stack walk still leaves the signal, address and thread on record. The maps come
// last because their copy has no end mark.
void write_fatal_section(int raw, std::size_t slot, int code, std::uint64_t address) noexcept {
    put(raw, "kind=signal\n");
    dec_line(raw, "signal=", HANDLED[slot].number);
    put(raw, "name=");
    put(raw, HANDLED[slot].name);
    put(raw, "\n", 1);
    dec_line(raw, "code=", code);
    put(raw, "addr=");
    w_hex(raw, address);
    put(raw, "\n", 1);
    dec_line(raw, "tid=", static_cast<std::int64_t>(::syscall(SYS_gettid)));
    char name[17] = {};
    if (::prctl(PR_GET_NAME, name, 0, 0, 0) == 0 && name[0] != '\0') {
        put(raw, "thread=");
        put(raw, name, ::strnlen(name, 16));
        put(raw, "\n", 1);
    }
    dec_line(raw, "state=", STATE_BITS.load());
    void* frames[kFrames];
    int count = ::backtrace(frames, kFrames);
    for (int i = 0; i < count; ++i) {
        put(raw, "frame=");
        w_hex(raw, reinterpret_cast<std::uintptr_t>(frames[i]));
        put(raw, "\n", 1);
    }
    write_statm(raw);
    write_maps(raw);
}

std::size_t slot_of(int signal) noexcept {
    for (std::size_t slot = 0; slot < SIGNAL_COUNT; ++slot) {
        if (HANDLED[slot].number == signal) return slot;
    }
    return SIGNAL_COUNT;
}

}  // namespace

void w_dec(int fd, std::int64_t value) noexcept {
    // The longest decimal text has 20 characters. Digits are filled in from the end: -42 is stored
    // as 2, 4, then the sign.
    char text[24];
    std::size_t at = sizeof text;
    // Through the unsigned magnitude, so the lowest value has one too.
    std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
        text[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) text[--at] = '-';
    put(fd, text + at, sizeof text - at);
}

// At least one digit is written, so 0 gives 0x0 and 255 gives 0xff.
void w_hex(int fd, std::uint64_t value) noexcept {
    char text[24];
    std::size_t at = sizeof text;
    do {
        text[--at] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    text[--at] = 'x';
    text[--at] = '0';
    put(fd, text + at, sizeof text - at);
}

// True once two checks in a row, 5 ms apart, find no waiting bytes and IN_FLIGHT clear, or when
// the descriptor is unset or cannot be queried; false when the steps run out. 60 steps are about
// 0.3 seconds.
bool drain_wait(int steps) noexcept {
    bool idle = false;
    for (int step = 0;;) {
        int fd = DRAIN_FD.load();
        if (fd < 0) return true;
        int waiting = 0;
        if (::ioctl(fd, FIONREAD, &waiting) != 0) return true;
        if (waiting > 0 || IN_FLIGHT.load()) {
            idle = false;
        } else if (idle) {
            return true;
        } else {
            idle = true;
        }
        struct timespec pause = {0, 5'000'000};
        ::nanosleep(&pause, nullptr);
        if (++step >= steps) return false;
    }
}

// Inside the handler raise only marks the signal pending, since it stays blocked until on_signal
// returns; the restored action receives it then.
void chain(int signal, std::size_t slot, siginfo_t* info, void* context,
           bool raise_again) noexcept {
    if (slot >= SIGNAL_COUNT || !PREV_SET[slot].load()) {
        ::signal(signal, SIG_DFL);
        if (raise_again) ::raise(signal);
        return;
    }
    const struct sigaction& previous = PREV[slot];
    // sa_handler and sa_sigaction share storage: SIG_DFL and SIG_IGN read the same whatever
    // SA_SIGINFO says.
    if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
        ::sigaction(signal, &previous, nullptr);
        if (raise_again) ::raise(signal);
        return;
    }
    if (!HANDLED[slot].fatal) {
        // The other component's handler stays behind ours.
        if ((previous.sa_flags & SA_SIGINFO) != 0) {
            previous.sa_sigaction(signal, info, context);
        } else {
            previous.sa_handler(signal);
        }
        return;
    }
    ::sigaction(signal, &previous, nullptr);
    if (raise_again) ::raise(signal);
}

// errno is put back on return because the interrupted code may be about to read the value its own
// call left.
void on_signal(int signal, siginfo_t* info, void* context) noexcept {
    int saved_errno = errno;
    std::size_t slot = slot_of(signal);
    bool owner = in_owner();
    if (slot < SIGNAL_COUNT && !HANDLED[slot].fatal) {
        int raw = RAW_FD.load();
        if (owner && raw >= 0) {
            put(raw, "kind=terminated\n");
            dec_line(raw, "signal=", signal);
            put(raw, "name=");
            put(raw, HANDLED[slot].name);
            put(raw, "\n", 1);
        }
        if (owner) drain_wait(60);
        chain(signal, slot, info, context, true);
        errno = saved_errno;
        return;
    }
    // The first fatal signal claims the section. HANDLING is not cleared afterwards, so a further
    // one, such as a fault in the handler's own work, gets the default action instead of starting
    // a second section.
    if (HANDLING.exchange(true)) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        errno = saved_errno;
        return;
    }
    int code = info ? info->si_code : 0;
    std::uint64_t address = info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
    int raw = RAW_FD.load();
    if (owner && raw >= 0 && slot < SIGNAL_COUNT) write_fatal_section(raw, slot, code, address);
    if (owner) drain_wait(60);
    // A signal sent by a process (code 0 or below) is raised again; a fault repeats by itself
    // once its instruction runs again, except a trap, which has already passed its instruction.
    chain(signal, slot, info, context, code <= 0 || signal == SIGTRAP);
    errno = saved_errno;
}

// Runs through atexit, so on exit() and on a return from main. CLEAN_EXIT must be set before that
// for a normal quit to leave no kind=exit line.
void on_exit() noexcept {
    if (CLEAN_EXIT.load() || !in_owner()) return;
    int raw = RAW_FD.load();
    if (raw >= 0) put(raw, "kind=exit\n");
    drain_wait(60);
}

base::Result<void> install(std::optional<int> raw_fd) {
    base::Result<void> result;
    if (raw_fd) RAW_FD.store(*raw_fd);
    // Set before the handlers, because in_owner would otherwise deny the process its own section.
    OWNER.store(getpid());
    // backtrace loads libgcc on its first call, which a handler must not be the one to do.
    void* primer[4];
    (void)::backtrace(primer, 4);

    for (std::size_t slot = 0; slot < SIGNAL_COUNT; ++slot) {
        const HandledSignal& handled = HANDLED[slot];
        struct sigaction current {};
        if (::sigaction(handled.number, nullptr, &current) != 0) continue;
        // A handler left from an earlier install stays, so PREV does not receive on_signal itself,
        // which chain would then hand the signal back to.
        if (is_ours(current)) continue;
        bool ignored = current.sa_handler == SIG_IGN;
        // A termination signal that was already ignored, as nohup arranges for SIGHUP, stays
        // ignored; a fatal one is taken over all the same.
        if (!handled.fatal && ignored) continue;
        struct sigaction action {};
        action.sa_sigaction = &on_signal;
        // SA_ONSTACK uses a thread's alternate stack where it has one; after a stack overflow the
        // normal stack has no room for the handler.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        if (handled.fatal) {
            // A termination request during the memory-map copy would splice its section into it.
            for (const auto& other : HANDLED) {
                if (!other.fatal) sigaddset(&action.sa_mask, other.number);
            }
        }
        struct sigaction replaced {};
        if (::sigaction(handled.number, &action, &replaced) != 0) {
            // The first failure is the one reported, and the remaining signals still get their
            // handlers.
            if (result) {
                result = base::err(std::string("crash: the handler for ") + handled.name +
                                   " could not be set: " + std::strerror(errno));
            }
            continue;
        }
        // The copy is complete before the flag is raised; a signal arriving in between finds
        // PREV_SET false and gets the default action.
        PREV[slot] = replaced;
        PREV_SET[slot].store(true);
    }
    if (!ATEXIT_REGISTERED.exchange(true)) std::atexit([] { on_exit(); });
    return result;
}

}  // namespace crash::unix
