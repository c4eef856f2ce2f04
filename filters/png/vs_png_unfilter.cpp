// vs_png_unfilter.cpp - reversal of the PNG row filters, in place.
//
// The scalar routines below are the reference: they follow the rules of the
// PNG standard with every absent byte (left of the first pixel, above the
// first row of a pass) taken as 0, without reading anything for those bytes.
// The vector kernels of vs_png_unfilter_x86.cpp give the same bytes.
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

// Sub: each byte adds the byte d to its left; the first d bytes stay.
void UnfilterSub(uint8_t* row, uint32_t n, uint32_t d) {
  uint8_t* x = row + 1;
  for (uint32_t i = d; i < n; ++i) x[i] = static_cast<uint8_t>(x[i] + x[i - d]);
}

// Up: each byte adds the byte above (never called for a first row).
void UnfilterUp(uint8_t* row, const uint8_t* prev, uint32_t n) {
  uint8_t* x = row + 1;
  const uint8_t* up = prev + 1;
  for (uint32_t i = 0; i < n; ++i) x[i] = static_cast<uint8_t>(x[i] + up[i]);
}

// Average: each byte adds the floor of the mean of left and above, the sum
// formed at full width.
void UnfilterAverage(uint8_t* row, const uint8_t* prev, uint32_t n, uint32_t d, bool first) {
  uint8_t* x = row + 1;
  if (first) {
    for (uint32_t i = d; i < n; ++i) x[i] = static_cast<uint8_t>(x[i] + (x[i - d] >> 1));
    return;
  }
  const uint8_t* up = prev + 1;
  const uint32_t head = d < n ? d : n;
  for (uint32_t i = 0; i < head; ++i) x[i] = static_cast<uint8_t>(x[i] + (up[i] >> 1));
  for (uint32_t i = d; i < n; ++i) {
    const unsigned sum = static_cast<unsigned>(x[i - d]) + up[i];
    x[i] = static_cast<uint8_t>(x[i] + (sum >> 1));
  }
}

// Paeth: each byte adds the predictor of left, above and upper left. On a
// first row above and upper left are 0, and the predictor is the left byte.
void UnfilterPaeth(uint8_t* row, const uint8_t* prev, uint32_t n, uint32_t d, bool first) {
  if (first) {
    UnfilterSub(row, n, d);
    return;
  }
  uint8_t* x = row + 1;
  const uint8_t* up = prev + 1;
  const uint32_t head = d < n ? d : n;
  for (uint32_t i = 0; i < head; ++i) x[i] = static_cast<uint8_t>(x[i] + up[i]);
  for (uint32_t i = d; i < n; ++i) {
    x[i] = static_cast<uint8_t>(x[i] + PaethPredict(x[i - d], up[i], up[i - d]));
  }
}

void UnfilterRow(uint8_t* row, const uint8_t* prev, uint32_t n, uint32_t d, bool first,
                 int simd) {
  [[maybe_unused]] const int level = simd < kSimdBuildMax ? simd : kSimdBuildMax;
  switch (row[0]) {
    case 1:
#if VSPNG_X86_SIMD
      if (level >= kSimdSse2 && UnfilterSubX86(row + 1, n, d, level)) return;
#endif
      UnfilterSub(row, n, d);
      return;
    case 2:
      if (first) return;
#if VSPNG_X86_SIMD
      if (level >= kSimdSse2) {
        UnfilterUpX86(row + 1, prev + 1, n, level);
        return;
      }
#endif
      UnfilterUp(row, prev, n);
      return;
    case 3:
#if VSPNG_X86_SIMD
      if (level >= kSimdSse2 &&
          UnfilterAverageX86(row + 1, first ? nullptr : prev + 1, n, d, first, level)) {
        return;
      }
#endif
      UnfilterAverage(row, prev, n, d, first);
      return;
    case 4:
#if VSPNG_X86_SIMD
      if (level >= kSimdSse2) {
        if (first ? UnfilterSubX86(row + 1, n, d, level)
                  : UnfilterPaethX86(row + 1, prev + 1, n, d, level)) {
          return;
        }
      }
#endif
      UnfilterPaeth(row, prev, n, d, first);
      return;
    default:
      // 0: the bytes are raw already; 5 to 255: the row is used as read.
      return;
  }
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
