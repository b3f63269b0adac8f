// One start of the crash records as the shell makes it (MIRN_DESKTOP_LOG_DIR names the log
// directory): times `crash::init`, which collects every dead run it finds there, prints
// "init_us <microseconds>" on standard output and ends cleanly. For crash_bench.
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/io.h"
#include "base/main.h"
#include "crash/crash.h"

int main(int argc, char** argv) {
    return base::guarded_main(argc, argv, [] {
        auto start = std::chrono::steady_clock::now();
        crash::init("dev.mirn.bench", "151.3.18+bench");
        auto took = std::chrono::steady_clock::now() - start;
        crash::mark_clean_exit();
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
        std::string line = "init_us " + std::to_string(us) + "\n";
        (void)base::write_all(STDOUT_FILENO, line);
        return 0;
    });
}
