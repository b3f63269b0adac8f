#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Text, TrimUnicode) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"  a b  ", "a b"},
        {"\u00A0\u3000x\u2028\u205F", "x"},
        {"\u0085\u1680\u2000\u200Ax\u202F\u2029", "x"},
        // Not White_Space: zero-width space and BOM stay.
        {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},
        // Invalid bytes are content, never trimmed, and stop the trimming.
        {" \xFF ", "\xFF"},
        {"a\x80", "a\x80"},
        {"\xE3\x80 x", "\xE3\x80 x"},
        {"x\x80\u3000", "x\x80"},
        {"x \xA0", "x \xA0"},  // a lone continuation byte is not U+00A0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(base::quoted(c.input));
        EXPECT_EQ(base::trim_unicode(c.input), c.expected);
    }
}

TEST(Text, ToUtf8Lossy) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"plain \u00E9\u3000\U0001F600", "plain \u00E9\u3000\U0001F600"},
        {"a\xFF"
         "b",
         "a\uFFFD"
         "b"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xE2\x82x", "\uFFFDx"},                          // cut-off sequence: one replacement
        {"\xF0\x9F\x98", "\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(base::quoted(c.input));
        std::string out = base::to_utf8_lossy(c.input);
        EXPECT_EQ(out, c.expected);
        EXPECT_TRUE(base::is_valid_utf8(out));
    }
}

TEST(Text, Quoted) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"http://a b", R"("http://a b")"},
        {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"\x01\x1B\x7F", R"("\u{1}\u{1b}\u{7f}")"},
        {"caf\u00E9 \u3000", "\"caf\u00E9 \u3000\""},
        {"next\u0085line", R"("next\u{85}line")"},  // C1 control
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(base::quoted(c.input), c.expected);
    }
}

}  // namespace
