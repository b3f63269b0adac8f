// save_probe FILE RECORD LIMIT: saves the window geometry RECORD (JSON) to FILE in a process that
// the kernel kills with SIGXFSZ once it has written LIMIT bytes to any file. Exits 0 when the save
// ran to its end, 1 when it failed, 2 on bad arguments.
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "base/io.h"
#include "window_state/window_state.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    auto geometry = window_state::parse(argv[2]);
    if (!geometry) return 2;
    rlim_t limit = std::strtoull(argv[3], nullptr, 10);
    struct rlimit no_core {
        0, 0
    };
    setrlimit(RLIMIT_CORE, &no_core);
    std::signal(SIGXFSZ, SIG_DFL);
    struct rlimit size {
        limit, limit
    };
    if (setrlimit(RLIMIT_FSIZE, &size) != 0) return 2;
    auto saved = window_state::write_file(argv[1], *geometry);
    if (!saved) base::log_line("save_probe: ", saved.error());
    return saved ? 0 : 1;
}
