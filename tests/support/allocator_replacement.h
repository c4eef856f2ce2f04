// allocator_replacement.h - for test programs that replace the C allocator
// with one that forwards to glibc's (to record or fill the blocks).
//
// VSPNG_TEST_CAN_REPLACE_ALLOCATOR is 0 in sanitizer builds, which bring
// their own allocator, and 1 elsewhere.
//
// glibc's own allocator functions, which a replacement forwards to, are
// declared here.
//
// VSPNG_TEST_ALIGNED_ALLOC_OVER_MEMALIGN() defines aligned_alloc and
// posix_memalign over the program's own memalign; write it inside the
// program's extern "C" block, after its memalign.
#ifndef VSPNG_TEST_ALLOCATOR_REPLACEMENT_H
#define VSPNG_TEST_ALLOCATOR_REPLACEMENT_H

#include <cstddef>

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

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}  // extern "C"

#define VSPNG_TEST_ALIGNED_ALLOC_OVER_MEMALIGN()                                                    \
  void* aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); } \
  int posix_memalign(void** out, size_t alignment, size_t size) noexcept {                          \
    void* p = memalign(alignment, size);                                                            \
    if (p == nullptr) return 12; /* ENOMEM */                                                       \
    *out = p;                                                                                       \
    return 0;                                                                                       \
  }

#endif  // VSPNG_TEST_ALLOCATOR_REPLACEMENT_H
