/*
 * Defines the redraw flag, which starts false: no redraw pending.
 */
#include "render/main_thread/main_thread.h"

namespace render::linux {

std::atomic<bool> DIRTY{false};

}  // namespace render::linux
