// mirn-desktop-cef-helper: the browser engine's sub-process program. It hands control to the
// engine's sub-process dispatcher once the engine is linked; until then there is nothing to run.
#include "base/main.h"

int main(int argc, char** argv) {
    return base::guarded_main(argc, argv, [] { return 0; });
}
