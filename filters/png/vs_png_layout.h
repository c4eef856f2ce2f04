// vs_png_layout.h - what the host receives for each PNG layout and how a
// line is converted for it: one row per (colour type, bit depth) pair that
// PNG defines, made from the public header's VW_PNG_LAYOUTS (what a host
// receives) with the conversions that follow from it. Open, section start,
// line geometry and the read loop take their answers from here.
// Header-only and self-contained: constant data, no state.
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

// The public columns come from the public header's table; the conversions
// follow from them: an alpha layout splits its alpha samples out, 16-bit
// samples are squeezed to their high byte, 2-bit samples are widened.
#define VS_PNG_LAYOUT_ROW(type, depth, fileBits, deliveredBits, imageType, alphaFlags, alphaCode) \
  {type,       depth,     fileBits,         deliveredBits, imageType,                             \
   alphaFlags, alphaCode, (alphaCode) != 0, (depth) == 16, (depth) == 2},
inline constexpr PngLayout kPngLayouts[] = {VW_PNG_LAYOUTS(VS_PNG_LAYOUT_ROW)};
#undef VS_PNG_LAYOUT_ROW

// The row for a pair, or null when PNG does not define it.
constexpr const PngLayout* FindPngLayout(uint8_t colourType, uint8_t bitDepth) {
  for (const PngLayout& l : kPngLayouts) {
    if (l.colourType == colourType && l.bitDepth == bitDepth) return &l;
  }
  return nullptr;
}

#endif  // VS_PNG_LAYOUT_H
