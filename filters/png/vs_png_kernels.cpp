// vs_png_kernels.cpp - the instruction set level of this processor, and the
// whole table of a file's kernels: the scalar routines first, then the
// vector kernels of each level over them, in increasing order.
#include "vs_png_kernels.h"

#include "vs_png_unfilter.h"
#include "x86/x86_kernels.h"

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

namespace {

// A kernel of a higher level over the slot's, where the level has one.
template <typename Kernel>
void Override(Kernel* slot, Kernel kernel) {
  if (kernel != nullptr) *slot = kernel;
}

}  // namespace

void ChooseKernels(Kernels* k, int level, [[maybe_unused]] const PngLayout& layout) {
  *k = Kernels{};
  k->level = ClampSimdLevel(level);
  UnfilterKernel(&rest)[5] = k->unfilter[0];
  UnfilterKernel(&first)[5] = k->unfilter[1];

  // Level 0: the scalar routines. Null slots of the conversions and the
  // merge leave the whole line to them, and sub-byte pass rows are merged
  // pixel by pixel, the reference rule.
  rest[0] = first[0] = nullptr;  // the bytes are raw already
  rest[1] = first[1] = &UnfilterSub;
  rest[2] = &UnfilterUp;
  first[2] = nullptr;  // Up on a first row adds zeros
  rest[3] = &UnfilterAverage;
  first[3] = &UnfilterAverageFirst;
  rest[4] = &UnfilterPaeth;
  first[4] = &UnfilterSub;  // Paeth on a first row predicts the left byte
  k->paethPair = nullptr;   // the scalar rows gain nothing from pairs

#if VSPNG_X86_SIMD
  const uint32_t d = layout.fileBits >= 8 ? layout.fileBits / 8u : 1u;  // bytes per pixel, at least 1
  const UnfilterKernelsX86* u = UnfilterKernelsOfPixel(d);
  const ConvertKernelsX86 c = ConvertKernelsOfLayout(layout);
  if (k->level >= kSimdSse2) {
    if (u != nullptr) {
      rest[1] = first[1] = first[4] = u->subSse2;
      rest[2] = u->upSse2;
      rest[3] = u->averageSse2;
      first[3] = u->averageFirstSse2;
      rest[4] = u->paethSse2;
    }
    k->addAlpha = c.addAlphaSse2;
    k->squeeze = c.squeezeSse2;
    k->pad = c.padSse2;
    k->spreadByTable = true;  // whole source bytes of sub-byte pass rows by table
  }
  if (k->level >= kSimdSse41) {  // with SSSE3: pshufb
    if (u != nullptr) {
      Override(&rest[1], u->subSse41);
      first[1] = first[4] = rest[1];
      rest[4] = u->paethSse41;
    }
    Override(&k->addAlpha, c.addAlphaSsse3);
    Override(&k->pad, c.padSsse3);
    k->spreadNibbles = &SpreadNibblesSsse3;
    k->mergeWholePixels = &MergeWholePixelsSsse3;
  }
  if (k->level >= kSimdAvx2) {
    if (u != nullptr) {
      rest[2] = u->upAvx2;
      rest[4] = u->paethAvx2;
      k->paethPair = u->paethPairAvx2;  // two Paeth rows at once where that is faster
    }
    Override(&k->squeeze, c.squeezeAvx2);
  }
#endif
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
