#pragma once

// Child processes for tests that run a whole program: each gets a scratch directory as its home
// and XDG directories, an environment built explicitly from the test's own, and its output in
// files; every wait has a deadline, and a child still running at the end is killed with its group.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace support {

// A fresh directory under the system's temporary directory, removed with everything in it.
class ScratchDir {
  public:
    static base::Result<ScratchDir> create();
    ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ScratchDir& operator=(ScratchDir&&) = delete;
    ScratchDir(const ScratchDir&) = delete;
    ~ScratchDir();

    const std::filesystem::path& path() const { return path_; }

  private:
    explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

using EnvVar = base::EnvVar;

// Where a child's standard error goes.
enum class ErrTo {
    File,     // a file in the scratch directory, read by err()
    Pipe,     // a pipe the test drains into that file (err() waits for its end, a while)
    DevNull,  // /dev/null
    Closed,   // descriptor 2 closed
};

struct ChildSpec {
    std::string program;
    std::vector<std::string> args;  // after the program name
    std::vector<EnvVar> env;        // set or replaced in the child's environment
    ErrTo err_to = ErrTo::File;
};

class Child {
  public:
    // Starts `spec.program` with HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME and
    // XDG_STATE_HOME inside `scratch` (see `data_home`), no MIRN_DESKTOP_* variable of the test's
    // environment, standard input from /dev/null and standard output and error in files there.
    // The child dies with the test process.
    static base::Result<Child> spawn(const ChildSpec& spec, const std::filesystem::path& scratch);

    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    // Kills the child's process group and reaps the child.
    ~Child();

    pid_t pid() const { return pid_; }
    static std::filesystem::path data_home(const std::filesystem::path& scratch);

    std::string out() const;
    std::string err() const;
    std::vector<std::string> out_lines() const;
    std::vector<std::string> err_lines() const;

    // Polls standard output for a line equal to `line`; false when the child ended without
    // printing it, or at the deadline after saying where it waited (support/wait.h).
    bool wait_for_out_line(std::string_view line, std::chrono::milliseconds timeout,
                           std::source_location where = std::source_location::current());
    // Polls standard error for a line that begins with `prefix` and returns the first such line;
    // none when the child ended without printing one, or at the deadline after saying where it
    // waited.
    std::optional<std::string> wait_for_err_line(
        std::string_view prefix, std::chrono::milliseconds timeout,
        std::source_location where = std::source_location::current());

    // The exit status. An error when the child was killed by a signal, or when it was still
    // running at the deadline ("gave up after 30 s waiting for process 123 to end; killed").
    base::Result<int> wait(std::chrono::milliseconds timeout);
    // The raw wait status; an error when the child was still running at the deadline (it is
    // killed then).
    base::Result<int> wait_status(std::chrono::milliseconds timeout);
    bool running();

    struct PipeDrain;  // the reader of an ErrTo::Pipe

  private:
    Child(pid_t pid, std::filesystem::path out, std::filesystem::path err)
        : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
    void kill_group();

    pid_t pid_ = -1;
    std::optional<int> status_;  // raw waitpid status once reaped
    std::filesystem::path out_;
    std::filesystem::path err_;
    std::shared_ptr<PipeDrain> drain_;
};

// The video path the test's programs are given as MIRN_DESKTOP_VIDEO_PATH: MIRN_TEST_VIDEO_PATH of
// the test's own environment, so that a test program's cases can run once more on the CPU path
// ("cpu"), else "gl", so that they keep to the GL path whatever GL the machine has.
std::string video_path();

// Splits on "\n"; a last line without one counts too.
std::vector<std::string> split_lines(std::string_view text);

// The whole file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& file);

}  // namespace support
