// The real program on a real X server without a window manager: its one main window, the server
// URL start-up failures, and the window geometry it saves on close and puts back on start (and
// the files under that name it must not trust).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "json/json.h"
#include "startup/program.h"
#include "support/child.h"
#include "support/wait.h"
#include "support/x11.h"

namespace {

using namespace std::chrono_literals;
using support::x11::Rect;

using startup::close_by_delete;
using startup::kDeadline;
using startup::Program;
using startup::skip_without_display;

std::filesystem::path window_json(const std::filesystem::path& scratch) {
    return support::Child::data_home(scratch) / "dev.mirn.desktop" / "window.json";
}

// What lies under the name window.json before the program starts.
struct SavedFile {
    enum class Form { Text, Fifo, Huge };
    Form form = Form::Text;
    std::string text = {};  // Text, and the start of Huge
};

void make_saved(const std::filesystem::path& file, const SavedFile& saved) {
    std::filesystem::create_directories(file.parent_path());
    switch (saved.form) {
        case SavedFile::Form::Text:
            std::ofstream(file, std::ios::binary) << saved.text;
            break;
        case SavedFile::Form::Fifo:
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0) << file;
            break;
        case SavedFile::Form::Huge:
            std::ofstream(file, std::ios::binary) << saved.text;
            std::filesystem::resize_file(file, std::uintmax_t{300} * 1024 * 1024);  // sparse
            break;
    }
}

// Starts the program; with `saved`, that is its window.json beforehand.
startup::Launch launch(std::vector<std::string> args, std::vector<support::EnvVar> env,
                       std::optional<SavedFile> saved) {
    return {std::move(args), std::move(env), [saved](const std::filesystem::path& scratch) {
                if (saved) make_saved(window_json(scratch), *saved);
            }};
}

void start(Program& p, std::vector<std::string> args, std::vector<support::EnvVar> env,
           std::optional<SavedFile> saved = std::nullopt) {
    startup::start(p, launch(std::move(args), std::move(env), std::move(saved)));
}

// Starts the program and waits for its main window.
void start_shown(Program& p, std::vector<std::string> args, std::vector<support::EnvVar> env,
                 std::optional<SavedFile> saved = std::nullopt) {
    startup::start_shown(p, launch(std::move(args), std::move(env), std::move(saved)));
}

// The geometry once it equals `want`, or once it stopped changing for a while when there is
// nothing to wait for (the restore's moves are queued during setup and land right after it); at
// the deadline, after saying where it waited, the last one read.
Rect settled_geometry(Program& p, std::optional<Rect> want,
                      std::source_location where = std::source_location::current()) {
    std::optional<Rect> last;
    auto stable_since = std::chrono::steady_clock::now();
    base::Result<void> read;
    (void)support::eventually(
        [&] {
            auto now = std::chrono::steady_clock::now();
            auto rect = p.x->geometry(p.window);
            if (!rect) {
                read = std::move(rect).take_error();
                return true;
            }
            if (last != *rect) {
                last = *rect;
                stable_since = now;
            }
            return want ? *rect == *want : now - stable_since >= 500ms;
        },
        kDeadline, 20ms, where);
    if (!read) {
        ADD_FAILURE() << read.error();
        return {};
    }
    return *last;
}

struct Saved {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    bool maximized = true;
    double scale_factor = 0;
};

// window.json as the program wrote it: the six keys, in their order.
void read_saved(const std::filesystem::path& scratch, Saved& out) {
    auto text = support::read_text(window_json(scratch));
    ASSERT_FALSE(text.empty()) << window_json(scratch) << " is missing or empty";
    auto value = json::parse_object(text);
    ASSERT_TRUE(value) << value.error() << "\n" << text;
    std::vector<std::string> keys;
    for (const auto& item : value->items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"x", "y", "width", "height", "maximized", "scale_factor"}));
    auto x = json::field<std::int32_t>(*value, "x");
    auto y = json::field<std::int32_t>(*value, "y");
    auto width = json::field<std::uint32_t>(*value, "width");
    auto height = json::field<std::uint32_t>(*value, "height");
    auto maximized = json::field<bool>(*value, "maximized");
    auto scale = json::field<double>(*value, "scale_factor");
    ASSERT_TRUE(x && y && width && height && maximized && scale) << text;
    out = {*x, *y, *width, *height, *maximized, *scale};
}

TEST(MainWindow, OneUndecoratedWindowThatClosesOnDeleteAndSavesItsGeometry) {
    if (skip_without_display()) GTEST_SKIP() << "needs an X server: DISPLAY is not set";
    Program p;
    ASSERT_NO_FATAL_FAILURE(start_shown(p, {}, {}));

    Rect rect = settled_geometry(p, std::nullopt);
    EXPECT_EQ(rect.width, 1440);
    EXPECT_EQ(rect.height, 900);
    auto min = p.x->min_size(p.window);
    ASSERT_TRUE(min) << min.error();
    EXPECT_EQ(*min, (support::x11::Size{960, 600}));
    auto undecorated = p.x->undecorated(p.window);
    ASSERT_TRUE(undecorated) << undecorated.error();
    EXPECT_TRUE(*undecorated);

    std::vector<std::string> shown;
    for (const auto& top : p.x->top_levels()) {
        if (top.viewable && top.pid == p.child->pid()) shown.push_back(top.name);
    }
    EXPECT_EQ(shown, std::vector<std::string>{"mirn"});

    ASSERT_NO_FATAL_FAILURE(close_by_delete(p));
    auto lines = p.child->err_lines();
    auto guard_lines = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("mirn: mallinfo guard", 0) == 0;
    });
    EXPECT_EQ(guard_lines, 1) << p.child->err();

    Saved saved;
    ASSERT_NO_FATAL_FAILURE(read_saved(p.scratch->path(), saved));
    EXPECT_EQ(saved.x, rect.x);
    EXPECT_EQ(saved.y, rect.y);
    EXPECT_EQ(saved.width, 1440u);
    EXPECT_EQ(saved.height, 900u);
    EXPECT_FALSE(saved.maximized);
    EXPECT_EQ(saved.scale_factor, 1.0);
}

struct RestoreCase {
    std::string name = {};

    SavedFile file = {};
    std::optional<Rect> restored = {};  // none: the file is ignored, the window keeps its default
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RestoreCase& c, std::ostream* out) {
    *out << c.name;
}

const RestoreCase kRestoreCases[] = {
    {.name = "on_screen",
     .file = {.text = R"({"x": 200, "y": 100, "width": 1000, "height": 700, "maximized": false,
                          "scale_factor": 1.0})"},
     .restored = Rect{200, 100, 1000, 700}},
    {.name = "off_every_monitor",
     .file = {.text = R"({"x": 5000, "y": 100, "width": 1000, "height": 700, "maximized": false,
                          "scale_factor": 1.0})"}},
    {.name = "truncated", .file = {.text = R"({"x": 200, "y": 100, "width": 1000, "hei)"}},
    // Larger than the 1920 x 1080 screen: the window system would clamp it to 32767 x 32767 and
    // the X server grow by gigabytes.
    {.name = "larger_than_the_monitor",
     .file = {.text = R"({"x": 0, "y": 0, "width": 40000, "height": 40000, "maximized": false,
                          "scale_factor": 1.0})"}},
    // Neither may hold up start-up: opening a FIFO waits for a writer, and a huge file is slow.
    {.name = "fifo", .file = {.form = SavedFile::Form::Fifo}},
    {.name = "huge_sparse_file",
     .file = {.form = SavedFile::Form::Huge,
              .text = R"({"x": 200, "y": 100, "width": 1000, "height": 700, "maximized": false,
                          "scale_factor": 1.0})"}},
};

class SavedGeometry : public testing::TestWithParam<RestoreCase> {};

// Without a window manager GTK places the window itself, so a restored rectangle is exact.
TEST_P(SavedGeometry, RestoredOnlyWhenReadableAndOnAMonitor) {
    if (skip_without_display()) GTEST_SKIP() << "needs an X server: DISPLAY is not set";
    const RestoreCase& c = GetParam();
    Program p;
    ASSERT_NO_FATAL_FAILURE(start_shown(p, {}, {}, c.file));

    Rect rect = settled_geometry(p, c.restored);
    if (c.restored) {
        EXPECT_EQ(rect, *c.restored) << support::x11::describe(rect);
    } else {
        EXPECT_EQ(rect.width, 1440);
        EXPECT_EQ(rect.height, 900);
        EXPECT_LT(rect.x, 1920) << support::x11::describe(rect);
    }

    // The close rewrites the file with what the window really was, whatever was there before.
    ASSERT_NO_FATAL_FAILURE(close_by_delete(p));
    Saved saved;
    ASSERT_NO_FATAL_FAILURE(read_saved(p.scratch->path(), saved));
    EXPECT_EQ(saved.x, rect.x);
    EXPECT_EQ(saved.y, rect.y);
    EXPECT_EQ(saved.width, static_cast<unsigned>(rect.width));
    EXPECT_EQ(saved.height, static_cast<unsigned>(rect.height));
}

INSTANTIATE_TEST_SUITE_P(Files, SavedGeometry, testing::ValuesIn(kRestoreCases),
                         [](const testing::TestParamInfo<RestoreCase>& info) {
                             return info.param.name;
                         });

constexpr char kNotAUrl[] =
    R"(Failed to setup app: "not a url" is not a URL: relative URL without a base)";

struct UrlCase {
    std::string name = {};

    std::vector<std::string> args = {};
    std::vector<support::EnvVar> env = {};
    std::string error = {};  // empty: the program starts
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const UrlCase& c, std::ostream* out) {
    *out << c.name;
}

const UrlCase kUrlCases[] = {
    {.name = "flag_with_value", .args = {"--url", "not a url"}, .error = kNotAUrl},
    {.name = "flag_with_equals", .args = {"--url=not a url"}, .error = kNotAUrl},
    {.name = "variable", .env = {{"MIRN_DESKTOP_SERVER_URL", "not a url"}}, .error = kNotAUrl},
    // A blank --url means the embedded page; the variable is not consulted.
    {.name = "blank_flag_over_variable",
     .args = {"--url=   "},
     .env = {{"MIRN_DESKTOP_SERVER_URL", "not a url"}}},
    {.name = "http_url", .args = {"--url", "http://127.0.0.1:9/"}},
    // Pages other than http(s) ones would hand the command bridge an opaque or local origin.
    {.name = "data_url",
     .args = {"--url", "data:text/html,<p>hi</p>"},
     .error = R"(Failed to setup app: "data:text/html,<p>hi</p>" is not an http or https URL)"},
    {.name = "javascript_url",
     .env = {{"MIRN_DESKTOP_SERVER_URL", "javascript:alert(1)"}},
     .error = R"x(Failed to setup app: "javascript:alert(1)" is not an http or https URL)x"},
    {.name = "file_url",
     .args = {"--url=file:///etc/passwd"},
     .error = R"(Failed to setup app: "file:///etc/passwd" is not an http or https URL)"},
};

class ServerUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(ServerUrl, RefusedUrlStopsSetup) {
    if (skip_without_display()) GTEST_SKIP() << "needs an X server: DISPLAY is not set";
    const UrlCase& c = GetParam();
    Program p;
    if (c.error.empty()) {
        ASSERT_NO_FATAL_FAILURE(start_shown(p, c.args, c.env));
        ASSERT_NO_FATAL_FAILURE(close_by_delete(p));
        EXPECT_EQ(p.child->err().find("Failed to setup app"), std::string::npos) << p.child->err();
        return;
    }
    ASSERT_NO_FATAL_FAILURE(start(p, c.args, c.env));
    auto status = p.child->wait(kDeadline);
    ASSERT_TRUE(status) << status.error() << "\nstderr:\n" << p.child->err();
    EXPECT_EQ(*status, 101);
    EXPECT_NE(p.child->err().find(c.error), std::string::npos) << p.child->err();
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerUrl, testing::ValuesIn(kUrlCases),
                         [](const testing::TestParamInfo<UrlCase>& info) {
                             return info.param.name;
                         });

}  // namespace
