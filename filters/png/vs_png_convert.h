// vs_png_convert.h - pixel conversion internals: the scalar routines and the
// vector kernels. AddAlphaChannel, SqueezeLine and PadLine
// (vs_png_internal.h) are the entries the rest of the filter uses.
#ifndef VS_PNG_CONVERT_H
#define VS_PNG_CONVERT_H

#include <cstdint>

#include "vs_png_internal.h"
#include "vs_png_unfilter.h"  // the instruction set levels

// The layouts AddAlphaChannel serves: bytes per pixel in, colour bytes out.
enum class AlphaLayout : uint8_t {
  kRgba8,        // 4 -> 3
  kGreyAlpha8,   // 2 -> 1
  kRgba16,       // 8 -> 6
  kGreyAlpha16,  // 4 -> 2
};

// The scalar routines (level 0). x is the first pixel byte of the line
// (buffer index 1), w the width in pixels.
//
// Pixels from..w-1 of x: alpha out into alpha[from..w-1], colour closed up
// (pixels before `from` are done already).
void AddAlphaScalar(uint8_t* x, uint8_t* alpha, uint32_t w, AlphaLayout layout,
                    uint32_t from) VS_HIDDEN;
// Samples from..n-1 of s (16-bit, big-endian) to their high byte, s[i] = s[2i].
void SqueezeScalar(uint8_t* s, uint64_t n, uint64_t from) VS_HIDDEN;
// Source bytes line[1..m] (2-bit pixels) widened to line[1..2m], from line[m]
// back to line[1]; bytes behind m are done already.
void PadScalar(uint8_t* line, uint32_t m, bool palette) VS_HIDDEN;

#if VSPNG_X86_SIMD
// Vector kernels (vs_png_convert_x86.cpp); level is at least kSimdSse2.
//
// Converts pixels 0..k-1 and returns k (at most w).
uint32_t AddAlphaX86(uint8_t* x, uint8_t* alpha, uint32_t w, AlphaLayout layout,
                     int level) VS_HIDDEN;
// Squeezes samples 0..k-1 and returns k (at most n).
uint64_t SqueezeX86(uint8_t* s, uint64_t n, int level) VS_HIDDEN;
// Widens the source bytes line[j+1..m] into line[2j+1..2m] and returns j: the
// bytes line[1..j] are left for PadScalar.
uint32_t PadX86(uint8_t* line, uint32_t m, bool palette, int level) VS_HIDDEN;
// The merge of a pass row with column step 2 (CopyLine): each source byte's
// high nibble n gives dest[2k] |= table[n], its low nibble dest[2k + 1].
// Merges source bytes 0..k-1 of count and returns k; 0 below kSimdSse41.
uint32_t SpreadNibblesX86(uint8_t* dest, const uint8_t* src, uint32_t count, const uint8_t* table,
                          int level) VS_HIDDEN;
// The merge of a pass row of whole-byte pixels (`bytes` of 1, 2, 3, 4, 6 or
// 8 each; CopyLine): pixel k of src stored at column first + k * step of
// dest, the other bytes of dest kept. pixels is the pass row's pixel count
// (src holds pixels * bytes bytes), rowBytes the length of dest. Merges
// pixels 0..k-1 and returns k; 0 below kSimdSse41.
uint32_t MergeWholePixelsX86(uint8_t* dest, const uint8_t* src, uint32_t bytes, uint32_t first,
                             uint32_t step, uint32_t pixels, uint32_t rowBytes, int level) VS_HIDDEN;
#endif

#endif  // VS_PNG_CONVERT_H
