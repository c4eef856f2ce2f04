// convert_x86.cpp - vector kernels of the pixel conversions for x86-64 (the
// scalar twins: vs_png_convert.cpp).
//
// The file is compiled for the SSE2 baseline; kernels that shuffle bytes
// with pshufb carry the SSSE3 target attribute and run from level
// kSimdSse41 on (which includes SSSE3), AVX2 kernels from kSimdAvx2.
//
// The conversions work in place, in blocks. A block loads all its input
// before it stores, and its stores are exact: nothing outside its own output
// bytes is written. Going forward the output of a block is never longer than
// its input, so the blocks so far have written only bytes already read.
// The last pixels, fewer than a block, are done by one more block that ends
// at the last pixel, when the output written so far ends at or before the
// input that block reads (it then computes some pixels a second time, from
// the same input, to the same bytes); otherwise the scalar routine does
// them. PadLine, which doubles the line, goes from the end back and ends
// the same way with a block at the start of the line.
#include "vs_png_convert.h"
#include "x86_kernels.h"
#include "x86_simd.h"

#if VSPNG_X86_SIMD

#include <cstddef>

namespace {

using simd::Load16;
using simd::Load32;
using simd::Store16;
using simd::Store32;
using simd::Store8;

// Whether, with `done` of n items converted in blocks of Block items (In
// bytes each in, Out bytes out), one more block ending at item n may run:
// there are Block items, and the output so far ends at or before the input
// of item n - Block.
template <uint32_t Block, uint32_t In, uint32_t Out>
inline bool LastBlockFits(uint64_t n, uint64_t done) {
  return done < n && n >= Block && Out * done <= In * (n - Block);
}

// Four blocks of 12 colour bytes (each in bytes 0-11 of its vector, bytes
// 12-15 zero) stored as 48 consecutive bytes.
inline void StoreColour48(uint8_t* out, __m128i c0, __m128i c1, __m128i c2, __m128i c3) {
  Store16(out, _mm_or_si128(c0, _mm_slli_si128(c1, 12)));
  Store16(out + 16, _mm_or_si128(_mm_srli_si128(c1, 4), _mm_slli_si128(c2, 8)));
  Store16(out + 32, _mm_or_si128(_mm_srli_si128(c2, 8), _mm_slli_si128(c3, 4)));
}

// The two 6-byte halves of q (bytes 0-5 and 8-13, every other byte zero)
// closed up into bytes 0-11.
inline __m128i JoinHalves6(__m128i q) {
  const __m128i upper = _mm_and_si128(q, _mm_set_epi64x(-1, 0));
  return _mm_or_si128(_mm_move_epi64(q), _mm_srli_si128(upper, 2));
}

// ---- AddAlphaChannel: 8-bit RGBA (4 bytes -> 3 + alpha) --------------------

// The colour bytes of four pixels in bytes 0-11, bytes 12-15 zero.
inline __m128i ColourOfRgba8Sse2(__m128i v) {
  // In each 8 bytes the first pixel's RGB stays and the second's moves down
  // one byte behind it.
  const __m128i first = _mm_and_si128(v, _mm_set1_epi64x(0x0000000000FFFFFF));
  const __m128i second = _mm_srli_epi64(_mm_and_si128(v, _mm_set1_epi64x(0x00FFFFFF00000000)), 8);
  return JoinHalves6(_mm_or_si128(first, second));
}

VSPNG_TARGET_SSSE3 VSPNG_INLINE __m128i ColourOfRgba8Ssse3(__m128i v) {
  const __m128i control = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  return _mm_shuffle_epi8(v, control);
}

// The alpha bytes (byte 3 of each pixel) of four blocks of four pixels.
inline __m128i AlphaOfRgba8(__m128i v0, __m128i v1, __m128i v2, __m128i v3) {
  const __m128i a01 = _mm_packs_epi32(_mm_srli_epi32(v0, 24), _mm_srli_epi32(v1, 24));
  const __m128i a23 = _mm_packs_epi32(_mm_srli_epi32(v2, 24), _mm_srli_epi32(v3, 24));
  return _mm_packus_epi16(a01, a23);
}

// Pixels k..k+15: 64 bytes in, 48 colour bytes and 16 alpha bytes out.
inline void Rgba8BlockSse2(uint8_t* x, uint8_t* alpha, uint32_t k) {
  const uint8_t* in = x + size_t{k} * 4;
  const __m128i v0 = Load16(in), v1 = Load16(in + 16), v2 = Load16(in + 32), v3 = Load16(in + 48);
  StoreColour48(x + size_t{k} * 3, ColourOfRgba8Sse2(v0), ColourOfRgba8Sse2(v1), ColourOfRgba8Sse2(v2),
                ColourOfRgba8Sse2(v3));
  Store16(alpha + k, AlphaOfRgba8(v0, v1, v2, v3));
}

VSPNG_TARGET_SSSE3 VSPNG_INLINE void Rgba8BlockSsse3(uint8_t* x, uint8_t* alpha, uint32_t k) {
  const uint8_t* in = x + size_t{k} * 4;
  const __m128i v0 = Load16(in), v1 = Load16(in + 16), v2 = Load16(in + 32), v3 = Load16(in + 48);
  StoreColour48(x + size_t{k} * 3, ColourOfRgba8Ssse3(v0), ColourOfRgba8Ssse3(v1), ColourOfRgba8Ssse3(v2),
                ColourOfRgba8Ssse3(v3));
  Store16(alpha + k, AlphaOfRgba8(v0, v1, v2, v3));
}

// ---- AddAlphaChannel: 8-bit grey with alpha (2 bytes -> 1 + alpha) --------

// Pixels k..k+15: 32 bytes in, 16 grey bytes and 16 alpha bytes out.
inline void GreyAlpha8Block(uint8_t* x, uint8_t* alpha, uint32_t k) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  const uint8_t* in = x + size_t{k} * 2;
  const __m128i v0 = Load16(in), v1 = Load16(in + 16);
  Store16(x + k, _mm_packus_epi16(_mm_and_si128(v0, low), _mm_and_si128(v1, low)));
  Store16(alpha + k, _mm_packus_epi16(_mm_srli_epi16(v0, 8), _mm_srli_epi16(v1, 8)));
}

// ---- AddAlphaChannel: 16-bit RGBA (8 bytes -> 6 + alpha high byte) -------

// The colour bytes of two pixels in bytes 0-11, bytes 12-15 zero.
inline __m128i ColourOfRgba16Sse2(__m128i v) {
  return JoinHalves6(_mm_and_si128(v, _mm_set1_epi64x(0x0000FFFFFFFFFFFF)));
}

VSPNG_TARGET_SSSE3 VSPNG_INLINE __m128i ColourOfRgba16Ssse3(__m128i v) {
  const __m128i control = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1);
  return _mm_shuffle_epi8(v, control);
}

// The alpha high bytes (byte 6 of each pixel) of four blocks of two pixels,
// in bytes 0-7.
inline __m128i AlphaOfRgba16(__m128i v0, __m128i v1, __m128i v2, __m128i v3) {
  // Byte 6 of each 8 alone at the bottom of its 8: 32-bit lanes a, 0, a', 0.
  auto isolate = [](__m128i v) { return _mm_srli_epi64(_mm_slli_epi64(v, 8), 56); };
  // Packed to 16 bits, the lanes a, 0 read as one 32-bit lane a.
  const __m128i a01 = _mm_packs_epi32(isolate(v0), isolate(v1));
  const __m128i a23 = _mm_packs_epi32(isolate(v2), isolate(v3));
  const __m128i a = _mm_packs_epi32(a01, a23);
  return _mm_packus_epi16(a, a);
}

// Pixels k..k+7: 64 bytes in, 48 colour bytes and 8 alpha bytes out.
inline void Rgba16BlockSse2(uint8_t* x, uint8_t* alpha, uint32_t k) {
  const uint8_t* in = x + size_t{k} * 8;
  const __m128i v0 = Load16(in), v1 = Load16(in + 16), v2 = Load16(in + 32), v3 = Load16(in + 48);
  StoreColour48(x + size_t{k} * 6, ColourOfRgba16Sse2(v0), ColourOfRgba16Sse2(v1), ColourOfRgba16Sse2(v2),
                ColourOfRgba16Sse2(v3));
  Store8(alpha + k, AlphaOfRgba16(v0, v1, v2, v3));
}

VSPNG_TARGET_SSSE3 VSPNG_INLINE void Rgba16BlockSsse3(uint8_t* x, uint8_t* alpha, uint32_t k) {
  const uint8_t* in = x + size_t{k} * 8;
  const __m128i v0 = Load16(in), v1 = Load16(in + 16), v2 = Load16(in + 32), v3 = Load16(in + 48);
  StoreColour48(x + size_t{k} * 6, ColourOfRgba16Ssse3(v0), ColourOfRgba16Ssse3(v1), ColourOfRgba16Ssse3(v2),
                ColourOfRgba16Ssse3(v3));
  Store8(alpha + k, AlphaOfRgba16(v0, v1, v2, v3));
}

// ---- AddAlphaChannel: 16-bit grey with alpha (4 bytes -> 2 + alpha) -------

// Pixels k..k+15: 64 bytes in, 32 grey bytes and 16 alpha bytes out. The
// grey sample is the low 16 bits of each 32-bit lane; sign-extended, the
// signed pack keeps its bits. The alpha high byte is byte 2 of the lane.
inline void GreyAlpha16Block(uint8_t* x, uint8_t* alpha, uint32_t k) {
  auto grey = [](__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); };
  auto alphaHigh = [](__m128i v) { return _mm_srli_epi32(_mm_slli_epi32(v, 8), 24); };
  const uint8_t* in = x + size_t{k} * 4;
  const __m128i v0 = Load16(in), v1 = Load16(in + 16), v2 = Load16(in + 32), v3 = Load16(in + 48);
  uint8_t* out = x + size_t{k} * 2;
  Store16(out, _mm_packs_epi32(grey(v0), grey(v1)));
  Store16(out + 16, _mm_packs_epi32(grey(v2), grey(v3)));
  const __m128i a01 = _mm_packs_epi32(alphaHigh(v0), alphaHigh(v1));
  const __m128i a23 = _mm_packs_epi32(alphaHigh(v2), alphaHigh(v3));
  Store16(alpha + k, _mm_packus_epi16(a01, a23));
}

// ---- AddAlphaChannel: the kernels ------------------------------------------

// The alpha split of a line in blocks of Block pixels (In bytes each in, Out
// colour bytes out), ending with one more block at the last pixel where it
// fits; returns the pixels done. The same loop for the SSE2 baseline and
// with SSSE3, so that the blocks inline into a loop of their own level.
using AlphaBlock = void (*)(uint8_t* x, uint8_t* alpha, uint32_t k);
template <uint32_t Block, uint32_t In, uint32_t Out, AlphaBlock F>
uint32_t AlphaSse2(uint8_t* x, uint8_t* alpha, uint32_t w) {
  uint32_t k = 0;
  for (; w - k >= Block; k += Block) F(x, alpha, k);
  if (LastBlockFits<Block, In, Out>(w, k)) {
    F(x, alpha, w - Block);
    k = w;
  }
  return k;
}
template <uint32_t Block, uint32_t In, uint32_t Out, AlphaBlock F>
VSPNG_TARGET_SSSE3 uint32_t AlphaSsse3(uint8_t* x, uint8_t* alpha, uint32_t w) {
  uint32_t k = 0;
  for (; w - k >= Block; k += Block) F(x, alpha, k);
  if (LastBlockFits<Block, In, Out>(w, k)) {
    F(x, alpha, w - Block);
    k = w;
  }
  return k;
}

// ---- SqueezeLine: 16-bit samples to their high byte ------------------------

// Samples i..i+15: the high byte of a big-endian sample is the low byte of
// its 16-bit lane.
inline void SqueezeBlockSse2(uint8_t* s, uint64_t i) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  const __m128i v0 = Load16(s + 2 * i), v1 = Load16(s + 2 * i + 16);
  Store16(s + i, _mm_packus_epi16(_mm_and_si128(v0, low), _mm_and_si128(v1, low)));
}

// From sample `from` on (samples before it are done).
uint64_t SqueezeSse2(uint8_t* s, uint64_t n, uint64_t from) {
  uint64_t i = from;
  for (; n - i >= 16; i += 16) SqueezeBlockSse2(s, i);
  if (LastBlockFits<16, 2, 1>(n, i)) {
    SqueezeBlockSse2(s, n - 16);
    i = n;
  }
  return i;
}

// 32 samples per step; the pack works per 128-bit half, the permute puts the
// quarters back in order.
VSPNG_TARGET_AVX2 uint64_t SqueezeAvx2(uint8_t* s, uint64_t n) {
  const __m256i low = _mm256_set1_epi16(0x00FF);
  uint64_t i = 0;
  for (; n - i >= 32; i += 32) {
    const __m256i v0 = Load32(s + 2 * i), v1 = Load32(s + 2 * i + 32);
    const __m256i packed = _mm256_packus_epi16(_mm256_and_si256(v0, low), _mm256_and_si256(v1, low));
    Store32(s + i, _mm256_permute4x64_epi64(packed, 0xD8));
  }
  return SqueezeSse2(s, n, i);
}

// ---- PadLine: 2-bit pixels to 4 bits -----------------------------------------
//
// A source byte holds pixels p0 p1 p2 p3; its high nibble (p0 p1) becomes the
// first output byte, its low nibble (p2 p3) the second. A nibble ab becomes
// the byte 0a0b (palette: the index stays) or that times 5 (grey: each 2-bit
// v becomes 5v, the two bits repeated).
//
// Blocks of 16 source bytes go from the end back: source bytes line[j-15..j]
// become line[2j-31..2j]. The block's lowest output byte, 2(j-15)-1, is not
// below its lowest source byte as long as j - 15 >= 1, and every earlier
// block lies wholly below it. When 8 to 15 source bytes are left, a block at
// the start of the line does them: its source line[1..16] is still intact
// (the output so far starts at line[2j+1], beyond 16), and its output
// line[1..32] lies within the widened line when m >= 16.

// The 16 bytes v widened into 32: the outputs of bytes 0-7 in *first, of
// bytes 8-15 in *second.
template <bool Palette>
inline void PadBlockSse2(__m128i v, __m128i* first, __m128i* second) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
  const __m128i low = _mm_and_si128(v, nibble);
  auto widen = [](__m128i n) {
    // Each byte a nibble ab (a, b 2 bits): a moves up to bits 4-5. No bit
    // crosses into the next byte: the shifted values stay below 0x40.
    const __m128i a = _mm_slli_epi16(_mm_and_si128(n, _mm_set1_epi8(0x0C)), 2);
    const __m128i w = _mm_or_si128(a, _mm_and_si128(n, _mm_set1_epi8(0x03)));
    if constexpr (Palette) return w;
    return _mm_or_si128(w, _mm_slli_epi16(w, 2));  // w <= 0x33: w << 2 fits the byte
  };
  *first = widen(_mm_unpacklo_epi8(high, low));
  *second = widen(_mm_unpackhi_epi8(high, low));
}

// The widened byte of each nibble value.
template <bool Palette>
VSPNG_TARGET_SSSE3 VSPNG_INLINE __m128i PadTable() {
  if constexpr (Palette) {
    return _mm_setr_epi8(0x00, 0x01, 0x02, 0x03, 0x10, 0x11, 0x12, 0x13, 0x20, 0x21, 0x22, 0x23, 0x30, 0x31,
                         0x32, 0x33);
  } else {
    return _mm_setr_epi8(0x00, 0x05, 0x0A, 0x0F, 0x50, 0x55, 0x5A, 0x5F, static_cast<char>(0xA0),
                         static_cast<char>(0xA5), static_cast<char>(0xAA), static_cast<char>(0xAF),
                         static_cast<char>(0xF0), static_cast<char>(0xF5), static_cast<char>(0xFA),
                         static_cast<char>(0xFF));
  }
}

template <bool Palette>
VSPNG_TARGET_SSSE3 VSPNG_INLINE void PadBlockSsse3(__m128i v, __m128i table, __m128i* first,
                                                   __m128i* second) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i high = _mm_shuffle_epi8(table, _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
  const __m128i low = _mm_shuffle_epi8(table, _mm_and_si128(v, nibble));
  *first = _mm_unpacklo_epi8(high, low);
  *second = _mm_unpackhi_epi8(high, low);
}

// Source bytes line[a..a+15] into line[2a-1..2a+30].
template <bool Palette>
inline void PadAtSse2(uint8_t* line, size_t a) {
  __m128i first, second;
  PadBlockSse2<Palette>(Load16(line + a), &first, &second);
  Store16(line + 2 * a - 1, first);
  Store16(line + 2 * a + 15, second);
}

template <bool Palette>
VSPNG_TARGET_SSSE3 VSPNG_INLINE void PadAtSsse3(uint8_t* line, size_t a, __m128i table) {
  __m128i first, second;
  PadBlockSsse3<Palette>(Load16(line + a), table, &first, &second);
  Store16(line + 2 * a - 1, first);
  Store16(line + 2 * a + 15, second);
}

template <bool Palette>
uint32_t PadSse2(uint8_t* line, uint32_t m) {
  uint32_t j = m;
  for (; j >= 16; j -= 16) PadAtSse2<Palette>(line, j - 15);
  if (j >= 8 && m >= 16) {
    PadAtSse2<Palette>(line, 1);
    j = 0;
  }
  return j;
}

template <bool Palette>
VSPNG_TARGET_SSSE3 uint32_t PadSsse3(uint8_t* line, uint32_t m) {
  const __m128i table = PadTable<Palette>();
  uint32_t j = m;
  for (; j >= 16; j -= 16) PadAtSsse3<Palette>(line, j - 15, table);
  if (j >= 8 && m >= 16) {
    PadAtSsse3<Palette>(line, 1, table);
    j = 0;
  }
  return j;
}

// ---- The kernels of a layout ---------------------------------------------------

uint64_t SqueezeSse2Line(uint8_t* s, uint64_t n) { return SqueezeSse2(s, n, 0); }

}  // namespace

ConvertKernelsX86 ConvertKernelsOfLayout(const PngLayout& layout) {
  ConvertKernelsX86 k{};
  if (layout.splitAlpha) {
    const bool rgb = layout.imageType == VW_IMAGE_RGB;
    if (layout.squeeze16) {
      k.addAlphaSse2 = rgb ? &AlphaSse2<8, 8, 6, Rgba16BlockSse2> : &AlphaSse2<16, 4, 2, GreyAlpha16Block>;
      if (rgb) k.addAlphaSsse3 = &AlphaSsse3<8, 8, 6, Rgba16BlockSsse3>;
    } else {
      k.addAlphaSse2 = rgb ? &AlphaSse2<16, 4, 3, Rgba8BlockSse2> : &AlphaSse2<16, 2, 1, GreyAlpha8Block>;
      if (rgb) k.addAlphaSsse3 = &AlphaSsse3<16, 4, 3, Rgba8BlockSsse3>;
    }
  }
  if (layout.squeeze16) {
    k.squeezeSse2 = &SqueezeSse2Line;
    k.squeezeAvx2 = &SqueezeAvx2;
  }
  if (layout.pad2) {
    const bool palette = layout.imageType == VW_IMAGE_PALETTE;
    k.padSse2 = palette ? &PadSse2<true> : &PadSse2<false>;
    k.padSsse3 = palette ? &PadSsse3<true> : &PadSsse3<false>;
  }
  return k;
}

#endif  // VSPNG_X86_SIMD
