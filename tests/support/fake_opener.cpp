/*
 * Steers and reads the fake xdg-open through the file system alone. The log lists the URLs, and
 * two files named after it, with .status and .release appended, carry the exit status and the
 * hold. A FakeOpener keeps only the log's path, so two objects with the same path control the same
 * fake.
 */
#include "support/fake_opener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace support {

std::filesystem::path fake_opener_bin() {
    return MIRN_FAKE_OPENER_BIN;
}

base::Result<FakeOpener> FakeOpener::of_this_process() {
    const char* path = std::getenv("PATH");
    // The colon makes the whole first entry count: a directory whose name merely begins with the
    // fake's path does not pass.
    if (!path || !std::string(path).starts_with(fake_opener_bin().string() + ":"))
        return base::err("the fake xdg-open is not first on PATH: run the test through ctest");
    // An empty variable counts as unset.
    if (const char* log = std::getenv("MIRN_TEST_OPENER_LOG"); log && *log) return FakeOpener(log);
    std::error_code ec;
    // The process id keeps the logs of test processes that share a working directory apart.
    const std::filesystem::path file =
        std::filesystem::current_path(ec) / ("opened." + std::to_string(::getpid()));
    if (ec) return base::err("no working directory for the fake xdg-open's log: " + ec.message());
    return FakeOpener(file);
}

std::vector<base::EnvVar> FakeOpener::env() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", fake_opener_bin().string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"MIRN_TEST_OPENER_LOG", log_.string()}};
}

std::vector<std::string> FakeOpener::opened() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void FakeOpener::set_status(int status) const {
    std::ofstream(next_to_log(".status"), std::ios::trunc) << status << "\n";
}

base::Result<void> FakeOpener::hold() const {
    const std::filesystem::path fifo = next_to_log(".release");
    std::error_code ec;
    // mkfifo fails on a path that exists, so the FIFO of an earlier hold() has to go first.
    std::filesystem::remove(fifo, ec);
    if (::mkfifo(fifo.c_str(), 0600) != 0) return base::err("cannot make " + fifo.string());
    return {};
}

base::Result<void> FakeOpener::release() const {
    const std::filesystem::path fifo = next_to_log(".release");
    // Opening a FIFO for writing blocks until a reader has it open; this is how release() waits
    // for a held start.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return base::err("the held opener's FIFO " + fifo.string() + " cannot be opened");
    (void)!::write(fd, "go\n", 3);
    ::close(fd);
    std::error_code ec;
    // With the FIFO gone, another release() without a new hold() fails at open() instead of
    // blocking.
    std::filesystem::remove(fifo, ec);
    return {};
}

void FakeOpener::forget() const {
    std::error_code ec;
    std::filesystem::remove(log_, ec);
    std::filesystem::remove(next_to_log(".release"), ec);
    std::filesystem::remove(next_to_log(".status"), ec);
}

std::filesystem::path FakeOpener::next_to_log(const char* suffix) const {
    return log_.string() + suffix;
}

}  // namespace support
