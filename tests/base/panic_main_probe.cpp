// A program whose main panics: it must end with status 101 after its exit hooks ran.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/main.h"
#include "base/panic.h"
#include "base/thread.h"

int main(int argc, char** argv) {
    return base::guarded_main(argc, argv, [&] {
        std::atexit([] { (void)!write(STDOUT_FILENO, "exit hook ran\n", 14); });
        if (argc > 1 && std::strcmp(argv[1], "uncaught") == 0) throw 42;  // foreign: aborts
        if (argc > 1 && std::strcmp(argv[1], "fatal") == 0) {
            // From a worker thread: the whole process ends, not just the thread.
            auto worker =
                base::spawn_thread({.name = "doomed"}, [] { base::fatal("cannot go on"); });
            if (worker) worker->join();
            return 0;
        }
        base::panic("main gave up");
        return 0;
    });
}
