// A program whose main panics: it must end with status 101 after its exit hooks ran.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/main.h"
#include "base/panic.h"

int main(int argc, char** argv) {
    return base::guarded_main(argc, argv, [&] {
        std::atexit([] { (void)!write(STDOUT_FILENO, "exit hook ran\n", 14); });
        if (argc > 1 && std::strcmp(argv[1], "uncaught") == 0) throw 42;  // foreign: aborts
        base::panic("main gave up");
        return 0;
    });
}
