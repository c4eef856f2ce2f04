// heap_counter.cpp - the counting allocator of bench_decode (see heap_counter.h).
//
// The C allocator's entry points are defined here and forward to glibc's own
// (__libc_malloc and friends). Because the executable defines them, the
// dynamic linker binds every library of the process to these definitions,
// the dlopen-ed filter included. Outside a count each call costs one
// predictable branch more than glibc alone, for every decoder alike.
#include "heap_counter.h"

#include <malloc.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* ptr);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

namespace {

// Open addressing with linear probing over the addresses of the blocks
// allocated during the count. 2^20 slots: a decode keeps far fewer blocks
// alive at once; past three quarters full the count is marked unreliable.
constexpr size_t kSlotBits = 20;
constexpr size_t kSlots = size_t{1} << kSlotBits;
constexpr size_t kMask = kSlots - 1;
constexpr size_t kMaxLive = kSlots / 4 * 3;

uintptr_t g_slots[kSlots];  // 0: empty
size_t g_used = 0;
bool g_counting = false;
heapcount::Result g_result;
size_t g_live = 0;

size_t SlotOf(uintptr_t address) {
  // Fibonacci hashing of the address without its alignment bits.
  return static_cast<size_t>(((address >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
}

void Remember(void* ptr) {
  if (ptr == nullptr) return;
  if (g_used >= kMaxLive) {
    g_result.overflow = true;
    return;
  }
  const uintptr_t address = reinterpret_cast<uintptr_t>(ptr);
  size_t slot = SlotOf(address);
  while (g_slots[slot] != 0) {
    if (g_slots[slot] == address) return;  // cannot happen for a live block; be safe
    slot = (slot + 1) & kMask;
  }
  g_slots[slot] = address;
  ++g_used;
  ++g_result.allocations;
  g_live += malloc_usable_size(ptr);
  if (g_live > g_result.peakBytes) g_result.peakBytes = g_live;
}

// Forgets `ptr` if it was allocated during the count; call before releasing
// it. False for a block from before the count.
bool Forget(void* ptr) {
  if (ptr == nullptr || g_used == 0) return false;
  const uintptr_t address = reinterpret_cast<uintptr_t>(ptr);
  size_t slot = SlotOf(address);
  while (g_slots[slot] != address) {
    if (g_slots[slot] == 0) return false;
    slot = (slot + 1) & kMask;
  }
  g_live -= malloc_usable_size(ptr);
  --g_used;
  // Backward-shift deletion keeps every probe chain unbroken.
  size_t hole = slot;
  size_t next = (hole + 1) & kMask;
  while (g_slots[next] != 0) {
    const size_t home = SlotOf(g_slots[next]);
    // Move the entry into the hole unless its home lies cyclically in (hole, next].
    const bool homeBetween = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (!homeBetween) {
      g_slots[hole] = g_slots[next];
      hole = next;
    }
    next = (next + 1) & kMask;
  }
  g_slots[hole] = 0;
  return true;
}

}  // namespace

namespace heapcount {

void Start() {
  g_result = Result{};
  g_live = 0;
  g_counting = true;
}

Result Stop() {
  g_counting = false;
  g_result.liveBytes = g_live;
  if (g_used != 0) {
    for (size_t i = 0; i < kSlots; ++i) g_slots[i] = 0;
    g_used = 0;
  }
  g_live = 0;
  return g_result;
}

bool Works() {
  // Through a volatile pointer so that the compiler cannot pair and drop the calls.
  void* (*volatile allocate)(size_t) = malloc;
  void (*volatile release)(void*) = free;
  Start();
  void* block = allocate(100000);
  const Result during = g_result;
  release(block);
  const Result after = Stop();
  return during.allocations == 1 && during.peakBytes >= 100000 && after.liveBytes == 0;
}

}  // namespace heapcount

extern "C" {

void* malloc(size_t size) noexcept {
  void* ptr = __libc_malloc(size);
  if (g_counting) Remember(ptr);
  return ptr;
}

void free(void* ptr) noexcept {
  if (g_counting) Forget(ptr);
  __libc_free(ptr);
}

void* calloc(size_t count, size_t size) noexcept {
  void* ptr = __libc_calloc(count, size);
  if (g_counting) Remember(ptr);
  return ptr;
}

void* realloc(void* ptr, size_t size) noexcept {
  if (!g_counting) return __libc_realloc(ptr, size);
  // realloc(p, 0) frees p and may return null; a failed realloc keeps p.
  const bool counted = Forget(ptr);
  void* result = __libc_realloc(ptr, size);
  if (result != nullptr) {
    Remember(result);
  } else if (counted && size != 0) {
    Remember(ptr);  // the failed call left the block as it was
  }
  return result;
}

void* reallocarray(void* ptr, size_t count, size_t size) noexcept {
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(ptr, total);
}

void* memalign(size_t alignment, size_t size) noexcept {
  void* ptr = __libc_memalign(alignment, size);
  if (g_counting) Remember(ptr);
  return ptr;
}

void* aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* ptr = memalign(alignment, size);
  if (ptr == nullptr) return ENOMEM;
  *out = ptr;
  return 0;
}

void* valloc(size_t size) noexcept {
  void* ptr = __libc_valloc(size);
  if (g_counting) Remember(ptr);
  return ptr;
}

void* pvalloc(size_t size) noexcept {
  void* ptr = __libc_pvalloc(size);
  if (g_counting) Remember(ptr);
  return ptr;
}

}  // extern "C"
