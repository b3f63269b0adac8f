/*
 * Runs a program as a child process in a process group of its own, with its home and XDG
 * directories under a scratch directory, and lets a test wait for it, read its output and kill it
 * along with its helpers. The child writes to files in the scratch directory, which the readers
 * load afresh on each call; a piped stderr gets there through a detached copying thread. Ends are
 * noticed by polling running(), which reaps the child and keeps its raw status in status_. Once
 * that is set the pid must not be waited for or signalled on its own again.
 */
#include "support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/process.h"
#include "support/wait.h"

namespace support {
namespace {

constexpr auto kPollStep = std::chrono::milliseconds(20);

// The test's environment with the private variables pointed into the scratch directory and no
// MIRN_DESKTOP_* setting of the developer's leaking in; `env` on top.
std::vector<std::string> child_environment(const std::filesystem::path& scratch,
                                           const std::vector<EnvVar>& env) {
    std::vector<EnvVar> set = {
        {"HOME", (scratch / "home").string()},
        {"XDG_DATA_HOME", Child::data_home(scratch).string()},
        {"XDG_CACHE_HOME", (scratch / "cache").string()},
        {"XDG_CONFIG_HOME", (scratch / "config").string()},
        {"XDG_STATE_HOME", (scratch / "state").string()},
    };
    // A later entry replaces an earlier one of the same name, so a caller's HOME takes the place
    // of the scratch one, and of two HOME entries in `env` the last wins.
    for (const auto& var : env) {
        std::erase_if(set, [&](const EnvVar& v) { return v.first == var.first; });
        set.push_back(var);
    }
    return base::environment_with(
        set, [](std::string_view name) { return name.rfind("MIRN_DESKTOP_", 0) == 0; });
}

std::string errno_text(int code) {
    return std::system_category().message(code);
}

}  // namespace

// Copies the pipe into the child's error file until every writer closed it.
struct Child::PipeDrain {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;  // guarded by mutex

    // Takes over `fd` and closes it at the end. A read of 0 bytes comes only when no process holds
    // the write end any more.
    void run(int fd, std::filesystem::path file) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        char buffer[4096];
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.write(buffer, n);
            // The file is read by its path while this loop still runs, so no chunk may linger in
            // the stream's buffer. It also makes the file complete by the time `ended` turns true.
            out.flush();
        }
        close(fd);
        std::lock_guard lock(mutex);
        ended = true;
        ended_cv.notify_all();
    }
    bool wait_end(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return ended_cv.wait_for(lock, timeout, [&] { return ended; });
    }
};

base::Result<ScratchDir> ScratchDir::create() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "mirn-test-XXXXXX").string();
    // mkdtemp writes the name it chose over the six X's, so `pattern` is the real path afterwards.
    if (!mkdtemp(pattern.data())) return base::err("mkdtemp failed: " + errno_text(errno));
    return ScratchDir(pattern);
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Must stay the "data" directory that spawn creates, as XDG_DATA_HOME is set from here.
std::filesystem::path Child::data_home(const std::filesystem::path& scratch) {
    return scratch / "data";
}

// Errors returned here come from before or at the fork. What fails in the child afterwards, a
// program that cannot be executed included, shows as exit status 127.
base::Result<Child> Child::spawn(const ChildSpec& spec, const std::filesystem::path& scratch) {
    std::error_code ec;
    for (auto dir : {"home", "data", "cache", "config", "state"}) {
        std::filesystem::create_directories(scratch / dir, ec);
        if (ec)
            return base::err("could not create " + (scratch / dir).string() + ": " + ec.message());
    }
    auto out_file = scratch / "stdout.txt";
    auto err_file = scratch / "stderr.txt";

    // Everything the forked child touches is prepared here: it only makes plain system calls.
    std::vector<std::string> args{spec.program};
    args.insert(args.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> env = child_environment(scratch, spec.env);
    std::vector<char*> argv = base::exec_vector(args);
    std::vector<char*> envp = base::exec_vector(env);
    std::string out_path = out_file.string();
    std::string err_path = err_file.string();
    pid_t parent = getpid();
    int err_pipe[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe's own descriptors out of executed programs; a stray write end there
    // would hold off the end of file. The copy dup2 puts on 2 lacks the flag and survives.
    if (spec.err_to == ErrTo::Pipe && pipe2(err_pipe, O_CLOEXEC) != 0)
        return base::err("pipe failed: " + errno_text(errno));
    ErrTo err_to = spec.err_to;

    pid_t pid = fork();
    if (pid < 0) return base::err("fork failed: " + errno_text(errno));
    if (pid == 0) {
        // Linux sends this signal when the thread that forked ends, so that thread has to outlive
        // the child. A parent that died before this call would trigger nothing, hence the check of
        // the parent's pid next.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        setpgid(0, 0);
        // A blocked signal mask and ignored signals survive execve, so the program would otherwise
        // inherit the test's.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The 0 for Closed only passes the check below; descriptor 2 is closed further down.
        int err = err_to == ErrTo::Pipe      ? err_pipe[1]
                  : err_to == ErrTo::DevNull ? open("/dev/null", O_WRONLY)
                  : err_to == ErrTo::Closed
                      ? 0
                      : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        if (err_to == ErrTo::Closed) {
            close(2);
        } else {
            dup2(err, 2);
        }
        // There is no PATH search, so the program must be given as a path. execve returns only on
        // failure, and _exit then skips the exit handlers and stream buffers copied from the test.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Also here, so a kill of the group right after the fork reaches the child.
    setpgid(pid, pid);
    Child child(pid, out_file, err_file);
    if (err_pipe[0] >= 0) {
        // With the parent's write end open the drain would never see the end of the pipe.
        close(err_pipe[1]);
        child.drain_ = std::make_shared<PipeDrain>();
        // Detached: a grandchild may hold the pipe past the test; the drain owns what it uses.
        std::thread([drain = child.drain_, fd = err_pipe[0], file = err_file] {
            drain->run(fd, file);
        }).detach();
    }
    return child;
}

// The -1 left behind makes the moved-from object's destructor return without killing anything.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      drain_(std::move(other.drain_)) {}

Child::~Child() {
    if (pid_ <= 0) return;
    // Done even when the child has been reaped, since its helpers may still live in the group.
    kill_group();
    if (!status_) {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void Child::kill_group() {
    // The group holds the child and the helper processes it started (WebKit's among them).
    kill(-pid_, SIGKILL);
    // Only while unreaped: after that the system may give the number to another process.
    if (!status_) kill(pid_, SIGKILL);
}

bool Child::running() {
    if (status_) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    // The status can be collected only once, so it is kept for later calls.
    if (r == pid_) status_ = status;
    return !status_;
}

// Gives the exit code: a raw status of 1792 (7 * 256) becomes 7. Death by a signal is an error,
// not a code.
base::Result<int> Child::wait(std::chrono::milliseconds timeout) {
    auto status = wait_status(timeout);
    if (!status) return status;
    if (WIFEXITED(*status)) return WEXITSTATUS(*status);
    if (WIFSIGNALED(*status)) {
        int sig = WTERMSIG(*status);
        return base::err("killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")");
    }
    return base::err("ended with raw status " + std::to_string(*status));
}

// Returns the raw wait status. On a time-out the group is killed and the child reaped here, so the
// destructor does not wait a second time.
base::Result<int> Child::wait_status(std::chrono::milliseconds timeout) {
    auto ended = wait_until(
        "process " + std::to_string(pid_) + " to end", [&] { return !running(); }, timeout,
        kPollStep);
    if (!ended) {
        kill_group();
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = status;
        return base::err(ended.error() + "; killed");
    }
    return *status_;
}

std::string Child::out() const {
    return read_text(out_);
}
// With a piped stderr, a call made while a writer is still open can take the full 10 s and then
// returns what has arrived so far.
std::string Child::err() const {
    // A drained pipe is whole once every writer closed it; a grandchild may keep it open.
    if (drain_) (void)drain_->wait_end(std::chrono::seconds(10));
    return read_text(err_);
}
std::vector<std::string> Child::out_lines() const {
    return split_lines(out());
}
std::vector<std::string> Child::err_lines() const {
    return split_lines(err());
}

bool Child::wait_for_out_line(std::string_view line, std::chrono::milliseconds timeout,
                              std::source_location where) {
    bool found = false;
    // Checked once more after the child ended: its last lines are in the file by then.
    eventually(
        [&] {
            // Sampled before the file is read: the other way round, a child that wrote the line
            // and ended in between would be missed.
            bool alive = running();
            auto lines = out_lines();
            found = std::find(lines.begin(), lines.end(), line) != lines.end();
            return found || !alive;
        },
        timeout, kPollStep, where);
    return found;
}

// Searches from the start of the output, so a line printed before the call counts and a repeated
// call finds the same one. Empty on a time-out or when the child ended without it.
std::optional<std::string> Child::wait_for_err_line(std::string_view prefix,
                                                    std::chrono::milliseconds timeout,
                                                    std::source_location where) {
    std::optional<std::string> found;
    eventually(
        [&] {
            bool alive = running();
            for (auto& line : err_lines()) {
                if (line.starts_with(prefix)) {
                    found = line;
                    return true;
                }
            }
            return !alive;
        },
        timeout, kPollStep, where);
    return found;
}

std::string video_path() {
    const char* chosen = std::getenv("MIRN_TEST_VIDEO_PATH");
    return chosen && *chosen ? chosen : "gl";
}

// "a\n\nb\n" gives "a", "" and "b": blank lines are kept, a final newline adds none, and an
// unfinished last line counts.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        // npos + 1 wraps to 0, which would remove nothing and loop for ever.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace support
