// vs_png_unfilter.h - filter reversal internals: the scalar routines and the
// Paeth predictor. The rest of the filter reverses rows through the file's
// kernel table (vs_png_kernels.h).
#ifndef VS_PNG_UNFILTER_H
#define VS_PNG_UNFILTER_H

#include <cstdint>

#include "vs_png_internal.h"
#include "vs_png_kernels.h"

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

// The scalar routines (level 0), with the shape of an UnfilterKernel: row
// and prev are row buffers (filter-type byte at index 0, n bytes from index
// 1); d is the bytes per pixel (>= 1). The first-row forms read no prev.
void UnfilterSub(uint8_t* row, const uint8_t* prev, uint32_t n, uint32_t d) VS_HIDDEN;
void UnfilterUp(uint8_t* row, const uint8_t* prev, uint32_t n, uint32_t d) VS_HIDDEN;
void UnfilterAverage(uint8_t* row, const uint8_t* prev, uint32_t n, uint32_t d) VS_HIDDEN;
void UnfilterAverageFirst(uint8_t* row, const uint8_t* prev, uint32_t n, uint32_t d) VS_HIDDEN;
void UnfilterPaeth(uint8_t* row, const uint8_t* prev, uint32_t n, uint32_t d) VS_HIDDEN;
// Two Paeth rows: row0 against prev, then row1 against row0 (the shape of an
// UnfilterPairKernel; the reference of the vector pair kernels).
void UnfilterPaethPair(uint8_t* row0, const uint8_t* prev, uint8_t* row1, uint32_t n, uint32_t d) VS_HIDDEN;

#endif  // VS_PNG_UNFILTER_H
