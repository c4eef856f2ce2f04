// unfilter_x86.cpp - vector kernels of filter reversal for x86-64 (the
// scalar twins: vs_png_unfilter.cpp).
//
// The file is compiled for the SSE2 baseline; the SSE4.1 (with SSSE3) and
// AVX2 kernels carry target attributes and are chosen only when
// DetectSimdLevel reported their level (ChooseKernels, once per file).
//
// Layout of the kernels:
// - Up adds whole vectors (16 or 32 bytes).
// - Sub works on 16-byte blocks: a prefix sum with stride d inside the block
//   (shift and add, log2(16/d) steps, off the dependency chain), then the
//   carry (the last reconstructed byte of each of the d byte positions of a
//   pixel) is spread over the block and added. The chain from block to block
//   is one add and one spread.
// - Average and Paeth go one pixel at a time, the left pixel carried over in
//   a register. A pixel is loaded and stored W bytes wide (W = d rounded up to
//   1, 2, 4 or 8); for d = 3 and 6 a store then spills into the next pixel,
//   whose bytes were loaded before that store, and the last vector pixel is
//   stored exactly. The last bytes of a row that leave no room for a
//   W-byte load are done by the scalar rules.
// - Average carries the complement of the left pixel (two instructions per
//   pixel on the chain). Paeth decides by three compares of the left pixel
//   against thresholds that depend on the row above only; they are prepared
//   off the chain (per pixel with SSE2 in byte lanes, per group of pixels
//   with SSE4.1 and AVX2 in 16-bit lanes).
#include "vs_png_unfilter.h"
#include "x86_kernels.h"
#include "x86_simd.h"

#if VSPNG_X86_SIMD

#include <cstddef>
#include <cstring>

namespace {

using simd::Load16;
using simd::LoadBytes;
using simd::Store16;
using simd::StoreBytes;

// ---- Pixel loads and stores ------------------------------------------------

// A pixel of D bytes is loaded and stored W = kWide<D> bytes wide.
template <uint32_t D>
constexpr uint32_t kWide = D == 3   ? 4
                           : D == 6 ? 8
                                    : D;

// ---- Up ----------------------------------------------------------------------

void UpSse2(uint8_t* x, const uint8_t* up, size_t n) {
  size_t i = 0;
  for (; n - i >= 64; i += 64) {
    const __m128i r0 = _mm_add_epi8(Load16(x + i), Load16(up + i));
    const __m128i r1 = _mm_add_epi8(Load16(x + i + 16), Load16(up + i + 16));
    const __m128i r2 = _mm_add_epi8(Load16(x + i + 32), Load16(up + i + 32));
    const __m128i r3 = _mm_add_epi8(Load16(x + i + 48), Load16(up + i + 48));
    Store16(x + i, r0);
    Store16(x + i + 16, r1);
    Store16(x + i + 32, r2);
    Store16(x + i + 48, r3);
  }
  for (; n - i >= 16; i += 16) Store16(x + i, _mm_add_epi8(Load16(x + i), Load16(up + i)));
  for (; i < n; ++i) x[i] = static_cast<uint8_t>(x[i] + up[i]);
}

VSPNG_TARGET_AVX2 void UpAvx2(uint8_t* x, const uint8_t* up, size_t n) {
  size_t i = 0;
  for (; n - i >= 128; i += 128) {
    __m256i r[4];
    for (int k = 0; k < 4; ++k) {
      r[k] = _mm256_add_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i + 32 * k)),
                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(up + i + 32 * k)));
    }
    for (int k = 0; k < 4; ++k) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + i + 32 * k), r[k]);
    }
  }
  for (; n - i >= 32; i += 32) {
    const __m256i v = _mm256_add_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)),
                                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(up + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + i), v);
  }
  if (n - i >= 16) {
    Store16(x + i, _mm_add_epi8(Load16(x + i), Load16(up + i)));
    i += 16;
  }
  for (; i < n; ++i) x[i] = static_cast<uint8_t>(x[i] + up[i]);
}

// ---- Sub ---------------------------------------------------------------------

// Each byte j of the block becomes the sum of the bytes j, j - D, j - 2D, ...
// of the block.
template <uint32_t D>
inline __m128i PrefixSum(__m128i v) {
  v = _mm_add_epi8(v, _mm_slli_si128(v, D));
  if constexpr (2 * D < 16) v = _mm_add_epi8(v, _mm_slli_si128(v, 2 * D));
  if constexpr (4 * D < 16) v = _mm_add_epi8(v, _mm_slli_si128(v, 4 * D));
  if constexpr (8 * D < 16) v = _mm_add_epi8(v, _mm_slli_si128(v, 8 * D));
  return v;
}

// The carry for the next block: byte j gets byte 16 - D + (j mod D) of r, the
// last byte of r in the same position of a pixel as byte 16 + j.
template <uint32_t D>
inline __m128i SpreadCarrySse2(__m128i r) {
  if constexpr (D == 1) {
    const __m128i hi = _mm_unpackhi_epi8(r, r);  // words 4..7: byte pairs 8..15
    return _mm_shuffle_epi32(_mm_shufflehi_epi16(hi, 0xFF), 0xFF);
  } else if constexpr (D == 2) {
    return _mm_shuffle_epi32(_mm_shufflehi_epi16(r, 0xFF), 0xFF);
  } else if constexpr (D == 4) {
    return _mm_shuffle_epi32(r, 0xFF);
  } else if constexpr (D == 8) {
    return _mm_unpackhi_epi64(r, r);
  } else {
    // D = 3 or 6: the last D bytes to the bottom, then repeated every D bytes.
    __m128i c = _mm_srli_si128(r, 16 - D);
    c = _mm_or_si128(c, _mm_slli_si128(c, D));
    c = _mm_or_si128(c, _mm_slli_si128(c, 2 * D));
    if constexpr (4 * D < 16) c = _mm_or_si128(c, _mm_slli_si128(c, 4 * D));
    return c;
  }
}

// The shuffle control of the spread for D = 1, 2, 3, 6 (index 16 - D + j % D).
struct SpreadControl {
  alignas(16) uint8_t index[16];
};
constexpr SpreadControl MakeSpreadControl(uint32_t d) {
  SpreadControl s{};
  for (uint32_t j = 0; j < 16; ++j) s.index[j] = static_cast<uint8_t>(16 - d + j % d);
  return s;
}
constexpr SpreadControl kSpread1 = MakeSpreadControl(1);
constexpr SpreadControl kSpread2 = MakeSpreadControl(2);
constexpr SpreadControl kSpread3 = MakeSpreadControl(3);
constexpr SpreadControl kSpread6 = MakeSpreadControl(6);

template <uint32_t D>
inline const SpreadControl& SpreadControlOf() {
  if constexpr (D == 1)
    return kSpread1;
  else if constexpr (D == 2)
    return kSpread2;
  else if constexpr (D == 3)
    return kSpread3;
  else
    return kSpread6;
}

// Scalar Sub from byte `from` on (bytes before it are final).
inline void SubScalarFrom(uint8_t* x, size_t from, size_t n, size_t d) {
  for (size_t i = from < d ? d : from; i < n; ++i) x[i] = static_cast<uint8_t>(x[i] + x[i - d]);
}

template <uint32_t D>
void SubSse2(uint8_t* x, size_t n) {
  __m128i carry = _mm_setzero_si128();
  size_t i = 0;
  for (; n - i >= 16; i += 16) {
    const __m128i r = _mm_add_epi8(PrefixSum<D>(Load16(x + i)), carry);
    Store16(x + i, r);
    carry = SpreadCarrySse2<D>(r);
  }
  SubScalarFrom(x, i, n, D);
}

template <uint32_t D>
VSPNG_TARGET_SSE41 void SubSse41(uint8_t* x, size_t n) {
  const __m128i control = _mm_load_si128(reinterpret_cast<const __m128i*>(SpreadControlOf<D>().index));
  __m128i carry = _mm_setzero_si128();
  size_t i = 0;
  for (; n - i >= 16; i += 16) {
    const __m128i r = _mm_add_epi8(PrefixSum<D>(Load16(x + i)), carry);
    Store16(x + i, r);
    carry = _mm_shuffle_epi8(r, control);
  }
  SubScalarFrom(x, i, n, D);
}

// ---- Average -----------------------------------------------------------------

// With A = ~a and B = ~b, the floor of (a + b) / 2 is ~pavgb(A, B) (pavgb
// rounds up), so r = x + floor((a + b) / 2) gives ~r = pavgb(A, B) - x: the
// complement of the left pixel is carried, and the chain is two instructions.
template <uint32_t D, bool First>
void AverageSse2(uint8_t* x, const uint8_t* up, size_t n) {
  constexpr uint32_t W = kWide<D>;
  const size_t head = D < n ? D : n;
  if constexpr (!First) {
    for (size_t i = 0; i < head; ++i) x[i] = static_cast<uint8_t>(x[i] + (up[i] >> 1));
  }
  size_t i = D;
  if (n >= D + W) {
    const __m128i ones = _mm_set1_epi8(-1);
    __m128i notLeft = _mm_xor_si128(LoadBytes<W>(x), ones);
    __m128i cur = LoadBytes<W>(x + D);
    for (; n - i >= D + W; i += D) {
      const __m128i next = LoadBytes<W>(x + i + D);
      const __m128i notUp = First ? ones : _mm_xor_si128(LoadBytes<W>(up + i), ones);
      notLeft = _mm_sub_epi8(_mm_avg_epu8(notLeft, notUp), cur);
      StoreBytes<W>(x + i, _mm_xor_si128(notLeft, ones));
      cur = next;
    }
    const __m128i notUp = First ? ones : _mm_xor_si128(LoadBytes<W>(up + i), ones);
    notLeft = _mm_sub_epi8(_mm_avg_epu8(notLeft, notUp), cur);
    StoreBytes<D>(x + i, _mm_xor_si128(notLeft, ones));
    i += D;
  }
  for (; i < n; ++i) {
    const unsigned above = First ? 0u : up[i];
    x[i] = static_cast<uint8_t>(x[i] + ((x[i - D] + above) >> 1));
  }
}

// ---- Paeth -------------------------------------------------------------------
//
// For fixed b and c the predictor is a function of a alone with at most four
// ranges. Write pa = |b - c|. When b <= c:
//   a <= b                         -> a
//   b < a, 2a <= 3c - b            -> b
//   2a > 3c - b, a < 3c - 2b       -> c
//   a >= 3c - 2b                   -> a
// When b > c the same holds for ~a, ~b, ~c (the predictor commutes with
// complementing all three), so the vector code flips every lane with b > c.
// In the flipped values (b' <= c') the thresholds are
//   T1 = b', T2 = c' + floor(pa / 2), T3 = c' + 2 pa - 1 (a' > T3 picks a),
// saturated to 255 (a' never exceeds 255, so saturation keeps every test
// right; when c' = 0, pa = 0 and T3 = 0 is right as well). They are ordered
// T1 <= T2 <= T3 whenever pa > 0, so with the masks m1 = a' > T1,
// m2 = a' > T2, m3 = a' > T3
//   P = a + m1 & (b - a) + m2 & (c - b) + m3 & (a - c),
// which is also right when pa = 0 (then b = c and every choice is a).
// Unsigned tests are signed tests after flipping bit 7 of both sides.

// What the thresholds of a pixel need from the row above; 16 lanes.
struct PaethAbove {
  __m128i flipBias;  // per lane: 0x80 where b <= c, 0x7F where b > c
  __m128i t1;        // thresholds, biased for the signed compare
  __m128i t2;
  __m128i t3;
  __m128i cMinusB;
};

inline PaethAbove PreparePaeth(__m128i b, __m128i c) {
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i one = _mm_set1_epi8(1);
  PaethAbove s;
  const __m128i bNotAbove = _mm_cmpeq_epi8(_mm_min_epu8(b, c), b);  // b <= c
  s.flipBias = _mm_xor_si128(bNotAbove, _mm_set1_epi8(0x7F));
  s.t1 = _mm_xor_si128(b, s.flipBias);
  const __m128i cFlipBiased = _mm_xor_si128(c, s.flipBias);
  const __m128i pa = _mm_sub_epi8(cFlipBiased, s.t1);
  const __m128i cFlip = _mm_xor_si128(cFlipBiased, bias);
  const __m128i halfPa = _mm_sub_epi8(pa, _mm_avg_epu8(pa, _mm_setzero_si128()));
  s.t2 = _mm_xor_si128(_mm_adds_epu8(cFlip, halfPa), bias);
  s.t3 = _mm_xor_si128(_mm_adds_epu8(_mm_subs_epu8(cFlip, one), _mm_adds_epu8(pa, pa)), bias);
  s.cMinusB = _mm_sub_epi8(c, b);
  return s;
}

// The masks m1, m2, m3 of a (the left pixel) against the thresholds.
struct PaethMasks {
  __m128i m1, m2, m3;
};
inline PaethMasks PaethCompare(__m128i a, const PaethAbove& s) {
  const __m128i aFlip = _mm_xor_si128(a, s.flipBias);
  return {_mm_cmpgt_epi8(aFlip, s.t1), _mm_cmpgt_epi8(aFlip, s.t2), _mm_cmpgt_epi8(aFlip, s.t3)};
}

// P as a sum of masked differences (SSE2).
inline __m128i PaethPredictSse2(__m128i a, __m128i b, __m128i c, const PaethAbove& s) {
  const PaethMasks m = PaethCompare(a, s);
  const __m128i toB = _mm_and_si128(m.m1, _mm_sub_epi8(b, a));
  const __m128i toC = _mm_and_si128(m.m2, s.cMinusB);
  const __m128i backToA = _mm_and_si128(m.m3, _mm_sub_epi8(a, c));
  return _mm_add_epi8(_mm_add_epi8(a, backToA), _mm_add_epi8(toB, toC));
}

inline void PaethHead(uint8_t* x, const uint8_t* up, size_t n, size_t d) {
  const size_t head = d < n ? d : n;
  for (size_t i = 0; i < head; ++i) x[i] = static_cast<uint8_t>(x[i] + up[i]);
}

inline void PaethScalarFrom(uint8_t* x, const uint8_t* up, size_t from, size_t n, size_t d) {
  for (size_t i = from; i < n; ++i) {
    x[i] = static_cast<uint8_t>(x[i] + PaethPredict(x[i - d], up[i], up[i - d]));
  }
}

template <uint32_t D>
void PaethSse2(uint8_t* x, const uint8_t* up, size_t n) {
  constexpr uint32_t W = kWide<D>;
  PaethHead(x, up, n, D);
  size_t i = D;
  if (n >= D + W) {
    __m128i left = LoadBytes<W>(x);
    __m128i cur = LoadBytes<W>(x + D);
    for (; n - i >= D + W; i += D) {
      const __m128i next = LoadBytes<W>(x + i + D);
      const __m128i b = LoadBytes<W>(up + i), c = LoadBytes<W>(up + i - D);
      left = _mm_add_epi8(cur, PaethPredictSse2(left, b, c, PreparePaeth(b, c)));
      StoreBytes<W>(x + i, left);
      cur = next;
    }
    const __m128i b = LoadBytes<W>(up + i), c = LoadBytes<W>(up + i - D);
    left = _mm_add_epi8(cur, PaethPredictSse2(left, b, c, PreparePaeth(b, c)));
    StoreBytes<D>(x + i, left);
    i += D;
  }
  PaethScalarFrom(x, up, i, n, D);
}

// Paeth in 16-bit lanes (SSE4.1): one byte of the pixel in each lane, so the
// thresholds need no saturation, and the lanes with b > c need no flip of a.
// With F = -1 where b > c (else 0),
//   X1 = b + F, X2 = (3c - b + F) >> 1, X3 = 3c - 2b - 1 - F
// and gk = a > Xk, the masks of the flipped values are mk = gk ^ F. The flip
// cancels in m1 ^ m3 = g1 ^ g3, and "m2 ? c : b" becomes "g2 ? hi : lo" with
// lo = min(b, c) and hi = max(b, c). The third test is made the other way
// round, against Y3 = X3 + 1 = 3c - b - X1: h3 = Y3 > a is ~g3, so the pixel
// takes a where g1 ^ h3 is set. The chain from pixel to pixel is one compare,
// an xor, two blends and an add. High bytes of every lane stay 0, so
// the add can be a byte add that wraps as PNG wants.
struct PaethWide {
  __m128i x1, x2, y3, lo, hi;
};

VSPNG_TARGET_SSE41 VSPNG_INLINE PaethWide PreparePaethWide(__m128i b, __m128i c) {
  const __m128i f = _mm_cmpgt_epi16(b, c);
  const __m128i c3 = _mm_add_epi16(_mm_add_epi16(c, c), c);
  const __m128i c3MinusB = _mm_sub_epi16(c3, b);
  PaethWide s;
  s.x1 = _mm_add_epi16(b, f);
  s.x2 = _mm_srai_epi16(_mm_add_epi16(c3MinusB, f), 1);
  s.y3 = _mm_sub_epi16(c3MinusB, s.x1);
  s.lo = _mm_min_epi16(b, c);
  s.hi = _mm_max_epi16(b, c);
  return s;
}

template <uint32_t W>
VSPNG_TARGET_SSE41 VSPNG_INLINE __m128i LoadWidened(const uint8_t* p) {
  return _mm_cvtepu8_epi16(LoadBytes<W>(p));
}

VSPNG_TARGET_SSE41 VSPNG_INLINE __m128i PaethPredictWide(__m128i a, const PaethWide& s) {
  const __m128i g1 = _mm_cmpgt_epi16(a, s.x1);
  const __m128i g2 = _mm_cmpgt_epi16(a, s.x2);
  const __m128i h3 = _mm_cmpgt_epi16(s.y3, a);
  const __m128i bOrC = _mm_blendv_epi8(s.lo, s.hi, g2);
  return _mm_blendv_epi8(bOrC, a, _mm_xor_si128(g1, h3));
}

// The lanes of pixel P of a group: the prepared vector moved down P pixels.
template <uint32_t D, uint32_t P>
VSPNG_TARGET_SSE41 VSPNG_INLINE PaethWide PaethWideLanes(const PaethWide& s) {
  if constexpr (P == 0) {
    return s;
  } else {
    constexpr int kBytes = static_cast<int>(2 * P * D);
    return {_mm_srli_si128(s.x1, kBytes), _mm_srli_si128(s.x2, kBytes), _mm_srli_si128(s.y3, kBytes),
            _mm_srli_si128(s.lo, kBytes), _mm_srli_si128(s.hi, kBytes)};
  }
}

// Pixels per 8-lane preparation: every pixel's W lanes lie in the 8.
template <uint32_t D>
constexpr uint32_t kPaethGroup = (8 - (kWide<D> - D)) / D;

// Pixels P to kPaethGroup - 1 of the group that starts at byte i.
template <uint32_t D, uint32_t P>
VSPNG_TARGET_SSE41 VSPNG_INLINE void PaethWideGroup(uint8_t* x, size_t i, const PaethWide& s, __m128i* left,
                                                    __m128i* cur) {
  if constexpr (P < kPaethGroup<D>) {
    constexpr uint32_t W = kWide<D>;
    const __m128i next = LoadWidened<W>(x + i + (P + 1) * D);
    *left = _mm_add_epi8(*cur, PaethPredictWide(*left, PaethWideLanes<D, P>(s)));
    StoreBytes<W>(x + i + P * D, _mm_packus_epi16(*left, *left));
    *cur = next;
    PaethWideGroup<D, P + 1>(x, i, s, left, cur);
  }
}

template <uint32_t D>
constexpr uint32_t kPaethGroupBytes = kPaethGroup<D>* D;

// The row from the pixel at byte i (i >= D, n - i >= D + W) to its end, with
// the left pixel and the pixel at i (its filtered bytes) in hand. Groups of
// pixels share one preparation of 8 lanes of the row above; the preparation
// does not depend on the chain, so it runs in the shadow of the previous
// pixels.
template <uint32_t D>
VSPNG_TARGET_SSE41 VSPNG_INLINE void PaethWideFrom(uint8_t* x, const uint8_t* up, size_t n, size_t i,
                                                   __m128i left, __m128i cur) {
  constexpr uint32_t W = kWide<D>;
  // A group reads 8 bytes of the row above and loads the pixel after it.
  for (; n - i >= 8 + D; i += kPaethGroupBytes<D>) {
    const PaethWide s = PreparePaethWide(LoadWidened<8>(up + i), LoadWidened<8>(up + i - D));
    PaethWideGroup<D, 0>(x, i, s, &left, &cur);
  }
  for (; n - i >= D + W; i += D) {
    const __m128i next = LoadWidened<W>(x + i + D);
    const PaethWide s = PreparePaethWide(LoadWidened<W>(up + i), LoadWidened<W>(up + i - D));
    left = _mm_add_epi8(cur, PaethPredictWide(left, s));
    StoreBytes<W>(x + i, _mm_packus_epi16(left, left));
    cur = next;
  }
  const PaethWide s = PreparePaethWide(LoadWidened<W>(up + i), LoadWidened<W>(up + i - D));
  left = _mm_add_epi8(cur, PaethPredictWide(left, s));
  StoreBytes<D>(x + i, _mm_packus_epi16(left, left));
  PaethScalarFrom(x, up, i + D, n, D);
}

template <uint32_t D>
VSPNG_TARGET_SSE41 VSPNG_INLINE void PaethWideRow(uint8_t* x, const uint8_t* up, size_t n) {
  constexpr uint32_t W = kWide<D>;
  PaethHead(x, up, n, D);
  if (n >= D + W) {
    PaethWideFrom<D>(x, up, n, D, LoadWidened<W>(x), LoadWidened<W>(x + D));
  } else {
    PaethScalarFrom(x, up, D, n, D);
  }
}

// The row code built twice: for SSE4.1, and inlined into an AVX2 function,
// where the compiler gives it the three-operand encoding (fewer copies).
template <uint32_t D>
VSPNG_TARGET_SSE41 void PaethSse41(uint8_t* x, const uint8_t* up, size_t n) {
  PaethWideRow<D>(x, up, n);
}
template <uint32_t D>
VSPNG_TARGET_AVX2 void PaethAvx2(uint8_t* x, const uint8_t* up, size_t n) {
  PaethWideRow<D>(x, up, n);
}

// ---- Paeth on two rows at once (AVX2) ---------------------------------------
//
// Two consecutive Paeth rows share one chain: the first row (against the row
// above it) in the low 128-bit lane, the second (against the first) in the
// high lane, some groups of pixels behind (kPairLag). A group of the second
// row needs only the bytes of the first row above it and above-left of it,
// which the first row's earlier groups finished. Every operation on the
// chain, and the byte shifts that give each pixel its lanes of the
// thresholds, stay within a 128-bit lane, so each lane computes what
// PaethWideRow computes for its row: the chain's instructions do the work of
// both rows at once.
struct PaethWidePair {
  __m256i x1, x2, y3, lo, hi;
};

// PreparePaethWide on both lanes.
VSPNG_TARGET_AVX2 VSPNG_INLINE PaethWidePair PreparePaethWidePair(__m256i b, __m256i c) {
  const __m256i f = _mm256_cmpgt_epi16(b, c);
  const __m256i c3 = _mm256_add_epi16(_mm256_add_epi16(c, c), c);
  const __m256i c3MinusB = _mm256_sub_epi16(c3, b);
  PaethWidePair s;
  s.x1 = _mm256_add_epi16(b, f);
  s.x2 = _mm256_srai_epi16(_mm256_add_epi16(c3MinusB, f), 1);
  s.y3 = _mm256_sub_epi16(c3MinusB, s.x1);
  s.lo = _mm256_min_epi16(b, c);
  s.hi = _mm256_max_epi16(b, c);
  return s;
}

VSPNG_TARGET_AVX2 VSPNG_INLINE __m256i PaethPredictWidePair(__m256i a, const PaethWidePair& s) {
  const __m256i g1 = _mm256_cmpgt_epi16(a, s.x1);
  const __m256i g2 = _mm256_cmpgt_epi16(a, s.x2);
  const __m256i h3 = _mm256_cmpgt_epi16(s.y3, a);
  const __m256i bOrC = _mm256_blendv_epi8(s.lo, s.hi, g2);
  return _mm256_blendv_epi8(bOrC, a, _mm256_xor_si256(g1, h3));
}

template <uint32_t D, uint32_t P>
VSPNG_TARGET_AVX2 VSPNG_INLINE PaethWidePair PaethWidePairLanes(const PaethWidePair& s) {
  if constexpr (P == 0) {
    return s;
  } else {
    constexpr int kBytes = static_cast<int>(2 * P * D);
    return {_mm256_srli_si256(s.x1, kBytes), _mm256_srli_si256(s.x2, kBytes), _mm256_srli_si256(s.y3, kBytes),
            _mm256_srli_si256(s.lo, kBytes), _mm256_srli_si256(s.hi, kBytes)};
  }
}

// W bytes at lo widened into the low lane, W bytes at hi into the high lane.
template <uint32_t W>
VSPNG_TARGET_AVX2 VSPNG_INLINE __m256i LoadWidenedPair(const uint8_t* lo, const uint8_t* hi) {
  return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(LoadBytes<W>(lo), LoadBytes<W>(hi)));
}

// The low Count bytes of each lane's pixel to lo and to hi.
template <uint32_t Count>
VSPNG_TARGET_AVX2 VSPNG_INLINE void StorePair(uint8_t* lo, uint8_t* hi, __m256i v) {
  const __m256i packed = _mm256_packus_epi16(v, v);
  StoreBytes<Count>(lo, _mm256_castsi256_si128(packed));
  StoreBytes<Count>(hi, _mm256_extracti128_si256(packed, 1));
}

// The first row's group at x0 and the second row's group at x1. cur holds
// the filtered bytes of both groups (8 lanes from the group's first byte),
// loaded before the stores of the group before reached them.
template <uint32_t D, uint32_t P>
VSPNG_TARGET_AVX2 VSPNG_INLINE void PaethPairGroup(uint8_t* x0, uint8_t* x1, const PaethWidePair& s,
                                                   __m256i cur, __m256i* left) {
  if constexpr (P < kPaethGroup<D>) {
    constexpr uint32_t W = kWide<D>;
    const __m256i pixel = P == 0 ? cur : _mm256_srli_si256(cur, 2 * P * D);
    *left = _mm256_add_epi8(pixel, PaethPredictWidePair(*left, PaethWidePairLanes<D, P>(s)));
    StorePair<W>(x0 + P * D, x1 + P * D, *left);
    PaethPairGroup<D, P + 1>(x0, x1, s, cur, left);
  }
}

// The shuffle control that packs the two pixels of a group of 3- or 4-byte
// pixels into the group's bytes (pixel 0 from byte 0, pixel 1 from byte 8 of
// the pack of both), in each 128-bit lane; the bytes after them are zeros.
struct PairPackControl {
  alignas(32) uint8_t index[32];
};
constexpr PairPackControl MakePairPackControl(uint32_t d) {
  PairPackControl s{};
  for (uint32_t lane = 0; lane < 2; ++lane) {
    for (uint32_t j = 0; j < 16; ++j) {
      s.index[16 * lane + j] = j < d ? j : j < 2 * d ? 8 + j - d : 0x80;
    }
  }
  return s;
}
constexpr PairPackControl kPairPack3 = MakePairPackControl(3);
constexpr PairPackControl kPairPack4 = MakePairPackControl(4);

// Groups of two pixels store the group at once: one pack, one shuffle and
// 8 bytes per row (for 3-byte pixels the last two reach into the next
// group, whose filtered bytes are loaded already).
template <uint32_t D>
VSPNG_TARGET_AVX2 VSPNG_INLINE void PaethPairGroupOfTwo(uint8_t* x0, uint8_t* x1, const PaethWidePair& s,
                                                        __m256i cur, __m256i control, __m256i* left) {
  const __m256i first = _mm256_add_epi8(cur, PaethPredictWidePair(*left, s));
  *left = _mm256_add_epi8(_mm256_srli_si256(cur, 2 * D),
                          PaethPredictWidePair(first, PaethWidePairLanes<D, 1>(s)));
  const __m256i bytes = _mm256_shuffle_epi8(_mm256_packus_epi16(first, *left), control);
  simd::Store8(x0, _mm256_castsi256_si128(bytes));
  simd::Store8(x1, _mm256_extracti128_si256(bytes, 1));
}

// How far the second row stays behind the first, in bytes rounded up to whole
// groups. The second row reads the first row's bytes from memory; read soon
// after the stores that wrote them, a load that spans several stores waits
// until they reach the cache (in the benchmark 24 bytes cost a fifth of the
// speed, 40 and more nothing).
constexpr uint32_t kPairLagBytes = 64;
template <uint32_t D>
constexpr uint32_t kPairLag = (kPairLagBytes + kPaethGroupBytes<D> - 1) / kPaethGroupBytes<D>;

// x0 against up, then x1 against x0; both rows n bytes. The first row's first
// kPairLag groups go alone, then both rows group by group; each row's rest is
// the row code's, from the state its lane holds (at least 8 bytes are left,
// enough for a pixel of up to 4 bytes).
template <uint32_t D>
VSPNG_TARGET_AVX2 void PaethPairAvx2(uint8_t* x0, const uint8_t* up, uint8_t* x1, size_t n) {
  static_assert(D <= 4, "the rest after the pairs holds one pixel of at most 4 bytes");
  constexpr uint32_t W = kWide<D>;
  constexpr uint32_t G = kPaethGroupBytes<D>;
  constexpr uint32_t kLagBytes = kPairLag<D> * G;
  if (n < D + kLagBytes + G + 8) {  // no group of the first row with the second beside it
    PaethWideRow<D>(x0, up, n);
    PaethWideRow<D>(x1, x0, n);
    return;
  }
  PaethHead(x0, up, n, D);
  PaethHead(x1, x0, n, D);
  __m128i left0 = LoadWidened<W>(x0), cur0 = LoadWidened<W>(x0 + D);
  size_t i = D;
  __m128i ahead = _mm_setzero_si128();
  for (; i < D + kLagBytes; i += G) {
    ahead = LoadWidened<8>(x0 + i + G);  // before the group's last store reaches it
    PaethWideGroup<D, 0>(x0, i, PreparePaethWide(LoadWidened<8>(up + i), LoadWidened<8>(up + i - D)), &left0,
                         &cur0);
  }
  __m256i left = _mm256_set_m128i(LoadWidened<W>(x1), left0);
  __m256i cur = _mm256_set_m128i(LoadWidened<8>(x1 + D), ahead);
  // The rows' groups at p0 and p1, the rows above them at u0 and u1.
  uint8_t* p0 = x0 + i;
  uint8_t* p1 = x1 + D;
  const uint8_t* u0 = up + i;
  const uint8_t* u1 = x0 + D;
  const uint8_t* const end = x0 + n - (G + 8);  // the last group start with 8 bytes after the group
  const __m256i control =
      kPaethGroup<D> == 2
          ? _mm256_load_si256(reinterpret_cast<const __m256i*>(D == 3 ? kPairPack3.index : kPairPack4.index))
          : _mm256_setzero_si256();
  for (; p0 <= end; p0 += G, p1 += G, u0 += G, u1 += G) {
    const PaethWidePair s =
        PreparePaethWidePair(LoadWidenedPair<8>(u0, u1), LoadWidenedPair<8>(u0 - D, u1 - D));
    const __m256i next = LoadWidenedPair<8>(p0 + G, p1 + G);
    if constexpr (kPaethGroup<D> == 2) {
      PaethPairGroupOfTwo<D>(p0, p1, s, cur, control, &left);
    } else {
      PaethPairGroup<D, 0>(p0, p1, s, cur, &left);
    }
    cur = next;
  }
  i = static_cast<size_t>(p0 - x0);
  PaethWideFrom<D>(x0, up, n, i, _mm256_castsi256_si128(left), _mm256_castsi256_si128(cur));
  PaethWideFrom<D>(x1, x0, n, i - kLagBytes, _mm256_extracti128_si256(left, 1),
                   _mm256_extracti128_si256(cur, 1));
}

// ---- The kernels of a pixel size --------------------------------------------

// The kernels in the shape of the kernel table: row buffers, the row's bytes
// from index 1.
using RowFn = void (*)(uint8_t* x, size_t n);
using RowUpFn = void (*)(uint8_t* x, const uint8_t* up, size_t n);
template <RowFn F>
void Row(uint8_t* row, const uint8_t* /*prev*/, uint32_t n, uint32_t /*d*/) {
  F(row + 1, n);
}
template <RowUpFn F>
void RowUp(uint8_t* row, const uint8_t* prev, uint32_t n, uint32_t /*d*/) {
  F(row + 1, prev + 1, n);
}
using PairFn = void (*)(uint8_t* x0, const uint8_t* up, uint8_t* x1, size_t n);
template <PairFn F>
void RowPair(uint8_t* row0, const uint8_t* prev, uint8_t* row1, uint32_t n, uint32_t /*d*/) {
  F(row0 + 1, prev + 1, row1 + 1, n);
}
template <RowUpFn F>
void RowFirst(uint8_t* row, const uint8_t* /*prev*/, uint32_t n, uint32_t /*d*/) {
  F(row + 1, nullptr, n);
}

// Sub: a prefix sum per 16-byte block; the shuffles of SSSE3 spread the
// carry faster where the pixel size does not divide the block evenly.
// Paeth pairs are faster for pixels of 1 to 4 bytes; for 6 and 8 the row
// code has one pixel per group and little left to share (bench_unfilter).
template <uint32_t D>
constexpr UnfilterPairKernel PaethPairOfPixel() {
  if constexpr (D <= 4) return &RowPair<PaethPairAvx2<D>>;
  return nullptr;
}

template <uint32_t D>
constexpr UnfilterKernelsX86 kUnfilterKernels = {
    .subSse2 = &Row<SubSse2<D>>,
    .subSse41 = D != 4 && D != 8 ? &Row<SubSse41<D>> : nullptr,
    .upSse2 = &RowUp<UpSse2>,
    .upAvx2 = &RowUp<UpAvx2>,
    .averageSse2 = &RowUp<AverageSse2<D, false>>,
    .averageFirstSse2 = &RowFirst<AverageSse2<D, true>>,
    .paethSse2 = &RowUp<PaethSse2<D>>,
    .paethSse41 = &RowUp<PaethSse41<D>>,
    .paethAvx2 = &RowUp<PaethAvx2<D>>,
    .paethPairAvx2 = PaethPairOfPixel<D>(),
};

}  // namespace

const UnfilterKernelsX86* UnfilterKernelsOfPixel(uint32_t d) {
  switch (d) {
    case 1: return &kUnfilterKernels<1>;
    case 2: return &kUnfilterKernels<2>;
    case 3: return &kUnfilterKernels<3>;
    case 4: return &kUnfilterKernels<4>;
    case 6: return &kUnfilterKernels<6>;
    case 8: return &kUnfilterKernels<8>;
    default: return nullptr;  // no vector kernels: the scalar ones stay
  }
}

#endif  // VSPNG_X86_SIMD
