#include "base/io.h"

#include <unistd.h>

#include <cerrno>

namespace base {

bool write_all(int fd, const void* data, std::size_t size) noexcept {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // 0 for a non-empty write would repeat forever
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void log_line_parts(std::initializer_list<std::string_view> parts) noexcept {
    // Short lines are built on the stack; long ones fall back to the heap.
    std::size_t total = 1;
    for (auto part : parts) total += part.size();
    char stack[1024];
    std::string heap;
    char* out = stack;
    if (total > sizeof stack) {
        try {
            heap.resize(total);
        } catch (...) {
            return;
        }
        out = heap.data();
    }
    std::size_t at = 0;
    for (auto part : parts) {
        part.copy(out + at, part.size());
        at += part.size();
    }
    out[at++] = '\n';
    int saved = errno;
    (void)write_all(STDERR_FILENO, out, at);  // nowhere left to report a failed diagnostic
    errno = saved;
}

}  // namespace base
