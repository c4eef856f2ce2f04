// vs_png_kernels.h - instruction set levels, and the table of a file's
// kernels, filled once when its lines are set up (ChooseKernels,
// vs_png_kernels.cpp): filter reversal for the file's pixel size, the
// conversions for its layout and the merge of interlaced pass rows. The
// per-row code calls through the table and never asks for a level again.
//
// Every kernel has a scalar twin (the reference, level 0), in the file of
// its operation (vs_png_unfilter.cpp, vs_png_convert.cpp, vs_png_merge.cpp);
// the vector ones, in the file of the same operation under x86/, give the
// same bytes. Processor conditionals live here, in vs_png_kernels.cpp and
// under x86/ only.
#ifndef VS_PNG_KERNELS_H
#define VS_PNG_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "vs_png_layout.h"

#ifndef VS_HIDDEN
#define VS_HIDDEN __attribute__((visibility("hidden")))
#endif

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

// A level as this build can run it.
constexpr int ClampSimdLevel(int level) {
  return level < kSimdScalar ? kSimdScalar : level > kSimdBuildMax ? kSimdBuildMax : level;
}

// The widest level that this processor and this build allow (no global
// state: the C library's record of the processor's features, or cpuid).
int DetectSimdLevel() VS_HIDDEN;

// Filter reversal of one row: row and prev are row buffers (filter-type byte
// at index 0, n bytes from index 1), d the bytes per pixel. prev is not read
// for the first row of a pass.
using UnfilterKernel = void (*)(uint8_t* row, const uint8_t* prev, uint32_t n, uint32_t d);
// Paeth reversal of two consecutive rows of a pass, neither its first: row0
// against prev, then row1 against row0 (all row buffers of n bytes).
using UnfilterPairKernel = void (*)(uint8_t* row0, const uint8_t* prev, uint8_t* row1, uint32_t n,
                                    uint32_t d);
// The conversions' vector parts: each converts a leading part of the line
// (PadLine: a trailing part) in whole blocks and says how far it got; the
// scalar routine does the rest. x is the line's first pixel byte.
using AlphaKernel = uint32_t (*)(uint8_t* x, uint8_t* alpha, uint32_t w);  // pixels done
using SqueezeKernel = uint64_t (*)(uint8_t* s, uint64_t n);                // samples done
using PadKernel = uint32_t (*)(uint8_t* line, uint32_t m);                 // source bytes left
// The merge of a pass row of sub-byte pixels with column step 2: source bytes
// 0..k-1 of count spread through the nibble table; returns k.
using SpreadKernel = uint32_t (*)(uint8_t* dest, const uint8_t* src, uint32_t count, const uint8_t* table);
// The merge of a pass row of whole-byte pixels: pixel k of src at column
// first + k * step of dest; merges pixels 0..k-1 and returns k.
using MergeKernel = uint32_t (*)(uint8_t* dest, const uint8_t* src, uint32_t bytes, uint32_t first,
                                 uint32_t step, uint32_t pixels, uint32_t rowBytes);

struct Kernels {
  int level;  // the level chosen, as the build can run it
  // Indexed by [first row of its pass][filter type 0 to 4]; null: the row
  // stays as it is (type 0, and Up on a first row).
  UnfilterKernel unfilter[2][5];
  // Two Paeth rows at once where that is faster than one after the other
  // (its scalar twin: UnfilterPaethPair); null for the other pixel sizes and
  // levels.
  UnfilterPairKernel paethPair;
  // Null where only the scalar routine serves.
  AlphaKernel addAlpha;
  SqueezeKernel squeeze;
  PadKernel pad;
  SpreadKernel spreadNibbles;
  MergeKernel mergeWholePixels;
  // Sub-byte pass rows merged by table, whole bytes at a time (above level
  // 0; level 0 keeps the pixel-by-pixel rule as the reference).
  bool spreadByTable;
};

// The kernels for a file of `layout` at `level` (clamped to the build): the
// scalar routines, then the vector kernels of each level up to it over them.
void ChooseKernels(Kernels* k, int level, const PngLayout& layout) VS_HIDDEN;

// Filter reversal through the table. Filter types above 4 leave the row as it is.
inline void UnfilterWith(const Kernels& k, uint8_t* row, const uint8_t* prev, uint32_t n, uint32_t d,
                         bool first) {
  const uint8_t type = row[0];
  if (type > 4) return;
  const UnfilterKernel f = k.unfilter[first ? 1 : 0][type];
  if (f != nullptr) f(row, prev, n, d);
}

#endif  // VS_PNG_KERNELS_H
