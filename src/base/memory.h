#pragma once

// Giving freed heap back to the system. glibc keeps what a burst of threads freed in their
// arenas (a player's decoders and demuxers allocate hundreds of megabytes from a dozen arenas and
// free it when the player goes): the pages stay resident until something trims them.

#include <cstdint>

namespace base {

// Asks for the heap's free pages to be handed back, on a thread of its own ("mirn-trim"), so the
// caller (the main thread among them) never waits for the walk of every arena. Requests that
// come while a trim runs are served by one more trim. Never blocks.
void give_back_freed_memory();

// How many trims have finished so far.
std::uint64_t memory_trims_done();

}  // namespace base
