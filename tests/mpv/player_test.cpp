// The real player in the real shell (support/page.h: DesktopState, the dispatcher, a framework
// main window whose GLArea libmpv renders into, on Xvfb with GLX), driven through the page
// command entry: generations and their texts, the event stream as the pump hands it to a page
// host, and the three faults that must not come back: a property read before any rectangle that
// never answered, teardown racing the main thread that aborted the process, and page commands
// that ran programs; and a local playlist, which the embedded page may play. Clips are made with
// ffmpeg when the test starts. Players use hwdec "no".
#include "player/player.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/thread.h"
#include "commands/commands.h"
#include "crash/crash.h"
#include "events/events.h"
#include "framework/main_thread.h"
#include "mpv/ffi/ffi.h"
#include "mpv/filter/filter.h"
#include "render/linux/surface_stack.h"
#include "render/linux/video.h"
#include "state/desktop_state.h"
#include "support/child.h"
#include "support/clip.h"
#include "support/page.h"
#include "support/recording_host.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using json::Value;
namespace page = support::page;

constexpr auto kLimit = 30s;  // generous: llvmpipe and the sanitizers are slow

// Scratch directory with the clips, made once per test program.
struct Clips {
    std::optional<support::ScratchDir> dir;
    std::filesystem::path testsrc;  // 640x360, 30 fps, 3 s
    std::string error;              // why there is none
};

Clips& clips() {
    static Clips c = [] {
        Clips made;
        auto dir = support::ScratchDir::create();
        if (!dir) {
            made.error = dir.error();
            return made;
        }
        made.dir.emplace(std::move(*dir));
        made.testsrc = made.dir->path() / "clip.mp4";
        auto clip = support::make_clip(
            made.testsrc,
            "-f lavfi -i testsrc=size=640x360:rate=30:duration=3 -c:v libx264 -pix_fmt yuv420p");
        if (!clip) {
            made.error = clip.error();
            made.testsrc.clear();
        }
        return made;
    }();
    return c;
}

// What the pump thread hands to the page.
support::RecordingHost& recorder() {
    static auto host = [] {
        auto made = std::make_shared<support::RecordingHost>();
        events::spawn(made, page::state().pump);
        return made;
    }();
    return *host;
}

std::string error_of(base::Result<Value> r) {
    return r ? "answered " + r->dump() : r.error();
}

Value init_args() {
    return Value{{"config", Value{{"hwdec", "no"}}}};
}

std::uint32_t init_player() {
    auto made = page::invoke("mpv_init", init_args());
    EXPECT_TRUE(made) << made.error();
    return made ? (*made)["generation"].get<std::uint32_t>() : 0;
}

// Holds the main loop from its return until `release` (at most kLimit): a call that waits for the
// main thread in between times out however slow the machine is.
struct MainBlock {
    std::shared_ptr<std::promise<void>> opened = std::make_shared<std::promise<void>>();
    void release() { opened->set_value(); }
};

MainBlock block_main() {
    MainBlock block;
    auto started = std::make_shared<std::atomic<bool>>(false);
    framework::post_main([started, opened = block.opened->get_future().share()] {
        started->store(true);
        opened.wait_for(kLimit);
    });
    EXPECT_TRUE(page::eventually([&] { return started->load(); })) << "the main loop never ran";
    return block;
}

// Once everything queued on the main loop before this call has run.
bool main_caught_up() {
    return framework::call_main(
               framework::Late::Drop, "test", [] { return true; }, kLimit)
        .ok();
}

bool attached() {
    auto r = framework::call_main(
        framework::Late::Drop, "test", [] { return render::linux::mpv_attached(); }, kLimit);
    return r && *r;
}

bool has_event(const std::vector<Value>& events, const Value& like) {
    for (const Value& e : events) {
        bool all = true;
        for (auto it = like.begin(); it != like.end(); ++it) {
            all = all && e.contains(it.key()) && e[it.key()] == it.value();
        }
        if (all) return true;
    }
    return false;
}

// The page reads what the player observes for it.
TEST(Player, TheBuiltInObservedPropertiesAreReadable) {
    for (const std::string& name : mpv::observed_list({})) {
        EXPECT_TRUE(mpv::filter::readable(name, mpv::filter::Sources::Web)) << name;
    }
}

TEST(Player, GenerationsGuardEveryCommand) {
    EXPECT_EQ(error_of(page::invoke("mpv_get_property", {{"name", "pause"}, {"generation", 1}})),
              "mpv is not initialised");
    EXPECT_TRUE(page::invoke("mpv_destroy", Value::object()));

    auto first = page::invoke("mpv_init", init_args());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["generation"], 1);
    EXPECT_EQ((*first)["observed"].size(), 19u);
    EXPECT_EQ((*first)["mpvVersion"].get<std::string>().rfind("mpv ", 0), 0u);
    EXPECT_EQ(crash::PLAYERS.load(), 1u);
    EXPECT_NE(crash::STATE_BITS.load() & crash::STATE_PLAYER_OPEN, 0u);

    auto second = page::invoke(
        "mpv_init", {{"config", {{"hwdec", "no"}, {"observe", {"pause", "chapter", "chapter"}}}}});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["generation"], 2);
    EXPECT_EQ((*second)["observed"].size(), 20u);
    EXPECT_EQ((*second)["observed"].back(), "chapter");
    EXPECT_EQ(crash::PLAYERS.load(), 1u);

    EXPECT_EQ(error_of(page::invoke("mpv_load", {{"url", clips().testsrc}, {"generation", 1}})),
              "mpv: stale generation");
    EXPECT_EQ(error_of(page::invoke("mpv_command", {{"args", {"stop"}}, {"generation", 1}})),
              "mpv: stale generation");
    EXPECT_TRUE(page::invoke("mpv_destroy", {{"generation", 1}}));  // stale: player 2 stays
    auto volume = page::invoke("mpv_get_property", {{"name", "volume"}, {"generation", 2}});
    ASSERT_TRUE(volume) << volume.error();
    EXPECT_TRUE(volume->is_number());

    EXPECT_EQ(error_of(page::invoke("mpv_command", {{"args", Value::array()}})),
              "mpv command needs at least one argument");
    EXPECT_EQ(
        error_of(page::invoke("mpv_set_geometry", {{"rect", {{"x", 0}, {"y", 0}, {"width", 10}}}})),
        "invalid args `rect` for command `mpv_set_geometry`: missing field `height`");
    EXPECT_EQ(error_of(page::invoke("mpv_init", {{"config", nullptr}})),
              "invalid args `config` for command `mpv_init`: invalid type: null, expected "
              "struct MpvInitConfig");

    // A failed creation spends its generation, leaves the slot empty and counts no player.
    EXPECT_EQ(error_of(page::invoke("mpv_init", {{"config", {{"hwdec", "vaapi"}}}})),
              "unsupported hwdec value \"vaapi\"");
    EXPECT_EQ(page::state().pump->generation.load(), 3u);
    EXPECT_EQ(crash::PLAYERS.load(), 0u);
    EXPECT_EQ(crash::STATE_BITS.load() & crash::STATE_PLAYER_OPEN, 0u);
    EXPECT_EQ(error_of(page::invoke("mpv_get_property", {{"name", "pause"}})),
              "mpv is not initialised");
    EXPECT_FALSE(attached());
    EXPECT_EQ(init_player(), 4u);
    EXPECT_TRUE(page::invoke("mpv_destroy", Value::object()));
    EXPECT_EQ(crash::PLAYERS.load(), 0u);
    EXPECT_FALSE(attached());
}

TEST(Player, EventsReachThePageStampedWithTheGeneration) {
    ASSERT_FALSE(clips().testsrc.empty()) << clips().error;
    recorder().clear();
    const std::uint32_t g = init_player();
    ASSERT_TRUE(page::invoke("mpv_set_geometry",
                             {{"rect", Value::array({0, 0, 320, 180})}, {"generation", g}}));
    ASSERT_TRUE(page::invoke("mpv_load", {{"url", clips().testsrc}, {"generation", g}}));
    const Value loaded{{"type", "file-loaded"}, {"generation", g}};
    ASSERT_TRUE(
        page::eventually([&] { return has_event(recorder().player_events(), loaded); }, kLimit));
    auto events = recorder().player_events();
    EXPECT_TRUE(has_event(events, {{"type", "start-file"}, {"generation", g}}));
    EXPECT_TRUE(page::eventually(
        [&] {
            return has_event(
                recorder().player_events(),
                {{"type", "property"}, {"name", "width"}, {"value", 640}, {"generation", g}});
        },
        kLimit));
    EXPECT_TRUE(page::invoke("mpv_command", {{"args", {"seek", "1", "absolute"}}}));
    EXPECT_TRUE(page::eventually(
        [&] {
            return has_event(recorder().player_events(), {{"type", "seeked"}, {"generation", g}});
        },
        kLimit));

    // keep-open: the natural end shows as eof-reached, not as an end of the file.
    ASSERT_TRUE(page::eventually(
        [&] {
            return has_event(recorder().player_events(), {{"type", "property"},
                                                          {"name", "eof-reached"},
                                                          {"value", true},
                                                          {"generation", g}});
        },
        kLimit));
    EXPECT_FALSE(has_event(recorder().player_events(), {{"type", "eof"}}));

    // A file that is no media: the error, then the end with its reason.
    const std::filesystem::path text = clips().dir->path() / "not-media.txt";
    std::ofstream(text) << "not media\n";
    ASSERT_TRUE(page::invoke("mpv_load", {{"url", text.string()}}));
    ASSERT_TRUE(page::eventually(
        [&] {
            return has_event(recorder().player_events(),
                             {{"type", "eof"}, {"reason", "error"}, {"generation", g}});
        },
        kLimit));
    events = recorder().player_events();
    auto error = std::find_if(events.begin(), events.end(),
                              [](const Value& e) { return e["type"] == "error"; });
    ASSERT_NE(error, events.end());
    EXPECT_LT((*error)["code"].get<int>(), 0);
    EXPECT_NE((*error)["message"].get<std::string>().find("(mpv error "), std::string::npos);
    EXPECT_TRUE(page::invoke("mpv_destroy", Value::object()));
}

// libmpv's core waits for the render context's update before its first frame; a read of a
// property behind it must answer although no rectangle was ever set (nothing is drawn yet).
TEST(Player, APropertyReadAfterLoadAnswersBeforeAnyRectangle) {
    ASSERT_FALSE(clips().testsrc.empty()) << clips().error;
    const std::uint32_t g = init_player();
    ASSERT_TRUE(page::invoke("mpv_load", {{"url", clips().testsrc}, {"generation", g}}));
    EXPECT_FALSE(render::linux::current_rect());
    Value width;
    ASSERT_TRUE(page::eventually(
        [&] {
            auto got = page::invoke("mpv_get_property", {{"name", "width"}}, kLimit);
            if (got) width = *got;
            return got && got->is_number();
        },
        kLimit))
        << width;
    EXPECT_EQ(width, 640);
    auto position = page::invoke("mpv_get_property", {{"name", "time-pos"}}, kLimit);
    EXPECT_TRUE(position) << position.error();
    EXPECT_TRUE(page::invoke("mpv_destroy", Value::object()));
}

TEST(Player, RefusedCommandsAndPropertiesStartNothing) {
    ASSERT_FALSE(clips().testsrc.empty()) << clips().error;
    const std::filesystem::path dir = clips().dir->path();
    const std::string marker = (dir / "ran").string();
    const std::string socket = (dir / "ipc.sock").string();
    const std::string recording = (dir / "recorded.mkv").string();
    init_player();
    const Value refused[] = {
        {{"args", {"run", "touch", marker}}},
        {{"args", {"async", "subprocess", "touch", marker}}},
        {{"args", {"set", "input-ipc-server", socket}}},
        {{"args", {"cycle-values", "input-ipc-server", socket, ""}}},
        {{"args", {"set", "script-opts", "ytdl_hook-ytdl_path=/usr/bin/touch"}}},
        {{"args", {"loadfile", clips().testsrc, "replace", "stream-record=" + recording}}},
        {{"args", {"loadfile", clips().testsrc, "replace", "start=0,\"stream-record\"=x"}}},
    };
    for (const Value& args : refused) {
        EXPECT_EQ(error_of(page::invoke("mpv_command", args)), mpv::filter::NOT_ALLOWED) << args;
    }
    EXPECT_EQ(error_of(page::invoke("mpv_set_property",
                                    {{"name", "input-ipc-server"}, {"value", socket}})),
              mpv::filter::NOT_ALLOWED);
    EXPECT_EQ(error_of(page::invoke("mpv_set_property",
                                    {{"name", "options/stream-record"}, {"value", recording}})),
              mpv::filter::NOT_ALLOWED);
    EXPECT_EQ(error_of(page::invoke("mpv_get_property", {{"name", "input-ipc-server"}})),
              mpv::filter::NOT_ALLOWED);
    auto media = page::invoke("mpv_get_property", {{"name", "path"}});
    EXPECT_FALSE(media && media->is_string()) << "a refused loadfile loaded " << *media;

    // What is allowed still plays, options included.
    ASSERT_TRUE(page::invoke(
        "mpv_command", {{"args", {"loadfile", clips().testsrc, "replace", "start=1,pause=yes"}}}));
    ASSERT_TRUE(page::eventually([] {
        auto path = page::invoke("mpv_get_property", {{"name", "path"}});
        return path && path->is_string();
    }));
    std::this_thread::sleep_for(1s);  // a program the page started would have run by now
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_FALSE(std::filesystem::exists(recording));
    EXPECT_TRUE(page::invoke("mpv_destroy", Value::object()));
}

// The embedded page's user may open a playlist of local files: libmpv reads it, and its entries
// play and show.
TEST(Player, ALocalPlaylistPlaysItsEntriesForTheEmbeddedPage) {
    ASSERT_FALSE(clips().testsrc.empty()) << clips().error;
    const std::string clip = clips().testsrc.string();
    const std::filesystem::path list = clips().dir->path() / "list.m3u";
    std::ofstream(list) << "#EXTM3U\n#EXTINF:3,First\n" << clip << "\n" << clip << "\n";
    init_player();
    ASSERT_TRUE(page::invoke("mpv_load", {{"url", list.string()}}));
    Value playlist;
    EXPECT_TRUE(page::eventually(
        [&] {
            auto path = page::invoke("mpv_get_property", {{"name", "path"}});
            auto got = page::invoke("mpv_get_property", {{"name", "playlist"}});
            if (got) playlist = *got;
            return path && *path == clip && got && got->size() == 2;
        },
        kLimit))
        << playlist;
    EXPECT_EQ(playlist[0]["title"], "First");
    EXPECT_EQ(playlist[1]["filename"], clip);
    EXPECT_TRUE(page::invoke("mpv_destroy", Value::object()));
}

// When the main thread does not answer within the bound, the late jobs keep libmpv's order: no
// render context for a core its creator gave up, and a context freed before its core.
TEST(Player, LateMainThreadJobsFreeTheContextBeforeTheCore) {
    auto core = mpv::ffi::create();
    ASSERT_TRUE(core);
    ASSERT_TRUE(mpv::ffi::set_option(core->get(), "vo", "libmpv"));
    std::weak_ptr<mpv_handle> watched = *core;
    MainBlock blocked = block_main();
    auto late = render::linux::attach(page::app(), std::move(*core));
    blocked.release();
    EXPECT_EQ(late ? "attached" : late.error(), framework::MAIN_TIMED_OUT);
    ASSERT_TRUE(main_caught_up());
    EXPECT_FALSE(attached());
    EXPECT_TRUE(watched.expired());

    mpv::MpvInitConfig config;
    config.hwdec = "no";
    auto made = mpv::real::MpvPlayer::init(page::app(), page::state().pump, config);
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(made->first->load(clips().testsrc, std::nullopt, std::nullopt));
    watched = made->first->core();
    EXPECT_TRUE(attached());
    blocked = block_main();
    auto destroyed = mpv::real::MpvPlayer::destroy(std::move(made->first));
    blocked.release();
    EXPECT_EQ(destroyed ? "detached" : destroyed.error(), framework::MAIN_TIMED_OUT);
    EXPECT_FALSE(watched.expired());  // the queued detach holds it
    EXPECT_EQ(crash::PLAYERS.load(), 0u);
    ASSERT_TRUE(main_caught_up());
    EXPECT_FALSE(attached());
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(init_player(), 1u);  // the run goes on
    EXPECT_TRUE(page::invoke("mpv_destroy", Value::object()));
}

// The close destroys the player on the main thread while a page command holds the slot and waits
// for that same thread, with more commands behind it: the holder's main-thread jobs run during
// the close's wait, so the holder ends normally and the close does not run out; the commands
// that had not started answer that the player is closing, and so does every later one.
TEST(Player, ACloseWinsOverTheCommandsInFlight) {
    DesktopState& state = page::state();
    for (const std::string command : {"mpv_init", "mpv_destroy"}) {
        SCOPED_TRACE(command);
        state.player_closing.store(false);
        if (command == "mpv_destroy") init_player();
        const std::uint32_t generation = state.generation.load();
        auto held = std::make_shared<std::atomic<bool>>(false);
        auto queued = std::make_shared<std::atomic<bool>>(false);
        auto closed = std::make_shared<std::optional<base::Result<void>>>();
        auto returned = std::make_shared<std::atomic<bool>>(false);
        // On the main thread, so the holder's first wait for it cannot be answered by the loop.
        framework::post_main([&state, held, queued, closed, returned] {
            (void)support::eventually([&state] { return !state.player.try_lock(); }, kLimit, 1ms);
            held->store(true);
            (void)support::eventually([queued] { return queued->load(); }, kLimit, 1ms);
            // Each round is a run's first close, given a slow machine's teardown time: running
            // out of the close's budget is the stuck-core tests' case, not this one's.
            state.close_deadline = std::chrono::steady_clock::now() + kLimit;
            *closed = commands::close_player(state);
            returned->store(true);
        });
        auto holder = support::on_thread([&] {
            return page::invoke(command, command == "mpv_init" ? init_args() : Value::object());
        });
        ASSERT_TRUE(page::eventually([&] { return held->load(); }, kLimit))
            << "the command never took the player slot";
        std::vector<support::Pending<base::Result<Value>>> behind;
        for (int i = 0; i < 8; ++i) {
            behind.push_back(
                support::on_thread([] { return page::invoke("mpv_init", init_args()); }));
        }
        queued->store(true);

        auto answer = holder.get();
        EXPECT_TRUE(answer) << answer.error();
        for (auto& later : behind) EXPECT_EQ(error_of(later.get()), commands::PLAYER_CLOSING);
        // The close serves the main thread's jobs while it waits for the teardown, so the main
        // thread's catching up does not mean the close has returned.
        ASSERT_TRUE(page::eventually([returned] { return returned->load(); }, kLimit))
            << "the close never returned";
        ASSERT_TRUE(main_caught_up());
        ASSERT_TRUE(*closed);
        EXPECT_TRUE(**closed) << (*closed)->error();
        EXPECT_FALSE(attached());
        EXPECT_EQ(crash::PLAYERS.load(), 0u);
        // Only the holder's creation spent a generation.
        EXPECT_EQ(state.generation.load(), generation + (command == "mpv_init" ? 1 : 0));
        for (const char* after : {"mpv_init", "mpv_get_property", "mpv_destroy"}) {
            Value args = after == std::string("mpv_init")           ? init_args()
                         : after == std::string("mpv_get_property") ? Value{{"name", "pause"}}
                                                                    : Value::object();
            EXPECT_EQ(error_of(page::invoke(after, args)), commands::PLAYER_CLOSING) << after;
        }
    }
    // The run goes on for the tests after this one, and its exit waits as a first close does.
    state.player_closing.store(false);
    ASSERT_TRUE(framework::call_main(
                    framework::Late::Drop, "test",
                    [&state] {
                        state.close_deadline.reset();
                        return true;
                    },
                    kLimit)
                    .ok());
    EXPECT_GT(init_player(), 0u);
    EXPECT_TRUE(page::invoke("mpv_destroy", Value::object()));
}

int g_gtk_criticals = 0;  // main thread

void count_critical(const gchar*, GLogLevelFlags, const gchar*, gpointer) {
    ++g_gtk_criticals;
}

// The window's area loses its GL context while a player plays into it (its window goes before
// the player does): the render context is freed first, on that context, nothing of the player
// touches GL afterwards, and destroying the player then destroys its core. Last: the area stays
// without its context.
TEST(Player, AnAreaThatLosesItsContextFreesTheRenderContextFirst) {
    ASSERT_TRUE(framework::call_main(
        framework::Late::Drop, "test",
        [] {
            g_log_set_handler("Gtk", G_LOG_LEVEL_CRITICAL, count_critical, nullptr);
            return true;
        },
        kLimit));
    const std::uint32_t generation = init_player();
    ASSERT_TRUE(page::invoke("mpv_set_geometry",
                             {{"rect", {{"x", 0}, {"y", 0}, {"width", 320}, {"height", 180}}}}));
    ASSERT_TRUE(page::invoke("mpv_load", {{"url", clips().testsrc}}));
    auto position = [] {
        auto at = page::invoke("mpv_get_property", {{"name", "time-pos"}});
        return at && at->is_number() ? at->get<double>() : -1.0;
    };
    ASSERT_TRUE(page::eventually([&] { return position() > 0.2; }, kLimit))
        << "the clip never played";
    std::weak_ptr<mpv_handle> core;
    {
        auto held = page::state().player.lock();
        ASSERT_TRUE(held && *held);
        core = (*held)->player->core();
    }

    auto unrealized = framework::call_main(
        framework::Late::Drop, "test",
        [] {
            auto& built = render::linux::built_surfaces();
            if (!built) return false;
            gtk_widget_unrealize(GTK_WIDGET(built->area));
            return !render::linux::mpv_attached();
        },
        kLimit);
    ASSERT_TRUE(unrealized) << unrealized.error();
    EXPECT_TRUE(*unrealized) << "the render context outlived the area's GL context";
    ASSERT_TRUE(main_caught_up());
    EXPECT_TRUE(page::invoke("mpv_destroy", {{"generation", generation}}));
    EXPECT_TRUE(core.expired()) << "the core was kept with its render context";
    EXPECT_EQ(crash::PLAYERS.load(), 0u);
    auto criticals = framework::call_main(
        framework::Late::Drop, "test", [] { return g_gtk_criticals; }, kLimit);
    ASSERT_TRUE(criticals);
    EXPECT_EQ(*criticals, 0);
}

}  // namespace

// The page of these tests plays local clips, as the embedded bundle does.
class LocalFiles : public ::testing::Environment {
  public:
    void SetUp() override { page::state().bundled_page.store(true); }
};

int main(int argc, char** argv) {
    ::testing::AddGlobalTestEnvironment(new LocalFiles);
    return support::page::run_tests(argc, argv);
}
