// What the page may ask of libmpv: the command allow-list, the property filter, and libmpv's
// key=value lists read as libmpv reads them.
#include "mpv/filter/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mpv::filter::command_allowed;
using mpv::filter::NOT_ALLOWED;
using mpv::filter::property_allowed;
using Args = std::vector<std::string>;

TEST(PageFilter, CommandsOutsideTheMediaControlsAreRefused) {
    const Args allowed[] = {
        {"seek", "10", "relative"},
        {"osd-msg-bar", "seek", "-5"},
        {"no-osd", "async", "set", "pause", "yes"},
        {"cycle", "pause"},
        {"cycle-values", "!reverse", "sid", "1", "2", "no"},
        {"add", "volume", "5"},
        {"multiply", "speed", "1.1"},
        {"set", "sid", "2"},
        {"sub-add", "https://media.example/sub.vtt", "select"},
        {"loadfile", "https://media.example/v.mp4", "replace"},
        {"loadfile", "https://media.example/v.mp4", "replace", "start=30,sub-file=x.srt"},
        {"playlist-next"},
        {"frame-step"},
        {"stop"},
        {"show-text", "${media-title}"},
    };
    for (const Args& args : allowed) {
        auto checked = command_allowed(args);
        EXPECT_TRUE(checked) << testing::PrintToString(args);
    }
    const Args refused[] = {
        {"run", "touch", "/tmp/x"},
        {"async", "run", "touch", "/tmp/x"},
        {"raw", "subprocess", "touch"},
        {"expand-properties", "set", "${x}", "1"},  // builds the checked name out of properties
        {"quit"},
        {"screenshot-to-file", "/tmp/x.png"},
        {"write-watch-later-config"},
        {"load-script", "/tmp/x.lua"},
        {"script-message", "x"},
        {"keypress", "q"},
        {"apply-profile", "x"},
        {"change-list", "script-opts", "append", "a=b"},
        {"vf", "add", "lavfi=[ametadata]"},
        {"af", "set", "x"},
        {"ab-loop-dump-cache", "/tmp/x"},
        {"dump-cache", "0", "10", "/tmp/x"},
        {"set", "script-opts", "ytdl_hook-ytdl_path=/bin/sh"},
        {"set", "options/input-ipc-server", "/tmp/sock"},
        {"set", "file-local-options/stream-record", "/tmp/x"},
        {"set", "vf-add", "x"},
        {"set", "SCRIPTS", "x"},
        {"set", "audio-device", "pcm/x"},
        {"cycle", "ytdl"},
        {"add", "log-file", "1"},
        {"multiply", "o", "2"},
        {"cycle-values", "!reverse", "vo", "gpu", "x11"},
        {"cycle-values", "sid", "1", "av://lavfi:sine"},
        {"set"},
        {"osd-msg"},
        {"loadfile", "av://lavfi:sine,ametadata=mode=print:file=/tmp/x"},
        {"loadfile", "x.mp4", "replace", "script-opts=a=b"},
        {"loadfile", "x.mp4", "replace", "start=1,%10%log-file=x=y"},
        {"loadfile", "x.mp4", "replace", "\"input-conf\"=x"},
        {"loadfile", "x.mp4", "replace", "start=1,unterminated"},
        {"loadfile", "x.mp4", "replace", "start=[1"},
        {"sub-add", "edl://x"},
        {"loadlist", "fd://3"},
    };
    for (const Args& args : refused) {
        auto checked = command_allowed(args);
        ASSERT_FALSE(checked) << testing::PrintToString(args);
        EXPECT_EQ(checked.error(), NOT_ALLOWED);
    }
}

TEST(PageFilter, LoadfileOptionsGoToLibmpvAsTheyWereChecked) {
    // A quoted value with a comma in it stays one value; the rest is written so libmpv cannot
    // read another key out of it.
    auto checked = command_allowed(
        {"loadfile", "v.mp4", "replace", "start=30,sub-file=\"a,b.srt\",title=[x=y]"});
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ((*checked)[3], "%5%start=%2%30,%8%sub-file=%7%a,b.srt,%5%title=%3%x=y");
    auto pairs = mpv::filter::read_key_values((*checked)[3]);
    ASSERT_TRUE(pairs);
    EXPECT_EQ(pairs->size(), 3u);
    EXPECT_EQ((*pairs)[1].second, "a,b.srt");

    struct Case {
        std::string text;
        std::optional<std::vector<std::pair<std::string, std::string>>> pairs;
    };
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const Case cases[] = {
        {"", Pairs{}},
        {"a=1", Pairs{{"a", "1"}}},
        {"a=1,b=", Pairs{{"a", "1"}, {"b", ""}}},
        {"a=\"x\":b=2", Pairs{{"a", "x"}, {"b", "2"}}},
        {"a=[[x]]", Pairs{{"a", "[x]"}}},
        {"%1%a=%3%,,,", Pairs{{"a", ",,,"}}},
        {"a", std::nullopt},
        {"a=\"x", std::nullopt},
        {"a=%9%x", std::nullopt},
        {"a=%x%", std::nullopt},
        {"a=\"x\"y", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mpv::filter::read_key_values(c.text), c.pairs) << c.text;
    }
}

TEST(PageFilter, PropertiesThatOpenFilesSocketsScriptsProgramsOrWindowsAreRefused) {
    for (const char* name : {"pause", "volume", "sid", "aid", "speed", "sub-delay", "start",
                             "loop-file", "hwdec", "audio-device", "http-header-fields",
                             "options/volume", "sub-files-append", "external-files"}) {
        EXPECT_TRUE(property_allowed(name)) << name;
    }
    for (const char* name : {"input-ipc-server",
                             "stream-record",
                             "record-file",
                             "log-file",
                             "script",
                             "scripts",
                             "script-opts",
                             "script-opts-append",
                             "include",
                             "input-conf",
                             "screenshot-directory",
                             "watch-later-directory",
                             "vo",
                             "options/vo",
                             "file-local-options/script-opts",
                             "no-osc",
                             "lua_opts",
                             "ytdl-raw-options",
                             "load-unsafe-playlists",
                             "af-toggle",
                             "o",
                             "ofopts",
                             "",
                             "options/"}) {
        EXPECT_FALSE(property_allowed(name)) << name;
    }
    EXPECT_TRUE(property_allowed("audio-device", "pulse/sink"));
    EXPECT_FALSE(property_allowed("audio-device", "PCM/x"));
    EXPECT_FALSE(property_allowed("sub-files", "edl://a"));
}

}  // namespace
