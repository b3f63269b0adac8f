#pragma once

// The start of both programs' `main`: the terminate handler comes first, then the process
// prologue, before any other thread exists.

#include <functional>
#include <string>
#include <vector>

namespace base {

// Opens /dev/null on any of fds 0-2 that is closed and ignores SIGPIPE (writes to a closed pipe
// return EPIPE instead of killing the process; children get the default disposition back).
void process_prologue();

// Runs `body` as the program's main function: a panic that reaches it ends the process with
// status 101 through `exit`, so exit hooks still run. Keeps the arguments for `arguments()`.
int guarded_main(int argc, char** argv, const std::function<int()>& body);

// The process arguments, program name first.
const std::vector<std::string>& arguments();

}  // namespace base
