// The session commands and the quit-time takes on DesktopState's slots, the player commands'
// answers while no player can exist, and the player's argument readers.
#include "commands/session.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/panic.h"
#include "commands/commands.h"
#include "commands/player.h"
#include "discovery/discovery.h"
#include "events/events.h"
#include "framework/testing/testing.h"
#include "mpv/types/types.h"
#include "state/desktop_state.h"
#include "update/update.h"
#include "url/url.h"

namespace {

using json::Value;

std::unique_ptr<DesktopState> make_state() {
    return std::make_unique<DesktopState>(std::make_shared<events::EventPump>(),
                                          std::make_shared<update::UpdateManager>(),
                                          std::make_shared<discovery::DiscoveryRegistry>());
}

// Poisons `slot` the way the program does: a panic leaves its critical section.
template <class T>
void poison(base::Slot<T>& slot) {
    auto quiet = base::set_panic_hook([](const base::PanicInfo&) {});
    try {
        (void)slot.with("poisoned", [](T&) { base::panic("a holder failed"); });
    } catch (const base::Panic&) {
    }
    base::set_panic_hook(quiet);
    ASSERT_TRUE(slot.is_poisoned());
}

std::string error_of(const base::Result<void>& r) {
    return r ? "ok" : r.error();
}

// The configured server the page comes from.
std::optional<url::Url> server(const std::string& text) {
    auto parsed = url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::optional<url::Url>(*parsed) : std::nullopt;
}

TEST(SessionStop, OnlyHttpUrlsOnThePagesOriginAreKeptAsParsed) {
    const std::string refused = "a stop URL must be http(s)";
    const std::string elsewhere = "a stop URL must be on the page's origin";
    struct Case {
        std::string server;
        std::string url;
        std::string answer;
        std::string kept = "";  // when accepted: the URL as parsed
    };
    const Case cases[] = {
        {"http://media.test:8096/web/", "http://media.test:8096/stop", "ok",
         "http://media.test:8096/stop"},
        {"http://media.test:8096/web/", "http://MEDIA.test:8096/a/../stop?s=1#f", "ok",
         "http://media.test:8096/stop?s=1#f"},
        {"https://media.test/", "https://media.test:443/stop", "ok", "https://media.test/stop"},
        {"http://127.0.0.1:8096/", "http://127.0.0.1:8096/stop", "ok",
         "http://127.0.0.1:8096/stop"},
        // The host is read as the engine reads it, and sent in the form that was compared: a
        // backslash ends the host there, where an HTTP client would take what precedes "@" for
        // credentials and go to the host after it.
        {"http://media.test:8096/", "http://media.test:8096\\@evil.test/stop", "ok",
         "http://media.test:8096/@evil.test/stop"},
        {"http://media.test:8096/", "http://evil.test\\@media.test:8096/stop", elsewhere},
        {"http://media.test:8096/", "http://media.test:8096@evil.test/stop", elsewhere},
        {"http://media.test:8096/", "https://media.test:8096/stop", elsewhere},
        {"https://media.test/", "http://media.test/stop", elsewhere},
        {"http://media.test:8096/", "http://media.test/stop", elsewhere},
        {"http://media.test:8096/", "http://media.test:8097/stop", elsewhere},
        {"http://media.test:8096/", "http://sub.media.test:8096/stop", elsewhere},
        {"http://127.0.0.1:8096/", "http://localhost:8096/stop", elsewhere},
        {"http://media.test:8096/", "http://", elsewhere},
        {"http://media.test:8096/", "HTTP://media.test:8096/stop", refused},
        {"http://media.test:8096/", " http://media.test:8096/stop", refused},
        {"http://media.test:8096/", "ftp://media.test:8096/stop", refused},
        {"http://media.test:8096/", "https:/media.test", refused},
        {"http://media.test:8096/", "", refused},
    };
    for (const auto& c : cases) {
        auto state = make_state();
        const auto page = server(c.server);
        ASSERT_TRUE(commands::session_set_active_stop(*state, page, c.server + "earlier"));
        EXPECT_EQ(error_of(commands::session_set_active_stop(*state, page, c.url)), c.answer)
            << c.url;
        // A refusal leaves the earlier one.
        EXPECT_EQ(commands::take_active_stop(*state),
                  c.answer == "ok" ? c.kept : url::parse(c.server + "earlier")->href())
            << c.url;
    }
}

TEST(Session, TheEmbeddedPageRegistersNothing) {
    auto state = make_state();
    EXPECT_EQ(error_of(commands::session_set_active_stop(*state, std::nullopt,
                                                         "http://127.0.0.1:8096/stop")),
              "the embedded page has no server to send a stop URL to");
    EXPECT_EQ(error_of(commands::session_set_active_release(*state, std::nullopt,
                                                            "http://127.0.0.1:8096/r", {})),
              "the embedded page has no server to send a release URL to");
    // Its own origin is no server either.
    EXPECT_EQ(error_of(commands::session_set_active_stop(*state, std::nullopt,
                                                         "mirn-app://localhost/stop")),
              "a stop URL must be http(s)");
    EXPECT_EQ(commands::take_active_stop(*state), std::nullopt);
    EXPECT_EQ(commands::take_active_release(*state), std::nullopt);
}

TEST(SessionStop, LaterSetsReplaceClearEmptiesAndATakeEmptiesTheSlot) {
    auto state = make_state();
    const auto page = server("http://a.test/");
    EXPECT_TRUE(commands::session_clear_active_stop(*state));  // empty: no error
    EXPECT_EQ(commands::take_active_stop(*state), std::nullopt);
    ASSERT_TRUE(commands::session_set_active_stop(*state, page, "http://a.test/1"));
    ASSERT_TRUE(commands::session_set_active_stop(*state, page, "http://a.test/2"));
    EXPECT_EQ(commands::take_active_stop(*state), "http://a.test/2");
    EXPECT_EQ(commands::take_active_stop(*state), std::nullopt);
    ASSERT_TRUE(commands::session_set_active_stop(*state, page, "http://a.test/3"));
    ASSERT_TRUE(commands::session_clear_active_stop(*state));
    EXPECT_EQ(commands::take_active_stop(*state), std::nullopt);
}

TEST(SessionRelease, HeadersAreKeptAsGivenAndABadUrlLeavesTheEarlierRelease) {
    auto state = make_state();
    const auto page = server("https://a.test/");
    std::map<std::string, std::string> headers = {{"Authorization", "Bearer t"}, {"x-empty", ""}};
    ASSERT_TRUE(commands::session_set_active_release(*state, page, "https://a.test/r", headers));
    EXPECT_EQ(error_of(commands::session_set_active_release(*state, page, "wss://a.test/r", {})),
              "a release URL must be http(s)");
    EXPECT_EQ(error_of(commands::session_set_active_release(*state, page, "https://b.test/r",
                                                            {{"Authorization", "Bearer t"}})),
              "a release URL must be on the page's origin");
    auto release = commands::take_active_release(*state);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->url, "https://a.test/r");
    EXPECT_EQ(release->headers, headers);
    EXPECT_EQ(commands::take_active_release(*state), std::nullopt);
    ASSERT_TRUE(commands::session_set_active_release(*state, page, "https://a.test/r", {}));
    ASSERT_TRUE(commands::session_clear_active_release(*state));
    EXPECT_EQ(commands::take_active_release(*state), std::nullopt);
}

TEST(Session, PoisonedSlotsAnswerTheirTextAndTakesLeaveThem) {
    auto state = make_state();
    poison(state->active_stop);
    poison(state->active_release);
    const std::string poisoned = "the desktop state is poisoned";
    const auto page = server("http://a.test/");
    EXPECT_EQ(error_of(commands::session_set_active_stop(*state, page, "http://a.test/")),
              poisoned);
    EXPECT_EQ(error_of(commands::session_clear_active_stop(*state)), poisoned);
    EXPECT_EQ(error_of(commands::session_set_active_release(*state, page, "http://a.test/", {})),
              poisoned);
    EXPECT_EQ(error_of(commands::session_clear_active_release(*state)), poisoned);
    // The URL test comes before the lock.
    EXPECT_EQ(error_of(commands::session_set_active_stop(*state, page, "ftp://a.test/")),
              "a stop URL must be http(s)");
    EXPECT_EQ(error_of(commands::session_set_active_stop(*state, page, "http://b.test/")),
              "a stop URL must be on the page's origin");
    EXPECT_EQ(commands::take_active_stop(*state), std::nullopt);
    EXPECT_EQ(commands::take_active_release(*state), std::nullopt);
    EXPECT_TRUE(state->active_stop.is_poisoned());
}

TEST(Player, WithoutAPlayerEveryCommandAnswersAsForAnEmptySlot) {
    auto state = make_state();
    auto app = framework::testing::headless_app(framework::Context({}, {}));
    const std::string none = "mpv is not initialised";
    EXPECT_EQ(error_of(commands::mpv_load(*state, "u", std::nullopt, std::nullopt, 1)), none);
    EXPECT_EQ(error_of(commands::mpv_command(*state, {}, std::nullopt)), none);
    EXPECT_EQ(commands::mpv_get_property(*state, "pause", 4).error(), none);
    EXPECT_EQ(error_of(commands::mpv_set_property(*state, "pause", true, std::nullopt)), none);
    EXPECT_EQ(error_of(commands::mpv_observe(*state, {"pause"}, std::nullopt)), none);
    EXPECT_EQ(error_of(commands::mpv_set_geometry(app, *state, {}, std::nullopt)), none);
    EXPECT_TRUE(commands::mpv_destroy(*state, std::nullopt));
    EXPECT_TRUE(commands::mpv_destroy(*state, 9));

    // A creation attempt spends its generation and tells the pump, even when it fails.
    for (std::uint32_t expected : {1u, 2u}) {
        auto created = commands::mpv_init(app, *state, {});
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), "the main window is gone");
        EXPECT_EQ(state->generation.load(), expected);
        EXPECT_EQ(state->pump->generation.load(), expected);
    }

    poison(state->player);
    EXPECT_EQ(error_of(commands::mpv_load(*state, "u", std::nullopt, std::nullopt, 1)),
              "mpv state is poisoned");
    EXPECT_EQ(commands::mpv_init(app, *state, {}).error(), "mpv state is poisoned");
    EXPECT_EQ(error_of(commands::destroy_player(*state, std::nullopt)), "mpv state is poisoned");
}

TEST(PlayerArguments, RectsAreObjectsOrFourNumbers) {
    struct Case {
        Value json;
        std::optional<std::array<double, 4>> rect;  // x, y, width, height
        std::string error = "";
    };
    const Case cases[] = {
        {{{"x", 10}, {"y", 20.5}, {"width", 640}, {"height", 360}, {"z", "ignored"}},
         std::array<double, 4>{10, 20.5, 640, 360}},
        {{10, 20, 640, 360}, std::array<double, 4>{10, 20, 640, 360}},
        {{{"x", 1}, {"y", 2}, {"width", 3}}, std::nullopt, "missing field `height`"},
        {{{"y", 2}}, std::nullopt, "missing field `x`"},
        {{{"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}},
         std::nullopt,
         "invalid type: string \"1\", expected f64"},
        {{1, 2, 3}, std::nullopt, "invalid length 3, expected struct MpvRect with 4 elements"},
        {"rect", std::nullopt, "invalid type: string \"rect\", expected struct MpvRect"},
        {nullptr, std::nullopt, "invalid type: null, expected struct MpvRect"},
    };
    for (const auto& c : cases) {
        auto rect = mpv::read_rect(c.json);
        if (!c.rect) {
            EXPECT_EQ(rect ? std::string("accepted") : rect.error(), c.error) << c.json;
            continue;
        }
        ASSERT_TRUE(rect) << c.json << ": " << rect.error();
        EXPECT_EQ((std::array<double, 4>{rect->x, rect->y, rect->width, rect->height}), *c.rect)
            << c.json;
    }
}

TEST(PlayerArguments, InitConfigMembersAreOptionalAndTyped) {
    auto full = mpv::read_init_config(Value{
        {"hwdec", "no"}, {"volume", 40}, {"muted", true}, {"observe", {"chapter"}}, {"other", 1}});
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->hwdec, "no");
    EXPECT_EQ(full->volume, 40.0);
    EXPECT_EQ(full->muted, true);
    EXPECT_EQ(full->observe, std::vector<std::string>{"chapter"});

    auto nulls = mpv::read_init_config(Value{{"hwdec", nullptr}, {"observe", nullptr}});
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->hwdec || nulls->volume || nulls->muted || nulls->observe);

    auto array = mpv::read_init_config(Value{"auto-safe", nullptr, false, Value::array()});
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->hwdec, "auto-safe");
    EXPECT_EQ(array->muted, false);

    EXPECT_EQ(mpv::read_init_config(Value{{"volume", "loud"}}).error(),
              "invalid type: string \"loud\", expected f64");
    EXPECT_EQ(mpv::read_init_config(Value{{"observe", {"a", 1}}}).error(),
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(mpv::read_init_config(Value{1, 2}).error(),
              "invalid length 2, expected struct MpvInitConfig with 4 elements");
    EXPECT_EQ(mpv::read_init_config(nullptr).error(),
              "invalid type: null, expected struct MpvInitConfig");
}

}  // namespace
