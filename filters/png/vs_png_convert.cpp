// Pixel conversions, in place on one output line (byte 0 is the filter-type
// position and is left alone): alpha taken out, 16-bit samples to their high
// byte, 2-bit samples widened to 4 bits.
//
// Each conversion has a scalar routine (level 0, the reference) and, on
// x86-64, vector kernels (x86/convert_x86.cpp), taken from the file's
// kernel table. A kernel converts a leading part of the line (a
// trailing part for PadLine, which works backwards) in whole blocks and
// reports how far it got; the scalar routine does the rest from there. Every
// level leaves the same bytes in the line and the alpha buffer, and none
// reads or writes beyond the line's pixel bytes or the width of the alpha
// buffer.
#include "vs_png_convert.h"

namespace {

AlphaLayout AlphaLayoutOf(const PngProc* p) {
  const bool rgb = (p->colourType & 3) == 2;
  if (p->bitDepth == 16) return rgb ? AlphaLayout::kRgba16 : AlphaLayout::kGreyAlpha16;
  return rgb ? AlphaLayout::kRgba8 : AlphaLayout::kGreyAlpha8;
}

}  // namespace

void AddAlphaScalar(uint8_t* x, uint8_t* alpha, uint32_t w, AlphaLayout layout, uint32_t from) {
  switch (layout) {
    case AlphaLayout::kRgba16: {
      const uint8_t* in = x + size_t{from} * 8;
      uint8_t* out = x + size_t{from} * 6;
      for (uint32_t k = from; k < w; ++k, in += 8, out += 6) {
        const uint8_t a = in[6];
        for (int i = 0; i < 6; ++i) out[i] = in[i];
        alpha[k] = a;
      }
      return;
    }
    case AlphaLayout::kGreyAlpha16: {
      const uint8_t* in = x + size_t{from} * 4;
      uint8_t* out = x + size_t{from} * 2;
      for (uint32_t k = from; k < w; ++k, in += 4, out += 2) {
        const uint8_t a = in[2];
        out[0] = in[0];
        out[1] = in[1];
        alpha[k] = a;
      }
      return;
    }
    case AlphaLayout::kRgba8: {
      const uint8_t* in = x + size_t{from} * 4;
      uint8_t* out = x + size_t{from} * 3;
      for (uint32_t k = from; k < w; ++k, in += 4, out += 3) {
        const uint8_t r = in[0], g = in[1], b = in[2], a = in[3];
        out[0] = r;
        out[1] = g;
        out[2] = b;
        alpha[k] = a;
      }
      return;
    }
    case AlphaLayout::kGreyAlpha8: {
      const uint8_t* in = x + size_t{from} * 2;
      for (uint32_t k = from; k < w; ++k, in += 2) {
        const uint8_t y = in[0], a = in[1];
        x[k] = y;
        alpha[k] = a;
      }
      return;
    }
  }
}

void SqueezeScalar(uint8_t* s, uint64_t n, uint64_t from) {
  // Sample 0's high byte already stands first.
  for (uint64_t i = from < 1 ? 1 : from; i < n; ++i) s[i] = s[2 * i];
}

namespace {

// The two bytes one source byte of 2-bit pixels widens to, the first in the
// high half: palette indices as they are, grey the two bits repeated (v
// becomes 5v).
constexpr uint16_t PadPair(uint32_t s, bool palette) {
  uint32_t hi, lo;
  if (palette) {
    hi = ((s & 0xC0) >> 2) | ((s & 0x30) >> 4);
    lo = ((s & 0x0C) << 2) | (s & 0x03);
  } else {
    hi = (s & 0xC0) | ((s & 0xC0) >> 2) | ((s & 0x30) >> 2) | ((s & 0x30) >> 4);
    lo = ((s & 0x0C) << 4) | ((s & 0x0C) << 2) | ((s & 0x03) << 2) | (s & 0x03);
  }
  return static_cast<uint16_t>(hi << 8 | lo);
}

// PadPair of every byte value, grey (0) and palette (1): a line too short for
// the vector kernels is widened a byte at a time by lookup.
struct PadPairs {
  uint16_t entry[2][256];
};
constexpr PadPairs kPadPairs = [] {
  PadPairs t{};
  for (uint32_t s = 0; s < 256; ++s) {
    t.entry[0][s] = PadPair(s, false);
    t.entry[1][s] = PadPair(s, true);
  }
  return t;
}();

}  // namespace

void PadScalar(uint8_t* line, uint32_t m, bool palette) {
  const uint16_t* pairs = kPadPairs.entry[palette ? 1 : 0];
  // From the last byte back, so that nothing is overwritten before it is read.
  for (uint32_t j = m; j >= 1; --j) {
    const uint16_t pair = pairs[line[j]];
    line[2 * j - 1] = static_cast<uint8_t>(pair >> 8);
    line[2 * j] = static_cast<uint8_t>(pair);
  }
}

void AddAlphaChannel(uint8_t* line, uint8_t* alpha, PngProc* p) {
  const uint32_t w = p->imageWidth;
  const AlphaLayout layout = AlphaLayoutOf(p);
  const uint32_t done = p->kernels.addAlpha != nullptr ? p->kernels.addAlpha(line + 1, alpha, w) : 0;
  AddAlphaScalar(line + 1, alpha, w, layout, done);
}

void SqueezeLine(uint8_t* line, PngProc* p) {
  const uint64_t n = uint64_t{p->imageWidth} * ((p->colourType & 3) == 2 ? 3 : 1);
  const uint64_t done = p->kernels.squeeze != nullptr ? p->kernels.squeeze(line + 1, n) : 0;
  SqueezeScalar(line + 1, n, done);
}

void PadLine(uint8_t* line, PngProc* p) {
  const uint32_t m = p->imageWidth / 4 + (p->imageWidth % 4 != 0 ? 1 : 0);
  const bool palette = p->colourType == 3;
  // Source bytes line[1..left] are still to widen after the vector kernel.
  const uint32_t left = p->kernels.pad != nullptr ? p->kernels.pad(line, m) : m;
  PadScalar(line, left, palette);
}
