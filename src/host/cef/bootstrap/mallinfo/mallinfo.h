#pragma once

// Both programs export their own `mallinfo`: the C library's answers with the 64-bit figures of
// mallinfo2 cut to 32 bits, and a heap over 2 GiB then reports nonsense (negative sizes) to
// whoever asks, the engine's memory dumps among them. Ours limits each figure instead.

#include <malloc.h>

namespace host::cef::bootstrap {

// Each figure limited to INT_MAX; hblkhd to INT_MAX minus the limited arena, so that arena +
// hblkhd never exceeds INT_MAX.
struct mallinfo clamp_mallinfo(const struct mallinfo2& figures) noexcept;

}  // namespace host::cef::bootstrap
