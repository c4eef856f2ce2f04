// vs_png_layout.h - what the host receives for each PNG layout: one row per
// (colour type, bit depth) pair that PNG defines. Open, section start, line
// geometry and the read loop take their answers from here, and so does a host
// that must know the delivered form of a file before its bitmap header
// arrives (the host layer's limits). Header-only and self-contained: constant
// data, no state.
#ifndef VS_PNG_LAYOUT_H
#define VS_PNG_LAYOUT_H

#include <cstdint>

#include "vspng.h"

struct PngLayout {
  uint8_t colourType;
  uint8_t bitDepth;
  uint8_t fileBits;       // bits of one pixel in the file (all channels)
  uint8_t deliveredBits;  // bits of one pixel of a delivered line: the header's bitsPerPixel
  uint32_t imageType;     // the header's imageType (VW_IMAGE_*)
  uint32_t alphaFlags;    // the header's transparencyFlags for an alpha layout, else 0
  int32_t alphaCode;      // the code handed with SoDeliverLineAlpha; 0: lines go to SoDeliverLine
  // The conversions of a line, in this order.
  bool splitAlpha;  // AddAlphaChannel: alpha samples out into their own buffer
  bool squeeze16;   // SqueezeLine: 16-bit samples to their high byte
  bool pad2;        // PadLine: 2-bit samples widened to 4 bits (the line buffer holds twice the row)

  // Copy mode: a conversion rewrites the line in place, so the row is copied
  // into the previous row first. Hand-over mode otherwise: the line's buffer
  // becomes the previous row.
  constexpr bool copyMode() const { return splitAlpha || squeeze16 || pad2; }
  // How many times the row's bytes the line buffer must hold.
  constexpr uint32_t lineScale() const { return pad2 ? 2 : 1; }
};

inline constexpr PngLayout kPngLayouts[] = {
    // colour type, bit depth, file bits, delivered bits, image type, alpha flags, alpha code,
    // split alpha, squeeze 16, pad 2
    {0, 1, 1, 1, VW_IMAGE_BILEVEL, 0, 0, false, false, false},
    {0, 2, 2, 4, VW_IMAGE_GREY, 0, 0, false, false, true},
    {0, 4, 4, 4, VW_IMAGE_GREY, 0, 0, false, false, false},
    {0, 8, 8, 8, VW_IMAGE_GREY, 0, 0, false, false, false},
    {0, 16, 16, 8, VW_IMAGE_GREY, 0, 0, false, true, false},
    {2, 8, 24, 24, VW_IMAGE_RGB, 0, 0, false, false, false},
    {2, 16, 48, 24, VW_IMAGE_RGB, 0, 0, false, true, false},
    {3, 1, 1, 1, VW_IMAGE_PALETTE, 0, 0, false, false, false},
    {3, 2, 2, 4, VW_IMAGE_PALETTE, 0, 0, false, false, true},
    {3, 4, 4, 4, VW_IMAGE_PALETTE, 0, 0, false, false, false},
    {3, 8, 8, 8, VW_IMAGE_PALETTE, 0, 0, false, false, false},
    {4, 8, 16, 8, VW_IMAGE_GREY, VW_TRANS_ALPHA_GREY, VW_ALPHA_CODE_GREY, true, false, false},
    {4, 16, 32, 8, VW_IMAGE_GREY, VW_TRANS_ALPHA_GREY, VW_ALPHA_CODE_GREY, true, true, false},
    {6, 8, 32, 24, VW_IMAGE_RGB, VW_TRANS_ALPHA_RGB, VW_ALPHA_CODE_RGB, true, false, false},
    {6, 16, 64, 24, VW_IMAGE_RGB, VW_TRANS_ALPHA_RGB, VW_ALPHA_CODE_RGB, true, true, false},
};

// The row for a pair, or null when PNG does not define it.
constexpr const PngLayout* FindPngLayout(uint8_t colourType, uint8_t bitDepth) {
  for (const PngLayout& l : kPngLayouts) {
    if (l.colourType == colourType && l.bitDepth == bitDepth) return &l;
  }
  return nullptr;
}

#endif  // VS_PNG_LAYOUT_H
