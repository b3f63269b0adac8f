// mirn-desktop: the desktop player.
#include "base/main.h"

#include "lib/startup.h"

int main(int argc, char** argv) {
    return base::guarded_main(argc, argv, [] {
        shell::startup_prologue();
        shell::run();  // never returns
        return 0;
    });
}
