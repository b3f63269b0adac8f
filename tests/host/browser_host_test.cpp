// The browser host's rules without an engine: the paint-fallback marker (reading, when it applies,
// its text, its file), the file-dialog stub's filters and its one answer, popup targets, the
// watchdog's grace period, the frame rate, the warn-once set, the text-input state before any
// report, and a shutdown with no browser.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "host/cef/abi/abi.h"
#include "host/cef/browser/browser.h"
#include "host/cef/dialog/dialog.h"
#include "host/cef/surface/surface.h"
#include "paint_fallback/paint_fallback.h"

namespace {

namespace fs = std::filesystem;
namespace abi = host::cef::abi;
using paint_fallback::Marker;

// Serves two tests: as a timestamp at the top of the range, where adding to it would overflow, and
// as the largest grace period that still parses.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The accepted rows show that key order, whitespace and an unknown key do not matter, and that a
// plain array in the order disabled, app version, cef version, time is read as well. Anything
// short of a complete marker gives nullopt, with no partly filled result: a missing field, a key
// given twice even with equal values, 1 in place of true, a negative time, or text after the
// closing brace.
TEST(PaintFallbackMarker, Reading) {
    const Marker m{true, "1.2.0", "cef-9", 1700000000};
    struct Case {
        const char* text;
        std::optional<Marker> marker;
    };
    const Case cases[] = {
        {R"({"disabled":true,"app_version":"1.2.0","cef_version":"cef-9","recorded_at":1700000000})",
         m},
        {R"( {"recorded_at":1700000000,"extra":[1],"cef_version":"cef-9","app_version":"1.2.0",
              "disabled":true} )",
         m},
        {R"([true,"1.2.0","cef-9",1700000000])", m},
        {R"({"disabled":false,"app_version":"1.2.0","cef_version":"cef-9","recorded_at":0})",
         Marker{false, "1.2.0", "cef-9", 0}},
        {R"({"disabled":true,"app_version":"1.2.0","cef_version":"cef-9"})", std::nullopt},
        {R"({"disabled":true,"disabled":true,"app_version":"1.2.0","cef_version":"cef-9",)"
         R"("recorded_at":1})",
         std::nullopt},
        {R"({"disabled":1,"app_version":"1.2.0","cef_version":"cef-9","recorded_at":1})",
         std::nullopt},
        {R"({"disabled":true,"app_version":"1.2.0","cef_version":"cef-9","recorded_at":-1})",
         std::nullopt},
        {R"([true,"1.2.0","cef-9"])", std::nullopt},
        {R"({"disabled":true,"app_version":"1.2.0","cef_version":"cef-9","recorded_at":1} x)",
         std::nullopt},
        {"{", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(paint_fallback::parse(c.text), c.marker);
    }
}

// The two ends of the window differ. A marker is out of date once its age reaches MAX_AGE, so an
// age of MAX_AGE - 1 is the last that applies, while a marker dated ahead of the clock still
// applies at exactly MAX_AGE ahead and fails one later. Both versions must match exactly; a
// trailing space in the cef version is enough to refuse it.
TEST(PaintFallbackMarker, AppliesForTheSameBuildWithinThirtyDays) {
    const std::uint64_t day30 = paint_fallback::MAX_AGE;
    struct Case {
        Marker marker;
        std::uint64_t now;
        bool applies;
    };
    // In the kMax row, recorded_at + MAX_AGE would wrap round to MAX_AGE - 1 with plain unsigned
    // arithmetic, and a marker just one ahead of the clock would look long expired.
    const Case cases[] = {
        {{true, "1.2.0", "cef-9", 1000}, 1000, true},
        {{true, "1.2.0", "cef-9", 1000}, 1000 + day30 - 1, true},
        {{true, "1.2.0", "cef-9", 1000}, 1000 + day30, false},
        {{true, "1.2.0", "cef-9", 1000 + day30}, 1000, true},   // a little ahead of the clock
        {{true, "1.2.0", "cef-9", 1001 + day30}, 1000, false},  // far ahead
        {{true, "1.2.0", "cef-9", kMax}, kMax - 1, true},       // sums saturate
        {{false, "1.2.0", "cef-9", 1000}, 1000, false},
        {{true, "1.2.1", "cef-9", 1000}, 1000, false},
        {{true, "1.2.0", "cef-9 ", 1000}, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marker.app_version + " / " + c.marker.cef_version + " at " +
                     std::to_string(c.marker.recorded_at) + ", now " + std::to_string(c.now));
        EXPECT_EQ(paint_fallback::applies(c.marker, "1.2.0", "cef-9", c.now), c.applies);
    }
}

TEST(PaintFallbackMarker, FileIsWrittenReadAndRemovedWithItsLines) {
    // The process id in the name keeps test processes running at the same time apart; the removal
    // below clears what an earlier process with the same id may have left.
    const fs::path dir = fs::temp_directory_path() / ("mirn-marker-" + std::to_string(getpid()));
    fs::remove_all(dir);
    const fs::path data = dir / "data" / "dev.mirn.desktop";

    testing::internal::CaptureStderr();
    // Nothing exists under the directory yet, so this load has to create it and stay silent about
    // the missing marker. The quotes inside the cef version are there to exercise JSON escaping,
    // both when the marker is written and when it is read back and compared.
    auto loaded = paint_fallback::load(data, "1.2.0", "cef-\"9\"", 5000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(loaded.state.path);
    EXPECT_EQ(*loaded.state.path, data / "paint-fallback.json");
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_FALSE(loaded.applies);

    // The state returned by load carries the marker's path, and record_at and clear_at both work
    // from it.
    auto written = paint_fallback::record_at(loaded.state, 5000);
    ASSERT_TRUE(written) << written.error();
    std::ifstream in(*written, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // Compared byte for byte: two-space indent, fixed key order, escaped quotes and no newline at
    // the end.
    EXPECT_EQ(text,
              "{\n  \"disabled\": true,\n  \"app_version\": \"1.2.0\",\n  \"cef_version\": "
              "\"cef-\\\"9\\\"\",\n  \"recorded_at\": 5000\n}");
    EXPECT_TRUE(paint_fallback::load(data, "1.2.0", "cef-\"9\"", 5001).applies);

    testing::internal::CaptureStderr();
    // Only the app version differs from the recorded one, which is enough to reject the marker.
    // The rejection is reported on stderr and load leaves the file in place; removing it is left
    // to clear_at.
    EXPECT_FALSE(paint_fallback::load(data, "1.3.0", "cef-\"9\"", 5001).applies);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mirn: a paint-fallback marker from app 1.2.0 / cef cef-\"9\" (recorded 5000) no "
              "longer applies on app 1.3.0 / cef cef-\"9\"; retrying accelerated paint once\n");
    EXPECT_TRUE(fs::exists(*written)) << "a stale marker stays";

    // One capture spans both clear_at calls, so the single expected line also proves that the
    // second call printed nothing.
    testing::internal::CaptureStderr();
    paint_fallback::clear_at(loaded.state);
    paint_fallback::clear_at(loaded.state);  // gone already: nothing
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mirn: accelerated paint worked; removed the stale paint-fallback marker " +
                  written->string() + "\n");
    EXPECT_FALSE(fs::exists(*written));

    testing::internal::CaptureStderr();
    // An error in place of the directory is not fatal: load prints the reason and returns a state
    // without a path, which record_at then answers with an error of its own.
    auto none = paint_fallback::load(base::err("no identifier"), "1.2.0", "cef-9", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mirn: no paint-fallback marker directory (no app data directory: no identifier)\n");
    EXPECT_FALSE(none.state.path);
    auto refused = paint_fallback::record_at(none.state, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no app data directory for the paint-fallback marker");
    fs::remove_all(dir);
}

TEST(FileDialog, ExtensionsAreNormalised) {
    // Surrounding blanks and leading stars and dots go, and the rest is lower-cased, so "**..Jpg"
    // becomes "jpg". Inner dots stay, as in "tar.gz". A MIME pattern, or a text with nothing left
    // after stripping, yields no extension.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {" *.PNG ", "png"},    {".tar.gz", "tar.gz"},     {"**..Jpg", "jpg"}, {"*", std::nullopt},
        {"*.*", std::nullopt}, {"image/*", std::nullopt}, {"", std::nullopt}, {" . ", std::nullopt},
    };
    for (const auto& [text, result] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(host::cef::dialog::normalise_extension(text), result);
    }
}

TEST(FileDialog, FiltersFromTheEngineLists) {
    using host::cef::dialog::Filter;
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        V filters, extensions, descriptions;
        std::vector<Filter> result;
    };
    const Case cases[] = {
        {"entries alone",
         {".png", ".jpg"},
         {},
         {},
         {{"PNG files", {"png"}}, {"JPG files", {"jpg"}}}},
        {"MIME type without extensions skipped",
         {"image/*", ".txt"},
         {},
         {},
         {{"TXT files", {"txt"}}}},
        {"extension lists, sorted, deduplicated, described",
         {"image/*", "video/*"},
         {".PNG;.jpg;png", "*.mkv;video/*"},
         {" Pictures ", ""},
         {{"Pictures", {"jpg", "png"}}, {"MKV files", {"mkv"}}}},
        {"same list twice: the first kept",
         {".png", ".png"},
         {},
         {"first", "second"},
         {{"first", {"png"}}}},
        {"multi-extension description",
         {"x"},
         {"jpg;png"},
         {},
         {{"JPG, PNG files", {"jpg", "png"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host::cef::dialog::build_filters(c.filters, c.extensions, c.descriptions),
                  c.result);
    }
}

// An engine callback that records its answers.
struct Answers {
    int calls = 0;
    // Starts at a value no answer here produces, so an answer with zero paths can be told from no
    // answer at all.
    std::size_t paths = 99;
};
using CallbackObject = abi::Counted<cef_file_dialog_callback_t, Answers*>;
// Installed as the callback's cont. The counted object holds only a plain pointer to the Answers,
// which therefore has to outlive the callback. A null list counts as no paths.
void record_answer(cef_file_dialog_callback_t* self, cef_string_list_t list) {
    Answers* a = CallbackObject::value_of(self);
    ++a->calls;
    a->paths = list ? cef_string_list_size(list) : 0;
}

TEST(FileDialog, AnUnansweredRequestIsAnsweredOnceWithNoSelection) {
    // Declared outside the block, because the answer under test is given when the Answer objects
    // are destroyed at its end.
    Answers answers;
    {
        cef_file_dialog_callback_t* callback = CallbackObject::create(&answers);
        callback->cont = &record_answer;
        host::cef::dialog::Answer answer(callback);
        // Both objects are destroyed at the end of the block, but the duty to answer moved with
        // the callback, so the count must be one and not two.
        host::cef::dialog::Answer moved(std::move(answer));
    }
    EXPECT_EQ(answers.calls, 1);
    EXPECT_EQ(answers.paths, 0u);

    Answers resolved;
    {
        cef_file_dialog_callback_t* callback = CallbackObject::create(&resolved);
        callback->cont = &record_answer;
        host::cef::dialog::Answer answer(callback);
        testing::internal::CaptureStderr();
        // The notice is captured straight after the call, so it has to be printed before
        // run_off_thread returns.
        host::cef::dialog::run_off_thread({}, std::move(answer));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "mirn: file pickers are not implemented on this CEF platform yet; reporting no "
                  "selection\n");
    }
    EXPECT_EQ(resolved.calls, 1);
    EXPECT_EQ(resolved.paths, 0u);
}

TEST(BrowserHost, PopupTargets) {
    using host::cef::surface::PopupTarget;
    const std::tuple<const char*, PopupTarget::Kind, const char*> cases[] = {
        {"  https://example.org/a b \n", PopupTarget::OpenExternally, "https://example.org/a b"},
        {"http://x", PopupTarget::OpenExternally, "http://x"},
        {"", PopupTarget::Nothing, ""},
        {"   ", PopupTarget::Nothing, ""},
        {"javascript:alert(1)", PopupTarget::Refused, ""},
        {"mailto:a@b.c", PopupTarget::Refused, ""},
        {"-https://x.org", PopupTarget::Refused, ""},
        {"http:/", PopupTarget::Refused, ""},
        {"HTTPS://X.ORG", PopupTarget::Refused, ""},
    };
    for (const auto& [text, kind, url] : cases) {
        SCOPED_TRACE(text);
        auto target = host::cef::surface::popup_target(text);
        EXPECT_EQ(target.kind, kind);
        EXPECT_EQ(target.url, url);
    }
}

TEST(BrowserHost, FirstPaintGrace) {
    using host::cef::surface::first_paint_grace_ms;
    // Zero is a valid setting and differs from an unset one, which gives 6000. Blanks around the
    // number and one leading plus are accepted; anything else that is not a whole number falls
    // back to 6000. The last two rows sit on the 64-bit limit: the maximum is kept, and one more
    // falls back instead of wrapping to 0.
    const std::pair<std::optional<std::string_view>, std::uint64_t> cases[] = {
        {std::nullopt, 6000},
        {"", 6000},
        {" 250 ", 250},
        {"+250", 250},
        {"0", 0},
        {"00", 0},
        {"+0", 0},
        {"-5", 6000},
        {"2.5", 6000},
        {"12ms", 6000},
        {"+", 6000},
        {"\xff", 6000},
        {"18446744073709551615", kMax},
        {"18446744073709551616", 6000},
    };
    for (const auto& [value, ms] : cases) {
        SCOPED_TRACE(value ? std::string(*value) : "unset");
        EXPECT_EQ(first_paint_grace_ms(value), ms);
    }
}

// The result tells whether the line was printed. The whole text is the key, so two failures that
// share a prefix are both reported. The set outlives a single call, so these texts must not have
// been warned about earlier in the process.
TEST(BrowserHost, WarnOncePrintsEachTextOnce) {
    using host::cef::surface::warn_once;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(warn_once("cef dmabuf import failed: no EGL"));
    EXPECT_FALSE(warn_once("cef dmabuf import failed: no EGL"));
    EXPECT_TRUE(warn_once("cef dmabuf import failed: the frame has no size"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "mirn: cef dmabuf import failed: no EGL\n"
              "mirn: cef dmabuf import failed: the frame has no size\n");
}

// Reads shared state, so it holds only while nothing earlier in the process has reported text
// input.
TEST(BrowserHost, TextInputStateStartsEmpty) {
    EXPECT_FALSE(host::cef::surface::EDITABLE);
    EXPECT_EQ(*host::cef::surface::SELECTION->lock(), "");
}

TEST(BrowserHost, FrameRateFollowsTheMonitorWithinItsBounds) {
    using host::cef::surface::note_refresh_rate;
    // The order matters, since each step starts from the rate the previous one left and the first
    // expects 60. Rates are clamped to 30 through 240 before the comparison: 0 becomes 30 and is
    // reported, then 29 also becomes 30 and prints nothing.
    const std::pair<int, const char*> steps[] = {
        {59, "mirn: cef frame rate 59 (was 60)\n"},   {59, ""},
        {0, "mirn: cef frame rate 30 (was 59)\n"},    {29, ""},
        {300, "mirn: cef frame rate 240 (was 30)\n"}, {240, ""},
    };
    for (const auto& [hertz, line] : steps) {
        testing::internal::CaptureStderr();
        note_refresh_rate(hertz);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line) << hertz;
    }
    EXPECT_EQ(host::cef::surface::FRAME_RATE.load(), 240);
}

TEST(BrowserHost, WithoutABrowserNothingIsCalledAndShutdownDoesNotWait) {
    // The lambdas fail the test if they are run at all; the false result is how a caller learns
    // that there was no browser to act on.
    EXPECT_FALSE(host::cef::surface::with_browser([](cef_browser_t*) { FAIL(); }));
    EXPECT_FALSE(host::cef::surface::with_host([](cef_browser_host_t*) { FAIL(); }));
    EXPECT_FALSE(host::cef::surface::execute_in_main_frame("1"));
    testing::internal::CaptureStderr();
    // A steady clock keeps the measured time independent of changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    // Shutdown runs on the main thread, the one that owns GLib's default context.
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    host::cef::surface::shutdown();
    // Balances the acquire above, so that the default context does not stay owned by this thread.
    g_main_context_release(nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
