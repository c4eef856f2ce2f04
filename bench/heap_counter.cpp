// heap_counter.cpp - the heap count of bench_decode (see heap_counter.h), over
// the recording allocator of the test support (tests/support/
// allocator_replacement.h), which bench_decode links: it defines malloc and
// friends for the whole process.
#include "heap_counter.h"

#include "allocator_replacement.h"

namespace heapcount {

void Start() { vspng::test::heap::Start(); }

Result Stop() {
  const vspng::test::heap::Stats stats = vspng::test::heap::Stop();
  return Result{stats.peakBytes, stats.liveBytes, stats.requests, stats.overflow};
}

bool Works() { return vspng::test::heap::Active(); }

}  // namespace heapcount
