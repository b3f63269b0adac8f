#include "crash/state/state.h"

namespace crash {

std::atomic<std::uint32_t> STATE_BITS{0};
std::atomic<std::uint32_t> PLAYERS{0};

}  // namespace crash
