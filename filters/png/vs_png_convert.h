// vs_png_convert.h - pixel conversion internals: the scalar routines (the
// vector kernels are reached through the file's kernel table, vs_png_kernels.h).
// AddAlphaChannel, SqueezeLine and PadLine (vs_png_internal.h) are the
// entries the rest of the filter uses.
#ifndef VS_PNG_CONVERT_H
#define VS_PNG_CONVERT_H

#include <cstdint>

#include "vs_png_internal.h"
#include "vs_png_kernels.h"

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
void AddAlphaScalar(uint8_t* x, uint8_t* alpha, uint32_t w, AlphaLayout layout, uint32_t from) VS_HIDDEN;
// Samples from..n-1 of s (16-bit, big-endian) to their high byte, s[i] = s[2i].
void SqueezeScalar(uint8_t* s, uint64_t n, uint64_t from) VS_HIDDEN;
// Source bytes line[1..m] (2-bit pixels) widened to line[1..2m], from line[m]
// back to line[1]; bytes behind m are done already.
void PadScalar(uint8_t* line, uint32_t m, bool palette) VS_HIDDEN;

#endif  // VS_PNG_CONVERT_H
