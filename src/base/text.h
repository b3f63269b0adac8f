#pragma once

#include <string>
#include <string_view>

namespace base {

bool is_valid_utf8(std::string_view text);

// `text` without leading and trailing Unicode White_Space (UTF-8).
std::string_view trim_unicode(std::string_view text);

// `text` with invalid UTF-8 sequences replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view text);

// `text` as a double-quoted string literal with backslash escapes.
std::string quoted(std::string_view text);

}  // namespace base
