// mirn-desktop: the desktop player.
#include "base/main.h"

#include "base/memory.h"
#include "lib/startup.h"

int main(int argc, char** argv) {
    // Before any thread: a player's threads would otherwise strand its memory in new arenas.
    base::bound_heap_arenas();
    return base::guarded_main(argc, argv, [] {
        shell::startup_prologue();
        shell::run();  // never returns
        return 0;
    });
}
