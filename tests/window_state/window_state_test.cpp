/*
 * Checks how a window's saved geometry is turned into text, parsed, tested against the monitors,
 * and written to and read from a file. The first tests work on values alone: exact text, round
 * trips, rejected input, and the rules for overlap and for restoring a size. The file tests use a
 * fresh temporary directory each and compare what is on disk byte for byte. Saves that die
 * half-way run in a separate probe process with a file size limit, since the signal that stops
 * them would end the test program too.
 */
#include "window_state/window_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "support/wait.h"

namespace {

using window_state::WindowGeometry;

constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();

// The reference record: EXAMPLE_TEXT is its exact serialised form, so the two must be changed
// together. Its scale factor 1.25 has an exact binary value.
const WindowGeometry EXAMPLE{100, 50, 1440, 900, false, 1.25};

// Ends at the closing brace without a newline, just as the serialiser must write it.
const char* const EXAMPLE_TEXT = R"({
  "x": 100,
  "y": 50,
  "width": 1440,
  "height": 900,
  "maximized": false,
  "scale_factor": 1.25
})";

// Compares the scale factor exactly and without tolerance, because a written double must come back
// as the same value.
void expect_same(const WindowGeometry& got, const WindowGeometry& want) {
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_EQ(got.maximized, want.maximized);
    EXPECT_EQ(got.scale_factor, want.scale_factor);
}

// A file that cannot be opened reads as "", so a missing file fails a comparison with expected
// text instead of throwing.
std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the chosen name over the X characters of this same string, which is why
        // the path is taken from it afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "window-state-XXXXXX");
        char* made = mkdtemp(pattern.data());
        if (!made) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempDir() {
        // With an error code remove_all reports failure without throwing, which matters in a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

TEST(GeometrySerialize, ExactTextAndRoundTrip) {
    auto text = window_state::serialize(EXAMPLE);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, EXAMPLE_TEXT);

    // The first record takes the extremes of the integer fields, including a height of 0, which is
    // storable though never restorable. The second uses 0.1, which has no exact binary form, so
    // the text must carry enough digits to give the same double back.
    for (const WindowGeometry& g : {
             WindowGeometry{I32_MIN, I32_MAX, std::numeric_limits<std::uint32_t>::max(), 0, true,
                            1.0},
             WindowGeometry{-1, 0, 1, 2, false, 0.1},
         }) {
        auto written = window_state::serialize(g);
        ASSERT_TRUE(written) << written.error();
        auto back = window_state::parse(*written);
        ASSERT_TRUE(back) << back.error() << "\n" << *written;
        expect_same(*back, g);
    }
}

TEST(GeometrySerialize, NonFiniteScaleFactorFails) {
    // JSON has no way to write these values, so serialising must fail rather than write something
    // the parser cannot take back.
    for (double scale : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        WindowGeometry g = EXAMPLE;
        g.scale_factor = scale;
        EXPECT_FALSE(window_state::serialize(g)) << scale;
    }
}

TEST(GeometryParse, Cases) {
    struct Case {
        std::string text;
        std::optional<WindowGeometry> want;  // none: rejected
    };
    const std::string good_tail = R"("maximized":true,"scale_factor":2.5})";
    // Takes x and width as raw JSON text, so that a case can put in a fraction, an exponent or a
    // quoted string. Here with("0", "1.5") gives an object whose width is 1.5 and whose other
    // fields are valid.
    auto with = [&](const std::string& x, const std::string& width) {
        return R"({"x":)" + x + R"(,"y":-7,"width":)" + width + R"(,"height":600,)" + good_tail;
    };
    // Fields may come in any order and unknown ones are skipped, but a missing or repeated field
    // is an error. Integers are checked against their range: width 4294967295 passes and
    // 4294967296 does not, and 1e3 is refused although it is a whole number. An array works as a
    // positional form with exactly six elements. Blank space may follow the record, another value
    // may not.
    const std::vector<Case> cases = {
        {EXAMPLE_TEXT, EXAMPLE},
        {R"({"scale_factor":1.5,"maximized":false,"height":4,"width":3,"y":2,"x":1})",
         WindowGeometry{1, 2, 3, 4, false, 1.5}},
        {R"({"x":1,"y":2,"note":{"a":[1,2]},"width":3,"height":4,"maximized":true,)"
         R"("scale_factor":2,"zzz":null})",
         WindowGeometry{1, 2, 3, 4, true, 2.0}},
        {R"({"x":1,"y":2,"width":3,"height":4,"maximized":true})", std::nullopt},
        {R"({"x":1,"y":2,"width":3,"height":4,"maximized":true,"scale_factor":1,"x":1})",
         std::nullopt},
        {with("0", "1.5"), std::nullopt},
        {with("0", "-1"), std::nullopt},
        {with("0", "4294967296"), std::nullopt},
        {with("0", "1e3"), std::nullopt},
        {with("0", "\"800\""), std::nullopt},
        {with("0", "4294967295"), WindowGeometry{0, -7, 4294967295u, 600, true, 2.5}},
        {with("2147483648", "800"), std::nullopt},
        {with("-2147483649", "800"), std::nullopt},
        {with("-2147483648", "800"), WindowGeometry{I32_MIN, -7, 800, 600, true, 2.5}},
        {R"({"x":1,"y":2,"width":3,"height":4,"maximized":1,"scale_factor":1})", std::nullopt},
        {R"({"x":1,"y":2,"width":3,"height":4,"maximized":"true","scale_factor":1})", std::nullopt},
        {R"({"x":1,"y":2,"width":3,"height":4,"maximized":true,"scale_factor":"1"})", std::nullopt},
        {R"({"x":1,"y":2,"width":3,"height":4,"maximized":true,"scale_factor":null})",
         std::nullopt},
        {R"([100, 50, 1440, 900, false, 1.25])", EXAMPLE},
        {R"([100, 50, 1440, 900, false])", std::nullopt},
        {R"([100, 50, 1440, 900, false, 1.25, 0])", std::nullopt},
        {R"([100, 50, -1440, 900, false, 1.25])", std::nullopt},
        {EXAMPLE_TEXT + std::string("\n"), EXAMPLE},
        {EXAMPLE_TEXT + std::string(" {}"), std::nullopt},
        {"42", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = window_state::parse(c.text);
        if (!c.want) {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        expect_same(*got, *c.want);
    }
}

TEST(GeometryParse, ErrorsNameTheProblem) {
    auto missing = window_state::parse(R"({"x":1,"y":2,"width":3,"height":4,"maximized":true})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `scale_factor`");
    // Five more fields are missing here, yet the repeated one is what gets reported.
    auto repeated = window_state::parse(R"({"x":1,"x":1})");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error(), "duplicate field `x`");
}

TEST(GeometryOverlap, SingleMonitor) {
    const framework::Monitor screen{"A", {0, 0}, {1920, 1080}, 1.0};
    const framework::Monitor left_screen{"L", {-1920, 0}, {1920, 1080}, 1.0};
    // Placed in the corner of the coordinate range: its left edge is 200 below the largest value
    // and its width is 1000, so its right edge is not representable.
    const framework::Monitor top_corner{"T", {I32_MAX - 200, I32_MIN}, {1000, 1000}, 1.0};
    struct Case {
        const char* what;
        WindowGeometry window;
        // A reference to one of the monitors above, which outlive the table.
        const framework::Monitor& monitor;
        bool fits;
    };
    // A window needs at least 80 pixels inside the monitor in both directions. At x = -1361 a
    // width of 1440 ends at 79, which is too little; at -1360 it ends at 80 and fits. On the far
    // side 1920 - 1840 = 80 fits and 1841 does not. In the corner case both right edges stop at
    // the largest value, which leaves 100 pixels. In the wide gap the window lies far to the left,
    // and an overflowing difference could turn that into an overlap.
    const std::vector<Case> cases = {
        {"right edge 79 px inside", {-1361, 0, 1440, 900, false, 1}, screen, false},
        {"right edge 80 px inside", {-1360, 0, 1440, 900, false, 1}, screen, true},
        {"bottom edge 79 px inside", {0, -821, 1440, 900, false, 1}, screen, false},
        {"bottom edge 80 px inside", {0, -820, 1440, 900, false, 1}, screen, true},
        {"left edge 80 px inside", {1840, 100, 1440, 900, false, 1}, screen, true},
        {"left edge 79 px inside", {1841, 100, 1440, 900, false, 1}, screen, false},
        {"negative x, monitor left of origin", {-2000, 0, 160, 1080, false, 1}, left_screen, true},
        {"fully inside", {100, 50, 1440, 900, false, 1}, screen, true},
        {"far away", {5000, 5000, 1440, 900, false, 1}, screen, false},
        {"both right edges saturate",
         {I32_MAX - 100, I32_MIN, 1000, 100, false, 1},
         top_corner,
         true},
        {"huge gap must not wrap", {I32_MIN, 0, 10, 900, false, 1}, screen, false},
        {"width beyond the signed range", {0, 0, 3000000000u, 900, false, 1}, screen, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(window_state::overlaps_enough(c.window, c.monitor), c.fits) << c.what;
    }
}

TEST(GeometryOverlap, FirstOverlappedMonitor) {
    const std::vector<framework::Monitor> monitors = {
        {"A", {0, 0}, {1920, 1080}, 1.0},
        {"B", {1920, 0}, {2560, 1440}, 1.5},
    };
    // Only on B.
    EXPECT_EQ(window_state::first_overlapped_monitor({2000, 100, 1440, 900, false, 1}, monitors),
              std::optional<std::size_t>(1));
    // Straddling both: the first in the framework's order wins.
    EXPECT_EQ(window_state::first_overlapped_monitor({1720, 100, 400, 300, false, 1}, monitors),
              std::optional<std::size_t>(0));
    EXPECT_EQ(window_state::first_overlapped_monitor({-5000, 100, 400, 300, false, 1}, monitors),
              std::nullopt);
    // With no monitors there is nothing to overlap, so the result is empty even for an ordinary
    // window.
    EXPECT_EQ(window_state::first_overlapped_monitor(EXAMPLE, {}), std::nullopt);
}

// A size is put back only when the monitor the window lands on can hold it; anything else keeps
// the default window (the window system clamps a huge size to 32767 and the X server grows by
// gigabytes to back it).
TEST(GeometryRestore, OnlyASizeTheOverlappedMonitorHolds) {
    const std::vector<framework::Monitor> monitors = {
        {"A", {0, 0}, {1920, 1080}, 1.0},
        {"B", {1920, 0}, {2560, 1440}, 1.0},
    };
    // The largest signed value, one of the sizes around which a signed computation could overflow.
    constexpr std::uint32_t U31 = std::numeric_limits<std::int32_t>::max();
    struct Case {
        const char* what;
        WindowGeometry window;
        bool restored;
    };
    // The size is compared only with the first overlapped monitor, and equality still fits. A
    // window at 1700 with width 2400 has 220 pixels on A, so A decides and refuses it, although B
    // could hold 2400 x 1300. At 2000 it misses A, B decides, and the same size is restored.
    const std::vector<Case> cases = {
        {"fits A", {100, 50, 1440, 900, false, 1}, true},
        {"exactly A's size", {0, 0, 1920, 1080, true, 1}, true},
        {"one pixel wider than A", {0, 0, 1921, 1080, false, 1}, false},
        {"one pixel taller than A", {0, 0, 1920, 1081, false, 1}, false},
        {"too big for A, fits B", {2000, 100, 2400, 1300, false, 1}, true},
        {"first overlapped is A, too small for it", {1700, 100, 2400, 1300, false, 1}, false},
        {"40000 x 40000", {0, 0, 40000, 40000, false, 1}, false},
        {"2^31 - 1 square", {0, 0, U31, U31, false, 1}, false},
        {"2^32 - 1 square", {0, 0, 4294967295u, 4294967295u, false, 1}, false},
        {"zero width", {100, 50, 0, 900, false, 1}, false},
        {"zero height", {100, 50, 1440, 0, false, 1}, false},
        {"off every monitor", {9000, 50, 1440, 900, false, 1}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(window_state::restorable(c.window, monitors), c.restored) << c.what;
    }
    EXPECT_FALSE(window_state::restorable(EXAMPLE, {}));
}

TEST(GeometryFile, ReplacesTheFileAndReadsBack) {
    TempDir dir;
    // The old content is far longer than a record, so writing over it without replacing or
    // truncating it would leave a tail of z.
    auto file = dir.path() / "window.json";
    { std::ofstream(file) << std::string(10000, 'z'); }

    auto written = window_state::write_file(file, EXAMPLE);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(slurp(file), EXAMPLE_TEXT);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1)
        << "the temporary file stayed behind";
    // umask has no read-only form, so the mask is set and restored straight away.
    mode_t mask = umask(0);
    umask(mask);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // The saved file must have the mode of an ordinarily created one, 0644 with a mask of 022. A
    // temporary file from mkstemp would have kept 0600.
    EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);

    auto back = window_state::read_file(file);
    ASSERT_TRUE(back) << back.error();
    expect_same(*back, EXAMPLE);
}

// Runs the save probe on `file` with `geometry`; its wait status, or none when it did not end
// within the deadline (it is killed then).
std::optional<int> save_in_child(const std::filesystem::path& file, const WindowGeometry& geometry,
                                 rlim_t limit) {
    auto record = window_state::serialize(geometry);
    if (!record) return std::nullopt;
    std::string limit_text = std::to_string(limit);
    std::string path = file.string();
    // posix_spawn takes pointers to non-const characters, and these point into local strings that
    // must live until the call returns.
    char* argv[] = {const_cast<char*>(SAVE_PROBE), path.data(), record->data(), limit_text.data(),
                    nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so any value but 0 means that no child exists
    // and there is nothing to wait for.
    if (posix_spawn(&pid, SAVE_PROBE, nullptr, nullptr, argv, environ) != 0) return std::nullopt;
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child runs. The poll that returns its id also
    // collects it and fills in status, so the child must not be waited for again afterwards.
    auto ended = support::wait_until(
        "the save probe to end", [&] { return waitpid(pid, &status, WNOHANG) == pid; },
        std::chrono::seconds(30), std::chrono::milliseconds(5));
    if (ended) return status;
    base::log_line(ended.error(), "; killed");
    kill(pid, SIGKILL);
    // The killed child still has to be collected, or it would stay a zombie for as long as the
    // tests run.
    waitpid(pid, &status, 0);
    return std::nullopt;
}

bool killed_by_file_size(std::optional<int> status) {
    // The signal number has meaning only if a signal ended the child. A missing status counts as
    // not killed, so a probe that never started or hung fails the expectation.
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGXFSZ;
}

// The kernel kills a child at the write (RLIMIT_FSIZE): a kill in the middle of a save, at a
// point chosen exactly.
TEST(GeometryFile, AKillDuringTheSaveLeavesTheOldFileOrNone) {
    const WindowGeometry next{-300, 20, 1000, 700, true, 2.0};
    auto next_text = window_state::serialize(next);
    ASSERT_TRUE(next_text);
    // At the first byte, inside the record, and one byte short of its end.
    for (rlim_t limit : {rlim_t{0}, rlim_t{17}, rlim_t(next_text->size() - 1)}) {
        SCOPED_TRACE(limit);
        TempDir dir;
        auto file = dir.path() / "window.json";

        EXPECT_TRUE(killed_by_file_size(save_in_child(file, EXAMPLE, limit)));
        EXPECT_FALSE(std::filesystem::exists(file)) << "a first save that died left a file";

        // Written by the test itself, which has no limit set, to put a complete file in place
        // before the second interrupted save.
        ASSERT_TRUE(window_state::write_file(file, EXAMPLE));
        EXPECT_TRUE(killed_by_file_size(save_in_child(file, next, limit)));
        // The old record must be intact to the last byte, so a save may not touch the target until
        // the new text is fully written.
        EXPECT_EQ(slurp(file), EXAMPLE_TEXT);

        // The next save goes through over whatever the dead one left.
        EXPECT_EQ(save_in_child(file, next, next_text->size()), std::optional<int>(0));
        EXPECT_EQ(slurp(file), *next_text);
    }
}

// Only a small regular file is read, and opening it never waits: the restore runs on the main
// thread during start-up.
TEST(GeometryFile, ReadsOnlyASmallRegularFile) {
    TempDir dir;
    auto file = dir.path() / "window.json";
    // Tries whatever currently stands at `file`, which the steps below replace one after the
    // other. The assertion leaves only this lambda, so the later steps still run.
    auto refused = [&](const std::string& why) {
        auto read = window_state::read_file(file);
        ASSERT_FALSE(read) << why;
        EXPECT_EQ(read.error(), "could not read " + file.string() + ": " + why);
    };

    // At most MAX_FILE_SIZE bytes: a record padded with blanks to the limit is read, one more
    // byte is refused.
    std::string padded = EXAMPLE_TEXT + std::string(window_state::MAX_FILE_SIZE, ' ');
    { std::ofstream(file) << padded.substr(0, window_state::MAX_FILE_SIZE); }
    auto at_limit = window_state::read_file(file);
    ASSERT_TRUE(at_limit) << at_limit.error();
    expect_same(*at_limit, EXAMPLE);
    { std::ofstream(file) << padded.substr(0, window_state::MAX_FILE_SIZE + 1); }
    refused("larger than 4096 bytes");

    // A sparse 300 MB file is refused by its size, without reading it.
    {
        // The stream is a temporary that closes at the end of this statement, so the record is on
        // disk before the file is extended.
        std::ofstream(file) << EXAMPLE_TEXT;
        std::filesystem::resize_file(file, std::uintmax_t{300} * 1024 * 1024);
    }
    refused("larger than 4096 bytes");

    // The path is freed between the steps, because a directory or a FIFO cannot be created where
    // something already stands.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    refused("not a regular file");
    std::filesystem::remove(file);

    // A FIFO: a blocking open would wait for a writer forever. Should it block, the wait gives up
    // and the test program ends instead of hanging.
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    // Reads on another thread so that the wait can have an end of its own: ten seconds, after
    // which a stuck open counts as a failure.
    auto fifo = support::on_thread([&] {
                    return window_state::read_file(file);
                }).get(std::chrono::seconds(10));
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), "could not read " + file.string() + ": not a regular file");
}

TEST(GeometryFile, Errors) {
    TempDir dir;
    // The parent directory does not exist, and write_file reports that instead of creating it.
    auto missing_dir = dir.path() / "absent" / "window.json";
    auto written = window_state::write_file(missing_dir, EXAMPLE);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(),
              "could not write " + missing_dir.string() + ": No such file or directory");
    // A file that is not there is an error for the reader too, not an empty or default geometry.
    EXPECT_FALSE(window_state::read_file(missing_dir));

    // A record that cannot be serialised leaves the earlier file as it was.
    auto file = dir.path() / "window.json";
    ASSERT_TRUE(window_state::write_file(file, EXAMPLE));
    WindowGeometry bad = EXAMPLE;
    bad.scale_factor = std::nan("");
    auto refused = window_state::write_file(file, bad);
    ASSERT_FALSE(refused);
    // Only the prefix is fixed here; the reason after it is left open.
    EXPECT_TRUE(refused.error().starts_with("could not serialize the window geometry: "))
        << refused.error();
    EXPECT_EQ(slurp(file), EXAMPLE_TEXT);

    { std::ofstream(file) << R"({"x":1})"; }
    // Valid JSON is not enough: a file with just one of the six fields is refused as a whole.
    EXPECT_FALSE(window_state::read_file(file));
}

}  // namespace
