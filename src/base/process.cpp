/*
 * Builds the environment, argument vector and standard error descriptor for a child process. The
 * environment is composed as fresh strings without changing this process's own, and exec_vector
 * then exposes such strings as the pointers execve takes. The descriptor lives in a mutex-guarded
 * slot that owns it.
 */
#include "base/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/immortal.h"

extern char** environ;

namespace base {
namespace {

struct ChildStderr {
    std::mutex mutex;
    int fd = -1;  // guarded by mutex
};

ChildStderr& child_stderr_slot() {
    static Immortal<ChildStderr> slot;
    return *slot;
}

}  // namespace

void set_child_stderr(int fd) {
    auto& slot = child_stderr_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.fd >= 0) ::close(slot.fd);
    slot.fd = fd;
}

int child_stderr() {
    auto& slot = child_stderr_slot();
    std::lock_guard lock(slot.mutex);
    // Duplicating under the lock keeps set_child_stderr from closing the descriptor halfway. The
    // minimum of 3 keeps the copy off the standard descriptors.
    return slot.fd < 0 ? -1 : ::fcntl(slot.fd, F_DUPFD_CLOEXEC, 3);
}

std::vector<std::string> environment_with(const std::vector<EnvVar>& set,
                                          const std::function<bool(std::string_view)>& drop) {
    const char* own = std::getenv(PROCESS_ONLY_ENV);
    // Commas at both ends make the search match whole names: "A,BC" becomes ",A,BC,", which
    // contains ",BC," but not ",B,".
    const std::string own_list = std::string(",") + (own ? own : "") + ",";
    auto process_only = [&](std::string_view name) {
        return name == PROCESS_ONLY_ENV ||
               (!name.empty() && own_list.find("," + std::string(name) + ",") != std::string::npos);
    };
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = std::any_of(set.begin(), set.end(),
                                    [&](const EnvVar& var) { return var.first == name; });
        if (!replaced && !process_only(name) && !(drop && drop(name))) out.emplace_back(entry);
    }
    for (const auto& [name, value] : set) out.push_back(name + "=" + value);
    return out;
}

std::vector<char*> exec_vector(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    // The pointers lead into the strings' own buffers, so `items` must not be changed while the
    // vector is in use.
    for (auto& item : items) out.push_back(item.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace base
