// guarded_arena.h - memory with inaccessible pages on both sides, for tests of
// routines that must not read or write outside their buffers: a buffer placed
// against either end faults on the first byte accessed outside it.
#ifndef VSPNG_TEST_GUARDED_ARENA_H
#define VSPNG_TEST_GUARDED_ARENA_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace vspng::test {

class GuardedArena {
 public:
  explicit GuardedArena(size_t capacity) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    inner_ = (capacity + page_ - 1) / page_ * page_;
    void* m = mmap(nullptr, inner_ + 2 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<uint8_t*>(m);
    if (mprotect(base_ + page_, inner_, PROT_READ | PROT_WRITE) != 0) {
      munmap(base_, inner_ + 2 * page_);
      base_ = nullptr;
    }
  }
  ~GuardedArena() {
    if (base_ != nullptr) munmap(base_, inner_ + 2 * page_);
  }
  GuardedArena(const GuardedArena&) = delete;
  GuardedArena& operator=(const GuardedArena&) = delete;

  bool ok() const { return base_ != nullptr; }
  // `size` bytes ending at the upper guard page (atEnd) or starting at the lower one.
  uint8_t* Place(size_t size, bool atEnd) { return atEnd ? base_ + page_ + inner_ - size : base_ + page_; }

 private:
  size_t page_ = 0;
  size_t inner_ = 0;
  uint8_t* base_ = nullptr;
};

}  // namespace vspng::test

#endif  // VSPNG_TEST_GUARDED_ARENA_H
