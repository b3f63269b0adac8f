#pragma once

// Facts about the machine and its processes that the crash records keep, and the redirection of
// standard error that the log capture starts with.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace crash::unix {

// Makes descriptor 2 a duplicate of `fd`. The result is a close-on-exec duplicate of the standard
// error the process had before, or none when it had none worth keeping (closed, or /dev/null).
// The error is the system's text; descriptor 2 is then unchanged.
base::Result<std::optional<int>> redirect_stderr(int fd);

// "{distribution}; kernel {release}": PRETTY_NAME of /etc/os-release ("Linux" without one) and
// uname's release ("unknown" without one).
std::string os_version();
// The same from given texts: the content of os-release (none when unreadable) and the release.
std::string os_version_of(const std::optional<std::string>& os_release, std::string release);

// The kernel's boot id, trimmed; none when unreadable.
std::optional<std::string> boot_id();

// Whether `pid` is a live process of this program: it exists (or exists and is not ours to
// signal) and its executable has the file name of ours, also when either was replaced on disk
// since it started (the kernel's " (deleted)" is not part of the name). A process whose
// executable link cannot be read counts as alive.
bool pid_alive(pid_t pid);

// The calling thread's return addresses, innermost first, at most 64: "{module}+0x{offset}" for
// an address in a loaded object with a file name, else "0x{address}".
std::vector<std::string> capture_frames();
// The text of one address.
std::string frame_text(const void* address);

}  // namespace crash::unix
