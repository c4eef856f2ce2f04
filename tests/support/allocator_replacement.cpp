// allocator_replacement.cpp - the recording C allocator (see
// allocator_replacement.h). The C allocator's entry points are defined here
// and forward to glibc's own (__libc_malloc and friends).
#include "allocator_replacement.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
void __libc_free(void* p);
}  // extern "C"

namespace vspng::test::heap {
namespace {

// Open addressing with linear probing over the addresses of the blocks
// allocated during a recording. 2^18 slots: a decode keeps far fewer blocks
// alive at once; past three quarters full the recording is marked unreliable.
constexpr size_t kSlotBits = 18;
constexpr size_t kSlots = size_t{1} << kSlotBits;
constexpr size_t kMask = kSlots - 1;
constexpr size_t kMaxLive = kSlots / 4 * 3;

struct Slot {
  uintptr_t address;  // 0: empty
  size_t asked;
};

// All of it is constant-initialised: ready before the first allocation of
// the process.
Slot g_slots[kSlots];
Stats g_stats;
uint64_t g_failAt = 0;
std::atomic<bool> g_recording{false};
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
std::atomic<int> g_fill{kNoFill};
std::atomic<unsigned> g_filled{0};
thread_local int t_paused = 0;

class Lock {
 public:
  Lock() {
    while (g_lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~Lock() { g_lock.clear(std::memory_order_release); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

bool Watching() { return g_recording.load(std::memory_order_relaxed) && t_paused == 0; }

size_t SlotOf(uintptr_t address) {
  // Fibonacci hashing of the address without its alignment bits.
  return static_cast<size_t>(((address >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
}

// Counts a request; false when it is the one to fail. Under the lock.
bool Admit(size_t asked) {
  ++g_stats.requests;
  if (asked > g_stats.largestRequest) g_stats.largestRequest = asked;
  if (g_stats.requests == g_failAt) {
    ++g_stats.failed;
    return false;
  }
  return true;
}

// Under the lock.
void Remember(void* p, size_t asked) {
  if (p == nullptr) return;
  if (g_stats.liveBlocks >= kMaxLive) {
    g_stats.overflow = true;
    return;
  }
  const uintptr_t address = reinterpret_cast<uintptr_t>(p);
  size_t slot = SlotOf(address);
  while (g_slots[slot].address != 0) slot = (slot + 1) & kMask;
  g_slots[slot] = Slot{address, asked};
  ++g_stats.liveBlocks;
  g_stats.liveBytes += malloc_usable_size(p);
  if (g_stats.liveBytes > g_stats.peakBytes) g_stats.peakBytes = g_stats.liveBytes;
}

// The slot of a recorded block, or kSlots. Under the lock.
size_t Find(uintptr_t address) {
  if (address == 0 || g_stats.liveBlocks == 0) return kSlots;
  size_t slot = SlotOf(address);
  while (g_slots[slot].address != address) {
    if (g_slots[slot].address == 0) return kSlots;
    slot = (slot + 1) & kMask;
  }
  return slot;
}

// Forgets `p` if it was recorded; call before releasing it. Under the lock.
bool Forget(void* p) {
  const size_t slot = Find(reinterpret_cast<uintptr_t>(p));
  if (slot == kSlots) return false;
  g_stats.liveBytes -= malloc_usable_size(p);
  --g_stats.liveBlocks;
  // Backward-shift deletion keeps every probe chain unbroken.
  size_t hole = slot;
  size_t next = (hole + 1) & kMask;
  while (g_slots[next].address != 0) {
    const size_t home = SlotOf(g_slots[next].address);
    // Move the entry into the hole unless its home lies cyclically in (hole, next].
    const bool homeBetween = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (!homeBetween) {
      g_slots[hole] = g_slots[next];
      hole = next;
    }
    next = (next + 1) & kMask;
  }
  g_slots[hole] = Slot{0, 0};
  return true;
}

void* Filled(void* p, size_t size) {
  const int fill = g_fill.load(std::memory_order_relaxed);
  if (p == nullptr || fill == kNoFill || t_paused != 0) return p;
  const int byte = fill == kVaryingFill ? 0xA5 ^ static_cast<int>(++g_filled & 0xFF) : fill;
  std::memset(p, byte, size);
  return p;
}

// One allocation that no earlier block stands behind (not realloc).
template <typename Allocate>
void* Allocation(size_t asked, Allocate allocate) {
  if (!Watching()) return allocate();
  Lock lock;
  if (!Admit(asked)) return nullptr;
  void* p = allocate();
  Remember(p, asked);
  return p;
}

bool Probe() {
  if (!VSPNG_TEST_CAN_REPLACE_ALLOCATOR) return false;
  // Through a volatile pointer so that the compiler cannot pair and drop the calls.
  void* (*volatile allocate)(size_t) = &std::malloc;
  Start({.failAt = 2});
  void* first = allocate(100000);
  void* second = allocate(16);
  const Stats during = Current();
  std::free(first);
  const Stats after = Stop();
  std::free(second);
  return first != nullptr && second == nullptr && during.requests == 2 && during.peakBytes >= 100000 &&
         after.liveBytes == 0;
}

// Probed while the program starts, before any recording can run.
const bool g_active = Probe();

}  // namespace

bool Active() { return g_active; }

void Start(const RecordingOptions& options) {
  Lock lock;
  g_stats = Stats{};
  g_failAt = options.failAt;
  g_recording.store(true, std::memory_order_relaxed);
}

Stats Current() {
  Lock lock;
  return g_stats;
}

Stats Stop() {
  Lock lock;
  g_recording.store(false, std::memory_order_relaxed);
  const Stats result = g_stats;
  if (g_stats.liveBlocks != 0) std::memset(g_slots, 0, sizeof g_slots);
  g_stats = Stats{};
  g_failAt = 0;
  return result;
}

size_t RequestedSize(const void* block) {
  Lock lock;
  const size_t slot = Find(reinterpret_cast<uintptr_t>(block));
  return slot == kSlots ? 0 : g_slots[slot].asked;
}

Pause::Pause() { ++t_paused; }
Pause::~Pause() { --t_paused; }

void SetFill(int fill) { g_fill.store(fill, std::memory_order_relaxed); }

ScopedFill::ScopedFill(int fill) : previous_(g_fill.load(std::memory_order_relaxed)) { SetFill(fill); }
ScopedFill::~ScopedFill() { SetFill(previous_); }

}  // namespace vspng::test::heap

#if VSPNG_TEST_CAN_REPLACE_ALLOCATOR
using namespace vspng::test::heap;

extern "C" {

void* malloc(size_t size) noexcept {
  return Filled(Allocation(size, [&] { return __libc_malloc(size); }), size);
}

void* calloc(size_t count, size_t size) noexcept {
  size_t total = 0;
  const size_t asked = __builtin_mul_overflow(count, size, &total) ? SIZE_MAX : total;
  return Allocation(asked, [&] { return __libc_calloc(count, size); });
}

void* realloc(void* old, size_t size) noexcept {
  if (!g_recording.load(std::memory_order_relaxed)) return __libc_realloc(old, size);
  Lock lock;
  const bool watched = t_paused == 0;
  if (watched && !Admit(size)) return nullptr;
  // realloc(p, 0) frees p and may return null; a failed realloc keeps p.
  const size_t oldSlot = Find(reinterpret_cast<uintptr_t>(old));
  const size_t oldAsked = oldSlot == kSlots ? 0 : g_slots[oldSlot].asked;
  const bool recorded = Forget(old);
  void* p = __libc_realloc(old, size);
  if (p != nullptr) {
    if (watched) Remember(p, size);
  } else if (recorded && size != 0) {
    Remember(old, oldAsked);
  }
  return p;
}

void* reallocarray(void* old, size_t count, size_t size) noexcept {
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(old, total);
}

void free(void* p) noexcept {
  // A recorded block freed under a Pause is forgotten all the same.
  if (p != nullptr && g_recording.load(std::memory_order_relaxed)) {
    Lock lock;
    Forget(p);
  }
  __libc_free(p);
}

void* memalign(size_t alignment, size_t size) noexcept {
  return Filled(Allocation(size, [&] { return __libc_memalign(alignment, size); }), size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) noexcept {
  return Filled(Allocation(size, [&] { return __libc_valloc(size); }), size);
}

void* pvalloc(size_t size) noexcept {
  return Filled(Allocation(size, [&] { return __libc_pvalloc(size); }), size);
}

}  // extern "C"
#endif
