// The libmpv binding against a real core (vo=null, ao=null): JSON to node and back, the error
// texts, options and properties; and the page filter against libmpv's own lists.
#include "mpv/ffi/ffi.h"

#include <gtest/gtest.h>

#include <cctype>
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

// Gives each test a fresh, initialized core. If creation fails it records the failure and returns
// null, so callers have to assert on the result before using the handle.
ffi::Core idle_core() {
    // libmpv needs LC_NUMERIC to be "C" and refuses to create a core otherwise, so this comes
    // before `create`.
    std::setlocale(LC_NUMERIC, "C");
    auto core = ffi::create();
    EXPECT_TRUE(core) << core.error();
    if (!core) return nullptr;
    // Set before mpv_initialize, because config files are read during initialization and would
    // otherwise bring in the machine's own settings. The null outputs need no window or sound
    // device, and `idle` keeps the core alive with no file loaded.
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
    // Integers go out as INT64 while they fit: 9223372036854775807 is the largest that does.
    // 18446744073709551615 is too big for it and falls back to a double, not to a wrapped negative
    // number.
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
    // Both sides round to the same double, 2^64, so an exact comparison holds.
    EXPECT_EQ((*huge)->u.double_, 18446744073709551615.0);
    auto minus = arena.build(Value(-1));
    EXPECT_EQ((*minus)->u.int64, -1);
    auto flag = arena.build(Value(false));
    EXPECT_EQ((*flag)->u.flag, 0);

    // Keys reach libmpv in byte order, whatever order the page wrote them in.
    auto map = arena.build(Value{{"b", 1}, {"a", Value{{"z", 0}, {"Z", 1}}}});
    ASSERT_TRUE(map);
    // `keys` and `values` are parallel arrays: after sorting, index 0 is "a" and `values[0]` must
    // be the map that belongs to it. Sorting applies inside that map too, where "Z" (0x5A) comes
    // before "z" (0x7A).
    const mpv_node_list* list = (*map)->u.list;
    ASSERT_EQ(list->num, 2);
    EXPECT_STREQ(list->keys[0], "a");
    EXPECT_STREQ(list->keys[1], "b");
    EXPECT_STREQ(list->values[0].u.list->keys[0], "Z");
}

TEST(NodeArena, RefusesInteriorNulsAndNestingBeyondTheReadersLimit) {
    ffi::NodeArena arena;
    // The explicit length keeps the NUL inside the std::string; built from the bare literal it
    // would end after `a`. libmpv takes C strings, so passing this on would silently cut the value
    // short, hence the refusal. The error shows the NUL as `\0`.
    auto nul = arena.build(Value{{"k", std::string("a\0b", 3)}});
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "\"a\\0b\" contains an interior NUL");
    auto nul_key = arena.build(Value{{std::string("k\0", 2), 1}});
    ASSERT_FALSE(nul_key);
    EXPECT_EQ(nul_key.error(), "\"k\\0\" contains an interior NUL");

    Value deep = 1;
    // Wraps the number 1 in 256 arrays, exactly the limit, since the scalar adds no level. The
    // single wrap after it makes 257 and must be refused.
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
    // The same list serves as a map here and as an array further down, where the keys play no
    // part.
    mpv_node_list list{4, values, keys};
    mpv_node map{};
    map.format = MPV_FORMAT_NODE_MAP;
    map.u.list = &list;
    const Value got = ffi::node_to_value(map);
    // Traced through the list: `b` first gets the string, `a` gets NaN, which JSON can't express
    // and so becomes null, index 2 gets infinity, also null, and the second `b` replaces the
    // string with -7. The names come out sorted, with "2" before the letters.
    EXPECT_EQ(got.dump(), R"({"2":null,"a":null,"b":-7})");

    mpv_node array{};
    array.format = MPV_FORMAT_NODE_ARRAY;
    array.u.list = &list;
    const Value elements = ffi::node_to_value(array);
    ASSERT_EQ(elements.size(), 4u);
    // The stray 0xFF at the end is replaced by U+FFFD (EF BF BD), and the valid `é` before it is
    // kept.
    EXPECT_EQ(elements[0], Value("héllo\xef\xbf\xbd"));

    // The nodes built from these rows have zeroed unions. A null list pointer must read as an
    // empty container and a null string as null, and so must formats with no JSON counterpart,
    // including the unknown 99.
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
    // `volume` is a floating-point property, so the integer 40 comes back as 40.0.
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
        // Equality treats 40 and 40.0 as the same number. Comparing the text also pins down the
        // number's kind and the order of the map's keys.
        EXPECT_EQ(got->dump(), c.expected.dump()) << c.property;
    }
    auto tracks = ffi::get_property(h, "track-list");
    ASSERT_TRUE(tracks);
    // With no file loaded there are no tracks, yet the property must still arrive as an array and
    // not as null.
    EXPECT_TRUE(tracks->is_array());
    auto version = ffi::get_string_property(h, "mpv-version");
    ASSERT_TRUE(version);
    // rfind with position 0 can match only at the very start, so this tests the prefix and leaves
    // the version free to change.
    EXPECT_EQ(version->rfind("mpv ", 0), 0u) << *version;
}

TEST(Binding, FailuresCarryLibmpvsTextAndCode) {
    auto core = idle_core();
    ASSERT_TRUE(core);
    mpv_handle* h = core.get();
    EXPECT_EQ(ffi::error_string(-5), "option not found (mpv error -5)");

    auto unknown = ffi::set_option(h, "no-such-option", "1");
    ASSERT_FALSE(unknown);
    // A failed option names itself and its value before libmpv's text. The property errors further
    // down carry libmpv's text alone.
    EXPECT_EQ(unknown.error(), "no-such-option=1: option not found (mpv error -5)");
    // Only "option not found" is taken as success here. A known option with a bad value, as in the
    // next call, still fails.
    EXPECT_TRUE(ffi::set_option_if_present(h, "no-such-option", "1"));
    auto bad = ffi::set_option_if_present(h, "volume", "loud");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "volume=loud: " + ffi::error_string(MPV_ERROR_OPTION_ERROR));

    EXPECT_EQ(ffi::get_property(h, "no-such-property").error(),
              "property not found (mpv error -8)");
    // No file: libmpv has no duration to give.
    EXPECT_EQ(ffi::get_property(h, "duration").error(), "property unavailable (mpv error -10)");
    // An empty command is refused with the binding's own message, which carries no libmpv error
    // code.
    EXPECT_EQ(ffi::command(h, {}).error(), "mpv command needs at least one argument");
    EXPECT_EQ(ffi::command(h, {"no-such-command"}).error(), "invalid parameter (mpv error -4)");
    // Length 4 takes in the final NUL. The error is a single line because the newline inside the
    // argument is escaped as well.
    EXPECT_EQ(ffi::command(h, {"show-text", std::string("a\nb\0", 4)}).error(),
              "\"a\\nb\\0\" contains an interior NUL");
    EXPECT_EQ(ffi::set_property(h, std::string("x\0", 2), 1).error(),
              "\"x\\0\" contains an interior NUL");
    EXPECT_TRUE(ffi::observe(h, "pause"));
    EXPECT_TRUE(ffi::observe(h, "pause"));  // again: libmpv's to decide
}

// The page filter against this libmpv's own lists. Every row of the table is a property this
// libmpv has (a typo would leave a feature out), and no row the page may change names a file,
// program, device, window or request. Of every option, property and command libmpv knows, in
// every form libmpv reads a name ("options/", "file-local-options/", list suffixes, "no-", "_"
// for "-", upper case), only the table's rows pass: a change to the filter that lets one more
// name through fails here, and so does a newer libmpv's command until it is sorted.
TEST(PageFilter, OfEverythingThisLibmpvKnowsOnlyTheTablesRowsPass) {
    auto core = idle_core();
    ASSERT_TRUE(core);
    // Joins options and properties, since a name may appear in just one of the two lists. The set
    // drops the names found in both.
    std::set<std::string> known;
    for (const char* list : {"options", "property-list"}) {
        auto names = ffi::get_property(core.get(), list);
        ASSERT_TRUE(names && names->is_array()) << list;
        for (const Value& name : *names) known.insert(name.get<std::string>());
    }
    std::set<std::string> readable_rows, changeable_rows;
    // Matched as substrings anywhere in a name, so "dir" or "log" can also hit a harmless longer
    // word. Such a row has to be considered and then added to `sorted` by hand.
    const char* risky[] = {"file",   "dir",     "path",     "script", "ipc",    "socket",
                           "cmd",    "exec",    "record",   "dump",   "log",    "screenshot",
                           "watch",  "include", "profile",  "config", "window", "device",
                           "lua",    "ytdl",    "input",    "lavfi",  "wid",    "header",
                           "cookie", "agent",   "referrer", "proxy",  "tls"};
    // Sorted by hand: the device only as libmpv lists it, the file only repeated.
    const std::set<std::string> sorted = {"audio-device", "loop-file"};
    for (const filter::Property& row : filter::properties()) {
        const std::string name(row.name);
        EXPECT_TRUE(known.contains(name)) << name << " is not a property of this libmpv";
        readable_rows.insert(name);
        // Rows that are not changeable need only exist; the word checks below don't apply to them.
        if (row.access != filter::Access::Change) continue;
        changeable_rows.insert(name);
        if (sorted.contains(name)) continue;
        for (const char* word : risky) {
            EXPECT_EQ(name.find(word), std::string::npos)
                << name << " may be changed by the page but names " << word;
        }
        EXPECT_FALSE(name.ends_with("-o")) << name << " hands options to a library";
    }

    mpv::filter::Context context;
    // The one listed device is the same "auto" that the `set` commands below pass as their value,
    // so `audio-device` is tried with a device that is on the list.
    context.audio_devices = [] { return std::vector<std::string>{"auto"}; };
    // Spells one name in the ways the test tries: bare, with each prefix, with each list suffix,
    // and in upper case with underscores, so `loop-file` also gives `LOOP_FILE`.
    auto forms = [](const std::string& name) {
        std::vector<std::string> out = {name, "options/" + name, "file-local-options/" + name,
                                        "no-" + name, "option-info/" + name};
        for (const char* suffix :
             {"-append", "-add", "-set", "-pre", "-clr", "-remove", "-del", "-toggle", "-help"}) {
            out.push_back(name + suffix);
        }
        std::string other = name;
        for (char& c : other) c = c == '-' ? '_' : static_cast<char>(std::toupper(c));
        out.push_back(other);
        return out;
    };
    for (const std::string& name : known) {
        for (const std::string& form : forms(name)) {
            // Tests two ways to a change, the direct question and a whole `set` command, because
            // either one letting a name through is enough. The form itself must be a row:
            // `options/volume` is not excused by `volume` being one.
            if (filter::changeable(form) ||
                filter::command_allowed({"set", form, "auto"}, context)) {
                EXPECT_TRUE(changeable_rows.contains(form)) << form << " passes unlisted";
            }
            if (filter::readable(form, filter::Sources::WebAndLocalFiles)) {
                // Reading may go into sub-properties, so only the part before the first slash has
                // to be a row. Without a slash, find returns npos and substr keeps the whole name.
                EXPECT_TRUE(readable_rows.contains(form.substr(0, form.find('/'))))
                    << form << " reads unlisted";
            }
        }
    }

    auto commands = ffi::get_property(core.get(), "command-list");
    ASSERT_TRUE(commands && commands->is_array());
    std::set<std::string> command_names;
    // Each `command-list` entry is a map; only its `name` is needed here.
    for (const Value& command : *commands) command_names.insert(command["name"].get<std::string>());
    std::set<std::string> command_rows;
    for (const filter::Command& row : filter::commands()) {
        command_rows.emplace(row.name);
        // The first of two directions: each row must be a real command, so a misspelt one is
        // noticed. The loop below checks the reverse.
        EXPECT_TRUE(command_names.contains(std::string(row.name)))
            << row.name << " is not a command of this libmpv";
    }
    for (const std::string& name : command_names) {
        // Called with the bare name, so this covers commands that pass without arguments; a row
        // that needs arguments may be refused here without failing the test.
        if (filter::command_allowed({name}, context)) {
            EXPECT_TRUE(command_rows.contains(name)) << name << " passes unlisted";
        }
    }
}

}  // namespace
