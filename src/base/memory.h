#pragma once

// Giving freed heap back to the system. glibc keeps what a burst of threads freed in their
// arenas (a player's decoders and demuxers allocate hundreds of megabytes from a dozen arenas and
// free it when the player goes): the pages stay resident until something trims them.

#include <cstdint>

namespace base {

// The arenas the allocator may make: glibc makes up to eight per core, one more each time a new
// thread meets a busy one, and a player's threads spread their short-lived megabytes over all of
// them, where the pages stay stranded once the player is gone. Four keep the decoders' few
// allocations uncontended (their frames come from pools).
inline constexpr int HEAP_ARENAS = 4;

// Bounds the allocator to HEAP_ARENAS arenas, unless the environment gives glibc a bound of its
// own (MALLOC_ARENA_MAX, or glibc.malloc.arena_max in GLIBC_TUNABLES). Called at the top of main,
// before any thread starts.
void bound_heap_arenas();

// Asks for the heap's free pages to be handed back, on a thread of its own ("mirn-trim"), so the
// caller (the main thread among them) never waits for the walk of every arena. Requests that
// come while a trim runs are served by one more trim. Never blocks.
void give_back_freed_memory();

// How many trims have finished so far.
std::uint64_t memory_trims_done();

}  // namespace base
