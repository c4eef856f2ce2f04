// x86_simd.h - what the x86-64 kernel files share: target attributes of the
// levels above the SSE2 baseline, and loads and stores of a few bytes.
#ifndef VS_PNG_X86_SIMD_H
#define VS_PNG_X86_SIMD_H

#include <cstdint>
#include <cstring>

#include "vs_png_kernels.h"

#if VSPNG_X86_SIMD
#include <immintrin.h>

#define VSPNG_TARGET_SSSE3 __attribute__((target("ssse3")))
#define VSPNG_TARGET_SSE41 __attribute__((target("ssse3,sse4.1")))
#define VSPNG_TARGET_AVX2 __attribute__((target("avx2")))
#define VSPNG_INLINE inline __attribute__((always_inline))

namespace simd {

inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

VSPNG_TARGET_AVX2 VSPNG_INLINE __m256i Load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
VSPNG_TARGET_AVX2 VSPNG_INLINE void Store32(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Loads W bytes (1, 2, 4, 8 or 16) into the low bytes of a vector.
template <uint32_t W>
inline __m128i LoadBytes(const uint8_t* p) {
  if constexpr (W == 1) {
    return _mm_cvtsi32_si128(p[0]);
  } else if constexpr (W == 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return _mm_cvtsi32_si128(v);
  } else if constexpr (W == 4) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
  } else if constexpr (W == 8) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  } else {
    static_assert(W == 16, "pixel load width");
    return Load16(p);
  }
}

// Stores the low `Count` bytes of v (Count is 1, 2, 3, 4, 6 or 8).
template <uint32_t Count>
inline void StoreBytes(uint8_t* p, __m128i v) {
  if constexpr (Count == 1) {
    p[0] = static_cast<uint8_t>(_mm_cvtsi128_si32(v));
  } else if constexpr (Count <= 4) {
    const uint32_t w = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    std::memcpy(p, &w, Count);
  } else if constexpr (Count == 8) {
    Store8(p, v);
  } else {
    const uint64_t w = static_cast<uint64_t>(_mm_cvtsi128_si64(v));
    std::memcpy(p, &w, Count);
  }
}

}  // namespace simd
#endif  // VSPNG_X86_SIMD

#endif  // VS_PNG_X86_SIMD_H
