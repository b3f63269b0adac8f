// A program built from the crash records, for tests that need real processes: it starts the
// run's diagnostics the way the shell does (MIRN_DESKTOP_LOG_DIR names the log directory), then
// does one thing and ends by it, crashing for real where that is the point.
//
//   crash_probe MODE [ARG]
//
// It prints "ready tid=<tid>" (and what the test needs to know, such as an expected address) on
// standard output before its last act. Built a second time with CRASH_PROBE_NO_MALLOC, it fails
// loudly (exit 99) when anything allocates while a signal is being handled.
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/main.h"
#include "base/panic.h"
#include "base/thread.h"
#include "crash/collect.h"
#include "crash/commands/commands.h"
#include "crash/crash.h"
#include "json/json.h"
#include "opener/opener.h"
#include "planted_secrets.h"
#include "support/wait.h"

namespace {

// Set on the thread about to fault: its handler must not allocate. Other threads (the log copy,
// the memory sampler) may, while the handler waits for them.
thread_local bool g_forbid_malloc = false;

void say(const std::string& line) {
    std::string text = line + "\n";
    (void)base::write_all(STDOUT_FILENO, text);
}

void say_ready(const std::string& extra = {}) {
    say("ready tid=" + std::to_string(::syscall(SYS_gettid)) + extra);
}

std::string hex(const void* address) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
    return text;
}

// Handlers of "another component", installed before the crash records' own.
void foreign_int(int) {
    (void)base::write_all(STDOUT_FILENO, "foreign-int\n");
}
void foreign_term(int) {
    (void)base::write_all(STDOUT_FILENO, "foreign-term\n");
}
void foreign_segv(int, siginfo_t*, void*) {
    (void)base::write_all(STDOUT_FILENO, "foreign-segv\n");
    ::_exit(42);
}
void foreign_segv_aborts(int, siginfo_t*, void*) {
    std::abort();
}

void install_foreign(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}
void install_foreign_info(int signal, void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

int signal_named(const std::string& name) {
    for (const auto& handled : crash::unix::HANDLED) {
        if (name == handled.name) return handled.number;
    }
    return 0;
}

// The faults themselves; `volatile` keeps the compiler from seeing through them, and the
// undefined-behaviour sanitizer must let them happen.
int* volatile g_null = nullptr;

[[gnu::noipa, gnu::no_sanitize_undefined]] void null_store() {
    *g_null = 1;
}

volatile int g_zero = 0;

volatile int g_quotient = 0;

[[gnu::noipa, gnu::no_sanitize_undefined]] void divide(int a) {
    g_quotient = a / g_zero;
}

// A page of a file truncated after it was mapped: touching it is a bus error.
volatile char* truncated_mapping() {
    char name[] = "/tmp/crash-probe-XXXXXX";
    int fd = ::mkstemp(name);
    ::unlink(name);
    long page = ::sysconf(_SC_PAGESIZE);
    if (fd < 0 || ::ftruncate(fd, page * 2) != 0) ::_exit(97);
    void* map = ::mmap(nullptr, page * 2, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED || ::ftruncate(fd, 0) != 0) ::_exit(97);
    return static_cast<volatile char*>(map) + page;
}

volatile bool g_deeper = true;

[[gnu::noipa]] int overflow(int depth) {
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    return (g_deeper ? overflow(depth + 1) : 0) + pad[0];
}

// Performs fault `kind` on the calling thread.
void fault(const std::string& kind) {
    if (kind == "segv") {
        say_ready(" addr=0x0");
        g_forbid_malloc = true;
        null_store();
    } else if (kind == "bus") {
        volatile char* page = truncated_mapping();
        say_ready(" addr=" + hex(const_cast<char*>(page)));
        g_forbid_malloc = true;
        *page = 1;
    } else if (kind == "fpe") {
        say_ready();
        g_forbid_malloc = true;
        divide(1);
    } else if (kind == "ill") {
        say_ready();
        g_forbid_malloc = true;
        __builtin_trap();
    } else if (kind == "trap") {
        say_ready();
        g_forbid_malloc = true;
        asm volatile("int3");
    } else if (kind == "abort") {
        say_ready();
        g_forbid_malloc = true;
        std::abort();
    } else if (kind == "overflow") {
        say_ready();
        (void)overflow(0);
    } else if (kind.starts_with("raise-")) {
        say_ready();
        g_forbid_malloc = true;
        ::raise(signal_named(kind.substr(6)));
    } else if (kind.starts_with("kill-")) {
        say_ready();
        g_forbid_malloc = true;
        ::kill(::getpid(), signal_named(kind.substr(5)));
    }
    say("survived");
    ::_exit(96);
}

// For a signal that another handler, or "ignore", lets the process survive.
[[noreturn]] void raise_and_live(int signal) {
    say_ready();
    ::raise(signal);
    say("alive");
    ::_exit(0);
}

void start_crash_records() {
    crash::init("dev.mirn.probe", "151.3.18+probe");
    crash::note_state(crash::STATE_MAIN_FULLSCREEN, true);
    crash::note_state(crash::STATE_PLAYER_OPEN, true);
}

// Standard error from several threads, a child process and GLib.
void write_everywhere() {
    std::vector<base::Thread> threads;
    for (int t = 0; t < 3; ++t) {
        auto thread = base::spawn_thread({.name = "writer-" + std::to_string(t)}, [t] {
            for (int i = 0; i < 50; ++i)
                base::log_line("thread-", std::to_string(t), " line-", std::to_string(i));
        });
        if (thread) threads.push_back(std::move(*thread));
    }
    for (auto& thread : threads) thread.join();  // bounded by the test's wait for this probe
    pid_t child = -1;
    const char* argv[] = {"sh", "-c", "echo child-line >&2", nullptr};
    if (::posix_spawnp(&child, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) == 0)
        ::waitpid(child, nullptr, 0);
    g_log("probe", G_LOG_LEVEL_CRITICAL, "first\n\nsecond\r\nthird");
}

[[gnu::noipa]] void probe_panic_site(const std::string& message) {
    auto here = std::source_location::current();
    say("location " + std::string(base::source_relative(here.file_name())) + ":" +
        std::to_string(here.line()) + ":" + std::to_string(here.column()));
    try {
        base::panic(message, here);
    } catch (const base::Panic&) {
    }
}

// Lines a dead run should never give away, in every place the redaction knows; the test plants
// the home directory itself.
void write_secrets() {
    const char* home = std::getenv("HOME");
    for (const std::string& line : {
             std::string("GET https://media.example/v?api_key=SECRET_A&x=1"),
             std::string("see https://media.example/p#SECRET_B"),
             std::string("proxy https://SECRET_C:SECRET_D@proxy.example/"),
             std::string("open ") + (home ? home : "") + "/films/a.mkv",
             std::string("/videos/1?token=SECRET_E&st=SECRET_F"),
             std::string("&X-Plex-Token=SECRET_G ?ACCESS_TOKEN=SECRET_H &Api_Key=SECRET_I"),
             std::string("Authorization: Bearer SECRET_J"),
             std::string("authorization: BEARER SECRET_K"),
         }) {
        base::log_line(line);
    }
    // The same forms from a child, whose standard error is the run's own.
    std::vector<std::string> args = {"sh", "-c", "printf '%s\\n' \"$@\" >&2", "sh"};
    for (const auto& planted : planted::lines()) args.push_back(planted.written);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    if (::posix_spawnp(&child, "sh", nullptr, nullptr, argv.data(), environ) == 0)
        ::waitpid(child, nullptr, 0);
}

// The compact records the page would get, then how many of `ids` were marked.
void list_and_mark(const std::vector<std::string>& ids) {
    auto pending = json::to_compact(crash::crash_records_pending());
    say("pending " + (pending ? *pending : "error: " + pending.error()));
    say("marked " + std::to_string(crash::crash_records_mark_sent(ids)));
}

int run(const std::string& mode, const std::string& arg) {
    if (mode == "records") {
        // The next start: collects, then answers the page's commands for the ids given.
        crash::init("dev.mirn.probe", "151.3.18+probe");
        std::vector<std::string> ids;
        const auto& args = base::arguments();
        for (std::size_t i = 2; i < args.size(); ++i) {
            if (!args[i].starts_with("--")) ids.push_back(args[i]);
        }
        list_and_mark(ids);
        crash::mark_clean_exit();
        return 0;
    }
    if (mode == "foreign-exception") {
        start_crash_records();
        say_ready();
        throw std::runtime_error("a foreign error");
    }
    if (mode == "panic-exit") {
        // Out through the main function's boundary: exit status 101 by `exit`.
        start_crash_records();
        say_ready();
        auto here = std::source_location::current();
        say("location " + std::string(base::source_relative(here.file_name())) + ":" +
            std::to_string(here.line()) + ":" + std::to_string(here.column()));
        base::panic("boom on the way out", here);
    }
    if (mode == "_exit") {
        start_crash_records();
        say_ready();
        ::_exit(4);
    }
    if (mode == "secrets") {
        start_crash_records();
        write_secrets();
        const char* home = std::getenv("HOME");
        probe_panic_site("failed on https://u:SECRET_L@h.example/x?token=SECRET_M in " +
                         std::string(home ? home : "") + "/x");
        auto worker = base::spawn_thread({.name = "w?st=SECRET_N"}, [] { fault("raise-SIGSEGV"); });
        if (worker) worker->join();
        return 95;
    }
    if (mode == "wide-lines") {
        start_crash_records();
        std::string wide;
        for (int i = 0; i < 500; ++i) wide += "\xE2\x82\xAC";
        int count = std::atoi(arg.c_str());
        for (int i = 0; i < count; ++i) base::log_line(std::to_string(i), " ", wide);
        fault("raise-SIGSEGV");
    }
    if (mode == "leftover") {
        // What an earlier run of this pid left without its marker must not become this run's.
        auto crash_dir = std::filesystem::path(std::getenv("MIRN_DESKTOP_LOG_DIR")) / "crash";
        std::filesystem::create_directories(crash_dir);
        auto pid = static_cast<std::uint32_t>(::getpid());
        std::ofstream(crash::run_file(crash_dir, pid, ".panic.json"))
            << R"({"message":"an old panic","at":"2020-01-01T00:00:00Z"})";
        std::ofstream(crash::run_file(crash_dir, pid, ".memory.json"))
            << R"({"interval_secs":60,"sample_count":0,"samples":[]})";
        start_crash_records();
        for (auto suffix : {".panic.json", ".memory.json"}) {
            if (std::filesystem::exists(crash::run_file(crash_dir, pid, suffix)))
                say(std::string("kept ") + suffix);
        }
        say_ready();
        ::_exit(0);
    }
    if (mode == "capture") {
        start_crash_records();
        write_everywhere();
        crash::mark_clean_exit();
        base::log_line("after-restore");
        say("done");
        return 0;
    }
    if (mode == "fork-exit") {
        // A child forked without exec inherits the exit hook and the record's descriptor.
        start_crash_records();
        pid_t child = ::fork();
        if (child == 0) std::exit(0);
        ::waitpid(child, nullptr, 0);
        say("done");
        ::_exit(0);
    }
    if (mode == "state") {
        start_crash_records();
        crash::note_state(crash::STATE_PLAYER_OPEN, true);  // no change: no rewrite
        if (arg == "finished") {
            crash::mark_clean_exit();
            crash::note_state(crash::STATE_TRAILER_OPEN, true);
            probe_panic_site("after the end");
        }
        say("done");
        ::_exit(0);
    }
    if (mode == "fault") {
        start_crash_records();
        if (arg.ends_with("@thread")) {
            std::string kind = arg.substr(0, arg.size() - 7);
            auto thread = base::spawn_thread({.name = "crash-worker"}, [kind] { fault(kind); });
            if (thread) thread->join();
            return 95;
        }
        fault(arg);
    }
    if (mode == "lines") {
        start_crash_records();
        int count = std::atoi(arg.c_str());
        for (int i = 0; i < count; ++i) base::log_line("line-", std::to_string(i));
        fault("segv");
    }
    if (mode == "term") {
        start_crash_records();
        say_ready();
        for (;;) ::pause();
    }
    if (mode == "exit") {
        start_crash_records();
        say_ready();
        std::exit(3);
    }
    if (mode == "foreign-int") {
        install_foreign(SIGINT, foreign_int);
        start_crash_records();
        raise_and_live(SIGINT);
    }
    if (mode == "foreign-segv") {
        install_foreign_info(SIGSEGV, foreign_segv);
        start_crash_records();
        fault("segv");
    }
    if (mode == "reinstall") {
        start_crash_records();
        install_foreign(SIGTERM, foreign_term);
        if (auto installed = crash::unix::install(std::nullopt); !installed) return 1;
        raise_and_live(SIGTERM);
    }
    if (mode == "ignored-hup") {
        ::signal(SIGHUP, SIG_IGN);
        start_crash_records();
        raise_and_live(SIGHUP);
    }
    if (mode == "double") {
        install_foreign_info(SIGSEGV, foreign_segv_aborts);
        start_crash_records();
        fault("raise-SIGSEGV");
    }
    if (mode == "panic") {
        start_crash_records();
        probe_panic_site("boom on main");
        if (arg == "twice") {
            auto worker = base::spawn_thread({.name = "panic-worker"},
                                             [] { probe_panic_site(std::string(2500, 'x')); });
            if (worker) worker->join();
            crash::mark_clean_exit();
        } else if (arg == "storm") {
            // Eight threads at once; the file ends with the last count.
            std::vector<base::Thread> threads;
            for (int i = 0; i < 8; ++i) {
                auto thread = base::spawn_thread({.name = "storm-" + std::to_string(i)},
                                                 [] { probe_panic_site("storm"); });
                if (thread) threads.push_back(std::move(*thread));
            }
            for (auto& thread : threads)
                thread.join();  // bounded by the test's wait for this probe
        } else if (arg == "clean") {
            crash::mark_clean_exit();
        } else if (arg == "unnamed") {
            auto worker = base::spawn_thread({}, [] {
                base::report_panic(
                    {"", false, std::source_location::current(), base::current_thread_name()});
            });
            if (worker) worker->join();
        }
        say("done");
        ::_exit(0);
    }
    if (mode == "flood") {
        // `arg` bytes to standard error, then the clean exit once the copy thread caught up.
        start_crash_records();
        std::string chunk(65536, 'f');
        for (long left = std::atol(arg.c_str()); left > 0; left -= 65536)
            (void)base::write_all(STDERR_FILENO, chunk.data(), left < 65536 ? left : 65536);
        auto drained = support::wait_until(
            "the copy thread to catch up", [] { return crash::unix::drain_wait(60); },
            support::kReaper, std::chrono::milliseconds(0));
        if (!drained) say(drained.error());
        crash::mark_clean_exit();
        say("done");
        return 0;
    }
    if (mode == "opener") {
        start_crash_records();
        auto child = commands::spawn_system_opener("https://example.test/");
        say(child ? "spawned" : "error: " + child.error());
        crash::mark_clean_exit();
        return 0;
    }
    return 2;
}

}  // namespace

#ifdef CRASH_PROBE_NO_MALLOC
// Every allocation of the process passes here; one while a signal is handled fails loudly.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
namespace {
void refuse_during_handling() {
    if (!g_forbid_malloc) return;
    (void)base::write_all(STDOUT_FILENO, "malloc during signal handling\n");
    ::_exit(99);
}
}  // namespace
extern "C" void* malloc(std::size_t size) {
    refuse_during_handling();
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
    refuse_during_handling();
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, std::size_t size) {
    refuse_during_handling();
    return __libc_realloc(p, size);
}
#endif

int main(int argc, char** argv) {
    // No core files from the crashes on purpose.
    struct rlimit no_core {
        0, 0
    };
    ::setrlimit(RLIMIT_CORE, &no_core);
    return base::guarded_main(
        argc, argv, [&] { return run(argc > 1 ? argv[1] : "", argc > 2 ? argv[2] : ""); });
}
