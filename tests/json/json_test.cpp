/*
 * Checks the JSON reader, the typed readers and the writers against tables of inputs and exact or
 * partial error texts. Text goes through the strict parser or its object-only variant, and the
 * resulting value is then looked up, converted to a C++ type or written back out. For the typed
 * table, outcomes of every type are flattened to one string, so a value and an error can be
 * compared alike. Nesting is tested from both sides, because values built in code never pass
 * through the reader and the writers must hold the limit themselves.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace {

using json::Value;
using namespace std::string_literals;

// Errors go back to the page as JSON strings and into one-line log messages.
bool is_printable_ascii(const std::string& text) {
    for (char c : text) {
        // Bytes of 0x80 and above fail whichever sign char has: where it is signed they are
        // negative and fall below 0x20, and where it is unsigned they exceed 0x7e.
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

// Runs each text through the reader with its default duplicate handling. Duplicate names count per
// object: `k` may recur in sibling or nested objects, but not twice in the same one, however deep
// that object sits.
TEST(Parse, StrictCases) {
    struct Case {
        std::string text;
        std::string error;  // a part of the expected error; empty when the text must parse
    };
    const std::vector<Case> cases = {
        {R"({"a":1,"b":{"c":[1,2]}})", ""},
        {" \t\n{\"a\":1}\r\n ", ""},
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"o":{"k":1,"j":2,"k":3}})", "duplicate field `k`"},
        {R"([{"k":1},[{"x":0,"x":0}]])", "duplicate field `x`"},
        {R"({"a":{"x":1},"a":2})", "duplicate field `a`"},
        {R"([{"k":1},{"k":2}])", ""},
        {R"({"a":{"k":1},"b":{"k":2},"k":{"k":3}})", ""},
        {R"({"":1,"":2})", "duplicate field ``"},
        {"{} x", "expected end of input"},
        {"{} {}", "expected end of input"},
        {"1 2", "expected end of input"},
        {"{\"a\":1}\0"s,
         "line 1, column 8: syntax error while parsing value - unexpected NUL byte"},
        {"{\"a\":1}\n \0 "s, "line 2, column 2"},
        {"", "unexpected end of input"},
        {R"({"a":1,})", "parse error at line 1, column 8"},
        {"{\"a\":1 // note\n}", "parse error"},
        {"\"a\xFF\"", "invalid string: ill-formed UTF-8 byte"},
        {"{\"k\xFE\":1}", "ill-formed UTF-8 byte"},
        {"\xFF", "invalid literal"},
        {"\"\xC0\xAF\"", "ill-formed UTF-8 byte"},          // overlong '/'
        {"\"\xE0\x80\xAF\"", "ill-formed UTF-8 byte"},      // overlong '/', three bytes
        {"\"\xED\xA0\x80\"", "ill-formed UTF-8 byte"},      // U+D800 encoded directly
        {"\"\xF4\x90\x80\x80\"", "ill-formed UTF-8 byte"},  // beyond U+10FFFF
        {"\"\xC3\"", "ill-formed UTF-8 byte"},              // cut short
        {R"("\ud800")", "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
        {R"("\udc00x")", "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
        {R"("\ud83d\ude00 é")", ""},
        {"\"a\nb\"", "control character U+000A (LF) must be escaped"},
        {"1e400", "number overflow"},
    };
    for (const auto& c : cases) {
        // PrintToString escapes control and non-ASCII bytes, so the trace stays readable for
        // inputs that hold a NUL or broken UTF-8.
        SCOPED_TRACE(testing::PrintToString(c.text));
        auto value = json::parse_strict(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(value.ok()) << value.error();
            continue;
        }
        // A fatal assertion, because the checks below read the error of a failed result. It also
        // ends the whole test, so later rows don't run after a text that wrongly parses.
        ASSERT_FALSE(value.ok());
        EXPECT_NE(value.error().find(c.error), std::string::npos) << value.error();
        // Holds for the rows with raw 0xFF or NUL bytes too: the reader has to describe such bytes
        // in words and not copy them.
        EXPECT_TRUE(is_printable_ascii(value.error())) << value.error();
        // nlohmann's own syntax errors carry a "last read" part that echoes the input. Finding it
        // here would mean the echo was passed on.
        EXPECT_EQ(value.error().find("last read"), std::string::npos) << value.error();
    }
}

// With Keep, both members of a repeated name survive parsing, and counting is how a caller can
// notice them. Counting looks at one object's direct members, so the two `k` are found only when
// asked of `o`.
TEST(Parse, KeptDuplicatesStayInOrderAndAreCounted) {
    auto value = json::parse_object(R"({"a":1,"o":{"k":1,"k":[2]},"a":"x","b":null})",
                                    json::DuplicateKeys::Keep);
    ASSERT_TRUE(value.ok()) << value.error();
    EXPECT_EQ(json::count_members(*value, "a"), 2u);
    EXPECT_EQ(json::count_members(*value, "b"), 1u);
    EXPECT_EQ(json::count_members(*value, "z"), 0u);
    EXPECT_EQ(json::count_members((*value)["o"], "k"), 2u);
    // A value that is not an object has no members, so the count is 0 and not an error.
    EXPECT_EQ(json::count_members(Value::array({1}), "a"), 0u);
    // The first of two is the one a lookup finds.
    EXPECT_EQ(json::field<std::int32_t>(*value, "a").value(), 1);
    // Everything else stays strict.
    for (const char* text : {"{} x", "{\"a\":1,}", "[{\"a\":1,\"a\":2}] 1"}) {
        // The last text has a repeated `a` that Keep accepts, so it is the trailing `1` alone that
        // must make it fail.
        EXPECT_FALSE(json::parse_strict(text, json::DuplicateKeys::Keep).ok()) << text;
    }
}

// Page bodies come from any allowed origin: depth must not reach the writers' recursion.
TEST(Parse, NestingDeeperThanTheLimitIsRefused) {
    const std::string too_deep = "nesting deeper than 256 levels";
    // Fatal, since the error text below spells out 256. Changing the limit means changing that
    // text as well.
    ASSERT_EQ(json::MAX_DEPTH, 256u);
    // These brackets are never closed. The reader must stop at the depth limit while still going
    // down; if it went through all the input first, the error would be about an unexpected end.
    std::string arrays(100'000, '[');
    std::string objects;
    for (int i = 0; i < 100'000; ++i) objects += "{\"a\":";
    // The third text opens 1 + 256 = 257 arrays, just one past the limit, while the other two go
    // far beyond it.
    for (const auto& text : {arrays, objects, "[" + std::string(json::MAX_DEPTH, '[') + "]"}) {
        auto value = json::parse_strict(text);
        ASSERT_FALSE(value.ok());
        EXPECT_EQ(value.error(), too_deep);
    }

    // Exactly at the limit, arrays and objects mixed: read, written and read back.
    std::string open, close;
    // Opening parts are appended and closing parts inserted in front, so the two mirror each
    // other. Two levels would give `{"k":[1,null]}`. Levels 0 to 255 make 256 containers, and the
    // `null` in the middle is a scalar that adds no level.
    for (std::size_t level = 0; level < json::MAX_DEPTH; ++level) {
        open += level % 2 ? "[1," : "{\"k\":";
        close.insert(0, level % 2 ? "]" : "}");
    }
    std::string deepest = open + "null" + close;
    auto value = json::parse_strict(deepest);
    ASSERT_TRUE(value.ok()) << value.error();
    // The text was built without whitespace, so compact output must equal it byte for byte.
    EXPECT_EQ(json::to_compact(*value).value(), deepest);
    auto pretty = json::to_pretty(*value);
    ASSERT_TRUE(pretty.ok()) << pretty.error();
    auto again = json::parse_strict(*pretty);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *value);
}

// The writers return an error for such a value and must do so without exhausting the stack, which
// is what the depth of 100,000 is there to show.
TEST(Write, RefusesValuesDeeperThanTheLimit) {
    // Built in code, one level deeper than the reader takes, and far deeper.
    for (std::size_t depth : {json::MAX_DEPTH + 1, std::size_t{100'000}}) {
        // The root is itself level 1, so the loop starts at 1 and adds depth - 1 containers.
        Value root = Value::array();
        // Points at the innermost container inside the tree. It must be taken again from the
        // parent after each insertion, because `next` is moved from and dies at the end of the
        // iteration.
        Value* inner = &root;
        for (std::size_t level = 1; level < depth; ++level) {
            // Level 1 adds an object to the root array, level 2 an array to that object, and so
            // on, so both kinds of container count towards the limit.
            Value next = level % 2 ? Value::object() : Value::array();
            if (inner->is_object()) {
                inner = &((*inner)["k"] = std::move(next));
            } else {
                inner->push_back(std::move(next));
                inner = &inner->back();
            }
        }
        EXPECT_EQ(json::to_compact(root).error(), "nesting deeper than 256 levels");
        EXPECT_EQ(json::to_pretty(root).error(), "nesting deeper than 256 levels");
    }
}

// Errors are logged and sent back to the page: one line of valid UTF-8 of bounded size, whatever
// the input, and nothing in it that the input could pass off as the reader's own words.
TEST(Parse, ErrorsAreOneBoundedLine) {
    // 1 << 20 is 1,048,576 characters, far more than an error may quote, so a message that copied
    // its input would break the size check.
    const std::string mib(1 << 20, 'k');
    struct Case {
        std::string text;
        std::string error;  // the exact error, or a part of it when `part`
        bool part = false;
    };
    const std::vector<Case> cases = {
        {R"({"k\r\nFAKE LOG LINE":1,"k\r\nFAKE LOG LINE":2})",
         R"(duplicate field `k\r\nFAKE LOG LINE`)"},
        {R"({"\u007f\u0085\u2028\"`":1,"\u007f\u0085\u2028\"`":2})",
         R"(duplicate field `\u{7f}\u{85}\u{2028}"``)"},
        {"{\"" + mib + "\":1,\"" + mib + "\":2}",
         "duplicate field `" + std::string(base::QUOTE_LIMIT, 'k') + "\u2026`"},
        // Input that imitates the echo and the "expected" that nlohmann appends.
        {"\"x'; expected SPOOF", "missing closing quote", true},
        {"[tru'; expected SPOOF]", "invalid literal", true},
        {"\"" + mib, "missing closing quote", true},
        {"\"\\u12'; expected '}'", "'\\u' must be followed by 4 hex digits", true},
        {"[" + mib + "]", "invalid literal", true},
        {"1" + std::string(1 << 20, '0') + "e400", "number overflow", true},
        {"1e400'; expected SPOOF", "number overflow", true},
        {"\"a\x7f\xff\"", "ill-formed UTF-8 byte", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(base::quoted(c.text, 60));
        auto value = json::parse_strict(c.text);
        ASSERT_FALSE(value.ok());
        const std::string& error = value.error();
        if (c.part)
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        else
            EXPECT_EQ(error, c.error);
        // A limit in bytes for the whole message, not only for the quoted part.
        EXPECT_LE(error.size(), 8 * base::QUOTE_LIMIT);
        EXPECT_TRUE(base::is_valid_utf8(error));
        // The cast matters: the ellipsis is the bytes E2 80 A6, which would be negative in a
        // signed char and fail the comparison although they are allowed here.
        for (char ch : error) EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f);
        // The word occurs only in inputs, so its presence would prove that input text reached the
        // message.
        EXPECT_EQ(error.find("SPOOF"), std::string::npos) << error;
        // The adjacent literals join into a single run of `k`. The duplicate-name row properly
        // shows QUOTE_LIMIT of them, so this run has to stay longer than QUOTE_LIMIT; raising that
        // limit may call for a longer run here.
        EXPECT_EQ(
            error.find(
                "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
                "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
                "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"),
            std::string::npos);
    }

    // The typed readers quote the value they refuse the same way.
    EXPECT_EQ(json::as_bool(Value("a\r\nb\x7f")).error(),
              R"(invalid type: string "a\r\nb\u{7f}", expected a boolean)");
    // For a string value the ellipsis stands after the closing quote, unlike the cut field name
    // above, where it stands inside the backticks.
    EXPECT_EQ(
        json::as_u32(Value(mib)).error(),
        "invalid type: string \"" + std::string(base::QUOTE_LIMIT, 'k') + "\"\u2026, expected u32");
}

TEST(Parse, KeepsValuesAndKeyOrder) {
    auto value = json::parse_strict(R"({"z":1,"a":[true,null,"\u00e9"],"m":{"y":-0,"b":2.5}})");
    ASSERT_TRUE(value.ok()) << value.error();
    EXPECT_EQ(json::to_compact(*value).value(),
              "{\"z\":1,\"a\":[true,null,\"\xC3\xA9\"],\"m\":{\"y\":0,\"b\":2.5}}");
}

TEST(Parse, ObjectOnlyAtTheTop) {
    EXPECT_TRUE(json::parse_object(" {} ").ok());
    struct Case {
        std::string text;
        std::string error;
    };
    // The first three texts are valid JSON and fail only for their kind. The last fails in the
    // parse itself, which shows that parse_object refuses duplicates by default and passes the
    // parse error on unchanged.
    const std::vector<Case> cases = {
        {"[1]", "invalid type: sequence, expected a map"},
        {"5", "invalid type: integer `5`, expected a map"},
        {"null", "invalid type: null, expected a map"},
        {R"({"a":1,"a":1})", "duplicate field `a`"},
    };
    for (const auto& c : cases) {
        auto value = json::parse_object(c.text);
        ASSERT_FALSE(value.ok()) << c.text;
        EXPECT_EQ(value.error(), c.error);
    }
}

// Picks the typed reader for a table row, since readers returning different types can't share a
// column directly.
enum class As { Bool, I32, U32, I64, U64, F64, String, List, Map };

// One overload per type the readers return. Each integer width has its own, so the call in
// `outcome` matches exactly and is never ambiguous.
std::string shown(std::int64_t n) {
    return std::to_string(n);
}
std::string shown(std::uint64_t n) {
    return std::to_string(n);
}
std::string shown(std::int32_t n) {
    return std::to_string(n);
}
std::string shown(std::uint32_t n) {
    return std::to_string(n);
}
std::string shown(bool b) {
    return b ? "true" : "false";
}
// Uses the JSON form, so 3 read as a double shows as `3.0`; std::to_string would give `3.000000`.
std::string shown(double d) {
    return Value(d).dump();
}
std::string shown(const std::string& s) {
    return s;
}
std::string shown(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& s : list) out += (out.empty() ? "" : ",") + s;
    return out;
}
// std::map iterates in key order, so `{"b":"1","a":"2"}` shows as `a:2,b:1` whatever order the
// text had.
std::string shown(const std::map<std::string, std::string>& map) {
    std::string out;
    for (const auto& [k, v] : map) out += (out.empty() ? "" : ",") + k + ":" + v;
    return out;
}

// "=" and the value read, or the error.
template <class T>
std::string outcome(const base::Result<T>& result) {
    // The prefix keeps a value apart from an error: an empty string shows as `=`, and a string
    // that reads like an error message still starts with `=`.
    return result.ok() ? "=" + shown(result.value()) : result.error();
}

std::string read(As as, const Value& value) {
    switch (as) {
        case As::Bool:
            return outcome(json::as_bool(value));
        case As::I32:
            return outcome(json::as_i32(value));
        case As::U32:
            return outcome(json::as_u32(value));
        case As::I64:
            return outcome(json::as_i64(value));
        case As::U64:
            return outcome(json::as_u64(value));
        case As::F64:
            return outcome(json::as_f64(value));
        case As::String:
            return outcome(json::as_string(value));
        case As::List:
            return outcome(json::as_string_list(value));
        case As::Map:
            return outcome(json::as_string_map(value));
    }
    // Each enumerator returns above. One added without its own case would end up here and fail its
    // row by the mismatching text.
    return "unreachable";
}

TEST(Read, TypedCases) {
    struct Case {
        As as;
        std::string text;
        std::string expected;
    };
    // Two kinds of refusal are told apart. An integer outside the range is an invalid value, but a
    // number written with a fraction or exponent is an invalid type even when whole: `1e2` is
    // refused for u32 as `100.0`. The f64 reader does take integers and rounds, so
    // 18446744073709551615 becomes 1.8446744073709552e+19. For lists and maps, a wrong element is
    // reported as "expected a string", a wrong container by the container's own name.
    const std::vector<Case> cases = {
        {As::I32, "2147483647", "=2147483647"},
        {As::I32, "-2147483648", "=-2147483648"},
        {As::I32, "2147483648", "invalid value: integer `2147483648`, expected i32"},
        {As::I32, "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
        {As::I32, "-0", "=0"},
        {As::I32, "-1.0", "invalid type: floating point `-1.0`, expected i32"},
        {As::U32, "0", "=0"},
        {As::U32, "-0", "=0"},
        {As::U32, "4294967295", "=4294967295"},
        {As::U32, "4294967296", "invalid value: integer `4294967296`, expected u32"},
        {As::U32, "-1", "invalid value: integer `-1`, expected u32"},
        {As::U32, "1.0", "invalid type: floating point `1.0`, expected u32"},
        {As::U32, "1e2", "invalid type: floating point `100.0`, expected u32"},
        {As::U32, "1.5", "invalid type: floating point `1.5`, expected u32"},
        {As::U32, "\"7\"", "invalid type: string \"7\", expected u32"},
        {As::U32, "true", "invalid type: boolean `true`, expected u32"},
        {As::U32, "null", "invalid type: null, expected u32"},
        {As::I64, "9223372036854775807", "=9223372036854775807"},
        {As::I64, "-9223372036854775808", "=-9223372036854775808"},
        {As::I64, "9223372036854775808",
         "invalid value: integer `9223372036854775808`, expected i64"},
        // Beyond 64 bits nlohmann keeps only a float.
        {As::I64, "-9223372036854775809",
         "invalid type: floating point `-9.223372036854776e+18`, expected i64"},
        {As::U64, "18446744073709551615", "=18446744073709551615"},
        {As::U64, "18446744073709551616",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {As::U64, "-1", "invalid value: integer `-1`, expected u64"},
        {As::U64, "-9223372036854775808",
         "invalid value: integer `-9223372036854775808`, expected u64"},
        {As::F64, "3", "=3.0"},
        {As::F64, "-7", "=-7.0"},
        {As::F64, "18446744073709551615", "=1.8446744073709552e+19"},
        {As::F64, "1.25", "=1.25"},
        {As::F64, "1e2", "=100.0"},
        {As::F64, "\"1\"", "invalid type: string \"1\", expected f64"},
        {As::F64, "null", "invalid type: null, expected f64"},
        {As::Bool, "false", "=false"},
        {As::Bool, "1", "invalid type: integer `1`, expected a boolean"},
        {As::Bool, "\"x\"", "invalid type: string \"x\", expected a boolean"},
        {As::Bool, R"("two\nlines \"q\"")",
         R"(invalid type: string "two\nlines \"q\"", expected a boolean)"},
        {As::String, R"("a\"b")", "=a\"b"},
        {As::String, "\"\"", "="},
        {As::String, "null", "invalid type: null, expected a string"},
        {As::String, "[]", "invalid type: sequence, expected a string"},
        {As::String, "{}", "invalid type: map, expected a string"},
        {As::String, "2.5", "invalid type: floating point `2.5`, expected a string"},
        {As::List, R"(["b","a"])", "=b,a"},
        {As::List, "[]", "="},
        {As::List, R"(["a",1])", "invalid type: integer `1`, expected a string"},
        {As::List, R"({"a":"b"})", "invalid type: map, expected a sequence of strings"},
        {As::List, R"("a")", "invalid type: string \"a\", expected a sequence of strings"},
        {As::Map, R"({"b":"1","a":"2"})", "=a:2,b:1"},
        {As::Map, "{}", "="},
        {As::Map, R"({"a":null})", "invalid type: null, expected a string"},
        {As::Map, R"(["a"])", "invalid type: sequence, expected a map of strings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = json::parse_strict(c.text);
        // Every text in the table is valid JSON, so a failure here is the parser's and not the
        // typed reader's.
        ASSERT_TRUE(value.ok()) << value.error();
        EXPECT_EQ(read(c.as, *value), c.expected);
    }
}

TEST(Read, ValuesBuiltInCode) {
    // Code builds signed integers where the parser makes unsigned ones; both must read alike.
    EXPECT_EQ(json::as_u32(Value(std::int64_t{7})).value(), 7u);
    // The reverse case: an unsigned value that fits is accepted by a signed reader.
    EXPECT_EQ(json::as_i32(Value(std::uint64_t{7})).value(), 7);
    EXPECT_EQ(json::as_u32(Value(std::int64_t{-7})).error(),
              "invalid value: integer `-7`, expected u32");
    // An error never carries bytes that are not UTF-8, even when the value does.
    EXPECT_EQ(json::as_bool(Value("a\xFF")).error(),
              "invalid type: string \"a\xEF\xBF\xBD\", expected a boolean");
}

// A lookup can fail in three ways, each with its own text: the value is not an object, the name is
// absent, or the member has the wrong type or range. In the last case the typed reader's error
// comes back unchanged, without the field's name.
TEST(Read, Fields) {
    auto object = json::parse_object(R"({"x":-5,"width":1440,"name":"main","on":true})");
    ASSERT_TRUE(object.ok()) << object.error();
    EXPECT_EQ(json::field<std::int32_t>(*object, "x").value(), -5);
    EXPECT_EQ(json::field<std::uint32_t>(*object, "width").value(), 1440u);
    EXPECT_EQ(json::field<std::string>(*object, "name").value(), "main");
    EXPECT_TRUE(json::field<bool>(*object, "on").value());
    EXPECT_EQ(json::field<std::uint32_t>(*object, "x").error(),
              "invalid value: integer `-5`, expected u32");
    EXPECT_EQ(json::field<bool>(*object, "missing").error(), "missing field `missing`");
    EXPECT_EQ(json::field<bool>(Value::array({1}), "on").error(),
              "invalid type: sequence, expected a map");
    // A present null is not a missing field.
    EXPECT_EQ(json::field<std::string>(Value{{"k", nullptr}}, "k").error(),
              "invalid type: null, expected a string");
}

// Members are written in the order they were assigned. The pretty form indents by two spaces, puts
// no newline after the last brace and keeps an empty object on one line as `{}`.
TEST(Write, CompactAndPretty) {
    Value record;
    record["x"] = 100;
    record["y"] = 50;
    record["width"] = 1440;
    record["height"] = 900;
    record["maximized"] = false;
    record["scale_factor"] = 1.25;
    EXPECT_EQ(
        json::to_compact(record).value(),
        R"({"x":100,"y":50,"width":1440,"height":900,"maximized":false,"scale_factor":1.25})");
    EXPECT_EQ(json::to_pretty(record).value(),
              "{\n"
              "  \"x\": 100,\n"
              "  \"y\": 50,\n"
              "  \"width\": 1440,\n"
              "  \"height\": 900,\n"
              "  \"maximized\": false,\n"
              "  \"scale_factor\": 1.25\n"
              "}");
    // Braces become an object only when each element is a pair starting with a string. The outer
    // list qualifies; `{1, "é"}` does not and becomes an array.
    Value nested = {{"list", {1, "\xC3\xA9"}}, {"empty", Value::object()}};
    EXPECT_EQ(json::to_pretty(nested).value(),
              "{\n  \"list\": [\n    1,\n    \"\xC3\xA9\"\n  ],\n  \"empty\": {}\n}");

    auto round = json::parse_object(json::to_pretty(record).value());
    ASSERT_TRUE(round.ok()) << round.error();
    // The record holds its integers as signed and the parser makes them unsigned, so this relies
    // on equality comparing numbers by value.
    EXPECT_EQ(*round, record);
}

TEST(Write, InvalidUtf8Fails) {
    struct Case {
        Value value;
        std::string error;
    };
    // The index counts bytes within the offending string, not within the document: 0xC0 opens the
    // second array element, hence 0. Member names are checked like values. A string that ends in
    // the middle of a sequence gets a different text from one with a wrong byte.
    const std::vector<Case> cases = {
        {Value("ab\xFF"), "invalid UTF-8 byte at index 2: 0xFF"},
        {Value{{"ok", 1}, {"k", {"fine", "\xC0\xAF"}}}, "invalid UTF-8 byte at index 0: 0xC0"},
        {Value{{"k\xFE", 1}}, "invalid UTF-8 byte at index 1: 0xFE"},
        {Value("a\xC3"), "incomplete UTF-8 string; last byte: 0xC3"},
    };
    for (const auto& c : cases) {
        // Both writers must fail with the same text, so a caller can switch between them without
        // new error handling.
        EXPECT_EQ(json::to_compact(c.value).error(), c.error);
        EXPECT_EQ(json::to_pretty(c.value).error(), c.error);
    }
}

}  // namespace
