/*
 * Pins down how the text helpers treat Unicode and broken UTF-8: trimming, white-space lengths,
 * validity, lossy conversion and quoting. Most tests run a table of input and expected output,
 * tracing the current entry so that a failure names it. Results of the lossy conversion and of
 * quoting are also passed to base::is_valid_utf8, which has a test of its own here.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(Text, WhiteSpaceAtAndValidityAcrossLongAsciiRuns) {
    const std::string text = "a \u00A0\u3000\u200B\xE2\x80";
    std::vector<std::size_t> lengths;
    // The loop includes text.size() itself: asking at the end must give 0. The 12 bytes therefore
    // yield 13 lengths, and offsets inside a character, such as 3 in U+00A0, give 0 too.
    for (std::size_t at = 0; at <= text.size(); ++at)
        lengths.push_back(base::white_space_at(text, at));
    // "a", " ", U+00A0 (2 bytes), U+3000 (3), U+200B (3, not White_Space), a cut sequence, the end.
    EXPECT_EQ(lengths, (std::vector<std::size_t>{0, 1, 2, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}));
    // An invalid byte anywhere in or after a run of ASCII words.
    std::string ascii(37, 'x');
    EXPECT_TRUE(base::is_valid_utf8(ascii));
    // Counted in eight-byte words, 7 and 8 lie on either side of the first boundary, 15 ends the
    // second word, and 36 is the last byte of the five left over after four words.
    for (std::size_t at : {0u, 7u, 8u, 15u, 36u}) {
        std::string bad = ascii;
        bad[at] = '\xFF';
        EXPECT_FALSE(base::is_valid_utf8(bad)) << at;
    }
    // The two-byte character starts at 37, so the second run begins at 39, off any eight-byte
    // boundary.
    EXPECT_TRUE(base::is_valid_utf8(ascii + "\u00E9" + ascii));
}

TEST(Text, ToUtf8Lossy) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Literals are split after \xFF where a "b" follows, because b is a hex digit and would be
    // read as part of the escape.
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
    // The entry with a NUL passes its length, 5, since construction from a plain literal would
    // stop at the NUL.
    const Case cases[] = {
        {"", R"("")"},
        {"http://a b", R"("http://a b")"},
        {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"\x01\x1B\x7F", R"("\u{1}\u{1b}\u{7f}")"},
        {"caf\u00E9 \u3000", "\"caf\u00E9 \u3000\""},
        {"next\u0085line", R"("next\u{85}line")"},  // C1 control
        {"a\u2028b\u2029c", R"("a\u{2028}b\u{2029}c")"},
        {"bad \xFF\xC3 end", "\"bad \uFFFD\uFFFD end\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(base::quoted(c.input), c.expected);
    }
    // Without surrounding quotes an inner quote needs no escape, but the backslash still does.
    EXPECT_EQ(base::escaped(R"(k "q" \ )"), R"(k "q" \\ )");
    EXPECT_EQ(base::escaped("k\r\nFAKE LOG LINE"), R"(k\r\nFAKE LOG LINE)");
}

// Whatever the input, the quoted text is one line of valid UTF-8 whose size the limit bounds.
TEST(Text, QuotedIsCappedOnACharacterBoundary) {
    // The limit counts input bytes before escaping: below, a limit of 1 still lets one newline
    // through as the two characters \n. The ellipsis follows the closing quote and appears only
    // when something was cut.
    EXPECT_EQ(base::quoted("abcdef", 3), "\"abc\"\u2026");
    EXPECT_EQ(base::escaped("abcdef", 3), "abc\u2026");
    EXPECT_EQ(base::quoted("abc", 3), "\"abc\"");
    EXPECT_EQ(base::quoted("ab\u00E9", 3), "\"ab\"\u2026");  // é would straddle the limit
    EXPECT_EQ(base::quoted("\n\n", 1), R"("\n")"
                                       "\u2026");

    std::string huge(1 << 20, 'k');
    // i steps by 7, so i % 6 runs through 0, 1, 2, 3, 4, 5 and plants all six awkward bytes in
    // turn.
    for (std::size_t i = 0; i < huge.size(); i += 7) huge[i] = "\n\r\x7f\x85\xFF\xC2"[i % 6];
    for (const std::string& text : {base::quoted(huge), base::escaped(huge)}) {
        EXPECT_LE(text.size(), 8 * base::QUOTE_LIMIT);
        EXPECT_TRUE(base::is_valid_utf8(text));
        for (char c : text) {
            // Where char is signed, bytes from 0x80 up are negative and would fail the comparison
            // with 0x20.
            auto byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << base::quoted(text);
        }
        EXPECT_TRUE(text.ends_with("\u2026"));
    }
}

}  // namespace
