/*
 * Reads test controls from the environment at each call, without caching. A set value that integer
 * or choice cannot accept is logged and then treated like an unset one.
 */
#include "engine/test_control.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "engine/log.h"

namespace engine::test_control {

std::optional<int> integer(const char* name) {
    const char* raw = std::getenv(name);
    if (!raw) return std::nullopt;
    std::string_view text(raw);
    // std::from_chars takes no plus sign, so one is dropped: "+5" reads as 5. "+-5" keeps its plus
    // and is refused, as is a lone "+".
    if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters ("5x") and values outside int are refused too, not cut short.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        log("ignoring ", name, ": not an integer");
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> choice(const char* name, std::initializer_list<const char*> choices) {
    const char* raw = std::getenv(name);
    if (!raw) return std::nullopt;
    for (const char* c : choices)
        if (std::string_view(raw) == c) return std::string(raw);
    log("ignoring ", name, ": not one of its values");
    return std::nullopt;
}

std::optional<std::string> text(const char* name) {
    const char* raw = std::getenv(name);
    if (!raw || !*raw) return std::nullopt;
    return std::string(raw);
}

}  // namespace engine::test_control
