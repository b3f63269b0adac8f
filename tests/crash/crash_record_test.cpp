// The crash records' parts that read and judge what a dead run left, without a crashing process:
// redaction and frame resolution, the raw record and the log tail, the record format, its
// building and size cap, the store, and the collection over a planted crash directory.
#include "crash/records/crash_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "crash/collect.h"
#include "crash/memory/memory.h"
#include "crash/record/files.h"
#include "crash/record/raw.h"
#include "crash/record/redact.h"
#include "crash/records/build.h"
#include "crash/records/store.h"
#include "crash/unix/system.h"
#include "json/json.h"
#include "planted_secrets.h"
#include "support/child.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using crash::record::CrashRecord;
using crash::record::Scrubber;

support::ScratchDir scratch() {
    auto dir = support::ScratchDir::create();
    if (!dir) throw std::runtime_error(dir.error());
    return std::move(*dir);
}

void write_file(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// ---- redaction ----

TEST(Scrubber, HomesAreTrimmedKeptWhenLongEnoughAndAppliedLongestFirst) {
    EXPECT_EQ(Scrubber({"/home/alice/", "/home/alice"}).homes(),
              (std::vector<std::string>{"/home/alice"}));
    EXPECT_TRUE(Scrubber({"/", "/ab", "\\\\"}).homes().empty());
    EXPECT_EQ(Scrubber({"/root"}).homes(), (std::vector<std::string>{"/root"}));
    Scrubber both({"/home/al", "/home/alice"});
    EXPECT_EQ(both.line("/home/alice/x and /home/al/y"), "~/x and ~/y");
    EXPECT_EQ(Scrubber({"/home/alice/"}).line("/home/alice/video.mkv"), "~/video.mkv");
}

TEST(Scrubber, FromTheEnvironmentAndThePasswordDatabase) {
    // HOME and the password database's home of the test's user, in that order, longest first.
    auto scrubber = Scrubber::from_env();
    const char* home = std::getenv("HOME");
    if (home && std::string(home).size() > 3) {
        std::string trimmed = home;
        while (trimmed.ends_with('/')) trimmed.pop_back();
        EXPECT_NE(std::find(scrubber.homes().begin(), scrubber.homes().end(), trimmed),
                  scrubber.homes().end());
    }
    EXPECT_TRUE(std::is_sorted(scrubber.homes().begin(), scrubber.homes().end(),
                               [](const auto& a, const auto& b) { return a.size() > b.size(); }));
}

TEST(Scrubber, RedactsEveryKindOfSecretAndCutsLongLines) {
    Scrubber s({"/home/alice"});
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"GET https://media.example/v/1.mkv?api_key=K1&x=2 done",
         "GET https://media.example/v/1.mkv?[redacted] done"},
        {"see http://h/p#frag-secret", "see http://h/p?[redacted]"},
        {"\"https://h/a?b\" and 'x'", "\"https://h/a?[redacted]\" and 'x'"},
        {"a+b-c.d://h/x?q", "a+b-c.d://h/x?[redacted]"},
        // User information, also without a path, and the last "@" of the authority.
        {"https://user:pa55@host/p", "https://[redacted]@host/p"},
        {"ftp://u@v@host", "ftp://[redacted]@host"},
        {"https://@host/p", "https://@host/p"},
        {"https://host/p@x", "https://host/p@x"},
        {"/videos/1?token=T1&st=T2 next", "/videos/1?token=[redacted]&st=[redacted] next"},
        {"/v?access_token=T3#x&api_key=T4'", "/v?access_token=[redacted]#x&api_key=[redacted]'"},
        {"&X-Plex-Token= rest", "&X-Plex-Token= rest"},
        {"/v?x-plex-token=T5 /v?TOKEN=T6 &St=T7",
         "/v?x-plex-token=[redacted] /v?TOKEN=[redacted] &St=[redacted]"},
        {"Authorization: Bearer abc.def", "Authorization: Bearer [redacted]"},
        {"bearer abc BEARER def BeArEr ghi",
         "bearer [redacted] BEARER [redacted] BeArEr [redacted]"},
        {"Bearer ", "Bearer "},
        {"a\tb\x01\x7f"
         "c\xC2\x85"
         "d\xC2\xA0"
         "e",
         "a bcd\xC2\xA0"
         "e"},
        {"bad \xff utf-8", "bad \xEF\xBF\xBD utf-8"},
        {std::string(400, 'x'), std::string(400, 'x')},
        {std::string(401, 'x'), std::string(400, 'x') + "\xE2\x80\xA6"},
        // Characters, not bytes.
        {std::string(399, 'x') + "\xC3\xA9\xC3\xA9",
         std::string(399, 'x') + "\xC3\xA9\xE2\x80\xA6"},
    };
    for (const auto& c : cases) EXPECT_EQ(s.line(c.in), c.out) << c.in;
    std::string euros;
    for (int i = 0; i < 401; ++i) euros += "\xE2\x82\xAC";
    EXPECT_EQ(s.line(euros), euros.substr(0, 1200) + "\xE2\x80\xA6");
    EXPECT_EQ(s.line(std::string("tab\tnul") + '\0' + "!"), "tab nul!");
}

TEST(Scrubber, RedactsEachFormOfASecretAndLeavesOtherWordsAlone) {
    Scrubber s({"/home/alice"});
    for (const auto& planted : planted::lines())
        EXPECT_EQ(s.line(planted.written), planted.redacted) << planted.written;
    for (const auto& line : planted::harmless()) EXPECT_EQ(s.line(line), line);
    // A line break the first step removes neither hides a secret nor joins one to a name.
    EXPECT_EQ(s.line("failed\npassword=SECRET_A"), "failedpassword=[redacted]");
    EXPECT_EQ(s.line("x\r\nCookie: a=SECRET_B"), "xCookie: [redacted]");
    EXPECT_EQ(s.line("Bearer\nSECRET_C"), "Bearer[redacted]");
    EXPECT_EQ(s.line("?tok\x01"
                     "en=SECRET_D"),
              "?token=[redacted]");
    // A value cut by the line cap is gone all the same.
    auto cut = s.line(std::string(390, 'x') + " access_token=SECRET_E");
    EXPECT_EQ(cut, std::string(390, 'x') + " access_to\xE2\x80\xA6");
}

TEST(Scrubber, ModulesKeepTheirFileNameAndOffset) {
    EXPECT_EQ(Scrubber::module("/opt/app/lib/libmpv.so.2+0x12f0"), "libmpv.so.2+0x12f0");
    EXPECT_EQ(Scrubber::module("libc.so.6"), "libc.so.6");
    EXPECT_EQ(Scrubber::module("C:\\Users\\a\\app.exe+0x10"), "app.exe+0x10");
    EXPECT_EQ(Scrubber::module("0x7f00"), "0x7f00");
    EXPECT_EQ(Scrubber::module("/a/b/"), "");
    EXPECT_EQ(crash::record::redact_after("x Bearer a b bearer\tc", "Bearer "),
              "x Bearer [redacted] b bearer\tc");
}

TEST(Frames, ResolvedFromTheMapThenTheImagesElseBare) {
    const std::string maps =
        "1000-2000 r--p 00000000 08:01 12 /usr/lib/libfoo.so\n"
        "2000-3000 r-xp 00001000 08:01 12 /usr/lib/libfoo.so\n"
        "7000-8000 r-xp 00000000 00:00 0\n"
        "9000-a000 r-xp 00002000 08:01 13 /opt/my lib/libbar.so\n"
        "not a map line\n"
        "b000-c000 r-xp zz 08:01 14 /x/libbad.so\n";
    const std::string images =
        "40000 /img/second.so\n30000 /img/first.so\n30000 /img/later.so\nbad\n";
    auto frames = crash::record::resolve_frames(
        {0x2010, 0x7010, 0x9004, 0x30010, 0x40020, 0x10, 0xb000}, maps, images);
    EXPECT_EQ(frames,
              (std::vector<std::string>{"libfoo.so+0x1010", "[anon]+0x10", "my+0x2004",
                                        "later.so+0x10", "second.so+0x20", "0x10", "0xb000"}));
    std::vector<std::uint64_t> many(70, 0x2010);
    EXPECT_EQ(crash::record::resolve_frames(many, maps, "").size(), 64u);
}

TEST(Frames, ParseHex) {
    using crash::record::parse_hex;
    EXPECT_EQ(parse_hex(" 0x1F "), 31u);
    EXPECT_EQ(parse_hex("+ff"), 255u);
    EXPECT_EQ(parse_hex("ffffffffffffffff"), UINT64_MAX);
    for (const char* bad : {"0X1F", "", "0x", "-1", "+", "10000000000000000", "1g", "0x 1"})
        EXPECT_EQ(parse_hex(bad), std::nullopt) << bad;
}

// ---- the raw record and the log tail ----

TEST(Raw, SectionsFieldsFramesAndMaps) {
    const std::string raw =
        "stray=1\n"
        "kind= signal \r\n"
        "signal=11\nname=SIGSEGV\nname=again\nframe=0x10\nframe=zz\nframe=\nno equals\n"
        "maps\n1000-2000 r-xp 0 0:0 0 /a\nkind=exit\n"
        "kind=terminated\nsignal=15\n";
    auto sections = crash::record::parse_raw(raw);
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].kind, "signal");
    EXPECT_EQ(*sections[0].field("name"), "SIGSEGV");
    EXPECT_EQ(sections[0].fields.size(), 3u) << "an unparsable frame is dropped, not a field";
    EXPECT_EQ(sections[0].frames, (std::vector<std::uint64_t>{0x10}));
    EXPECT_EQ(sections[0].maps, "1000-2000 r-xp 0 0:0 0 /a\n");
    EXPECT_EQ(crash::record::worst(sections), &sections[0]) << "a signal beats an exit";

    auto two = crash::record::parse_raw("kind=signal\nsignal=1\nkind=clean_exit\nkind=signal\n");
    EXPECT_EQ(crash::record::worst(two), &two[2]) << "of equals, the last";
    EXPECT_EQ(crash::record::worst(crash::record::parse_raw("kind=other\n")), nullptr);
    // A map copied without its final newline swallows the next section's first line.
    auto swallowed = crash::record::parse_raw("kind=signal\nmaps\n1000-2000 r-xp /a kind=exit\n");
    ASSERT_EQ(swallowed.size(), 1u);
    EXPECT_EQ(swallowed[0].maps, "1000-2000 r-xp /a kind=exit\n");
}

TEST(LogTail, FromTheRunsLastStartLine) {
    Scrubber s({"/home/alice"});
    const std::string start12 = "mirn: desktop run started pid=12 version=x\n";
    const std::string start123 = "mirn: desktop run started pid=123 version=x\n";
    using crash::record::log_tail;
    auto tail = log_tail(
        "old\n" + start12 + "first\n" + start12 + "a /home/alice/b\n" + start123 + "other\n",
        std::nullopt, 12, s);
    EXPECT_EQ(tail.lines, (std::vector<std::string>{"mirn: desktop run started pid=12 version=x",
                                                    "a ~/b", start123.substr(0, 43), "other"}));
    EXPECT_EQ(tail.note, std::nullopt);
    // Only in the rotated file: its end and all of the current one, a split line made whole.
    auto rotated = log_tail(std::string("new part\n"), "x\n" + start12 + "half of a li", 12, s);
    EXPECT_EQ(rotated.lines, (std::vector<std::string>{"mirn: desktop run started pid=12 version=x",
                                                       "half of a linew part"}));
    EXPECT_EQ(log_tail(std::string("x pid=12 \n"), std::string(""), 12, s).note,
              "the run's start line is no longer in the log");
    EXPECT_EQ(log_tail(std::nullopt, std::nullopt, 12, s).note, "no log file");
    std::string many = start12;
    for (int i = 0; i < 1000; ++i) many += "line-" + std::to_string(i) + "\n";
    auto last = log_tail(many, std::nullopt, 12, s);
    ASSERT_EQ(last.lines.size(), 200u);
    EXPECT_EQ(last.lines.front(), "line-800");
    EXPECT_EQ(last.lines.back(), "line-999");
}

// ---- the record format ----

crash::record::RunMarker test_marker(std::uint32_t pid = 4242) {
    crash::record::RunMarker m;
    m.pid = pid;
    m.started_unix = 1772694000;  // 2026-03-05T07:00:00Z
    m.started_at = crash::record::rfc3339(m.started_unix);
    m.app_version = "0.1.19";
    m.build_revision = "8bbd9082a75b";
    m.backend = "cef";
    m.os = "linux";
    m.os_version = "Debian GNU/Linux 12 (bookworm); kernel 6.1.0";
    m.display = crash::record::DisplayServer{"x11", false, true, std::nullopt, std::nullopt};
    m.state = {false, false, false, true};
    m.boot_id = "b0";
    m.log_captured = true;
    m.engine = "cef 151.3.18";
    return m;
}

CrashRecord full_record() {
    CrashRecord r;
    r.id = "20260305T070809Z-4242";
    r.exit_kind = "crash";
    r.crash_signal = "SIGSEGV";
    r.crash_reason = "SIGSEGV (si_code 1, address 0x0) on thread main";
    r.occurred_at = "2026-03-05T07:08:09Z";
    r.detected_at = "2026-03-05T08:00:00Z";
    auto m = test_marker();
    r.app_version = m.app_version;
    r.build_revision = m.build_revision;
    r.backend = m.backend;
    r.engine = m.engine;
    r.os = m.os;
    r.os_version = m.os_version;
    r.display = m.display;
    r.run_started_at = m.started_at;
    r.uptime_secs = 489;
    r.state = m.state;
    r.state_at_crash = crash::record::WindowState{true, false, false, true};
    r.thread = "main";
    r.backtrace = {"mirn-desktop+0x10"};
    r.rss_at_crash_bytes = 4096;
    crash::memory::MemorySample sample;
    sample.at = "2026-03-05T07:01:00Z";
    r.memory = crash::memory::MemoryHistory{};
    r.memory->push(sample);
    r.panic = crash::record::PanicInfo{"m", "src/x.cpp:1:2", "main", "t", {"a+0x1"}, {"0: f"}, 1};
    r.log_tail = {"line"};
    return r;
}

TEST(RecordFormat, TwentySixKeysInOrderPrettyAndCompactBothReadBack) {
    auto pretty = crash::record::write_record_file(full_record());
    auto compact = crash::record::write_record_compact(full_record());
    ASSERT_TRUE(pretty && compact);
    auto value = json::parse_strict(*compact);
    ASSERT_TRUE(value);
    std::vector<std::string> keys;
    for (const auto& item : value->items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema",        "id",           "exit_kind",
                                              "crash_signal",  "crash_reason", "occurred_at",
                                              "detected_at",   "app_version",  "build_revision",
                                              "backend",       "engine",       "os",
                                              "os_version",    "display",      "run_started_at",
                                              "uptime_secs",   "state",        "state_at_crash",
                                              "thread",        "backtrace",    "rss_at_crash_bytes",
                                              "memory",        "panic",        "log_tail",
                                              "log_tail_note", "sent_at"}));
    EXPECT_EQ((*value)["schema"], 2);
    EXPECT_EQ((*value)["sent_at"], nullptr);
    EXPECT_EQ(compact->find_first_of(" \n"), compact->find(' ')) << "no whitespace but in texts";
    EXPECT_TRUE(pretty->starts_with("{\n  \"schema\": 2,\n  \"id\": \"20260305T070809Z-4242\",\n"));
    EXPECT_FALSE(pretty->ends_with("\n"));
    for (const auto* text : {&*pretty, &*compact}) {
        auto back = crash::record::read_record_file(*text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, full_record());
    }
    CrashRecord empty;
    auto bare = crash::record::write_record_compact(empty);
    ASSERT_TRUE(bare);
    EXPECT_NE(bare->find(R"("backtrace":[],)"), std::string::npos) << *bare;
    EXPECT_NE(bare->find(R"("log_tail":[],)"), std::string::npos) << *bare;
}

TEST(RecordFormat, ReadingRules) {
    auto with = [](const std::function<void(json::Value&)>& change) {
        auto value = crash::record::to_json(full_record());
        change(value);
        return crash::record::read_record_file(value.dump());
    };
    EXPECT_TRUE(with([](json::Value& v) { v["schema"] = 1; }));
    EXPECT_TRUE(with([](json::Value& v) { v["schema"] = 3; }));
    EXPECT_FALSE(with([](json::Value& v) { v["schema"] = -1; }));
    EXPECT_FALSE(with([](json::Value& v) { v.erase("log_tail"); }));
    EXPECT_FALSE(with([](json::Value& v) { v.erase("backtrace"); }));
    EXPECT_FALSE(with([](json::Value& v) { v["state"] = nullptr; }));
    EXPECT_FALSE(with([](json::Value& v) { v["panic"].erase("message"); }));
    EXPECT_FALSE(with([](json::Value& v) { v["memory"]["samples"] = 1; }));
    auto lenient = with([](json::Value& v) {
        v["state"].erase("player_open");
        v["memory"] = nullptr;
        v["panic"] = nullptr;
        v["display"] = nullptr;
        v.erase("sent_at");
        v["later"] = {{"any", 1}};
    });
    ASSERT_TRUE(lenient) << lenient.error();
    EXPECT_FALSE(lenient->state.player_open);
    EXPECT_FALSE(lenient->memory || lenient->panic || lenient->display || lenient->sent_at);
    auto sent = with([](json::Value& v) { v["sent_at"] = "2026-03-06T00:00:00Z"; });
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->sent_at, "2026-03-06T00:00:00Z");
    auto value = crash::record::to_json(full_record()).dump();
    value.insert(1, R"("id":"twice",)");
    EXPECT_FALSE(crash::record::read_record_file(value));
}

// ---- building ----

struct Built {
    std::optional<CrashRecord> record;
    std::string note;
};

Built build(const std::string& raw, std::optional<crash::record::PanicInfo> panic = {},
            crash::record::LogTail log = {}, std::optional<std::uint64_t> occurred = 1772694489,
            std::string images = {}) {
    static const auto marker = test_marker();
    crash::record::RunTraces traces;
    traces.occurred_unix = occurred;
    traces.log = std::move(log);
    traces.panic = std::move(panic);
    traces.marker = &marker;
    traces.raw = raw;
    traces.images = images;
    traces.now_unix = 1772697600;
    traces.page_size = 4096;
    auto built = crash::record::build_record(traces, Scrubber({"/home/alice"}));
    if (auto* note = std::get_if<std::string>(&built)) return {std::nullopt, *note};
    return {std::get<CrashRecord>(built), {}};
}

crash::record::PanicInfo test_panic() {
    return {"boom /home/alice/x?token=T",
            "src/a.cpp:3:4",
            "worker",
            "2026-03-05T07:08:00Z",
            {"/home/alice/lib/libx.so+0x10", "0x20"},
            {"0: f /home/alice/y", "at src/a.cpp:3"},
            2};
}

TEST(Build, EachEndIsClassifiedAsItsRowSays) {
    struct Case {
        std::string raw;
        bool panicked;
        std::string exit_kind;  // empty: a note
        std::optional<std::string> signal;
        std::string reason_or_note;
    };
    const std::string panic_reason = "panicked at src/a.cpp:3:4: boom ~/x?token=[redacted]";
    const Case cases[] = {
        {"", false, "unclean_exit", std::nullopt, std::string(crash::record::UNCLEAN_TEXT)},
        {"", true, "crash", "panic", panic_reason},
        {"kind=exit\n", false, "unclean_exit", "exit", std::string(crash::record::EXIT_TEXT)},
        {"kind=exit\n", true, "crash", "panic", panic_reason},
        {"kind=terminated\nsignal=15\nname=SIGTERM\n", false, "", std::nullopt,
         "previous run 4242 was terminated by signal 15"},
        {"kind=terminated\nname=SIGTERM\n", false, "", std::nullopt,
         "previous run 4242 was terminated by signal ?"},
        {"kind=terminated\nsignal=15\n", true, "panic", "panic", panic_reason},
        {"kind=clean_exit\n", false, "", std::nullopt, "previous run 4242 quit normally"},
        {"kind=clean_exit\n", true, "panic", "panic", panic_reason},
        {"kind=signal\nsignal=11\nname=SIGSEGV\ncode=1\naddr=0x0\nthread=x?st=T\n", true, "crash",
         "SIGSEGV", "SIGSEGV (si_code 1, address 0x0) on thread x?st=[redacted]"},
        {"kind=signal\nsignal=7\n", false, "crash", "SIGNAL", "SIGNAL (si_code ?, address ?)"},
        {"kind=signal\nsignal=+11\n", false, "crash", "SIGSEGV", "SIGSEGV (si_code ?, address ?)"},
        {"kind=signal\nsignal=x\n", false, "crash", "SIGNAL", "SIGNAL (si_code ?, address ?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw + (c.panicked ? " with a panic" : ""));
        auto built = build(c.raw, c.panicked ? std::optional(test_panic()) : std::nullopt);
        if (c.exit_kind.empty()) {
            EXPECT_FALSE(built.record);
            EXPECT_EQ(built.note, c.reason_or_note);
            continue;
        }
        ASSERT_TRUE(built.record);
        const auto& r = *built.record;
        EXPECT_EQ(r.exit_kind, c.exit_kind);
        EXPECT_EQ(r.crash_signal, c.signal);
        EXPECT_EQ(r.crash_reason, c.reason_or_note);
        EXPECT_EQ(r.id, "20260305T070809Z-4242");
        EXPECT_EQ(r.uptime_secs, 489u);
        EXPECT_EQ(r.detected_at, "2026-03-05T08:00:00Z");
        EXPECT_EQ(r.sent_at, std::nullopt);
        if (c.panicked) {
            ASSERT_TRUE(r.panic);
            EXPECT_EQ(r.panic->message, "boom ~/x?token=[redacted]");
            EXPECT_EQ(r.panic->frames, (std::vector<std::string>{"libx.so+0x10", "0x20"}));
            EXPECT_EQ(r.panic->backtrace[0], "0: f ~/y");
            if (c.raw.find("kind=signal") == std::string::npos) {
                EXPECT_EQ(r.thread, "worker");
                EXPECT_EQ(r.backtrace, r.panic->frames);
                EXPECT_EQ(r.state_at_crash, std::nullopt);
            }
        }
    }
}

TEST(Build, SignalDetails) {
    const std::string maps = "1000-2000 r-xp 00000000 08:01 1 /home/alice/bin/mirn-desktop\n";
    auto built = build(
        "kind=signal\nsignal=11\nstate=9\nframe=0x1010\nframe=0x5\nstatm=9 3 1\n"
        "maps\n" +
        maps);
    ASSERT_TRUE(built.record);
    EXPECT_EQ(built.record->state_at_crash, (crash::record::WindowState{true, false, false, true}));
    EXPECT_EQ(built.record->backtrace, (std::vector<std::string>{"mirn-desktop+0x10", "0x5"}));
    EXPECT_EQ(built.record->rss_at_crash_bytes, 3u * 4096);
    EXPECT_EQ(built.record->thread, std::nullopt);
    for (const char* state : {"state=-1\n", "state=\n", "state=4294967296\n"}) {
        auto invalid = build(std::string("kind=signal\nsignal=11\n") + state);
        EXPECT_EQ(invalid.record->state_at_crash, std::nullopt) << state;
    }
    auto huge = build("kind=signal\nstatm=1 18446744073709551615\n");
    EXPECT_EQ(huge.record->rss_at_crash_bytes, UINT64_MAX);
    EXPECT_EQ(build("kind=signal\nstatm=1\n").record->rss_at_crash_bytes, std::nullopt);
    // A file time before the run's start, and no file time at all.
    EXPECT_EQ(build("", {}, {}, 1000).record->uptime_secs, std::nullopt);
    auto unknown = build("", {}, {}, std::nullopt);
    EXPECT_EQ(unknown.record->occurred_at, "2026-03-05T08:00:00Z");
    EXPECT_EQ(unknown.record->id, "20260305T080000Z-4242");
    auto noted = build("", {}, {{}, "no log file"});
    EXPECT_EQ(noted.record->log_tail_note, "no log file");
}

TEST(Build, TheSizeCapTrimsTheOldestLogLinesThenTheRest) {
    crash::record::LogTail log;
    std::string wide;
    for (int i = 0; i < 400; ++i) wide += "\xE2\x82\xAC";
    for (int i = 0; i < 200; ++i) log.lines.push_back(std::to_string(i) + wide);
    auto built = build("", test_panic(), log);
    ASSERT_TRUE(built.record);
    auto compact = crash::record::write_record_compact(*built.record);
    EXPECT_LE(compact->size(), crash::record::RECORD_CAP);
    EXPECT_EQ(built.record->log_tail_note, "trimmed to fit the record size cap");
    EXPECT_FALSE(built.record->log_tail.empty());
    EXPECT_EQ(built.record->log_tail.back().substr(0, 3), "199");
    EXPECT_FALSE(built.record->panic->backtrace.empty()) << "the log went first";

    // Nothing left to trim: at most 16 backtrace entries, stored whatever its size.
    std::string raw = "kind=signal\nsignal=11\n";
    for (int i = 0; i < 64; ++i) raw += "frame=0x" + std::to_string(1000 + i) + "\n";
    auto panic = test_panic();
    panic.frames.assign(64, std::string(2000, 'f') + ".so+0x1");
    auto huge = build(raw, panic, log);
    ASSERT_TRUE(huge.record);
    EXPECT_TRUE(huge.record->log_tail.empty());
    EXPECT_TRUE(huge.record->panic->backtrace.empty());
    EXPECT_EQ(huge.record->backtrace.size(), 16u);
    EXPECT_GT(crash::record::write_record_compact(*huge.record)->size(), crash::record::RECORD_CAP);
}

// ---- the store ----

CrashRecord record_named(const std::string& id) {
    auto r = full_record();
    r.id = id;
    return r;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Store, KeepsTheFiveWhoseNamesSortHighest) {
    auto dir = scratch();
    auto records = dir.path() / "a" / "records";
    for (auto id : {"b", "c", "d", "e"})
        ASSERT_TRUE(crash::record::store_record(records, record_named(id)));
    struct stat info {};
    ASSERT_EQ(::stat(records.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir.path() / "a").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((records / "b.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    write_file(records / "c0.json", "not a record");  // counts for rotation
    for (auto other : {"notes.txt", "x.json.tmp", "x.tmp"}) write_file(records / other, "x");
    ASSERT_TRUE(crash::record::store_record(records, record_named("f")));
    EXPECT_EQ(names_in(records),
              (std::vector<std::string>{"c.json", "c0.json", "d.json", "e.json", "f.json",
                                        "notes.txt", "x.json.tmp", "x.tmp"}));
    // A new record that sorts lowest is itself the one deleted.
    ASSERT_TRUE(crash::record::store_record(records, record_named("a")));
    EXPECT_FALSE(fs::exists(records / "a.json"));
    auto loaded = crash::record::load_records(records);
    std::vector<std::string> ids;
    for (const auto& r : loaded) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"f", "e", "d", "c"}));
    EXPECT_EQ(loaded[0], record_named("f"));

    auto by_id = dir.path() / "by-id";
    for (auto id : {"20261214T101010Z-99", "20261214T101010Z-100"})
        ASSERT_TRUE(crash::record::store_record(by_id, record_named(id)));
    ::mkfifo((by_id / "fifo.json").c_str(), 0600);  // not waited for
    auto two = crash::record::load_records(by_id);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].id, "20261214T101010Z-99");
    EXPECT_TRUE(crash::record::load_records(dir.path() / "missing").empty());

    // A failed write stores nothing and rotates nothing.
    auto blocked = dir.path() / "blocked";
    fs::create_directories(blocked / "g.json" / "inside");
    EXPECT_FALSE(crash::record::store_record(blocked, record_named("g")));
}

TEST(Store, MarkSentStampsEachPendingRecordOnce) {
    auto dir = scratch();
    auto records = dir.path();
    auto pending = record_named("r1");
    ASSERT_TRUE(crash::record::store_record(records, pending));
    auto sent = record_named("r2");
    sent.sent_at = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(crash::record::store_record(records, sent));
    // A key of a later version, which marking drops.
    auto text = crash::record::to_json(pending);
    text["later"] = 1;
    write_file(records / "r3.json", text.dump());
    write_file(records / "bad.json", "{");

    using crash::record::mark_sent;
    EXPECT_EQ(mark_sent(records, {}, 1), 0u);
    EXPECT_EQ(mark_sent(records, {"../r1", "", "a/b", "r1.json", "bad", "missing", "r2"}, 1), 0u);
    EXPECT_EQ(crash::record::read_record_file(support::read_text(records / "r2.json"))->sent_at,
              "2026-01-01T00:00:00Z");
    EXPECT_EQ(mark_sent(records, {"r1", "r1", "r3"}, 1772697600), 2u);
    auto r1 = crash::record::read_record_file(support::read_text(records / "r1.json"));
    ASSERT_TRUE(r1);
    auto expected = pending;
    expected.sent_at = "2026-03-05T08:00:00Z";
    EXPECT_EQ(*r1, expected);
    EXPECT_EQ(support::read_text(records / "r3.json").find("later"), std::string::npos);
    EXPECT_EQ(mark_sent(records, {"r1"}, 1772697601), 0u);

    // Page calls at once on several workers: each record is counted by one of them.
    auto busy = records / "busy";
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(crash::record::store_record(busy, record_named("p" + std::to_string(i))));
    std::atomic<std::size_t> total{0};
    std::vector<support::Pending<void>> calls;
    for (int t = 0; t < 6; ++t)
        calls.push_back(support::on_thread([&] {
            total += mark_sent(busy, {"p0", "p1", "p2", "p3"}, 2);
        }));
    for (auto& call : calls) call.get();
    EXPECT_EQ(total.load(), 4u);
}

// ---- the collection over a planted crash directory ----

class Collect : public ::testing::Test {
  protected:
    void SetUp() override {
        crash_dir = dir.path() / "logs" / "crash";
        records = crash_dir / "records";
        log_file = dir.path() / "logs" / "desktop.log";
        fs::create_directories(records);
    }

    // A marker for `pid` with the current boot id (or `boot`).
    void plant_marker(std::uint32_t pid, std::optional<std::string> boot = crash::unix::boot_id(),
                      const std::string& name = {}) {
        auto marker = test_marker(pid);
        marker.boot_id = std::move(boot);
        marker.log_captured = false;
        write_file(name.empty() ? run(pid, ".json") : crash_dir / name,
                   *crash::record::write_marker_file(marker));
    }

    fs::path run(std::uint32_t pid, const std::string& suffix) const {
        return crash::run_file(crash_dir, pid, suffix);
    }

    std::vector<std::string> collect(std::uint32_t self = 1) {
        return crash::collect_previous(crash_dir, records, log_file, self, Scrubber({"/home/x"}));
    }

    std::vector<CrashRecord> stored() { return crash::record::load_records(records); }

    support::ScratchDir dir = scratch();
    fs::path crash_dir, records, log_file;
};

// A pid no process has.
std::uint32_t dead_pid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return static_cast<std::uint32_t>(child);
}

TEST_F(Collect, MarkerNamesAsTheyParse) {
    auto pid = dead_pid();
    plant_marker(pid, crash::unix::boot_id(), "run-+" + std::to_string(pid) + ".json");
    for (auto name : {"run-.json", "run--1.json", "run-4294967296.json", "run-17.panic.json",
                      "run-17.memory.json", "run-1x.json"}) {
        write_file(crash_dir / name, "{");
    }
    auto notes = collect();
    ASSERT_EQ(notes.size(), 1u) << testing::PrintToString(notes);
    EXPECT_TRUE(notes[0].ends_with(" saved from the previous run: unclean_exit (no signal)"))
        << notes[0];
    EXPECT_EQ(names_in(crash_dir), (std::vector<std::string>{
                                       "records", "run--1.json", "run-.json", "run-17.memory.json",
                                       "run-17.panic.json", "run-1x.json", "run-4294967296.json"}));
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0].log_tail_note, "this run's output did not go to the log file");
}

TEST_F(Collect, AnUnreadableMarkerGoesAloneAndLiveRunsStay) {
    auto pid = dead_pid();
    write_file(run(pid, ".json"), "{\"pid\":");
    write_file(run(pid, ".raw"), "kind=exit\n");
    write_file(run(pid, ".panic.json"), R"({"message":"m","at":"t"})");
    // A live process of this program (a fork of the test) with this boot's id, and one with
    // another boot's id, which is collected although the pid lives.
    pid_t live = ::fork();
    if (live == 0) {
        ::pause();
        ::_exit(0);
    }
    auto alive = static_cast<std::uint32_t>(live);
    plant_marker(alive);
    write_file(run(alive, ".raw"), "kind=exit\n");
    EXPECT_TRUE(collect().empty());
    EXPECT_FALSE(fs::exists(run(pid, ".json")));
    EXPECT_TRUE(fs::exists(run(pid, ".raw")) && fs::exists(run(pid, ".panic.json")));
    EXPECT_TRUE(fs::exists(run(alive, ".json")) && fs::exists(run(alive, ".raw")));

    plant_marker(alive, std::string("another-boot"));
    auto notes = collect();
    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].ends_with(": unclean_exit exit")) << notes[0];
    EXPECT_FALSE(fs::exists(run(alive, ".json")) || fs::exists(run(alive, ".raw")));

    // This process's own pid is always collected.
    plant_marker(4242);
    write_file(run(4242, ".raw"), "kind=clean_exit\n");
    EXPECT_EQ(collect(4242), (std::vector<std::string>{"previous run 4242 quit normally"}));
    EXPECT_FALSE(fs::exists(run(4242, ".json")));
}

TEST_F(Collect, RunFilesAreReadWithoutWaitingWithinLimitsAndLossily) {
    auto pid = dead_pid();
    plant_marker(pid);
    // A memory map naming a Latin-1 file, and a read cut inside a character.
    write_file(run(pid, ".raw"),
               "kind=signal\nsignal=11\nname=SIGSEGV\nthread=caf\xe9\nframe=0x1010\nmaps\n"
               "1000-2000 r-xp 00000000 08:01 1 /films/caf\xe9.so\n\xe2\x82");
    ASSERT_EQ(::mkfifo(run(pid, ".images").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(run(pid, ".panic.json").c_str(), 0600), 0);
    auto other = dead_pid();
    plant_marker(other);
    write_file(run(other, ".raw"), "kind=signal\nsignal=11\nframe=0x900\n");
    write_file(run(other, ".images"), "800 /lib/big.so\n" + std::string(crash::IMAGES_LIMIT, 'x'));
    auto notes = collect();
    ASSERT_EQ(notes.size(), 2u) << testing::PrintToString(notes);
    for (const auto& note : notes) EXPECT_TRUE(note.ends_with(": crash SIGSEGV")) << note;
    auto records = stored();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        if (r.id.ends_with("-" + std::to_string(pid))) {
            EXPECT_EQ(r.backtrace, (std::vector<std::string>{"caf\xEF\xBF\xBD.so+0x10"}));
            EXPECT_EQ(r.thread, "caf\xEF\xBF\xBD");
            EXPECT_FALSE(r.panic);
        } else {
            EXPECT_EQ(r.backtrace, (std::vector<std::string>{"0x900"}))
                << "the images were too large";
        }
    }
    EXPECT_FALSE(fs::exists(run(pid, ".images")) || fs::exists(run(pid, ".panic.json")));
}

TEST_F(Collect, ARecordThatCannotBeStoredIsTriedOnceMore) {
    auto pid = dead_pid();
    plant_marker(pid);
    write_file(run(pid, ".raw"), "kind=exit\n");
    struct timeval times[2] = {{1772694489, 0}, {1772694489, 0}};
    ASSERT_EQ(::utimes(run(pid, ".raw").c_str(), times), 0);
    ASSERT_EQ(::utimes(run(pid, ".json").c_str(), times), 0);
    std::string id = "20260305T070809Z-" + std::to_string(pid);
    fs::create_directories(records / (id + ".json") / "in-the-way");
    std::string failed = "could not save the crash record " + id + ": ";
    auto first = collect();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].starts_with(failed)) << first[0];
    EXPECT_TRUE(fs::exists(run(pid, ".json")) && fs::exists(run(pid, ".raw")));
    // Stored at the next start once the way is clear.
    fs::remove_all(records / (id + ".json"));
    EXPECT_EQ(collect(),
              (std::vector<std::string>{"crash record " + id +
                                        " saved from the previous run: unclean_exit exit"}));
    EXPECT_EQ(names_in(crash_dir), (std::vector<std::string>{"records"}));

    // Failing twice: the run's files go as the record does.
    plant_marker(pid);
    write_file(run(pid, ".raw"), "kind=exit\n");
    ASSERT_EQ(::utimes(run(pid, ".raw").c_str(), times), 0);
    ASSERT_EQ(::utimes(run(pid, ".json").c_str(), times), 0);
    fs::remove(records / (id + ".json"));
    fs::create_directories(records / (id + ".json") / "in-the-way");
    EXPECT_TRUE(collect()[0].starts_with(failed));
    EXPECT_TRUE(collect()[0].starts_with(failed));
    EXPECT_EQ(names_in(crash_dir), (std::vector<std::string>{"records"}));
    EXPECT_TRUE(collect().empty());
}

TEST_F(Collect, ARunEndsAtTheNewestTraceItLeftItself) {
    // Killed at 70 s: it last logged at 22 s and last changed its window state at 5 s, and its
    // memory history was written at 10 s and 70 s. desktop.log is touched later by the runs
    // after it, one of which could not store the record.
    auto pid = dead_pid();
    auto marker = test_marker(pid);
    marker.boot_id = crash::unix::boot_id();
    write_file(run(pid, ".json"), *crash::record::write_marker_file(marker));
    write_file(run(pid, ".raw"), "");
    write_file(log_file, "mirn: desktop run started pid=" + std::to_string(pid) + " v\nlast\n");
    crash::memory::MemoryHistory history;
    for (std::uint64_t uptime : {10u, 70u}) {
        crash::memory::MemorySample sample;
        sample.at = crash::record::rfc3339(marker.started_unix + uptime);
        sample.uptime_secs = uptime;
        history.push(sample);
    }
    write_file(run(pid, ".memory.json"), crash::memory::to_json(history).dump());
    auto set_time = [](const fs::path& file, std::uint64_t unix_seconds) {
        struct timeval times[2] = {{static_cast<time_t>(unix_seconds), 0},
                                   {static_cast<time_t>(unix_seconds), 0}};
        ASSERT_EQ(::utimes(file.c_str(), times), 0) << file;
    };
    set_time(run(pid, ".json"), marker.started_unix + 5);
    set_time(run(pid, ".raw"), marker.started_unix);
    set_time(run(pid, ".memory.json"), marker.started_unix + 70);
    set_time(log_file, marker.started_unix + 22);

    std::string id = crash::record::record_id(marker.started_unix + 70, pid);
    fs::create_directories(records / (id + ".json") / "in-the-way");
    auto first = collect();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].starts_with("could not save the crash record " + id + ": ")) << first[0];
    std::ofstream(log_file, std::ios::app) << "mirn: desktop run started pid=1 v\n";
    fs::remove_all(records / (id + ".json"));
    EXPECT_EQ(collect(), (std::vector<std::string>{"crash record " + id +
                                                   " saved from the previous run: unclean_exit "
                                                   "(no signal)"}));
    auto records = stored();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].uptime_secs, 70u);
    EXPECT_EQ(records[0].occurred_at, crash::record::rfc3339(marker.started_unix + 70));

    // Without a memory history its marker is the newest of its own traces.
    auto other = dead_pid();
    auto early = test_marker(other);
    early.boot_id = crash::unix::boot_id();
    write_file(run(other, ".json"), *crash::record::write_marker_file(early));
    set_time(run(other, ".json"), early.started_unix + 5);
    collect();
    auto all = stored();
    auto found = std::find_if(all.begin(), all.end(), [&](const CrashRecord& r) {
        return r.id.ends_with("-" + std::to_string(other));
    });
    ASSERT_NE(found, all.end());
    EXPECT_EQ(found->uptime_secs, 5u);
}

}  // namespace
