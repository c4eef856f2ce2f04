// merge_x86.cpp - vector kernels of the merge of interlaced pass rows into
// the output line (CopyLine) for x86-64 (the scalar twins: vs_png_merge.cpp).
//
// The file is compiled for the SSE2 baseline; its kernels shuffle bytes with
// pshufb, carry the SSSE3 target attribute and run from level kSimdSse41 on
// (which includes SSSE3). Each merges the leading part of a pass row it can
// do in whole blocks and says how far it got; the scalar routine does the
// rest.
#include "vs_png_internal.h"
#include "x86_kernels.h"
#include "x86_simd.h"

#if VSPNG_X86_SIMD

#include <cstddef>

using simd::Load16;
using simd::Store16;

// ---- Pass rows of sub-byte pixels with column step 2 -----------------------

VSPNG_TARGET_SSSE3 uint32_t SpreadNibblesSsse3(uint8_t* dest, const uint8_t* src, uint32_t count,
                                               const uint8_t* table16) {
  const __m128i table = Load16(table16);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  uint32_t k = 0;
  for (; count - k >= 16; k += 16) {
    const __m128i v = Load16(src + k);
    const __m128i high = _mm_shuffle_epi8(table, _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
    const __m128i low = _mm_shuffle_epi8(table, _mm_and_si128(v, nibble));
    uint8_t* out = dest + 2 * size_t{k};
    Store16(out, _mm_or_si128(Load16(out), _mm_unpacklo_epi8(high, low)));
    Store16(out + 16, _mm_or_si128(Load16(out + 16), _mm_unpackhi_epi8(high, low)));
  }
  return k;
}

// ---- Pass rows of whole-byte pixels ----------------------------------------
//
// The line is cut into regions that hold a whole number of pass pixels and
// of 16-byte vectors: a region of lcm(16, step * bytes) line bytes. Each
// vector of a region that holds bytes of pass pixels is built by one
// shuffle of 16 source bytes (the pass pixels' bytes land in place, every
// other byte becomes 0) ORed with the line's own bytes where no pass pixel
// lies. The shuffles are worked out at compile time.

namespace {

struct MergeVector {
  alignas(16) int8_t control[16];  // source byte from srcOffset on, or -128: keep the line's byte
  uint32_t destOffset;             // from the region's first line byte
  uint32_t srcOffset;              // from the region's first source byte
};

struct MergePlan {
  uint32_t pixels;      // pass pixels per region
  uint32_t destBytes;   // line bytes per region
  uint32_t srcStride;   // source bytes per region
  uint32_t srcLoadEnd;  // end of the furthest 16-byte source load, from the region's first source byte
  uint32_t vectors;     // vectors holding bytes of pass pixels
  MergeVector vector[4];
  bool valid;  // every control index within its 16-byte load
  bool used;   // faster than storing pixel by pixel
};

constexpr MergePlan MakeMergePlan(uint32_t bytes, uint32_t step, uint32_t first) {
  MergePlan plan{};
  plan.valid = true;
  const uint32_t group = step * bytes;  // line bytes per pass pixel
  uint32_t gcd = 16, other = group;
  while (other != 0) {
    const uint32_t r = gcd % other;
    gcd = other;
    other = r;
  }
  plan.destBytes = 16 / gcd * group;
  plan.pixels = plan.destBytes / group;
  plan.srcStride = plan.pixels * bytes;
  for (uint32_t t = 0; t < plan.destBytes / 16; ++t) {
    int source[16];
    int lowest = -1;
    for (uint32_t e = 0; e < 16; ++e) {
      const uint32_t at = 16 * t + e;
      const uint32_t x = at / bytes;
      source[e] = -1;
      if (x >= first && (x - first) % step == 0) {
        source[e] = static_cast<int>((x - first) / step * bytes + at % bytes);
        if (lowest < 0) lowest = source[e];  // sources rise with e
      }
    }
    if (lowest < 0) continue;
    MergeVector& v = plan.vector[plan.vectors++];
    v.destOffset = 16 * t;
    v.srcOffset = static_cast<uint32_t>(lowest);
    for (uint32_t e = 0; e < 16; ++e) {
      const int index = source[e] < 0 ? -128 : source[e] - lowest;
      if (index >= 16) plan.valid = false;
      v.control[e] = static_cast<int8_t>(index);
    }
    if (v.srcOffset + 16 > plan.srcLoadEnd) plan.srcLoadEnd = v.srcOffset + 16;
  }
  // A vector costs a load and a store of the line, where a pixel stored on
  // its own costs one store (two for 3 and 6 bytes). Without a clear gain
  // (measured: 4-byte pixels with step 2 break even) the pixels are stored
  // one by one, which needs no loads of the line.
  const uint32_t storesPerPixel = bytes == 3 || bytes == 6 ? 2 : 1;
  plan.used = plan.pixels * storesPerPixel > 2 * plan.vectors;
  return plan;
}

constexpr uint32_t kMergeBytes[6] = {1, 2, 3, 4, 6, 8};

// Indexed by the position of the pixel size in kMergeBytes and the pass.
struct MergePlans {
  MergePlan plan[6][6];
};
constexpr MergePlans kMergePlans = [] {
  MergePlans plans{};
  for (int b = 0; b < 6; ++b) {
    for (int pass = 0; pass < 6; ++pass) {
      plans.plan[b][pass] = MakeMergePlan(kMergeBytes[b], kAdam7[pass].dx, kAdam7[pass].x0);
    }
  }
  return plans;
}();

constexpr bool MergePlansValid() {
  for (const auto& row : kMergePlans.plan) {
    for (const MergePlan& plan : row) {
      if (!plan.valid) return false;
    }
  }
  return true;
}
static_assert(MergePlansValid(), "a merge vector needs more than one 16-byte source load");

template <uint32_t Vectors>
VSPNG_TARGET_SSSE3 void MergeRegionsSsse3(uint8_t* dest, const uint8_t* src, uint32_t regions,
                                          const MergePlan& plan) {
  // The plan in registers: the stores into the line could alias it.
  __m128i control[Vectors], keep[Vectors];
  size_t destOffset[Vectors], srcOffset[Vectors];
  for (uint32_t v = 0; v < Vectors; ++v) {
    control[v] = _mm_load_si128(reinterpret_cast<const __m128i*>(plan.vector[v].control));
    keep[v] = _mm_cmplt_epi8(control[v], _mm_setzero_si128());
    destOffset[v] = plan.vector[v].destOffset;
    srcOffset[v] = plan.vector[v].srcOffset;
  }
  const size_t destBytes = plan.destBytes, srcStride = plan.srcStride;
  for (uint32_t r = 0; r < regions; ++r, dest += destBytes, src += srcStride) {
    for (uint32_t v = 0; v < Vectors; ++v) {
      const __m128i pass = _mm_shuffle_epi8(Load16(src + srcOffset[v]), control[v]);
      uint8_t* out = dest + destOffset[v];
      Store16(out, _mm_or_si128(pass, _mm_and_si128(Load16(out), keep[v])));
    }
  }
}

}  // namespace

// The merge of whole-byte pixels for a pass row, as the kernel table calls it.
uint32_t MergeWholePixelsSsse3(uint8_t* dest, const uint8_t* src, uint32_t bytes, uint32_t first,
                               uint32_t step, uint32_t pixels, uint32_t rowBytes) {
  int b = 0;
  while (b < 6 && kMergeBytes[b] != bytes) ++b;
  int pass = 0;
  while (pass < 6 && (kAdam7[pass].x0 != first || kAdam7[pass].dx != step)) ++pass;
  if (b == 6 || pass == 6) return 0;
  const MergePlan& plan = kMergePlans.plan[b][pass];
  if (!plan.used) return 0;
  // Regions whose pass pixels all exist, whose line bytes lie within the
  // line and whose source loads within the pass row.
  const uint64_t srcBytes = uint64_t{pixels} * bytes;
  if (srcBytes < plan.srcLoadEnd) return 0;
  uint64_t regions = pixels / plan.pixels;
  const uint64_t lineFit = rowBytes / plan.destBytes;
  const uint64_t srcFit = (srcBytes - plan.srcLoadEnd) / plan.srcStride + 1;
  if (regions > lineFit) regions = lineFit;
  if (regions > srcFit) regions = srcFit;
  const uint32_t count = static_cast<uint32_t>(regions);
  switch (plan.vectors) {
    case 1: MergeRegionsSsse3<1>(dest, src, count, plan); break;
    case 2: MergeRegionsSsse3<2>(dest, src, count, plan); break;
    case 3: MergeRegionsSsse3<3>(dest, src, count, plan); break;
    default: MergeRegionsSsse3<4>(dest, src, count, plan); break;
  }
  return count * plan.pixels;
}

#endif  // VSPNG_X86_SIMD
