/*
 * Builds a whole diagnostic line in memory, then writes it to standard error without throwing or
 * changing the caller's errno through the write.
 */
#include "engine/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace engine {

void log_parts(std::initializer_list<std::string_view> parts) noexcept {
    constexpr std::string_view prefix = "mirn-engine: ";
    std::string line;
    try {
        // The 1 is for the newline: parts "a" and "bc" reserve 13 + 1 + 3 = 17 bytes.
        std::size_t total = prefix.size() + 1;
        for (auto part : parts) total += part.size();
        line.reserve(total);
        line += prefix;
        for (auto part : parts) line += part;
        line += '\n';
    } catch (...) {
        return;  // out of memory: the line is lost, nothing else is
    }
    int saved = errno;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // nowhere left to report a failed diagnostic
        }
        // A write may take part of the line; the next round sends the rest.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    errno = saved;
}

std::string error_text(int code) {
    return std::system_category().message(code);
}

}  // namespace engine
