#include "host/cef/surface/browser.h"

#include <algorithm>
#include <string>

#include "base/io.h"
#include "host/cef/surface/frame_store.h"

namespace host::cef::surface {

std::atomic<std::int32_t> FRAME_RATE{60};

void note_view(const ViewState& view) {
    // A poisoned view keeps its last value; the engine then asks for the initial one.
    if (auto stored = osr().view.lock()) *stored = view;
}

void note_refresh_rate(std::int32_t hertz) {
    const std::int32_t rate = std::clamp(hertz, 30, 240);
    const std::int32_t old = FRAME_RATE.exchange(rate);
    if (old == rate) return;
    base::log_line("mirn: cef frame rate ", std::to_string(rate), " (was ", std::to_string(old),
                   ")");
}

void tick_external_begin_frame() {}

bool accelerated_paint() {
    return false;
}

}  // namespace host::cef::surface
