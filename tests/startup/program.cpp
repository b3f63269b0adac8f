/*
 * Launches the program in a scratch directory, finds its window on the X server and checks that it
 * ends properly, with helpers for its environment, its output files and its child processes. A
 * `Program` is filled in steps: start() sets the scratch directory, video path and child,
 * start_shown() adds the X connection and window, and close_by_delete() needs them all. Failures
 * are gtest assertions, which return only from the function they stand in, so callers have to
 * check for a fatal failure before using the next field.
 */
#include "startup/program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/fake_opener.h"
#include "support/wait.h"

namespace startup {

void start(Program& p, const Launch& launch) {
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    p.scratch.emplace(std::move(*scratch));
    if (launch.prepare) {
        ASSERT_NO_FATAL_FAILURE(launch.prepare(p.scratch->path()));
    }
    std::vector<support::EnvVar> env = launch.env;
    const auto chosen = std::find_if(env.begin(), env.end(), [](const support::EnvVar& var) {
        return var.first == "MIRN_DESKTOP_VIDEO_PATH";
    });
    // A value in `env` wins over `launch.video_path`. With neither, `p.video_path` stays empty and
    // close_by_delete() skips its check of the drawing path.
    if (chosen != env.end()) {
        p.video_path = chosen->second;
    } else if (launch.video_path) {
        p.video_path = launch.video_path;
        env.push_back({"MIRN_DESKTOP_VIDEO_PATH", *launch.video_path});
    }
    auto child = support::Child::spawn({launch.program, launch.args, env}, p.scratch->path());
    ASSERT_TRUE(child) << child.error();
    p.child.emplace(std::move(*child));
}

void start_shown(Program& p, const Launch& launch) {
    start(p, launch);
    // A failed start() may leave `p.child` empty, and it is dereferenced below.
    if (testing::Test::HasFatalFailure()) return;
    auto x = support::x11::Connection::open();
    ASSERT_TRUE(x) << x.error();
    p.x.emplace(std::move(*x));
    auto window = p.x->wait_for_window(p.child->pid(), "mirn", kDeadline);
    ASSERT_TRUE(window) << "no window \"mirn\" showed up\nstderr:\n" << p.child->err();
    p.window = *window;
}

void close_by_delete(Program& p) {
    auto sent = p.x->send_delete(p.window);
    ASSERT_TRUE(sent) << sent.error();
    auto status = p.child->wait(kDeadline);
    ASSERT_TRUE(status) << status.error() << "\nstderr:\n" << p.child->err();
    EXPECT_EQ(*status, 0) << p.child->err();
    // The exit status alone would not show which drawing path ran, so the proof is a line on
    // stderr that begins with this text.
    if (p.video_path == "cpu") {
        const auto lines = p.child->err_lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.rfind("[render] the video is drawn on the CPU",
                                                      0) == 0;
                                }))
            << "the program was asked to draw the video on the CPU\n"
            << p.child->err();
    }
}

bool skip_without_display() {
    return !std::getenv("DISPLAY");
}

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::source_location where) {
    return support::eventually(done, timeout, 20ms, where);
}

std::vector<support::EnvVar> posture_env() {
    // Tries to create a user namespace; the variable is added only when that fails, so a machine
    // that allows them runs with nothing overridden.
    if (std::system("unshare --user true >/dev/null 2>&1") == 0) return {};
    return {{"MIRN_DESKTOP_ALLOW_NO_SANDBOX", "1"}};
}

std::vector<support::EnvVar> with(std::vector<support::EnvVar> env,
                                  const std::vector<support::EnvVar>& more) {
    // Appends without removing duplicates, so a name in both lists appears twice.
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

std::vector<support::EnvVar> fake_opener_env(const std::filesystem::path& dir,
                                             std::filesystem::path& log) {
    log = dir / "opened.txt";
    std::vector<support::EnvVar> env = posture_env();
    env.push_back({"MIRN_DESKTOP_TRACE_CONSOLE", "1"});
    return with(std::move(env), support::FakeOpener(log).env());
}

std::vector<std::string> wait_for_lines(const std::filesystem::path& file, std::size_t count,
                                        std::source_location where) {
    std::vector<std::string> lines;
    // At the deadline, the lines there are, for the caller's comparison.
    (void)support::eventually(
        [&] {
            // Reads the whole file afresh on each poll, so the result may hold more than `count`
            // lines.
            lines = support::split_lines(support::read_text(file));
            return lines.size() >= count;
        },
        kDeadline, 50ms, where);
    return lines;
}

std::vector<pid_t> page_processes(pid_t program) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only the all-digit entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process can end during the scan; its file then yields no line and it is passed over.
        if (!std::getline(stat, line)) continue;
        // The command name stands in parentheses and may itself contain spaces or a ')', so the
        // fields are read after the last one. From "42 (a) b) S 7" the rest is " S 7": state 'S',
        // parent 7.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        pid_t parent = 0;
        std::istringstream rest(line.substr(close + 1));
        // Keeps direct children only; a grandchild has another parent and is not found.
        if (!(rest >> state >> parent) || parent != program || state == 'Z') continue;
        std::ifstream maps(entry.path() / "maps");
        // The memory map names the files a process has mapped, which tells a process with the
        // extension loaded from its siblings. An unreadable map gives empty text and so no match.
        const std::string text{std::istreambuf_iterator<char>(maps), {}};
        if (text.find("mirn-engine-web-extension") != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

}  // namespace startup
