// What the page may ask of libmpv: the command allow-list, the property table, the media sources,
// the audio devices, the request headers, libmpv's key=value lists read as libmpv reads them, the
// limits of every text; and what a server's page hears back: its own playlist entries, and log
// lines without a URL.
#include "mpv/filter/filter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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
    std::set<mpv::filter::Use> uses;
    for (const auto& row : mpv::filter::limits()) {
        EXPECT_FALSE(row.reason.empty()) << row.bytes;
        EXPECT_GT(row.bytes, 0u);
        EXPECT_TRUE(uses.insert(row.use).second) << row.bytes << " is listed twice";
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
    auto readable = [](std::string_view name) { return mpv::filter::readable(name, Sources::Web); };
    for (const char* name : {"pause", "volume", "sid", "aid", "speed", "sub-delay", "start",
                             "loop-file", "hwdec", "audio-device", "time-pos"}) {
        EXPECT_TRUE(changeable(name)) << name;
        EXPECT_TRUE(readable(name)) << name;
    }
    for (const char* name : {"duration", "track-list", "track-list/0/lang",
                             "video-out-params/pixelformat", "metadata/by-key/title", "playlist",
                             "playlist/0/filename", "path", "demuxer-cache-state"}) {
        EXPECT_TRUE(readable(name)) << name;
        EXPECT_FALSE(changeable(name)) << name;
    }
    // Subtitle text is read out of a fetched body: the embedded page's only.
    for (const char* name : {"sub-text", "sub-start", "secondary-sub-text", "secondary-sub-end"}) {
        EXPECT_FALSE(readable(name)) << name;
        EXPECT_TRUE(mpv::filter::readable(name, Sources::WebAndLocalFiles)) << name;
        EXPECT_EQ(mpv::filter::read_allowed(name, Sources::Web).error(), NOT_ALLOWED) << name;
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

TEST(PageFilter, EveryTextIsBoundedByItsUse) {
    const std::string k1 = std::string(1024, 'x');
    const std::string over = k1 + "x";
    const std::string url = "https://m.example/";
    auto long_url = [&](std::size_t size) { return url + std::string(size - url.size(), 'a'); };
    struct Case {
        Args args;
        std::string error;  // empty: allowed
    };
    const Case cases[] = {
        {{"show-text", k1, "100000", "0"}, ""},
        {{"show-text", over, "100000", "0"},
         "mpv: the text for show-text is longer than 1024 bytes"},
        {{"osd-msg", "show-text", over}, "mpv: the text for show-text is longer than 1024 bytes"},
        {{"show-text", "x", over}, "mpv: an argument for show-text is longer than 1024 bytes"},
        {{"seek", over}, "mpv: an argument for seek is longer than 1024 bytes"},
        {{"set", "force-media-title", k1}, ""},
        {{"set", "force-media-title", over},
         "mpv: the title for force-media-title is longer than 1024 bytes"},
        {{"set", "alang", over}, "mpv: the value for alang is longer than 1024 bytes"},
        {{"add", "volume", over}, "mpv: an argument for add is longer than 1024 bytes"},
        {{"cycle-values", "slang", "en", over},
         "mpv: the value for slang is longer than 1024 bytes"},
        {{"loadfile", long_url(4096)}, ""},
        {{"loadfile", long_url(4097)}, "mpv: the URL is longer than 4096 bytes"},
        // within the limit as given, over it once its spaces are percent-encoded
        {{"loadfile", url + std::string(2000, ' ') + "a"},
         "mpv: the URL is longer than 4096 bytes"},
        {{"sub-add", long_url(4097)}, "mpv: the URL is longer than 4096 bytes"},
        {{"sub-add", url + "s.vtt", "select", k1, "en"}, ""},
        {{"sub-add", url + "s.vtt", "select", over},
         "mpv: the title for sub-add is longer than 1024 bytes"},
        {{"audio-add", url + "a.m4a", "auto", "x", over},
         "mpv: an argument for audio-add is longer than 1024 bytes"},
        {{"loadfile", url, "replace", "force-media-title=" + k1}, ""},
        {{"loadfile", url, "replace", "force-media-title=" + over},
         "mpv: the title for force-media-title is longer than 1024 bytes"},
        {{"loadfile", url, "replace", "start=1," + std::string(4090, ',')},
         "mpv: the option list for loadfile is longer than 4096 bytes"},
        {Args(64, "no-osd"), NOT_ALLOWED},
        {Args(65, "no-osd"), "mpv: a command has at most 64 words"},
    };
    for (const Case& c : cases) {
        auto checked = command_allowed(c.args, web());
        EXPECT_EQ(checked ? "" : checked.error(), c.error)
            << c.args.front() << " " << (c.args.size() > 1 ? c.args[1].substr(0, 40) : "");
    }

    using mpv::filter::set_allowed;
    const Context context = web();
    EXPECT_TRUE(set_allowed("force-media-title", k1, context));
    EXPECT_EQ(set_allowed("force-media-title", over, context).error(),
              "mpv: the title for force-media-title is longer than 1024 bytes");
    EXPECT_TRUE(set_allowed("alang", json::Value::array({"en", "de", "fr"}), context));
    EXPECT_EQ(
        set_allowed("alang", json::Value(std::vector<std::string>(400, "eng")), context).error(),
        "mpv: the value for alang is longer than 1024 bytes");
    EXPECT_EQ(
        set_allowed("alang", json::Value::array({json::Value::array({over})}), context).error(),
        "mpv: the value for alang is longer than 1024 bytes");
    EXPECT_TRUE(set_allowed("volume", 1e300, context));

    using mpv::filter::read_allowed;
    EXPECT_TRUE(read_allowed("track-list/" + std::string(245, '0'), Sources::Web));
    EXPECT_EQ(read_allowed("track-list/" + std::string(246, '0'), Sources::Web).error(),
              "mpv: the property name is longer than 256 bytes");
    EXPECT_TRUE(read_allowed(std::vector<std::string>(64, "pause"), Sources::Web));
    EXPECT_EQ(read_allowed(std::vector<std::string>(65, "pause"), Sources::Web).error(),
              "mpv: at most 64 names at once");

    using Headers = std::map<std::string, std::string>;
    EXPECT_TRUE(mpv::filter::headers_allowed({{std::string(256, 'X'), "1"}}));
    EXPECT_EQ(mpv::filter::headers_allowed({{std::string(257, 'X'), "1"}}).error(),
              "mpv: a header name is longer than 256 bytes");
    // "A: …" and its CRLF: 3584 bytes in all, then one more.
    EXPECT_TRUE(mpv::filter::headers_allowed(Headers{{"A", std::string(3579, 'v')}}));
    EXPECT_EQ(mpv::filter::headers_allowed(Headers{{"A", std::string(3580, 'v')}}).error(),
              "mpv: the request header block is longer than 3584 bytes");
    Headers many;
    for (int i = 0; i < 100; ++i) many["X-" + std::to_string(i)] = std::string(60, 'v');
    EXPECT_EQ(mpv::filter::headers_allowed(many).error(),
              "mpv: the request header block is longer than 3584 bytes");
}

TEST(PageFilter, LoadfileRunsInSyncSoThatItAnswersItsEntry) {
    auto checked =
        command_allowed({"async", "no-osd", "async", "loadfile", "https://m.example/v"}, web());
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, (Args{"no-osd", "loadfile", "https://m.example/v"}));
    EXPECT_EQ(mpv::filter::command_name(*checked), "loadfile");
    EXPECT_EQ(mpv::filter::command_name({"async", "seek", "1"}), "seek");
    EXPECT_EQ(*command_allowed({"async", "seek", "1"}, web()), (Args{"async", "seek", "1"}));
}

TEST(PageFilter, AServerPageSeesOnlyThePlaylistEntriesItAdded) {
    const json::Value playlist = json::parse_strict(R"([
        {"filename": "https://own.example/a.mkv", "id": 1},
        {"filename": "http://127.0.0.1:9/SECRET", "title": "SECRET", "current": true, "id": 5},
        {"filename": "https://own.example/b.mkv", "id": 7, "current": true, "playing": true},
        {"filename": "http://127.0.0.1:9/SECRET2"}
    ])")
                                     .value();
    auto own = [](std::int64_t id) { return id == 1 || id == 7; };
    struct Case {
        std::string name;
        std::optional<json::Value> view;
    };
    const Case cases[] = {
        {"playlist", json::parse_strict(R"([
            {"filename": "https://own.example/a.mkv", "id": 1},
            {"filename": "https://own.example/b.mkv", "id": 7, "current": true, "playing": true}
         ])")
                         .value()},
        {"playlist/count", 2},
        {"playlist/1/filename", "https://own.example/b.mkv"},
        {"playlist/1/playing", true},
        {"playlist/0/current", false},
        {"playlist/0", playlist[0]},
        {"playlist/1/title", std::nullopt},
        {"playlist/2/filename", std::nullopt},
        {"playlist/-1/filename", std::nullopt},
        {"playlist/01x/filename", std::nullopt},
        {"playlist/", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mpv::filter::playlist_view(c.name, playlist, own), c.view) << c.name;
    }
    EXPECT_EQ(mpv::filter::playlist_view("playlist", json::Value(), own), json::Value::array());
    EXPECT_TRUE(mpv::filter::is_playlist("playlist/0/filename"));
    EXPECT_FALSE(mpv::filter::is_playlist("playlist-pos"));
}

TEST(PageFilter, AServerPageHearsWarningsWithoutTheirUrls) {
    using mpv::filter::log_text;
    struct Case {
        std::string level, text;
        std::optional<std::string> heard;
    };
    const Case cases[] = {
        {"error", "Failed to open http://127.0.0.1:9/password=SECRET.", "Failed to open <URL>"},
        {"warn", "Can not open external file https://h/a b c SECRET.",
         "Can not open external file <URL>"},
        {"error", "(hls+https://x/y) z", "(<URL>"},
        {"warn", "HTTP error 404 Not Found", "HTTP error 404 Not Found"},
        {"fatal", "No video or audio streams selected.", "No video or audio streams selected."},
        {"warn", "ratio 16://9 and 1://2", "ratio 16://9 and 1://2"},
        {"info", "Playing: https://own.example/a.mkv", std::nullopt},
        {"v", "SECRET", std::nullopt},
        {"trace", "Event at 0, +600000: SECRET", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(log_text(c.level, c.text, Sources::Web), c.heard) << c.text;
    }
    // The embedded page hears every line as it is.
    EXPECT_EQ(log_text("v", "Opening /home/u/v.mkv", Sources::WebAndLocalFiles),
              "Opening /home/u/v.mkv");
}

}  // namespace
