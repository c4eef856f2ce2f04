// x86_kernels.h - the x86-64 vector kernels that ChooseKernels puts in the
// table, by operation (the files of the same names under x86/). Null where
// an operation has no kernel at a level for a pixel size or layout: the
// slot keeps what the level below put there.
#ifndef VS_PNG_X86_KERNELS_H
#define VS_PNG_X86_KERNELS_H

#include <cstdint>

#include "vs_png_kernels.h"

#if VSPNG_X86_SIMD

// Filter reversal (unfilter_x86.cpp) for pixels of one size.
struct UnfilterKernelsX86 {
  UnfilterKernel subSse2, subSse41;  // Sub; also Paeth on a first row
  UnfilterKernel upSse2, upAvx2;
  UnfilterKernel averageSse2, averageFirstSse2;
  UnfilterKernel paethSse2, paethSse41, paethAvx2;
  UnfilterPairKernel paethPairAvx2;
};
// The kernels for pixels of d bytes (1, 2, 3, 4, 6 or 8; null for any other).
const UnfilterKernelsX86* UnfilterKernelsOfPixel(uint32_t d) VS_HIDDEN;

// The conversions (convert_x86.cpp) for one layout.
struct ConvertKernelsX86 {
  AlphaKernel addAlphaSse2, addAlphaSsse3;
  SqueezeKernel squeezeSse2, squeezeAvx2;
  PadKernel padSse2, padSsse3;
};
// The kernels for the conversions `layout` has (null for the others).
ConvertKernelsX86 ConvertKernelsOfLayout(const PngLayout& layout) VS_HIDDEN;

// The merge of interlaced pass rows (merge_x86.cpp), SSSE3.
uint32_t SpreadNibblesSsse3(uint8_t* dest, const uint8_t* src, uint32_t count,
                            const uint8_t* table) VS_HIDDEN;
uint32_t MergeWholePixelsSsse3(uint8_t* dest, const uint8_t* src, uint32_t bytes, uint32_t first,
                               uint32_t step, uint32_t pixels, uint32_t rowBytes) VS_HIDDEN;

#endif  // VSPNG_X86_SIMD

#endif  // VS_PNG_X86_KERNELS_H
