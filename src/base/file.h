#pragma once

// Reading and replacing the small files the program keeps under the user's directories, whatever
// may lie under their names meanwhile.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// The system's text for an errno value ("No such file or directory").
std::string system_error_text(int code);

// The whole of `file` when it is a regular file of at most `max_bytes`. Opening never waits (a
// FIFO without a writer must not block the caller), and nothing larger is read. The error is
// the system's text, "not a regular file" or "larger than {max_bytes} bytes".
Result<std::string> read_small_file(const std::filesystem::path& file, std::size_t max_bytes);

// Replaces `file` with `bytes` so that a crash at any point leaves the old content or the new,
// never a mix: a temporary sibling created exclusively with `mode` as the umask narrows it, as
// any file creation does (a unique name, so concurrent
// writers never share one), flushed to disk, renamed over `file`, then the directory flushed. The
// error is the system's text; nothing is left behind on failure.
Result<void> write_file_atomic(const std::filesystem::path& file, std::string_view bytes,
                               mode_t mode);

}  // namespace base
