// The crash records' parts that need no crashing process: time texts, the file formats and their
// reading rules, the machine facts, the raw record's number writers, the log file's rotation and
// tail, GLib's line, and the memory history with its sampler.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "crash/crash.h"
#include "crash/glib_log/glib_log.h"
#include "crash/log/log.h"
#include "crash/memory/memory.h"
#include "crash/memory/sampler.h"
#include "crash/record/fields.h"
#include "crash/record/files.h"
#include "crash/record/formats.h"
#include "crash/unix/signals.h"
#include "crash/unix/system.h"
#include "support/child.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using crash::record::RunMarker;

// A failed creation becomes an exception, which gtest reports as a failed test, so callers can use
// the directory without checking a result. *dir is an lvalue inside that result, so the move is
// what keeps it from being copied out.
support::ScratchDir scratch() {
    auto dir = support::ScratchDir::create();
    if (!dir) throw std::runtime_error(dir.error());
    return std::move(*dir);
}

TEST(Time, TextsAndRecordIds) {
    struct Case {
        std::uint64_t seconds;
        std::string text;
    };
    // The chosen instants are edges of the calendar arithmetic: the epoch, exactly one day later
    // (86400), the leap day of 2000, a century year that has one because 400 divides it, and
    // 253402300800, the first second of year 10000, where the year grows to five digits.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},          {86400, "1970-01-02T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},  {1700000000, "2023-11-14T22:13:20Z"},
        {4102444799, "2099-12-31T23:59:59Z"}, {253402300800, "10000-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(crash::record::rfc3339(c.seconds), c.text) << c.seconds;
    // The id is the same instant without dashes and colons, followed by a dash and the second
    // argument.
    EXPECT_EQ(crash::record::record_id(1700000000, 42), "20231114T221320Z-42");
}

TEST(WriteAtomic, ReplacesTheFileForTheOwnerOnlyAndKeepsTheOldOneOnFailure) {
    auto dir = scratch();
    auto file = dir.path() / "run-17.memory.json";
    // The file exists beforehand with the mode the umask gives, so the later checks cover
    // replacing an old file as well as creating one.
    std::ofstream(file) << "old";
    ASSERT_TRUE(crash::record::write_atomic(file, "new"));
    EXPECT_EQ(support::read_text(file), "new");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // One directory entry means the write left no temporary file beside its target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // A parent directory that doesn't exist makes the write fail; it isn't created on the way.
    EXPECT_FALSE(crash::record::write_atomic(dir.path() / "missing" / "x.json", "x"));
    EXPECT_EQ(crash::mtime_unix(dir.path() / "missing"), std::nullopt);
    EXPECT_TRUE(crash::mtime_unix(file).has_value());
}

// Two optionals stay empty on purpose, the display's desktop and state_changed_at, so that the
// written text also shows how an absent value looks. The four flags of the state follow the order
// main_fullscreen, trailer_open, trailer_fullscreen, player_open.
RunMarker full_marker() {
    RunMarker m;
    m.pid = 4242;
    m.started_at = "2023-11-14T22:13:20Z";
    m.started_unix = 1700000000;
    m.app_version = "0.1.19";
    m.build_revision = "8bbd9082a75b";
    m.backend = "cef";
    m.os = "linux";
    m.os_version = "Debian GNU/Linux 12 (bookworm); kernel 6.1.0";
    m.display = crash::record::DisplayServer{"x11", false, true, std::nullopt, "x11"};
    m.state = {true, false, false, true};
    m.boot_id = "b0";
    m.log_captured = true;
    m.engine = "cef 151.3.18";
    return m;
}

TEST(Formats, TheMarkerIsWrittenPrettyWithEveryKeyInOrder) {
    auto text = crash::record::write_marker_file(full_marker());
    ASSERT_TRUE(text) << text.error();
    // The comparison is byte for byte: two spaces of indentation, no newline after the last brace,
    // and an unset optional written as null instead of being left out. A new or moved field
    // therefore has to be changed here too.
    EXPECT_EQ(*text, R"({
  "pid": 4242,
  "started_at": "2023-11-14T22:13:20Z",
  "started_unix": 1700000000,
  "app_version": "0.1.19",
  "build_revision": "8bbd9082a75b",
  "backend": "cef",
  "os": "linux",
  "os_version": "Debian GNU/Linux 12 (bookworm); kernel 6.1.0",
  "display": {
    "session_type": "x11",
    "wayland_display": false,
    "x11_display": true,
    "desktop": null,
    "gdk_backend": "x11"
  },
  "state": {
    "main_fullscreen": true,
    "trailer_open": false,
    "trailer_fullscreen": false,
    "player_open": true
  },
  "state_changed_at": null,
  "boot_id": "b0",
  "log_captured": true,
  "engine": "cef 151.3.18"
})");
    // Reading the text back must give an equal marker, which shows that the reader takes null for
    // an unset optional.
    auto back = crash::record::read_marker_file(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, full_marker());
}

TEST(Formats, CapturedTextThatIsNotUtf8IsStillWritten) {
    auto marker = full_marker();
    // The byte 0xFF can't occur in UTF-8. Writing puts U+FFFD in its place, the bytes EF BF BD,
    // since one bad byte in captured text must not cost the whole record.
    marker.os_version = "bad \xff name";
    auto text = crash::record::write_marker_file(marker);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(crash::record::read_marker_file(*text)->os_version, "bad \xEF\xBF\xBD name");
    // The 0xC3 is a lead byte whose continuation byte is cut off, another way for text to be
    // broken, and it also becomes a single U+FFFD. The backtrace shows that list elements are
    // repaired like plain fields.
    crash::record::PanicInfo panic{"m\xc3", std::nullopt, "t", "at", {}, {"\xff"}, 1};
    auto panic_text = crash::record::write_panic_file(panic);
    ASSERT_TRUE(panic_text) << panic_text.error();
    EXPECT_EQ(*panic_text,
              "{\n  \"message\": \"m\xEF\xBF\xBD\",\n  \"location\": null,\n"
              "  \"thread\": \"t\",\n  \"at\": \"at\",\n  \"frames\": [],\n"
              "  \"backtrace\": [\n    \"\xEF\xBF\xBD\"\n  ],\n  \"count\": 1\n}");
}

// A minimal marker with `extra` members appended (a JSON fragment starting with ",").
std::string marker_with(const std::string& extra, const std::string& pid = "1") {
    // The pid is passed as text and pasted in unquoted, so a case can put null, a negative number
    // or a fraction where the integer belongs.
    return R"({"pid":)" + pid +
           R"(,"started_at":"t","started_unix":0,"app_version":"v","build_revision":"r",)"
           R"("backend":"cef","os":"linux","os_version":"o")" +
           extra + "}";
}

TEST(Formats, MarkerReadingRules) {
    struct Case {
        std::string text;
        bool readable;
    };
    // Absent and null differ: state and log_captured may be left out but not be null, while
    // display may be null. Within state, player_open may be left out but main_fullscreen may not.
    // The pid must be an integer literal below 2^32 = 4294967296, so 12.0 and 1e2 fail although
    // their values are whole. Unknown keys are skipped, even repeated ones; a known key given
    // twice is refused. After the closing brace whitespace alone is accepted.
    const Case cases[] = {
        {marker_with(""), true},
        {marker_with(
             R"(,"state":{"main_fullscreen":true,"trailer_open":false,"trailer_fullscreen":false})"),
         true},
        {marker_with(R"(,"state":{"trailer_open":false,"trailer_fullscreen":false})"), false},
        {marker_with(R"(,"state":null)"), false},
        {marker_with(R"(,"log_captured":null)"), false},
        {marker_with("", "null"), false},
        {marker_with("", "4294967296"), false},
        {marker_with("", "-1"), false},
        {marker_with("", "12.0"), false},
        {marker_with("", "1e2"), false},
        {marker_with(R"(,"display":null)"), true},
        {marker_with(R"(,"display":{"wayland_display":true})"), false},
        {marker_with(
             R"(,"display":{"wayland_display":true,"x11_display":false,"x":[1,{"y":1,"y":2}]})"),
         true},
        {marker_with(R"(,"extra":[1,{"a":null}],"extra":{"b":2})"), true},
        {marker_with(R"(,"boot_id":"a","boot_id":"b")"), false},
        {marker_with(R"(,"boot_id":7)"), false},
        {marker_with("") + " \n\t", true},
        {marker_with("") + " x", false},
        {marker_with("") + "\n{}", false},
        {R"(["pid"])", false},
        {"{\"pid\":1,\"started_at\":\"\xff\"}", false},
    };
    for (const auto& c : cases) {
        auto marker = crash::record::read_marker_file(c.text);
        // The error text is fetched just for a failed read, because a successful result holds a
        // marker instead.
        EXPECT_EQ(marker.ok(), c.readable) << c.text << (marker ? "" : ": " + marker.error());
    }
    // With the optional keys left out, the marker reads as all window flags off, no captured log,
    // and empty optionals.
    auto bare = crash::record::read_marker_file(marker_with(""));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->state, crash::record::WindowState{});
    EXPECT_FALSE(bare->log_captured);
    EXPECT_FALSE(bare->display || bare->boot_id || bare->engine || bare->state_changed_at);
    // Both integers are at their upper limits, 2^32 - 1 and 2^64 - 1. The second can't be held
    // exactly by a double, so the reader has to keep it as an integer all the way.
    auto widest = crash::record::read_marker_file(
        R"({"pid":4294967295,"started_at":"t","started_unix":18446744073709551615,)"
        R"("app_version":"v","build_revision":"r","backend":"cef","os":"linux","os_version":"o"})");
    ASSERT_TRUE(widest) << widest.error();
    EXPECT_EQ(widest->started_unix, 18446744073709551615u);
}

TEST(Formats, APanicFileWithOnlyItsRequiredKeys) {
    auto panic = crash::record::read_panic_file(R"({"message":"m","at":"t"})");
    ASSERT_TRUE(panic) << panic.error();
    // Besides message and at, everything has a default: no location or thread, empty frames and
    // backtrace, and a count of 0.
    EXPECT_EQ(*panic, (crash::record::PanicInfo{"m", std::nullopt, std::nullopt, "t", {}, {}, 0}));
    EXPECT_FALSE(crash::record::read_panic_file(R"({"message":"m"})"));
    // One frame of the wrong type refuses the whole file; it isn't dropped from the list.
    EXPECT_FALSE(crash::record::read_panic_file(R"({"message":"m","at":"t","frames":[1]})"));
}

TEST(Formats, DisplayFactsFromTheEnvironment) {
    ::setenv("XDG_SESSION_TYPE", "", 1);
    ::unsetenv("DISPLAY");
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME\xff", 1);
    ::setenv("GDK_BACKEND", "wayland", 1);
    auto display = crash::record::DisplayServer::from_env();
    // An empty XDG_SESSION_TYPE counts as unset. The desktop name with the invalid byte is also
    // given up as absent, unlike the marker's text fields, where such a byte is replaced on
    // writing.
    EXPECT_EQ(display,
              (crash::record::DisplayServer{std::nullopt, true, false, std::nullopt, "wayland"}));
    // The input is 0xF4. Bit 4 sets the third flag, trailer_fullscreen, and the four high bits are
    // ignored, so unknown bits don't disturb the known ones.
    EXPECT_EQ(crash::record::WindowState::from_bits(0xF0 | 4),
              (crash::record::WindowState{false, false, true, false}));
}

TEST(Machine, OperatingSystemText) {
    using crash::unix::os_version_of;
    // The carriage return is stripped along with the quotes; otherwise it would end up inside the
    // text before the semicolon.
    EXPECT_EQ(os_version_of("NAME=x\r\nPRETTY_NAME=\"Debian 12\"\r\n", "6.1"),
              "Debian 12; kernel 6.1");
    // The key has to match in full, so PRETTY_NAME_X is passed over, and the name falls back to
    // Linux.
    EXPECT_EQ(os_version_of("NAME=\"x\"\nPRETTY_NAME_X=y\n", "6.1"), "Linux; kernel 6.1");
    EXPECT_EQ(os_version_of(std::nullopt, "unknown"), "Linux; kernel unknown");
    // Repeated quotes are removed at both ends, and the first PRETTY_NAME line wins over the later
    // one.
    EXPECT_EQ(os_version_of("PRETTY_NAME=\"\"a\"\"\nPRETTY_NAME=b", "r"), "a; kernel r");
    EXPECT_NE(crash::unix::os_version().find("; kernel "), std::string::npos);
    auto boot = crash::unix::boot_id();
    ASSERT_TRUE(boot);
    // The boot id is a UUID in text form, 32 hex digits and four dashes, so its line break must
    // have been trimmed.
    EXPECT_EQ(boot->size(), 36u) << *boot;
}

TEST(Machine, LiveProcessesOfThisProgram) {
    EXPECT_TRUE(crash::unix::pid_alive(::getpid()));
    // To kill(), zero and negative numbers mean process groups, so a check that passed them on
    // could report a group as a live process.
    EXPECT_FALSE(crash::unix::pid_alive(0));
    EXPECT_FALSE(crash::unix::pid_alive(-3));
    // The child runs a different program, so its pid is in use and yet must not count as this
    // program. If the exec fails, _exit keeps the child from running the rest of the tests.
    pid_t child = ::fork();
    if (child == 0) {
        ::execlp("sleep", "sleep", "30", nullptr);
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    // Another program of the same user.
    auto execed = support::wait_until(
        "the child to run sleep",
        [&] {
            std::error_code ec;
            // Until the exec has happened, the child's exe link still names the test program, and
            // pid_alive could rightly say yes. The overload with an error code yields an empty
            // path instead of throwing when the link can't be read.
            return fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).filename() ==
                   "sleep";
        },
        30s, 5ms);
    EXPECT_TRUE(execed) << execed.error();
    // The process exists and belongs to the same user; what decides is the program it runs.
    EXPECT_FALSE(crash::unix::pid_alive(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child was reaped first, so no zombie still holds the pid.
    EXPECT_FALSE(crash::unix::pid_alive(child));
}

// The writer is a plain function pointer, so a lambda fits here as long as it captures nothing.
// The value travels as unsigned 64 bits for both writers, and the text is read back after the
// descriptor is closed.
std::string written_by(void (*writer)(int, std::uint64_t), std::uint64_t value) {
    auto dir = scratch();
    int fd = ::open((dir.path() / "out").c_str(), O_WRONLY | O_CREAT, 0600);
    writer(fd, value);
    ::close(fd);
    return support::read_text(dir.path() / "out");
}

TEST(RawRecord, NumberWriters) {
    // This adapts the signed writer to the unsigned signature: -6 arrives as 2^64 - 6 and the cast
    // turns it back into -6.
    auto dec = [](int fd, std::uint64_t v) {
        crash::unix::w_dec(fd, static_cast<std::int64_t>(v));
    };
    EXPECT_EQ(written_by(dec, static_cast<std::uint64_t>(-6)), "-6");
    EXPECT_EQ(written_by(dec, 0), "0");
    EXPECT_EQ(written_by(dec, 1234567890123), "1234567890123");
    // The smallest value has no positive counterpart in 64 signed bits, so a writer that simply
    // negated its input would overflow here.
    EXPECT_EQ(written_by(dec, static_cast<std::uint64_t>(INT64_MIN)), "-9223372036854775808");
    EXPECT_EQ(written_by(crash::unix::w_hex, 0), "0x0");
    EXPECT_EQ(written_by(crash::unix::w_hex, 0x7f3a), "0x7f3a");
    // All sixteen digits are needed for the widest value, while the smaller ones above are written
    // without leading zeros.
    EXPECT_EQ(written_by(crash::unix::w_hex, UINT64_MAX), "0xffffffffffffffff");
}

TEST(RawRecord, TheDrainWaitReturnsAtOnceWithoutAPipeAndAfterTwoIdleLooksWithOne) {
    // This relies on DRAIN_FD holding no descriptor yet; with nothing to wait for, the answer is
    // true.
    EXPECT_TRUE(crash::unix::drain_wait(60));
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The read end is stored, since that is where unread bytes can be seen. An empty pipe then
    // counts as drained.
    crash::unix::DRAIN_FD.store(ends[0]);
    EXPECT_TRUE(crash::unix::drain_wait(60));
    ASSERT_EQ(::write(ends[1], "x", 1), 1);
    // The byte stays in the pipe, so the wait has to give up after its small limit and answer
    // false.
    EXPECT_FALSE(crash::unix::drain_wait(3));  // nobody reads it
    // DRAIN_FD is cleared before the ends are closed, so that it doesn't name a closed descriptor
    // or one since reused for another file.
    crash::unix::DRAIN_FD.store(-1);
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST(Log, RotatedPaths) {
    // The suffix is added to the whole file name and doesn't replace the extension. A path ending
    // in a slash has an empty file name, which gives just ".1".
    EXPECT_EQ(crash::log::rotated_path("/a/desktop.log"), fs::path("/a/desktop.log.1"));
    EXPECT_EQ(crash::log::rotated_path("desktop"), fs::path("desktop.1"));
    EXPECT_EQ(crash::log::rotated_path("/a/"), fs::path("/a/.1"));
}

TEST(Log, RotatesPastEightMebibytesAndReopensAClosedFileEverySixtyFourthChunk) {
    auto dir = scratch();
    auto file = dir.path() / "desktop.log";
    crash::log::Sink sink;
    sink.file = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(sink.file, 0);
    ASSERT_EQ(::write(sink.file, "old\n", 4), 4);
    unsigned counter = 0;
    // The size is claimed through the counter instead of writing 8 MiB: rotation goes by
    // sink.written, not by the four bytes in the file.
    sink.written = crash::log::ROTATE_IN_RUN;
    crash::log::rotate_if_needed(file, sink, counter);
    EXPECT_FALSE(fs::exists(crash::log::rotated_path(file))) << "exactly 8 MiB is no rotation";
    sink.written = crash::log::ROTATE_IN_RUN + 1;
    crash::log::rotate_if_needed(file, sink, counter);
    // The old content moves to the rotated name, and the sink goes on with a new, empty file and a
    // count of zero.
    EXPECT_EQ(support::read_text(crash::log::rotated_path(file)), "old\n");
    EXPECT_EQ(sink.written, 0u);
    ASSERT_GE(sink.file, 0);
    EXPECT_EQ(fs::file_size(file), 0u);
    // The direct target follows the new file.
    EXPECT_TRUE(crash::log::write_direct("direct\n"));
    EXPECT_EQ(support::read_text(file), "direct\n");

    ::close(sink.file);
    // A descriptor of -1 marks the sink as having no file. Removing the file as well makes the
    // later reopening visible, because it has to create it again.
    sink.file = -1;
    fs::remove(file);
    // Calls 1 to 63 must leave the file closed, and the call after the loop is the 64th, which
    // opens it. Had the earlier calls with an open file advanced the counter, it would open too
    // soon.
    for (unsigned chunk = 1; chunk < crash::log::REOPEN_EVERY; ++chunk) {
        crash::log::rotate_if_needed(file, sink, counter);
        ASSERT_EQ(sink.file, -1) << chunk;
    }
    crash::log::rotate_if_needed(file, sink, counter);
    EXPECT_GE(sink.file, 0);
    EXPECT_TRUE(fs::exists(file));
    ::close(sink.file);
    // The direct target is global, so it is cleared once its descriptor is closed; without a
    // target write_direct reports false.
    crash::log::set_direct_target(-1);
    EXPECT_FALSE(crash::log::write_direct("nowhere\n"));
}

TEST(Log, ReadsTheTail) {
    auto dir = scratch();
    auto file = dir.path() / "desktop.log";
    // The text is exactly 20 MiB: three bytes are left free for the marker "end". A limit of 16
    // MiB must therefore drop the first 4 MiB and keep the end.
    std::string big((20u << 20) - 3, 'a');
    big += "end";
    std::ofstream(file, std::ios::binary) << big;
    auto tail = crash::log::read_tail(file, 16u << 20);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->size(), 16u << 20);
    EXPECT_TRUE(tail->ends_with("aend"));
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "ok \xff";
    // A file shorter than the limit comes back whole, with the invalid byte replaced by U+FFFD as
    // in the records.
    EXPECT_EQ(crash::log::read_tail(file, 100), "ok \xEF\xBF\xBD");
    EXPECT_EQ(crash::log::read_tail(dir.path() / "missing", 100), std::nullopt);
}

TEST(Log, ReadsNoTailOfAFifoOrADevice) {
    // A FIFO without a writer and a link to /dev/zero left under the log's name: each gives no
    // tail, at once. The reads run in a child, so that a read that blocks or never ends is
    // ended by the test.
    auto dir = scratch();
    auto fifo = dir.path() / "desktop.log";
    auto zero = dir.path() / "desktop.log.1";
    // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero has no end,
    // so both would hang a reader that treats them as ordinary files.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", zero);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child reports through its exit status, 0 when both reads were refused. It leaves
        // with _exit so that it doesn't go on into the test runner's own shutdown.
        bool refused = !crash::log::read_tail(fifo, 100) && !crash::log::read_tail(zero, 100);
        ::_exit(refused ? 0 : 1);
    }
    int status = -1;
    // WNOHANG makes each look return at once. The look that returns the child's pid also reaps it,
    // so status is final when the wait succeeds.
    auto ended = support::wait_until(
        "the tail reads to end", [&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10s);
    // After a timeout the child is killed and reaped before the assertion leaves the test, so no
    // stuck process stays behind.
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(GlibLog, OneBoundedLinePerMessage) {
    struct Case {
        GLogLevelFlags level;
        const char* domain;
        std::string message;
        std::string line;
    };
    // Without a domain the name is GLib. Runs of line breaks inside a message become one space and
    // those at its ends vanish, which keeps each message on one line. With several level bits set
    // the more severe one names the line, and with none it is DEBUG.
    const Case cases[] = {
        {G_LOG_LEVEL_CRITICAL, "Gtk", "assertion failed", "Gtk-CRITICAL: assertion failed\n"},
        {G_LOG_LEVEL_WARNING, nullptr, "w", "GLib-WARNING: w\n"},
        {G_LOG_LEVEL_MESSAGE, "d", "\n\nfirst\r\n\r\nsecond\n", "d-Message: first second\n"},
        {static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_LEVEL_WARNING), "d", "e",
         "d-ERROR: e\n"},
        {G_LOG_LEVEL_INFO, "d", "i", "d-INFO: i\n"},
        {static_cast<GLogLevelFlags>(0), "d", "x", "d-DEBUG: x\n"},
    };
    char out[crash::glib_log::LINE_LIMIT];
    for (const auto& c : cases) {
        // A length of -1 means that the text ends at its NUL. The result is taken by its returned
        // length, so the test doesn't depend on a NUL after the line.
        std::size_t n =
            crash::glib_log::format_line(c.level, c.domain, -1, c.message.c_str(), -1, out);
        EXPECT_EQ(std::string(out, n), c.line);
    }
    std::string domain(2000, 'd');
    std::size_t n =
        crash::glib_log::format_line(G_LOG_LEVEL_CRITICAL, domain.c_str(), -1, "m", -1, out);
    // The 2000-byte domain is cut to 1023 bytes and the newline follows, 1024 in all. The newline
    // survives the cut, so the next message still starts on its own line.
    EXPECT_EQ(std::string(out, n), std::string(1023, 'd') + "\n");
}

TEST(Memory, ProcParsers) {
    using namespace crash::memory;
    // The second field is the resident size in pages. A plus sign is accepted and a minus sign is
    // not.
    EXPECT_EQ(parse_statm_resident("1000 250 30 5 0 200 0\n"), 250u);
    EXPECT_EQ(parse_statm_resident("1000"), std::nullopt);
    EXPECT_EQ(parse_statm_resident("1 +7"), 7u);
    EXPECT_EQ(parse_statm_resident("1 -7"), std::nullopt);
    // The process name may itself hold spaces and brackets, so the fields are counted from the
    // last closing bracket: the state S, then the parent 17.
    EXPECT_EQ(parse_stat_ppid("42 (a) b) c) S 17 42 42"), 17u);
    EXPECT_EQ(parse_stat_ppid("42 (name) S"), std::nullopt);
    EXPECT_EQ(parse_stat_ppid("42 name S 17"), std::nullopt);
    // A longer key that merely starts the same doesn't match, a line whose number can't be read is
    // passed over for a later one, and a repeated unit is stripped. MemTotal thus comes from its
    // second line, 4 kB, which is 4096 bytes.
    const std::string meminfo =
        "MemTotalX: 5 kB\nMemTotal: abc kB\nMemAvailable:    8000 kB\r\nMemTotal: 4 kB\n"
        "SwapFree: 12 kBkB\nSwapTotal:\n";
    EXPECT_EQ(parse_meminfo(meminfo, "MemAvailable"), 8000u * 1024);
    EXPECT_EQ(parse_meminfo(meminfo, "MemTotal"), 4096u);
    EXPECT_EQ(parse_meminfo(meminfo, "SwapFree"), 12u * 1024);
    EXPECT_EQ(parse_meminfo(meminfo, "SwapTotal"), std::nullopt);
    EXPECT_EQ(parse_meminfo(meminfo, "Cached"), std::nullopt);
    // The figure is a page count times the given page size, hence a multiple of 4096.
    EXPECT_EQ(crash::memory::sampler::rss_of("self", 4096).value_or(0) % 4096, 0u);
}

TEST(Memory, DescendantsOnceEachWithoutTheRoot) {
    using crash::memory::descendants;
    // Each pair is a process and its parent. From 100 the walk reaches 200 and then 300 through
    // 200, while 400 hangs off process 1 and is left out.
    EXPECT_EQ(descendants({{200, 100}, {300, 200}, {400, 1}}, 100),
              (std::vector<std::uint32_t>{200, 300}));
    // A cycle back to the root, and a pair listed twice.
    EXPECT_EQ(descendants({{200, 100}, {100, 200}, {300, 200}, {300, 200}}, 100),
              (std::vector<std::uint32_t>{200, 300}));
    EXPECT_TRUE(descendants({}, 1).empty());
}

// The other fields keep their defaults, so a test can tell which figure moved an extreme.
crash::memory::MemorySample sample_with(std::optional<std::uint64_t> rss,
                                        std::optional<std::uint64_t> available) {
    crash::memory::MemorySample s;
    s.at = "2023-11-14T22:13:20Z";
    s.rss_bytes = rss;
    s.system_available_bytes = available;
    return s;
}

TEST(Memory, HistoryKeepsTheNewestThirtyAndTheRunsExtremes) {
    crash::memory::MemoryHistory history;
    // A missing figure leaves its extreme alone: the first sample has no resident size and the
    // second no available memory, so the peak is 5 and the minimum 8.
    history.push(sample_with(std::nullopt, 10));
    history.push(sample_with(5, std::nullopt));
    history.push(sample_with(3, 8));
    EXPECT_EQ(history.peak_rss_bytes, 5u);
    EXPECT_EQ(history.min_system_available_bytes, 8u);
    // With these 28 pushes there are 31 in all, one more than is kept, so the oldest falls out
    // while sample_count still counts it. The sizes run to 27, which becomes the peak; the
    // available 9 doesn't lower the minimum of 8.
    for (int i = 0; i < 28; ++i) history.push(sample_with(i, 9));
    EXPECT_EQ(history.sample_count, 31u);
    ASSERT_EQ(history.samples.size(), 30u);
    EXPECT_EQ(history.samples.front().rss_bytes, 5u);  // the first is gone
    EXPECT_EQ(history.peak_rss_bytes, 27u);
    EXPECT_EQ(history.interval_secs, 60u);
}

TEST(Memory, TheHistoryFileIsCompactWithEveryKey) {
    crash::memory::MemoryHistory history;
    auto sample = sample_with(4096, std::nullopt);
    sample.uptime_secs = 70;
    // Zero helpers is a measured value and must be written as 0, also in the peak, whereas figures
    // that weren't taken are written as null.
    sample.helper_count = 0;
    sample.helpers_rss_bytes = 0;
    sample.player_open = true;
    history.push(sample);
    auto text = json::to_compact(crash::memory::to_json(history));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"interval_secs":60,"sample_count":1,"samples":[{"at":"2023-11-14T22:13:20Z",)"
              R"("uptime_secs":70,"rss_bytes":4096,"malloc_held_bytes":null,)"
              R"("malloc_in_use_bytes":null,"helpers_rss_bytes":0,"helper_count":0,)"
              R"("system_available_bytes":null,"system_total_bytes":null,"swap_free_bytes":null,)"
              R"("swap_total_bytes":null,"player_open":true}],"peak_rss_bytes":4096,)"
              R"("peak_malloc_held_bytes":null,"peak_helpers_rss_bytes":0,)"
              R"("min_system_available_bytes":null})");
    auto value = crash::record::parse_file(*text);
    ASSERT_TRUE(value);
    auto back = crash::memory::read_history(*value);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, history);
    // The repeated sample_count gets through the parser, so it is read_history that has to refuse
    // it.
    auto twice = crash::record::parse_file(R"({"interval_secs":60,"sample_count":0,"samples":[],)"
                                           R"("sample_count":1})");
    EXPECT_FALSE(crash::memory::read_history(*twice));
}

TEST(Memory, ASampleOfThisProcess) {
    auto now = crash::record::unix_now();
    // The start lies 1000 seconds ahead, as after a clock change. The unsigned difference would
    // wrap to a huge number, so the uptime has to stop at 0.
    auto sample = crash::memory::sampler::take(static_cast<std::uint32_t>(::getpid()), now + 1000);
    EXPECT_EQ(sample.uptime_secs, 0u);  // a start in the future
    EXPECT_GT(sample.rss_bytes.value_or(0), 0u);
    // Always filled (AddressSanitizer's allocator reports zeros).
    EXPECT_TRUE(sample.malloc_held_bytes && sample.malloc_in_use_bytes);
    EXPECT_TRUE(sample.helper_count.has_value());
    EXPECT_GT(sample.system_total_bytes.value_or(0), 0u);
}

TEST(Memory, NoWriteOnceStopReturned) {
    auto dir = scratch();
    auto file = dir.path() / "run-1.memory.json";
    crash::memory::StopFlag flag;
    // The thread holds references to the file path and the flag, so it must have ended before
    // these locals go. The tiny times make it write again and again, which gives a late write
    // every chance to show.
    auto sampler = support::on_thread([&] {
        crash::memory::sampler::run(file, 1, 0, {0ms, 1ms}, flag);
    });
    auto sampled = support::wait_until(
        "the first memory sample", [&] { return fs::exists(file); }, 30s, 1ms);
    // If no sample came, the flag is set before the assertion can leave the test; otherwise the
    // thread would go on running.
    if (!sampled) flag.set();
    ASSERT_TRUE(fs::exists(file)) << sampled.error();
    flag.set();
    // The file is read right after set() returns, while the thread may still be running. A write
    // begun or finished after that point would differ from this text in the comparison below.
    std::string at_stop = support::read_text(file);
    sampler.get();  // it returns on the first cycle that finds the flag set
    EXPECT_EQ(support::read_text(file), at_stop);
    auto value = crash::record::parse_file(at_stop);
    // The text at the stop must also be a complete history, not one cut off halfway through a
    // write.
    ASSERT_TRUE(value) << at_stop;
    EXPECT_TRUE(crash::memory::read_history(*value)) << at_stop;

    // Stopped before its first sample: nothing is ever written.
    crash::memory::StopFlag early;
    early.set();
    auto never = dir.path() / "run-2.memory.json";
    // This runs on the test's own thread, so it returns at all just because the flag is already
    // set.
    crash::memory::sampler::run(never, 2, 0, {0ms, 1ms}, early);
    EXPECT_FALSE(fs::exists(never));
}

TEST(State, BeforeStartUpOnlyTheBitsChange) {
    // The null context is the precondition: start-up must not have happened in this process before
    // this test. Noting a state then has to work on the bits alone, without using the context.
    ASSERT_EQ(crash::context(), nullptr);
    crash::note_state(crash::STATE_TRAILER_OPEN, true);
    EXPECT_EQ(crash::STATE_BITS.load() & crash::STATE_TRAILER_OPEN, crash::STATE_TRAILER_OPEN);
    crash::note_state(crash::STATE_TRAILER_OPEN, false);
    EXPECT_EQ(crash::STATE_BITS.load() & crash::STATE_TRAILER_OPEN, 0u);
}

TEST(State, TheLogDirectory) {
    ::setenv("MIRN_DESKTOP_LOG_DIR", "", 1);
    ::setenv("XDG_DATA_HOME", "/tmp/data-home", 1);
    // GLib reads the data directory once; whatever it is, the path ends in the identifier's logs.
    auto dir = crash::log_dir("dev.mirn.x");
    ASSERT_TRUE(dir);
    // The variable is set but empty, which counts as unset, so the path comes from the data
    // directory.
    EXPECT_TRUE(dir->string().ends_with("/dev.mirn.x/logs")) << *dir;
    ::setenv("MIRN_DESKTOP_LOG_DIR", " /x ", 1);
    // A value that isn't empty is taken exactly as it stands: the spaces stay, and the identifier
    // and logs are not appended.
    EXPECT_EQ(crash::log_dir("dev.mirn.x"), fs::path(" /x "));
    ::unsetenv("MIRN_DESKTOP_LOG_DIR");
}

}  // namespace
