#pragma once

// The engine's own diagnostics: single lines on standard error, "mirn-engine: " first, each
// written with one write so lines of different threads never interleave.

#include <initializer_list>
#include <string>
#include <string_view>

namespace engine {

void log_parts(std::initializer_list<std::string_view> parts) noexcept;

template <class... Parts>
void log(const Parts&... parts) noexcept {
    log_parts({std::string_view(parts)...});
}

// The system's text for an errno value.
std::string error_text(int code);

}  // namespace engine
