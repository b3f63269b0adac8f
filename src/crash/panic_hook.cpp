// The panic hook: each panic leaves run-<pid>.panic.json with its message, location, thread,
// time, frames and symbolic backtrace before the previous hook prints it.

#include <backtrace.h>
#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/immortal.h"
#include "base/text.h"
#include "crash/crash.h"
#include "crash/record/files.h"
#include "crash/unix/system.h"

namespace crash {
namespace {

constexpr std::size_t kMessageLimit = 2000;  // Unicode scalar values
constexpr std::size_t kBacktraceLines = 120;
// A panic file write takes milliseconds; one that waits longer for another thread's is skipped.
constexpr auto kWriteTurn = std::chrono::seconds(2);

backtrace_state* g_symbols = nullptr;  // set once by install_panic_hook, before any hook runs

std::string cut_message(std::string_view text) {
    std::string valid = base::to_utf8_lossy(text);
    std::size_t at = 0;
    for (std::size_t chars = 0; at < valid.size() && chars < kMessageLimit; ++chars) {
        auto lead = static_cast<unsigned char>(valid[at]);
        at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    valid.resize(std::min(at, valid.size()));
    return valid;
}

struct Symbolised {
    std::vector<std::string> lines;
    int frame = 0;
};

int on_frame(void* data, std::uintptr_t, const char* file, int line, const char* function) {
    auto& out = *static_cast<Symbolised*>(data);
    std::string name = "<unknown>";
    if (function) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(function, nullptr, nullptr, &status);
        name = demangled ? demangled : function;
        std::free(demangled);
    }
    out.lines.push_back(std::to_string(out.frame++) + ": " + name);
    if (file)
        out.lines.push_back("at " + std::string(base::source_relative(file)) + ":" +
                            std::to_string(line));
    return 0;
}

void on_symbol_error(void*, const char*, int) {}

// The symbolic backtrace of the calling thread, one trimmed, non-empty line each, at most 120.
std::vector<std::string> symbolic_backtrace() {
    Symbolised out;
    if (g_symbols) {
        // libbacktrace is safe across threads by atomics the thread checker cannot see; panics are
        // rare enough to take turns.
        static base::Immortal<std::mutex> turn;
        std::lock_guard lock(*turn);
        backtrace_full(g_symbols, 0, on_frame, on_symbol_error, &out);
    }
    std::vector<std::string> lines;
    for (auto& line : out.lines) {
        std::string trimmed(base::trim_unicode(base::to_utf8_lossy(line)));
        if (trimmed.empty()) continue;
        lines.push_back(std::move(trimmed));
        if (lines.size() == kBacktraceLines) break;
    }
    return lines;
}

struct PanicFileTurn {
    std::mutex mutex;
    std::uint32_t written = 0;  // the count in the file; guarded by mutex
};

PanicFileTurn& panic_file_turn() {
    static base::Immortal<PanicFileTurn> turn;
    return *turn;
}

}  // namespace

void write_panic(const std::filesystem::path& panic_file, const base::PanicInfo& info,
                 std::uint32_t count) {
    record::PanicInfo panic;
    panic.message = cut_message(info.has_text ? info.message : "non-string panic payload");
    panic.location = std::string(base::source_relative(info.location.file_name())) + ":" +
                     std::to_string(info.location.line()) + ":" +
                     std::to_string(info.location.column());
    panic.thread = std::string(info.thread.empty() ? "unnamed" : info.thread);
    panic.backtrace = symbolic_backtrace();
    panic.at = record::rfc3339(record::unix_now());
    panic.frames = unix::capture_frames();
    panic.count = count;
    auto bytes = record::write_panic_file(panic);
    if (!bytes) return;
    auto& turn = panic_file_turn();
    // A bounded wait in short tries (a timed lock is beyond what the thread checker follows).
    std::unique_lock lock(turn.mutex, std::defer_lock);
    auto deadline = std::chrono::steady_clock::now() + kWriteTurn;
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The file keeps the latest panic: one that lost the race to a later one is not written.
    if (count < turn.written) return;
    if (record::write_atomic(panic_file, *bytes)) turn.written = count;
}

void install_panic_hook(std::filesystem::path panic_file) {
    if (!g_symbols) g_symbols = backtrace_create_state(nullptr, 1, on_symbol_error, nullptr);
    base::wrap_panic_hook([file = std::move(panic_file)](base::PanicHook previous) {
        return [file, previous = std::move(previous)](const base::PanicInfo& info) {
            Ctx* ctx = context();
            std::uint32_t count = ctx ? ctx->panic_count.fetch_add(1) + 1 : 1;
            // Once the run is finished its files are gone; a panic file now would make the next
            // start report a panicked run.
            if (!FINISHED.load()) write_panic(file, info, count);
            previous(info);
            unix::drain_wait(60);
        };
    });
}

}  // namespace crash
