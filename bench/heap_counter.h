// heap_counter.h - peak heap of one piece of work, measured inside bench_decode.
//
// The recording allocator of the test support (vspng_test_allocator) defines
// malloc, free, calloc, realloc and the aligned allocators for the whole
// process (the filter, loaded with dlopen, binds to them too, as do the host
// layer, the inflaters and the peer decoders). While
// a count is running every block allocated is remembered with its usable size
// (malloc_usable_size, i.e. what the heap really holds for it); freeing such a
// block lowers the live total again. Blocks that existed before the count
// started are not counted, also when they are freed or reallocated during it
// (a reallocated old block counts in full from then on). The process is
// single-threaded while counting.
#ifndef VSPNG_BENCH_HEAP_COUNTER_H
#define VSPNG_BENCH_HEAP_COUNTER_H

#include <cstddef>
#include <cstdint>

namespace heapcount {

struct Result {
  size_t peakBytes = 0;      // largest live total of counted blocks
  size_t liveBytes = 0;      // counted blocks still allocated when the count stopped
  uint64_t allocations = 0;  // blocks allocated while counting (realloc counts as one)
  bool overflow = false;     // too many live blocks to follow: the numbers are not reliable
};

// Starts a count from zero. Counts do not nest.
void Start();
// Ends the count and forgets its blocks.
Result Stop();
// True when the process's allocator really is the counting one (a static
// build or a preloaded allocator could bypass it); checked once at startup.
bool Works();

}  // namespace heapcount

#endif  // VSPNG_BENCH_HEAP_COUNTER_H
