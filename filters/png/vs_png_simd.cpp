// vs_png_simd.cpp - the instruction set level of this processor, and the
// choice of a file's kernels: the scalar routines, then the vector kernels of
// the level over them.
#include "vs_png_simd.h"

#include "vs_png_convert.h"
#include "vs_png_unfilter.h"

#if VSPNG_X86_SIMD
#if __has_include(<sys/platform/x86.h>)  // the C library's record of the processor's features
#if defined(__clang__)
#define _Bool bool  // the header's C return type, which clang's C++ does not know
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#define VSPNG_LIBC_CPU_FEATURES 1
#else
#include <cpuid.h>
#define VSPNG_LIBC_CPU_FEATURES 0
#endif
#endif

void ChooseUnfilterKernels(Kernels* k, int level, uint32_t d) {
  k->level = ClampSimdLevel(level);
  UnfilterKernel(&rest)[5] = k->unfilter[0];
  UnfilterKernel(&first)[5] = k->unfilter[1];
  rest[0] = first[0] = nullptr;  // the bytes are raw already
  rest[1] = first[1] = &UnfilterSub;
  rest[2] = &UnfilterUp;
  first[2] = nullptr;  // Up on a first row adds zeros
  rest[3] = &UnfilterAverage;
  first[3] = &UnfilterAverageFirst;
  rest[4] = &UnfilterPaeth;
  first[4] = &UnfilterSub;  // Paeth on a first row predicts the left byte
  k->paethPair = nullptr;   // the scalar rows gain nothing from pairs
  if (k->level >= kSimdSse2) ChooseUnfilterKernelsX86(k, k->level, d);
}

void ChooseKernels(Kernels* k, int level, const PngLayout& layout) {
  *k = Kernels{};
  const uint32_t d = layout.fileBits >= 8 ? layout.fileBits / 8u : 1u;
  ChooseUnfilterKernels(k, level, d);
  k->spreadByTable = k->level > kSimdScalar;
  if (k->level >= kSimdSse2) ChooseConvertKernelsX86(k, k->level, layout);
}

void UnfilterRow(uint8_t* row, const uint8_t* prev, uint32_t n, uint32_t d, bool first, int level) {
  Kernels k{};
  ChooseUnfilterKernels(&k, level, d);
  UnfilterWith(k, row, prev, n, d, first);
}

int DetectSimdLevel() {
#if VSPNG_X86_SIMD
  if (kSimdBuildMax <= kSimdSse2) return kSimdBuildMax;  // SSE2: part of every x86-64 processor
  int level = kSimdSse2;
#if VSPNG_LIBC_CPU_FEATURES
  // The C library read the processor's features at program start; asking it
  // costs a few nanoseconds, where each cpuid traps under a hypervisor (about
  // a microsecond, as much as decoding a small image). "Active" includes the
  // system saving the YMM state.
  if (CPU_FEATURE_ACTIVE(SSSE3) && CPU_FEATURE_ACTIVE(SSE4_1)) {
    level = CPU_FEATURE_ACTIVE(AVX2) ? kSimdAvx2 : kSimdSse41;
  }
#else
  // Only the leaves that decide are read: leaf 1 exists on every x86-64
  // processor, and one with XSAVE (implied by OSXSAVE) enumerates leaf 0Dh,
  // hence also has leaf 7.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(1, eax, ebx, ecx, edx);
  if ((ecx & bit_SSSE3) != 0 && (ecx & bit_SSE4_1) != 0) {
    level = kSimdSse41;
    // AVX2 needs the processor's flag and the system saving the YMM state.
    const bool osSavesAvx = (ecx & bit_OSXSAVE) != 0 && (ecx & bit_AVX) != 0;
    if (osSavesAvx && kSimdBuildMax >= kSimdAvx2) {
      unsigned xcr0Low = 0, xcr0High = 0;
      __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
      if ((xcr0Low & 6u) == 6u) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        if ((ebx & bit_AVX2) != 0) level = kSimdAvx2;
      }
    }
  }
#endif
  return level < kSimdBuildMax ? level : kSimdBuildMax;
#else
  return kSimdScalar;
#endif
}
