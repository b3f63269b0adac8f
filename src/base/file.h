#pragma once

// Reading and replacing the small files the program keeps under the user's directories, whatever
// may lie under their names meanwhile.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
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
// error is the system's text; nothing is left behind on failure. With `exact_mode` the file gets
// `mode` itself, whatever the umask (a program replaced in place keeps its own mode).
Result<void> write_file_atomic(const std::filesystem::path& file, std::string_view bytes,
                               mode_t mode, bool exact_mode = false);

// Whether `pid` names a process that still runs (one of another user's counts too). A pid that
// was taken again by another program also counts: what is kept for it is only kept longer.
bool pid_alive(pid_t pid);

// The number in `text` when it is a pid as the program writes one in a file name: decimal
// digits only, no sign, no leading zero, greater than 0.
std::optional<pid_t> pid_in_name(std::string_view text);

// Removes the temporaries of `file` that `write_file_atomic` of a run that no longer runs left
// behind when it was killed mid-write ("<name>.tmp-<pid>-<n>", regular files only). Other names,
// and the temporaries of live runs (this one's among them), are left alone; what cannot be
// removed is logged and stays. The number removed.
std::size_t remove_stale_temps(const std::filesystem::path& file);

}  // namespace base
