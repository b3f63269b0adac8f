/*
 * Prepares the process before handing control to the program's body, and turns a Panic that
 * escapes the body into exit status 101.
 */
#include "base/main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/immortal.h"
#include "base/panic.h"
#include "base/thread.h"

namespace base {
namespace {

std::vector<std::string>& argument_store() {
    static Immortal<std::vector<std::string>> args;
    return args.get();
}

}  // namespace

const std::vector<std::string>& arguments() {
    return argument_store();
}

void process_prologue() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // `open` takes the lowest free descriptor, so with 0 open and 1 closed it returns 1 itself
        // and nothing needs moving.
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
    signal(SIGPIPE, SIG_IGN);
}

int guarded_main(int argc, char** argv, const std::function<int()>& body) {
    // Comes first so that a panic during the remaining steps is already reported under the name
    // "main".
    mark_main_thread();
    for (int i = 0; i < argc; ++i) argument_store().emplace_back(argv[i]);
    install_terminate_handler();
    process_prologue();
    install_alt_stack();
    try {
        return body();
    } catch (const Panic&) {
        std::exit(101);
    }
}

}  // namespace base
