#include "host/cef/bootstrap/mallinfo/mallinfo.h"

#include <algorithm>
#include <climits>
#include <cstddef>

namespace host::cef::bootstrap {
namespace {

int limited(std::size_t value, int limit) noexcept {
    return static_cast<int>(std::min(value, static_cast<std::size_t>(limit)));
}

}  // namespace

struct mallinfo clamp_mallinfo(const struct mallinfo2& in) noexcept {
    struct mallinfo out {};
    out.arena = limited(in.arena, INT_MAX);
    out.ordblks = limited(in.ordblks, INT_MAX);
    out.smblks = limited(in.smblks, INT_MAX);
    out.hblks = limited(in.hblks, INT_MAX);
    out.hblkhd = limited(in.hblkhd, INT_MAX - out.arena);
    out.usmblks = limited(in.usmblks, INT_MAX);
    out.fsmblks = limited(in.fsmblks, INT_MAX);
    out.uordblks = limited(in.uordblks, INT_MAX);
    out.fordblks = limited(in.fordblks, INT_MAX);
    out.keepcost = limited(in.keepcost, INT_MAX);
    return out;
}

}  // namespace host::cef::bootstrap

// The exported override: symbols of the program resolve before the C library's, so every
// `mallinfo` call in the process, the engine library's included, lands here. Both programs
// link it in and export it (see this folder's CMakeLists.txt).
extern "C" __attribute__((visibility("default"))) struct mallinfo mallinfo() noexcept {
    return host::cef::bootstrap::clamp_mallinfo(mallinfo2());
}
