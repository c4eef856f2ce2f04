// Pixel conversions, in place on one output line (byte 0 is the filter-type
// position and is left alone): alpha taken out, 16-bit samples to their high
// byte, 2-bit samples widened to 4 bits.
#include "vs_png_internal.h"

void AddAlphaChannel(uint8_t* line, uint8_t* alpha, PngProc* p) {
  const uint32_t w = p->imageWidth;
  const bool rgb = (p->colourType & 3) == 2;
  uint8_t* out = line + 1;
  const uint8_t* in = line + 1;
  if (p->bitDepth == 16) {
    if (rgb) {
      for (uint32_t k = 0; k < w; ++k, in += 8, out += 6) {
        const uint8_t a = in[6];
        for (int i = 0; i < 6; ++i) out[i] = in[i];
        alpha[k] = a;
      }
    } else {
      for (uint32_t k = 0; k < w; ++k, in += 4, out += 2) {
        const uint8_t a = in[2];
        out[0] = in[0];
        out[1] = in[1];
        alpha[k] = a;
      }
    }
  } else if (rgb) {
    for (uint32_t k = 0; k < w; ++k, in += 4, out += 3) {
      const uint8_t r = in[0], g = in[1], b = in[2], a = in[3];
      out[0] = r;
      out[1] = g;
      out[2] = b;
      alpha[k] = a;
    }
  } else {
    for (uint32_t k = 0; k < w; ++k, in += 2) {
      const uint8_t y = in[0], a = in[1];
      out[k] = y;
      alpha[k] = a;
    }
  }
}

void SqueezeLine(uint8_t* line, PngProc* p) {
  const uint64_t n = uint64_t{p->imageWidth} * ((p->colourType & 3) == 2 ? 3 : 1);
  uint8_t* s = line + 1;
  for (uint64_t i = 1; i < n; ++i) s[i] = s[2 * i];
}

void PadLine(uint8_t* line, PngProc* p) {
  const uint32_t m = p->imageWidth / 4 + (p->imageWidth % 4 != 0 ? 1 : 0);
  const bool palette = p->colourType == 3;
  // From the last byte back, so that nothing is overwritten before it is read.
  for (uint32_t j = m; j >= 1; --j) {
    const uint32_t s = line[j];
    uint32_t hi, lo;
    if (palette) {
      hi = ((s & 0xC0) >> 2) | ((s & 0x30) >> 4);
      lo = ((s & 0x0C) << 2) | (s & 0x03);
    } else {  // grey: the two bits repeated, v becomes 5v
      hi = (s & 0xC0) | ((s & 0xC0) >> 2) | ((s & 0x30) >> 2) | ((s & 0x30) >> 4);
      lo = ((s & 0x0C) << 4) | ((s & 0x0C) << 2) | ((s & 0x03) << 2) | (s & 0x03);
    }
    line[2 * j - 1] = static_cast<uint8_t>(hi);
    line[2 * j] = static_cast<uint8_t>(lo);
  }
}
