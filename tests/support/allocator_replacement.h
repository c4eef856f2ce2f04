// allocator_replacement.h - the recording C allocator of the test programs
// (and of bench_decode) that watch the heap: allocator_replacement.cpp
// defines malloc, calloc, realloc, free and the aligned allocators for the
// whole process, forwarding to glibc's own. Because the executable defines
// them, every library of the process binds to them, the filter loaded with
// dlopen included. A program gets it by linking vspng_test_allocator.
//
// While a recording runs, every block allocated is remembered with the size
// asked for; the live total counts what the heap really holds for it
// (malloc_usable_size). Blocks from before the recording are not counted,
// also when they are freed during it; one reallocated during it counts in
// full from then on. A recording can fail the allocation of a chosen number.
// Outside a recording, each call costs one predictable branch more than glibc.
//
// Sanitizer builds keep their own allocator: nothing is replaced there, and
// Active() is false, as it is under a tool that replaces the allocator again
// (valgrind). Tests that need the numbers skip those checks then.
#ifndef VSPNG_TEST_ALLOCATOR_REPLACEMENT_H
#define VSPNG_TEST_ALLOCATOR_REPLACEMENT_H

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VSPNG_TEST_CAN_REPLACE_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VSPNG_TEST_CAN_REPLACE_ALLOCATOR 0
#endif
#endif
#ifndef VSPNG_TEST_CAN_REPLACE_ALLOCATOR
#define VSPNG_TEST_CAN_REPLACE_ALLOCATOR 1
#endif

namespace vspng::test::heap {

// True when the process's allocator is the recording one; checked once.
bool Active();

struct RecordingOptions {
  // The allocation request numbered so (1-based, counted over the recording)
  // fails; 0: none fails.
  uint64_t failAt = 0;
};

struct Stats {
  size_t liveBytes = 0;       // usable size of the recorded blocks still allocated
  size_t peakBytes = 0;       // the largest live total
  size_t largestRequest = 0;  // the largest size asked for (calloc: count x size)
  size_t liveBlocks = 0;      // recorded blocks still allocated
  uint64_t requests = 0;      // allocation requests (realloc counts as one)
  uint64_t failed = 0;        // requests failed on purpose
  bool overflow = false;      // too many live blocks to follow: the numbers are not reliable
};

// Starts a recording from zero; recordings do not nest. Stop ends it and
// forgets its blocks; Current reads it while it runs.
void Start(const RecordingOptions& options = {});
Stats Current();
Stats Stop();

// The size asked for a block recorded and still allocated; 0 for any other.
size_t RequestedSize(const void* block);

// A recording of one scope.
class Recording {
 public:
  explicit Recording(const RecordingOptions& options = {}) { Start(options); }
  ~Recording() { Stop(); }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  Stats stats() const { return Current(); }
};

// While one lives, the allocations of its thread are neither recorded, nor
// failed, nor filled (a test's own bookkeeping inside a host routine).
class Pause {
 public:
  Pause();
  ~Pause();
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;
};

// Fills every new block from malloc and the aligned allocators, recording or
// not, so that bytes nobody wrote show: with `byte` (0 to 255), with a byte
// that changes from one block to the next (kVaryingFill), or not at all
// (kNoFill, the default). calloc and realloc are never filled.
constexpr int kNoFill = -1;
constexpr int kVaryingFill = 256;
void SetFill(int fill);

// The fill of one scope; the one before is restored at its end.
class ScopedFill {
 public:
  explicit ScopedFill(int fill);
  ~ScopedFill();
  ScopedFill(const ScopedFill&) = delete;
  ScopedFill& operator=(const ScopedFill&) = delete;

 private:
  int previous_;
};

}  // namespace vspng::test::heap

#endif  // VSPNG_TEST_ALLOCATOR_REPLACEMENT_H
