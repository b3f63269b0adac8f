// What the page may ask of libmpv: the command allow-list, the property table, the media sources,
// the audio devices, the request headers, and libmpv's key=value lists read as libmpv reads them.
#include "mpv/filter/filter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

using mpv::filter::command_allowed;
using mpv::filter::Context;
using mpv::filter::NOT_ALLOWED;
using mpv::filter::Sources;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// The alsa-lib device name that pipes into a shell.
const std::string kPipeDevice = "alsa/file:'|sh -c \"id > /tmp/x\"'";

Context web() {
    Context c;
    c.audio_devices = [] { return std::vector<std::string>{"auto", "pulse/sink"}; };
    return c;
}

Context bundled() {
    Context c = web();
    c.sources = Sources::WebAndLocalFiles;
    return c;
}

TEST(PageFilter, EveryRowHasAReasonAndANameOfItsOwn) {
    std::set<std::string_view> names;
    for (const auto& row : mpv::filter::properties()) {
        EXPECT_FALSE(row.reason.empty()) << row.name;
        EXPECT_TRUE(names.insert(row.name).second) << row.name << " is listed twice";
    }
    names.clear();
    for (const auto& row : mpv::filter::commands()) {
        EXPECT_FALSE(row.reason.empty()) << row.name;
        EXPECT_TRUE(names.insert(row.name).second) << row.name << " is listed twice";
    }
}

TEST(PageFilter, CommandsOutsideTheMediaControlsAreRefused) {
    const Args allowed[] = {
        {"seek", "10", "relative"},
        {"osd-msg-bar", "seek", "-5"},
        {"no-osd", "async", "set", "pause", "yes"},
        {"cycle", "pause"},
        {"cycle-values", "!reverse", "sid", "1", "2", "no"},
        {"cycle-values", "audio-device", "auto", "pulse/sink"},
        {"add", "volume", "5"},
        {"multiply", "speed", "1.1"},
        {"set", "sid", "2"},
        {"set", "audio-device", "pulse/sink"},
        {"sub-add", "https://media.example/sub.vtt", "select"},
        {"loadfile", "https://media.example/v.mp4", "replace"},
        {"loadfile", "https://media.example/v.mp4", "replace", "start=30,aid=2"},
        {"playlist-next"},
        {"frame-step"},
        {"stop"},
        {"show-text", "${media-title}"},
    };
    for (const Args& args : allowed) {
        auto checked = command_allowed(args, web());
        EXPECT_TRUE(checked) << testing::PrintToString(args) << ": " << checked.error();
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
        {"loadlist", "https://media.example/list.m3u"},
        // properties outside the table, whatever the form
        {"set", "script-opts", "ytdl_hook-ytdl_path=/bin/sh"},
        {"set", "options/input-ipc-server", "/tmp/sock"},
        {"set", "file-local-options/stream-record", "/tmp/x"},
        {"set", "options/volume", "10"},
        {"set", "Volume", "10"},
        {"set", "sub-files-append", "/etc/passwd"},
        {"set", "duration", "1"},  // read only
        {"set", "vf-add", "x"},
        {"set", "http-header-fields", "X: 1"},
        {"cycle", "ytdl"},
        {"add", "log-file", "1"},
        {"multiply", "o", "2"},
        {"cycle-values", "!reverse", "vo", "gpu", "x11"},
        {"set"},
        {"osd-msg"},
        // audio devices libmpv does not list
        {"set", "audio-device", kPipeDevice},
        {"cycle-values", "audio-device", "auto", kPipeDevice},
        {"loadfile", "https://media.example/v.mp4", "replace", "audio-device=" + kPipeDevice},
        {"loadfile", "https://media.example/v.mp4", "replace",
         "%12%audio-device=%" + std::to_string(kPipeDevice.size()) + "%" + kPipeDevice},
        // sources
        {"loadfile", "av://lavfi:sine,ametadata=mode=print:file=/tmp/x"},
        {"loadfile", "hex://23206d707620454449"},
        {"sub-add", "/etc/passwd"},
        {"audio-add", "memory://x"},
        {"video-add", "edl://x"},
        // per-file options
        {"loadfile", "https://m.example/x.mp4", "replace", "script-opts=a=b"},
        {"loadfile", "https://m.example/x.mp4", "replace", "start=1,%10%log-file=x=y"},
        {"loadfile", "https://m.example/x.mp4", "replace", "\"input-conf\"=x"},
        {"loadfile", "https://m.example/x.mp4", "replace", "start=1,unterminated"},
        {"loadfile", "https://m.example/x.mp4", "replace", "start=[1"},
        {"loadfile", "https://m.example/x.mp4", "replace", "sub-file=x.srt"},
    };
    for (const Args& args : refused) {
        auto checked = command_allowed(args, web());
        ASSERT_FALSE(checked) << testing::PrintToString(args);
        EXPECT_EQ(checked.error(), NOT_ALLOWED) << testing::PrintToString(args);
    }
}

TEST(PageFilter, OnlyListedPropertiesAreChangedOrRead) {
    using mpv::filter::changeable;
    using mpv::filter::readable;
    for (const char* name : {"pause", "volume", "sid", "aid", "speed", "sub-delay", "start",
                             "loop-file", "hwdec", "audio-device", "time-pos"}) {
        EXPECT_TRUE(changeable(name)) << name;
        EXPECT_TRUE(readable(name)) << name;
    }
    for (const char* name :
         {"duration", "track-list", "track-list/0/lang", "video-out-params/pixelformat",
          "metadata/by-key/title", "playlist", "sub-text", "path", "demuxer-cache-state"}) {
        EXPECT_TRUE(readable(name)) << name;
        EXPECT_FALSE(changeable(name)) << name;
    }
    for (const char* name : {"input-ipc-server",
                             "stream-record",
                             "log-file",
                             "scripts",
                             "script-opts",
                             "options/volume",
                             "options/path",
                             "file-local-options",
                             "options",
                             "property-list",
                             "option-info/volume",
                             "working-directory",
                             "http-header-fields",
                             "cookies-file",
                             "",
                             "/",
                             "no-osc",
                             "sub-files",
                             "demuxer-lavf-o",
                             "vo",
                             "ao",
                             "af",
                             "vf"}) {
        EXPECT_FALSE(changeable(name)) << name;
        EXPECT_FALSE(readable(name)) << name;
    }

    const Context context = web();
    EXPECT_TRUE(mpv::filter::set_allowed("volume", 40, context));
    EXPECT_TRUE(mpv::filter::set_allowed("audio-device", "auto", context));
    EXPECT_EQ(mpv::filter::set_allowed("audio-device", kPipeDevice, context).error(), NOT_ALLOWED);
    EXPECT_EQ(
        mpv::filter::set_allowed("audio-device", json::Value::array({"auto"}), context).error(),
        NOT_ALLOWED);
    EXPECT_EQ(mpv::filter::set_allowed("input-ipc-server", "/tmp/s", context).error(), NOT_ALLOWED);
    // The devices are asked for at the moment of the check.
    int asked = 0;
    Context counting;
    counting.audio_devices = [&] {
        ++asked;
        return std::vector<std::string>{"auto"};
    };
    EXPECT_TRUE(mpv::filter::set_allowed("volume", 1, counting));
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(mpv::filter::set_allowed("audio-device", "auto", counting));
    EXPECT_EQ(asked, 1);
}

TEST(PageFilter, SourcesAreWebUrlsOrForTheBundleLocalRegularFiles) {
    auto scratch = fs::temp_directory_path() / ("mirn-filter-" + std::to_string(getpid()));
    fs::create_directories(scratch / "dir");
    const std::string file = (scratch / "a b.mp4").string();
    std::ofstream(file) << "x";
    const std::string link = (scratch / "link.mp4").string();
    fs::create_symlink(file, link);
    const std::string dir = (scratch / "dir").string();

    struct Case {
        std::string text;
        Sources sources;
        std::string expected;  // the source libmpv gets, or the error
    };
    const std::string missing = (scratch / "none.mp4").string();
    const Case cases[] = {
        {"https://media.example/v.mp4?t=1", Sources::Web, "https://media.example/v.mp4?t=1"},
        {"  HTTP://Media.Example:80/a b", Sources::Web, "http://media.example/a%20b"},
        {"http://127.0.0.1:8096/Videos/1/stream", Sources::Web,
         "http://127.0.0.1:8096/Videos/1/stream"},
        {file, Sources::Web, NOT_ALLOWED},
        {"file://" + file, Sources::Web, NOT_ALLOWED},
        {file, Sources::WebAndLocalFiles, file},
        {link, Sources::WebAndLocalFiles, link},
        {"file://" + (scratch / "a%20b.mp4").string(), Sources::WebAndLocalFiles, file},
        {"file://localhost" + (scratch / "a%20b.mp4").string(), Sources::WebAndLocalFiles, file},
        {"file://host" + file, Sources::WebAndLocalFiles, NOT_ALLOWED},
        {"file://" + file + "?x", Sources::WebAndLocalFiles, NOT_ALLOWED},
        {file + std::string("\0.mp4", 5), Sources::WebAndLocalFiles, NOT_ALLOWED},
        {"file://" + file + "%00.mp4", Sources::WebAndLocalFiles, NOT_ALLOWED},
        {dir, Sources::WebAndLocalFiles, "mpv: not a regular file: \"" + dir + "\""},
        {"/dev/null", Sources::WebAndLocalFiles, "mpv: not a regular file: \"/dev/null\""},
        {missing, Sources::WebAndLocalFiles, "mpv: no such file: \"" + missing + "\""},
        {"a b.mp4", Sources::WebAndLocalFiles, NOT_ALLOWED},
        {"~/v.mp4", Sources::WebAndLocalFiles, NOT_ALLOWED},
        {"", Sources::WebAndLocalFiles, NOT_ALLOWED},
        {"hex://23206d707620454449", Sources::WebAndLocalFiles, NOT_ALLOWED},
        {"memory://# mpv EDL v0", Sources::WebAndLocalFiles, NOT_ALLOWED},
        {"edl://%3%a.x", Sources::WebAndLocalFiles, NOT_ALLOWED},
        {"av://lavfi:sine", Sources::WebAndLocalFiles, NOT_ALLOWED},
        {"lavf://http://m.example/", Sources::WebAndLocalFiles, NOT_ALLOWED},
        {"ffmpeg://http://m.example/", Sources::WebAndLocalFiles, NOT_ALLOWED},
        {"ytdl://x", Sources::WebAndLocalFiles, NOT_ALLOWED},
        {"fd://3", Sources::WebAndLocalFiles, NOT_ALLOWED},
        {"smb://host/share/v.mp4", Sources::WebAndLocalFiles, NOT_ALLOWED},
        {"data:video/mp4,x", Sources::WebAndLocalFiles, NOT_ALLOWED},
        {"http:", Sources::Web, NOT_ALLOWED},
    };
    for (const Case& c : cases) {
        auto got = mpv::filter::source(c.text, c.sources);
        EXPECT_EQ(got ? *got : got.error(), c.expected) << testing::PrintToString(c.text);
    }
    // The command carries the source in the form checked.
    auto checked = command_allowed(
        {"sub-add", "file://" + (scratch / "a%20b.mp4").string(), "select"}, bundled());
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ((*checked)[1], file);
    fs::remove_all(scratch);
}

TEST(PageFilter, HeaderNamesAreTokensAndValuesOneLine) {
    struct Case {
        std::map<std::string, std::string> headers;
        std::string error;  // empty: allowed
    };
    const Case cases[] = {
        {{}, ""},
        {{{"Authorization", "MediaBrowser Token=\"x\", Client=\"y\""}, {"X-Emby-Token", ""}}, ""},
        {{{"!#$%&'*+-.^_`|~09azAZ", "\t v\x7f\xc3\xa9"}}, ""},
        {{{"X-A", "1\r\nX-Injected: yes"}},
         "mpv: the value of the header X-A holds a line break or a NUL"},
        {{{"X-A", "1\nX"}}, "mpv: the value of the header X-A holds a line break or a NUL"},
        {{{"X-A", std::string("1\0X", 3)}},
         "mpv: the value of the header X-A holds a line break or a NUL"},
        {{{"X-A\r\nX-B", "1"}}, "mpv: the header name \"X-A\\r\\nX-B\" is not an HTTP token"},
        {{{"X A", "1"}}, "mpv: the header name \"X A\" is not an HTTP token"},
        {{{"X:A", "1"}}, "mpv: the header name \"X:A\" is not an HTTP token"},
        {{{"", "1"}}, "mpv: the header name \"\" is not an HTTP token"},
    };
    for (const Case& c : cases) {
        auto checked = mpv::filter::headers_allowed(c.headers);
        EXPECT_EQ(checked ? "" : checked.error(), c.error)
            << testing::PrintToString(c.headers.empty() ? "" : c.headers.begin()->first);
    }
}

TEST(PageFilter, LoadfileOptionsGoToLibmpvAsTheyWereChecked) {
    // A quoted value with a comma in it stays one value; the rest is written so libmpv cannot
    // read another key out of it.
    auto checked = command_allowed({"loadfile", "https://m.example/v.mp4", "replace",
                                    "start=30,force-media-title=\"a,b\",slang=[en,de]"},
                                   web());
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ((*checked)[3], "%5%start=%2%30,%17%force-media-title=%3%a,b,%5%slang=%5%en,de");
    auto pairs = mpv::filter::read_key_values((*checked)[3]);
    ASSERT_TRUE(pairs);
    EXPECT_EQ(pairs->size(), 3u);
    EXPECT_EQ((*pairs)[1].second, "a,b");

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

}  // namespace
