#include "opener/opener.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/immortal.h"
#include "base/io.h"
#include "base/process.h"
#include "base/text.h"
#include "base/thread.h"

namespace commands {
namespace {

constexpr std::array<std::string_view, 15> kRemoved = {
    "LD_LIBRARY_PATH",
    "LD_PRELOAD",
    "GTK_PATH",
    "GTK_EXE_PREFIX",
    "GTK_DATA_PREFIX",
    "GDK_PIXBUF_MODULE_FILE",
    "GDK_PIXBUF_MODULE_DIR",
    "GIO_MODULE_DIR",
    "GSETTINGS_SCHEMA_DIR",
    "GTK_IM_MODULE_FILE",
    "GST_REGISTRY_REUSE_PLUGIN_SCANNER",
    "GST_PLUGIN_SYSTEM_PATH_1_0",
    "GST_PLUGIN_PATH_1_0",
    "GST_PLUGIN_SCANNER_1_0",
    "GST_PTP_HELPER_1_0",
};

constexpr int kPolls = 20;
constexpr std::chrono::milliseconds kPollGap{100};
// Without pidfds the reaper looks at its children this often.
constexpr int kFallbackPollMs = 200;

std::string_view name_of(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

// The value of the first entry named `name`, as getenv finds it.
std::optional<std::string_view> lookup(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& entry : env) {
        if (name_of(entry) == name && entry.size() > name.size()) {
            return std::string_view(entry).substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

void remove_named(std::vector<std::string>& env, std::string_view name) {
    std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == name; });
}

std::string errno_text(int code) {
    return std::system_category().message(code);
}

int open_pidfd(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Reaps the children handed to it, each by its own pidfd or pid.
//
// Lock order: `mutex` only; never held across poll or waitpid.
class Reaper {
  public:
    void adopt(pid_t pid, int pidfd) {
        bool start = false;
        {
            std::lock_guard lock(mutex_);
            children_.push_back({pid, pidfd});
            if (!started_) {
                started_ = true;
                start = true;
                wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            }
        }
        if (start) {
            base::spawn_detached({.name = "mirn-reaper"}, [this] { run(); });
        } else {
            wake();
        }
    }

  private:
    struct Child {
        pid_t pid;
        int pidfd;  // -1 where the kernel has none
    };

    void wake() {
        if (wake_ < 0) return;  // set once, before the thread starts
        std::uint64_t one = 1;
        // A full counter already wakes the reaper.
        (void)!write(wake_, &one, sizeof(one));
    }

    void run() {
        for (;;) {
            std::vector<Child> children;
            {
                std::lock_guard lock(mutex_);
                children = children_;
            }
            std::vector<pollfd> fds;
            if (wake_ >= 0) fds.push_back({wake_, POLLIN, 0});
            bool all_pidfds = wake_ >= 0;
            for (const auto& child : children) {
                if (child.pidfd >= 0) {
                    fds.push_back({child.pidfd, POLLIN, 0});
                } else {
                    all_pidfds = false;
                }
            }
            int timeout = all_pidfds ? -1 : kFallbackPollMs;
            if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kFallbackPollMs));
            }
            if (wake_ >= 0) {
                std::uint64_t count = 0;
                (void)!read(wake_, &count, sizeof(count));
            }
            reap(children);
        }
    }

    // Asks each child once; the ended ones (and any that is not ours to wait for) leave the list.
    void reap(const std::vector<Child>& children) {
        for (const auto& child : children) {
            int status = 0;
            pid_t r = waitpid(child.pid, &status, WNOHANG);
            if (r == 0 || (r < 0 && errno == EINTR)) continue;
            if (child.pidfd >= 0) close(child.pidfd);
            std::lock_guard lock(mutex_);
            std::erase_if(children_, [&](const Child& c) { return c.pid == child.pid; });
        }
    }

    std::mutex mutex_;
    std::vector<Child> children_;  // guarded by mutex_
    bool started_ = false;         // guarded by mutex_
    int wake_ = -1;                // set once under mutex_ before the thread starts
};

Reaper& reaper() {
    static base::Immortal<Reaper> instance;
    return *instance;
}

base::Result<OpenerChild> start(const ChildCommand& command) {
    std::vector<std::string> args{command.program};
    args.insert(args.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env = command.env;
    std::vector<char*> argv = base::exec_vector(args);
    std::vector<char*> envp = base::exec_vector(env);

    // The program ignores SIGPIPE and its threads block signals; the child starts with neither.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Descriptor 2 may be the log capture's pipe, which nobody reads once the program has ended;
    // the browser outlives it, so it writes its standard error to the log file itself.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int err_fd = base::child_stderr();
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    pid_t pid = -1;
    int failed =
        posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err_fd >= 0) close(err_fd);
    posix_spawnattr_destroy(&attr);
    if (failed != 0) return base::err("could not open the system browser: " + errno_text(failed));
    // Before anyone could reap it, so the pidfd names this child and no later process.
    return OpenerChild(pid, open_pidfd(pid));
}

bool is_http_url(std::string_view url) {
    return url.starts_with("http://") || url.starts_with("https://");
}

StartLimit& start_limit() {
    static base::Immortal<StartLimit> limit(OPEN_GAP);
    return *limit;
}

}  // namespace

bool StartLimit::admit(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (last_ && now - *last_ < gap_) return false;
    last_ = now;
    return true;
}

OpenerChild::OpenerChild(OpenerChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)) {}

OpenerChild::~OpenerChild() {
    if (pid_ > 0) {
        reaper().adopt(pid_, std::exchange(pidfd_, -1));
        pid_ = -1;
    }
    forget();
}

void OpenerChild::forget() {
    if (pidfd_ >= 0) close(pidfd_);
    pidfd_ = -1;
    pid_ = -1;
}

base::Result<std::optional<int>> OpenerChild::try_wait() {
    if (pid_ <= 0) return base::err("the child is no longer watched");
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == 0) return std::optional<int>();
        if (r == pid_) {
            forget();
            return std::optional<int>(status);
        }
        if (errno == EINTR) continue;
        int error = errno;
        forget();
        return base::err(errno_text(error));
    }
}

void scrub_child_env(ChildCommand& command) {
    auto& env = command.env;
    for (auto name : kRemoved) remove_named(env, name);

    auto appdir = lookup(env, "APPDIR");
    auto dirs = lookup(env, "XDG_DATA_DIRS");
    if (!appdir || !dirs || !base::is_valid_utf8(*appdir) || !base::is_valid_utf8(*dirs)) return;

    std::string kept;
    bool any = false;
    std::string_view rest = *dirs;
    for (;;) {
        auto colon = rest.find(':');
        std::string_view piece = rest.substr(0, colon);
        if (!piece.starts_with(*appdir)) {
            if (any) kept += ':';
            kept += piece;
            any = true;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    // `appdir` and `dirs` point into `env`: not used from here on.
    remove_named(env, "XDG_DATA_DIRS");
    if (any) env.push_back("XDG_DATA_DIRS=" + kept);
}

base::Result<OpenerChild> spawn_system_opener(std::string_view url) {
    if (!is_http_url(url)) return base::err("only http(s) URLs can be opened externally");
    if (!start_limit().admit(std::chrono::steady_clock::now())) {
        base::log_line("mirn: refused to start the system browser: ", OPEN_TOO_SOON);
        return base::err(OPEN_TOO_SOON);
    }
    ChildCommand command{"xdg-open", {std::string(url)}, base::environment_with({})};
    scrub_child_env(command);
    return start(command);
}

void open_detached(std::string_view url) {
    // The started opener is left to the reaper.
    if (auto opened = spawn_system_opener(url); !opened && opened.error() != OPEN_TOO_SOON)
        base::log_line("mirn: could not open ", base::escaped(url),
                       " externally: ", opened.error());
}

base::Result<void> open_in_system_browser_checked(std::string_view url) {
    auto child = spawn_system_opener(url);
    if (!child) return std::move(child).take_error();
    for (int i = 0; i < kPolls; ++i) {
        auto ended = child->try_wait();
        if (!ended) return {};  // the question failed: nothing to report
        if (auto status = *ended) {
            if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
            return base::err("the system browser handler exited with " + wait_status_text(*status) +
                             " before opening the link");
        }
        std::this_thread::sleep_for(kPollGap);
    }
    return {};  // still running: the reaper takes it from here
}

std::string wait_status_text(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int signal = WTERMSIG(status);
        std::string text = "signal: " + std::to_string(signal);
        if (const char* name = sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return "wait status: " + std::to_string(status);
}

}  // namespace commands
