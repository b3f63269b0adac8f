#pragma once

// Building what a child process starts with. Children never inherit the environment implicitly:
// nothing calls setenv once threads run, so each child's environment is built here.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

using EnvVar = std::pair<std::string, std::string>;

// Names (comma-separated) that this process put into its own environment for its own libraries
// (the engine layer's switches of WebKit): its children, other programs, never inherit them.
inline constexpr char PROCESS_ONLY_ENV[] = "MIRN_PROCESS_ONLY_ENV";

// "NAME=value" entries of this process's environment, without those `drop` names, those
// PROCESS_ONLY_ENV lists (and itself) and those `set` replaces, followed by `set`.
std::vector<std::string> environment_with(
    const std::vector<EnvVar>& set, const std::function<bool(std::string_view name)>& drop = {});

// The standard error that children of the program get in place of descriptor 2. While the crash
// records capture descriptor 2 into a pipe, a child that outlives the program (the system
// browser) would die of SIGPIPE writing to it once nobody reads the pipe; the capture sets the
// log file itself here instead. `set_child_stderr` takes over `fd` (-1: none, children inherit
// descriptor 2) and closes the previous one.
void set_child_stderr(int fd);
// A close-on-exec duplicate of it for one spawn, which the caller closes; -1 when none is set.
int child_stderr();

// execve's null-terminated vector over `items`, which must outlive it. Build it before fork:
// the child may only make plain system calls.
std::vector<char*> exec_vector(std::vector<std::string>& items);

}  // namespace base
