// The libmpv binding against a real core (vo=null, ao=null): JSON to node and back, the error
// texts, options and properties; and the page filter's refused names against libmpv's own list.
#include "mpv/ffi/ffi.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "mpv/ffi/libmpv.h"
#include "mpv/filter/filter.h"

namespace {

using json::Value;
using namespace mpv;

ffi::Core idle_core() {
    std::setlocale(LC_NUMERIC, "C");
    auto core = ffi::create();
    EXPECT_TRUE(core) << core.error();
    if (!core) return nullptr;
    for (auto [name, value] : {std::pair{"vo", "null"},
                               {"ao", "null"},
                               {"idle", "yes"},
                               {"config", "no"},
                               {"terminal", "no"}}) {
        EXPECT_TRUE(ffi::set_option(core->get(), name, value));
    }
    EXPECT_GE(mpv_initialize(core->get()), 0);
    return *core;
}

TEST(NodeArena, BuildsEachJsonKindAsItsNodeFormat) {
    struct Case {
        Value json;
        int format;
    };
    const Case cases[] = {
        {nullptr, MPV_FORMAT_NONE},
        {true, MPV_FORMAT_FLAG},
        {-1, MPV_FORMAT_INT64},
        {9223372036854775807ull, MPV_FORMAT_INT64},
        {18446744073709551615ull, MPV_FORMAT_DOUBLE},
        {1.5, MPV_FORMAT_DOUBLE},
        {"text", MPV_FORMAT_STRING},
        {Value::array({1, "a"}), MPV_FORMAT_NODE_ARRAY},
        {Value{{"b", 1}, {"a", 2}}, MPV_FORMAT_NODE_MAP},
    };
    for (const Case& c : cases) {
        ffi::NodeArena arena;
        auto node = arena.build(c.json);
        ASSERT_TRUE(node) << c.json << ": " << node.error();
        EXPECT_EQ((*node)->format, c.format) << c.json;
    }

    ffi::NodeArena arena;
    auto huge = arena.build(Value(18446744073709551615ull));
    EXPECT_EQ((*huge)->u.double_, 18446744073709551615.0);
    auto minus = arena.build(Value(-1));
    EXPECT_EQ((*minus)->u.int64, -1);
    auto flag = arena.build(Value(false));
    EXPECT_EQ((*flag)->u.flag, 0);

    // Keys reach libmpv in byte order, whatever order the page wrote them in.
    auto map = arena.build(Value{{"b", 1}, {"a", Value{{"z", 0}, {"Z", 1}}}});
    ASSERT_TRUE(map);
    const mpv_node_list* list = (*map)->u.list;
    ASSERT_EQ(list->num, 2);
    EXPECT_STREQ(list->keys[0], "a");
    EXPECT_STREQ(list->keys[1], "b");
    EXPECT_STREQ(list->values[0].u.list->keys[0], "Z");
}

TEST(NodeArena, RefusesInteriorNulsAndNestingBeyondTheReadersLimit) {
    ffi::NodeArena arena;
    auto nul = arena.build(Value{{"k", std::string("a\0b", 3)}});
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "\"a\\0b\" contains an interior NUL");
    auto nul_key = arena.build(Value{{std::string("k\0", 2), 1}});
    ASSERT_FALSE(nul_key);
    EXPECT_EQ(nul_key.error(), "\"k\\0\" contains an interior NUL");

    Value deep = 1;
    for (std::size_t i = 0; i < json::MAX_DEPTH; ++i) deep = Value::array({deep});
    EXPECT_TRUE(arena.build(deep));
    deep = Value::array({deep});
    auto too_deep = arena.build(deep);
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error(), "nesting deeper than 256 levels");
}

TEST(NodeToValue, ConvertsEveryFormatAndNeverFails) {
    char text[] = "héllo\xff";
    mpv_node values[4] = {};
    values[0].format = MPV_FORMAT_STRING;
    values[0].u.string = text;
    values[1].format = MPV_FORMAT_DOUBLE;
    values[1].u.double_ = std::nan("");
    values[2].format = MPV_FORMAT_DOUBLE;
    values[2].u.double_ = -std::numeric_limits<double>::infinity();
    values[3].format = MPV_FORMAT_INT64;
    values[3].u.int64 = -7;
    char b[] = "b", a[] = "a";
    char* keys[4] = {b, a, nullptr, b};  // a null key is named by its index; a later b replaces
    mpv_node_list list{4, values, keys};
    mpv_node map{};
    map.format = MPV_FORMAT_NODE_MAP;
    map.u.list = &list;
    const Value got = ffi::node_to_value(map);
    EXPECT_EQ(got.dump(), R"({"2":null,"a":null,"b":-7})");

    mpv_node array{};
    array.format = MPV_FORMAT_NODE_ARRAY;
    array.u.list = &list;
    const Value elements = ffi::node_to_value(array);
    ASSERT_EQ(elements.size(), 4u);
    EXPECT_EQ(elements[0], Value("héllo\xef\xbf\xbd"));

    struct Case {
        int format;
        Value expected;
    };
    for (const Case& c :
         {Case{MPV_FORMAT_NONE, nullptr}, Case{MPV_FORMAT_OSD_STRING, nullptr},
          Case{MPV_FORMAT_BYTE_ARRAY, nullptr}, Case{99, nullptr},
          Case{MPV_FORMAT_NODE_ARRAY, Value::array()}, Case{MPV_FORMAT_NODE_MAP, Value::object()},
          Case{MPV_FORMAT_STRING, nullptr}}) {
        mpv_node node{};
        node.format = static_cast<mpv_format>(c.format);  // null string and list pointers
        EXPECT_EQ(ffi::node_to_value(node), c.expected) << c.format;
    }
}

TEST(Binding, RoundTripsValuesThroughARealCore) {
    auto core = idle_core();
    ASSERT_TRUE(core);
    mpv_handle* h = core.get();
    struct Case {
        const char* property;
        Value set;
        Value expected;
    };
    const Case cases[] = {
        {"volume", 40, 40.0},
        {"volume", 12.5, 12.5},
        {"pause", true, true},
        {"speed", 1.25, 1.25},
        {"http-header-fields", Value::array({"A: 1", "B: 2"}), Value::array({"A: 1", "B: 2"})},
        // A map leaves libmpv in its own order and reaches the page sorted.
        {"demuxer-lavf-o", Value{{"b", "2"}, {"a", "1"}}, Value{{"a", "1"}, {"b", "2"}}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(ffi::set_property(h, c.property, c.set)) << c.property;
        auto got = ffi::get_property(h, c.property);
        ASSERT_TRUE(got) << c.property << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.property;
        EXPECT_EQ(got->dump(), c.expected.dump()) << c.property;
    }
    auto tracks = ffi::get_property(h, "track-list");
    ASSERT_TRUE(tracks);
    EXPECT_TRUE(tracks->is_array());
    auto version = ffi::get_string_property(h, "mpv-version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->rfind("mpv ", 0), 0u) << *version;
}

TEST(Binding, FailuresCarryLibmpvsTextAndCode) {
    auto core = idle_core();
    ASSERT_TRUE(core);
    mpv_handle* h = core.get();
    EXPECT_EQ(ffi::error_string(-5), "option not found (mpv error -5)");

    auto unknown = ffi::set_option(h, "no-such-option", "1");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "no-such-option=1: option not found (mpv error -5)");
    EXPECT_TRUE(ffi::set_option_if_present(h, "no-such-option", "1"));
    auto bad = ffi::set_option_if_present(h, "volume", "loud");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "volume=loud: " + ffi::error_string(MPV_ERROR_OPTION_ERROR));

    EXPECT_EQ(ffi::get_property(h, "no-such-property").error(),
              "property not found (mpv error -8)");
    // No file: libmpv has no duration to give.
    EXPECT_EQ(ffi::get_property(h, "duration").error(), "property unavailable (mpv error -10)");
    EXPECT_EQ(ffi::command(h, {}).error(), "mpv command needs at least one argument");
    EXPECT_EQ(ffi::command(h, {"no-such-command"}).error(), "invalid parameter (mpv error -4)");
    EXPECT_EQ(ffi::command(h, {"show-text", std::string("a\nb\0", 4)}).error(),
              "\"a\\nb\\0\" contains an interior NUL");
    EXPECT_EQ(ffi::set_property(h, std::string("x\0", 2), 1).error(),
              "\"x\\0\" contains an interior NUL");
    EXPECT_TRUE(ffi::observe(h, "pause"));
    EXPECT_TRUE(ffi::observe(h, "pause"));  // again: libmpv's to decide
}

// Every option of this libmpv that names a file, directory, script, socket, program or window is
// either refused or known to only read media: a new option of a newer libmpv fails here until it
// is sorted. And every refused name exists, so a typo cannot leave its option open.
TEST(PageFilter, SortsEveryRiskyOptionOfThisLibmpv) {
    auto core = idle_core();
    ASSERT_TRUE(core);
    auto options = ffi::get_property(core.get(), "options");
    ASSERT_TRUE(options && options->is_array());
    const std::set<std::string> harmless = {
        // media, subtitles and their search paths, read like any media
        "sub-files", "sub-file", "audio-files", "audio-file", "cover-art-files", "cover-art-file",
        "sub-file-paths", "audio-file-paths", "external-files", "external-file", "autoload-files",
        "audio-file-auto", "audiofile", "subfile", "vobsub", "ordered-chapters-files",
        "chapters-file", "merge-files", "play-dir", "dvbin-file", "cookies-file", "tls-ca-file",
        "tls-cert-file", "tls-key-file", "icc-profile", "icc-profile-auto", "glsl-shaders",
        "glsl-shader", "opengl-shaders", "opengl-shader", "glsl-shader-opts", "sub-fonts-dir",
        "ignore-path-in-watch-later-config", "use-embedded-icc-profile", "cache-unlink-files",
        "icc-cache", "sub-ass-styles",
        // disc and hardware devices as media sources or decoders
        "bluray-device", "cdrom-device", "dvd-device", "drm-device", "cuda-decode-device",
        "vaapi-device", "vulkan-device", "alsa-mixer-device", "audio-device",
        // window behaviour of a libmpv output that has no window of its own
        "window-dragging", "window-scale", "window-minimized", "window-maximized",
        "force-window-position", "keepaspect-window", "hidpi-window-scale", "snap-window",
        "scale-window", "dscale-window", "cscale-window", "tscale-window", "ass-scale-with-window",
        "sub-scale-by-window", "sub-scale-with-window", "sub-ass-scale-with-window",
        "osd-scale-by-window", "use-filename-title", "reset-on-next-file", "show-profile",
        "vd-lavc-check-hw-profile", "loop-file", "wayland-configure-bounds"};
    const char* risky[] = {"file",    "dir",     "script", "ipc",    "socket",     "cmd",
                           "exec",    "record",  "dump",   "log",    "screenshot", "watch",
                           "include", "profile", "config", "window", "device",     "lua",
                           "ytdl",    "load-",   "input",  "lavfi",  "wid"};
    std::set<std::string> names;
    for (const Value& name : *options) {
        const std::string n = name.get<std::string>();
        names.insert(n);
        bool is_risky = false;
        for (const char* word : risky) is_risky = is_risky || n.find(word) != std::string::npos;
        is_risky = is_risky || n == "vo" || n == "ao" || n == "playlist" || n == "o";
        if (!is_risky || harmless.contains(n)) continue;
        // Options named only for what they control of a video output are harmless here too.
        if (n.rfind("vo-", 0) == 0 && n != "vo-image-outdir") continue;
        if (n.rfind("ao-", 0) == 0 && n.rfind("ao-pcm", 0) != 0) continue;
        if (n.find("-device") == std::string::npos && n.rfind("video", 0) == 0) continue;
        EXPECT_FALSE(filter::property_allowed(n)) << n << " is neither refused nor sorted";
    }
    for (const char* refused : {"include",
                                "log-file",
                                "dump-stats",
                                "stream-dump",
                                "stream-record",
                                "record-file",
                                "save-position-on-quit",
                                "cache-dir",
                                "gpu-shader-cache-dir",
                                "icc-cache-dir",
                                "vo-image-outdir",
                                "o",
                                "of",
                                "ovc",
                                "oac",
                                "vf",
                                "af",
                                "lavfi-complex",
                                "osc",
                                "heartbeat-cmd",
                                "vo",
                                "ao",
                                "wid",
                                "force-window",
                                "input-ipc-server",
                                "input-ipc-client",
                                "input-unix-socket",
                                "input-conf",
                                "script-opts",
                                "scripts",
                                "lua-opts",
                                "lua",
                                "load-scripts",
                                "load-unsafe-playlists",
                                "ytdl",
                                "ytdl-raw-options",
                                "screenshot-directory",
                                "watch-later-directory",
                                "ao-pcm-file",
                                "config",
                                "profile"}) {
        EXPECT_TRUE(names.contains(refused)) << refused << " is not an option of this libmpv";
        EXPECT_FALSE(filter::property_allowed(refused)) << refused;
    }
}

}  // namespace
