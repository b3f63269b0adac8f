/*
 * Sets up one run's crash diagnostics, keeps its marker file current and takes them down on a
 * clean exit. `init` collects dead runs first, then starts the log, writes the marker, opens the
 * raw file and publishes the context through one atomic pointer; the observer, handlers, panic
 * hook and sampler follow. Later window-state changes rewrite the marker under its slot lock.
 * `mark_clean_exit` sets FINISHED before it takes that lock, so a late rewrite can't bring a
 * removed marker back.
 */
#include "crash/crash.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/file.h"
#include "base/io.h"
#include "base/text.h"
#include "config/build_config.h"
#include "config/build_revision.h"
#include "crash/collect.h"
#include "crash/glib_log/glib_log.h"
#include "crash/memory/sampler.h"
#include "crash/record/files.h"
#include "crash/unix/system.h"

namespace crash {

std::atomic<bool> FINISHED{false};

namespace {

std::atomic<Ctx*> g_context{nullptr};

// Whether `dir` can be listed (the collection is skipped when it cannot).
bool listable(const std::filesystem::path& dir) {
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return false;
    ::closedir(listing);
    return true;
}

// Trailing NULs are cut, so "120.1\0\0" becomes "cef 120.1"; text that isn't valid UTF-8 becomes
// "cef unknown".
std::string engine_text(std::string_view version) {
    while (!version.empty() && version.back() == '\0') version.remove_suffix(1);
    return "cef " + (base::is_valid_utf8(version) ? std::string(version) : std::string("unknown"));
}

std::string shown(const std::optional<std::string>& text) {
    return text ? *text : std::string("unset");
}

std::string display_text(const record::DisplayServer& d) {
    return "session=" + shown(d.session_type) +
           " wayland=" + (d.wayland_display ? "true" : "false") +
           " x11=" + (d.x11_display ? "true" : "false") + " desktop=" + shown(d.desktop) +
           " gdk_backend=" + shown(d.gdk_backend);
}

}  // namespace

Ctx* context() {
    // Acquire pairs with the exchange in `init`: a thread that sees the pointer also sees the
    // filled-in Ctx behind it.
    return g_context.load(std::memory_order_acquire);
}

std::optional<std::filesystem::path> log_dir(std::string_view app_identifier) {
    if (const char* dir = std::getenv("MIRN_DESKTOP_LOG_DIR"); dir && *dir)
        return std::filesystem::path(dir);
    const char* data = g_get_user_data_dir();
    if (!data || !*data) return std::nullopt;
    return std::filesystem::path(data) / std::string(app_identifier) / "logs";
}

base::Result<void> write_marker(const std::filesystem::path& crash_dir,
                                const record::RunMarker& marker) {
    // The marker is turned into bytes before the file is touched, so a failure here leaves the
    // previous marker as it was.
    auto bytes = record::write_marker_file(marker);
    if (!bytes) return std::move(bytes).take_error();
    return record::write_atomic(run_file(crash_dir, marker.pid, ".json"), *bytes);
}

std::optional<std::uint64_t> mtime_unix(const std::filesystem::path& file) {
    struct stat info {};
    // A negative time must not reach the cast: -1 would become 18446744073709551615 and win as the
    // newest trace in `collect_previous`.
    if (::stat(file.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_mtim.tv_sec);
}

namespace {
void rewrite_marker_state();
}

void init(std::string_view app_identifier, std::string_view engine_version) {
    // Only a published context stops a repeat; an `init` that returned early leaves it null, so a
    // later call would start over.
    if (context()) return;
    auto dir = log_dir(app_identifier);
    if (!dir) {
        base::log_line("mirn: crash records disabled: no log directory for this user");
        return;
    }
    auto crash_dir = *dir / "crash";
    auto records_dir = crash_dir / "records";
    if (auto created = record::create_private_dirs(records_dir); !created) {
        base::log_line("mirn: crash records disabled: ", records_dir.string(), ": ",
                       created.error());
        return;
    }
    auto log_file = *dir / "desktop.log";
    auto pid = static_cast<std::uint32_t>(::getpid());
    std::vector<std::string> notes;
    {
        // Before the capture starts, so desktop.log still ends with the previous runs' output.
        auto scrubber = record::Scrubber::from_env();
        if (listable(crash_dir))
            notes = collect_previous(crash_dir, records_dir, log_file, pid, scrubber);
    }
    // Files an earlier run of this pid left without a marker would become this run's.
    for (auto suffix : RUN_FILE_SUFFIXES) (void)::unlink(run_file(crash_dir, pid, suffix).c_str());

    std::shared_ptr<log::Log> log;
    if (auto started = log::Log::start(log_file)) {
        log = std::move(*started);
        glib_log::install();
    } else {
        base::log_line("mirn: could not open ", log_file.string(), ": ", started.error());
    }

    record::RunMarker marker;
    marker.pid = pid;
    marker.started_unix = record::unix_now();
    marker.started_at = record::rfc3339(marker.started_unix);
    marker.app_version = build_config::VERSION;
    marker.build_revision = build_config::BUILD_REVISION;
    marker.backend = "cef";
    marker.os = "linux";
    marker.os_version = unix::os_version();
    marker.display = record::DisplayServer::from_env();
    marker.boot_id = unix::boot_id();
    // A later start reads the log for this run only when this is true; otherwise its record notes
    // that the output went elsewhere.
    marker.log_captured = log != nullptr;
    marker.engine = engine_text(engine_version);

    base::log_line(START_LINE_PREFIX, std::to_string(pid), " version=", marker.app_version,
                   " revision=", marker.build_revision, " backend=", marker.backend,
                   " os=", marker.os, " (", marker.os_version,
                   ") display: ", display_text(*marker.display), " at ", marker.started_at);
    for (const auto& note : notes) base::log_line("mirn: ", note);

    // Collection finds runs by their marker alone, so without this file a later start would not
    // look at the run's raw or panic file.
    if (auto written = write_marker(crash_dir, marker); !written)
        base::log_line("mirn: could not write the run marker: ", written.error());

    // Close-on-exec: the programs the shell starts must not inherit the record.
    int raw = ::open(run_file(crash_dir, pid, ".raw").c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
    // The start goes on with `raw` at -1: `unix::install` then gets no descriptor, and
    // `mark_clean_exit` skips its write.
    if (raw < 0)
        base::log_line("mirn: crash handler has no file to write to: ",
                       base::system_error_text(errno));

    // Copied out because the marker is moved into the context below, while the sampler still needs
    // the time.
    std::uint64_t started_unix = marker.started_unix;
    auto* ctx =
        new Ctx{crash_dir,      records_dir, base::Slot<record::RunMarker>(std::move(marker)),
                std::move(log), pid,         raw};
    Ctx* expected = nullptr;
    // If another call published first, this one gives up before installing anything. Ctx holds the
    // descriptor as a plain int, so it is closed by hand before the delete.
    if (!g_context.compare_exchange_strong(expected, ctx, std::memory_order_acq_rel)) {
        if (raw >= 0) ::close(raw);
        delete ctx;
        return;
    }

    // Set after publication, since the observer does nothing while the context is null.
    set_state_observer(rewrite_marker_state);
    if (auto installed = unix::install(raw >= 0 ? std::optional<int>(raw) : std::nullopt);
        !installed) {
        base::log_line("mirn: ", installed.error());
    }
    install_panic_hook(run_file(crash_dir, pid, ".panic.json"));
    memory::sampler::spawn(run_file(crash_dir, pid, ".memory.json"), pid, started_unix);
}

namespace {

// The state observer: the run marker follows the window-state bits.
void rewrite_marker_state() {
    Ctx* ctx = context();
    if (!ctx) return;
    // Locked before FINISHED is tested: a rewrite that passes the test keeps the lock until its
    // file is written, and the removal takes the same lock. Testing first would let the removal
    // slip in between.
    auto marker = ctx->marker.lock();
    // Once the run is finished its marker is gone, and must stay gone.
    if (!marker || FINISHED.load()) return;
    // Read under the lock, so when several changes come close together the last rewrite stores the
    // newest bits.
    marker->state = record::WindowState::from_bits(STATE_BITS.load());
    marker->state_changed_at = record::rfc3339(record::unix_now());
    (void)write_marker(ctx->crash_dir, *marker);
}

}  // namespace

void mark_clean_exit() {
    // The exchange lets one caller through; later or concurrent callers see true and return.
    if (FINISHED.exchange(true)) return;
    unix::CLEAN_EXIT.store(true);
    // Comes before the removal below because the sampler is given one of the files that go.
    memory::stop();
    Ctx* ctx = context();
    if (!ctx) return;
    // After even one panic the marker stays, which is how the next start finds this run and
    // collects its panic file.
    if (ctx->panic_count.load() == 0) {
        auto marker = ctx->marker.lock();  // a marker rewrite under way finishes first
        for (auto suffix : RUN_FILE_SUFFIXES)
            (void)::unlink(run_file(ctx->crash_dir, ctx->pid, suffix).c_str());
    } else if (ctx->raw_file >= 0) {
        (void)base::write_all(ctx->raw_file, "kind=clean_exit\n");
    }
    if (ctx->log && ctx->log->restore()) unix::drain_wait(60);
}

}  // namespace crash
