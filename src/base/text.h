#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

bool is_valid_utf8(std::string_view text);

// Whether `cp` has the Unicode White_Space property.
bool is_white_space(char32_t cp);
// The byte length of the White_Space character that begins at byte `at` of `text`; 0 when none
// does (or `at` is past the end, or no valid UTF-8 sequence begins there).
std::size_t white_space_at(std::string_view text, std::size_t at);

// `text` without leading and trailing Unicode White_Space (UTF-8).
std::string_view trim_unicode(std::string_view text);

// Equal but for the case of ASCII letters (HTTP header names, hosts).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Whether a secret the caller was given is the key, in time that does not depend on where the
// first difference lies; only the length (no secret) decides early.
bool same_key(std::string_view given, std::string_view key);

// `text` with invalid UTF-8 sequences replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view text);

// How many bytes of outside text an error quotes by default.
inline constexpr std::size_t QUOTE_LIMIT = 200;

// `text` made safe to put inside a one-line message: backslashes, control characters (C0, DEL,
// C1) and the Unicode line and paragraph separators escaped ("\n", "\u{7f}"), invalid UTF-8
// replaced by U+FFFD, and only the first `limit` bytes kept (cut on a character boundary; "…" marks
// the cut). The result is valid UTF-8, holds no line break and is at most a few times `limit` long,
// whatever the input.
std::string escaped(std::string_view text, std::size_t limit = QUOTE_LIMIT);

// The same as a double-quoted string literal (`"` escaped too); "…" after the closing quote
// marks a cut.
std::string quoted(std::string_view text, std::size_t limit = QUOTE_LIMIT);

}  // namespace base
