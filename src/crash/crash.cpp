#include "crash/crash.h"

namespace crash {

std::atomic<std::uint32_t> STATE_BITS{0};
std::atomic<std::uint32_t> PLAYERS{0};

namespace {
std::atomic<const Ctx*> g_context{nullptr};
std::atomic<bool> g_clean_exit{false};
}  // namespace

const Ctx* context() {
    return g_context.load(std::memory_order_acquire);
}

// Record keeping is not built yet: the crash context stays unset, so callers skip what needs it.
void init(std::string_view) {}

void note_state(std::uint32_t bits, bool on) {
    std::uint32_t before = on ? STATE_BITS.fetch_or(bits) : STATE_BITS.fetch_and(~bits);
    bool was_on = (before & bits) == bits;
    bool was_off = (before & bits) == 0;
    if (on ? was_on : was_off) return;
    // A change rewrites the live run marker once record keeping exists (it needs the context).
}

void mark_clean_exit() {
    if (g_clean_exit.exchange(true)) return;
}

}  // namespace crash

namespace crash::unix {

void install(std::optional<int>) {}

}  // namespace crash::unix
