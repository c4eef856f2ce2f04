// vs_png_unfilter.h - filter reversal internals: the scalar routines, the
// Paeth predictor, the instruction set levels and the vector kernels.
// UnfilterRow (vs_png_internal.h) is the one entry the rest of the filter uses.
#ifndef VS_PNG_UNFILTER_H
#define VS_PNG_UNFILTER_H

#include <cstdint>

#include "vs_png_internal.h"

// Instruction set levels, in increasing order; each includes the ones below.
constexpr int kSimdScalar = 0;
constexpr int kSimdSse2 = 1;
constexpr int kSimdSse41 = 2;  // SSE4.1 and SSSE3
constexpr int kSimdAvx2 = 3;

// VSPNG_MAX_SIMD caps the level a build can use (0: scalar routines only).
#ifndef VSPNG_MAX_SIMD
#define VSPNG_MAX_SIMD 3
#endif

#if defined(__x86_64__) && VSPNG_MAX_SIMD > 0
#define VSPNG_X86_SIMD 1
constexpr int kSimdBuildMax = VSPNG_MAX_SIMD < kSimdAvx2 ? VSPNG_MAX_SIMD : kSimdAvx2;
#else
#define VSPNG_X86_SIMD 0
constexpr int kSimdBuildMax = kSimdScalar;
#endif

// The Paeth predictor decided by comparisons of a (left), b (above) and
// c (upper left) alone. Equal to the textbook choice of the one of a, b, c
// nearest to a + b - c, with ties going to a, then b.
inline uint8_t PaethPredict(uint8_t a, uint8_t b, uint8_t c) {
  if (a < b) {
    if (b < c) return a;   // a < b < c
    if (c <= a) return b;  // c <= a < b
    // a < c <= b
    const int e1 = b - c;
    const int e2 = c - a;
    if (e1 < e2) return e2 - e1 < e1 ? c : a;
    return e1 - e2 < e2 ? c : b;
  }
  if (a < c) return b;   // b <= a < c
  if (c <= b) return a;  // c <= b <= a
  // b < c <= a
  const int e1 = c - b;
  const int e2 = a - c;
  if (e1 < e2) return e2 - e1 < e1 ? c : a;
  return e1 - e2 < e2 ? c : b;
}

// The scalar routines (level 0). row and prev are row buffers (filter-type
// byte at index 0, n bytes from index 1); d is the bytes per pixel (>= 1).
// prev is not read when first is true.
void UnfilterSub(uint8_t* row, uint32_t n, uint32_t d) VS_HIDDEN;
void UnfilterUp(uint8_t* row, const uint8_t* prev, uint32_t n) VS_HIDDEN;
void UnfilterAverage(uint8_t* row, const uint8_t* prev, uint32_t n, uint32_t d,
                     bool first) VS_HIDDEN;
void UnfilterPaeth(uint8_t* row, const uint8_t* prev, uint32_t n, uint32_t d,
                   bool first) VS_HIDDEN;

#if VSPNG_X86_SIMD
// Vector kernels (vs_png_unfilter_x86.cpp). x and up point at the first row
// byte (buffer index 1). level is at least kSimdSse2. A kernel returns false
// when it has no path for d; the caller then uses the scalar routine.
bool UnfilterSubX86(uint8_t* x, uint32_t n, uint32_t d, int level) VS_HIDDEN;
void UnfilterUpX86(uint8_t* x, const uint8_t* up, uint32_t n, int level) VS_HIDDEN;
bool UnfilterAverageX86(uint8_t* x, const uint8_t* up, uint32_t n, uint32_t d, bool first,
                        int level) VS_HIDDEN;
bool UnfilterPaethX86(uint8_t* x, const uint8_t* up, uint32_t n, uint32_t d, int level) VS_HIDDEN;
#endif

#endif  // VS_PNG_UNFILTER_H
