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

// "NAME=value" entries of this process's environment, without those `drop` names and those `set`
// replaces, followed by `set`.
std::vector<std::string> environment_with(
    const std::vector<EnvVar>& set, const std::function<bool(std::string_view name)>& drop = {});

// execve's null-terminated vector over `items`, which must outlive it. Build it before fork:
// the child may only make plain system calls.
std::vector<char*> exec_vector(std::vector<std::string>& items);

}  // namespace base
