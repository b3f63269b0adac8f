#pragma once

// Writing to descriptors. Diagnostics are single lines on standard error, which the crash records
// copy into the run's log: each line leaves in one `write`, so lines from two threads never
// interleave.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// Writes all of `size` bytes, retrying on EINTR and short writes. False with errno set when a
// write fails. Plain system calls only: usable from signal handlers and exit hooks.
bool write_all(int fd, const void* data, std::size_t size) noexcept;
inline bool write_all(int fd, std::string_view bytes) noexcept {
    return write_all(fd, bytes.data(), bytes.size());
}

// Writes the concatenation of `parts` and a line feed to standard error as one line. Line feeds
// inside the parts are written as they are: callers pass single-line texts.
void log_line_parts(std::initializer_list<std::string_view> parts) noexcept;

template <class... Parts>
void log_line(const Parts&... parts) noexcept {
    log_line_parts({std::string_view(parts)...});
}

}  // namespace base
