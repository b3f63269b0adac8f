#pragma once

// What every fuzz target checks of the texts it gets back.

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/text.h"

namespace fuzz {

// A broken property: the input becomes a crash artifact of libFuzzer.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
    base::log_line("fuzz: ", what, detail.empty() ? "" : ": ", detail);
    std::abort();
}

// Errors are logged and shown: one line of valid UTF-8 of bounded size, never empty.
inline void check_error(const std::string& error) {
    if (error.empty()) fail("empty error");
    if (error.size() > 2048) fail("error longer than 2048 bytes", base::quoted(error));
    if (!base::is_valid_utf8(error)) fail("error is not UTF-8", base::quoted(error));
    for (char c : error) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) fail("control character in an error", base::quoted(error));
    }
}

}  // namespace fuzz
