// reference.h - what the host must receive for a PNG file, computed with
// libpng and never with the filter's own code.
//
// libpng reads the raw rows (Adam7 de-interlaced by libpng itself, no gamma,
// no expansion, CRC errors ignored, the signature bytes skipped unchecked);
// then the conversions that the filter promises are applied here:
//   - colour types 4 and 6: the alpha samples go to a separate buffer, one
//     byte per pixel (the high byte of a 16-bit alpha sample);
//   - 16-bit samples become their high byte;
//   - 2-bit samples are widened to 4 bits: grey v becomes 5v, a palette
//     index stays the same; the first pixel in the high nibble;
//   - 1-, 4- and 8-bit grey and palette lines stay as stored, RGB is three
//     bytes per pixel R, G, B;
//   - no gamma mapping, and tRNS never changes a pixel.
#ifndef VSPNG_TEST_REFERENCE_H
#define VSPNG_TEST_REFERENCE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libpng_rows.h"
#include "png_writer.h"
#include "vspng.h"

namespace vspng::test {

// With the colour chunks as libpng keeps them (PngColourChunks: hasGama,
// gama, hasChrm, chrm, hasSrgb, srgbIntent, hasIccp, iccName, iccProfile,
// hasSbit, sbit).
struct ExpectedImage : reference::PngColourChunks {
  // IHDR was read: the header fields below are valid.
  bool headerRead = false;
  // The whole image data was read: the lines below are valid.
  bool ok = false;
  std::string error;                  // libpng's message when not ok
  std::vector<std::string> warnings;  // libpng's warnings, for diagnostics

  // IHDR as stored.
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bitDepth = 0;
  uint8_t colourType = 0;
  uint8_t interlace = 0;

  // The bitmap header as the host must receive it.
  SoBitmapHeader header{};

  // PLTE entries, 3 bytes each (R, G, B), when the file has a PLTE chunk.
  bool hasPalette = false;
  Bytes palette;
  // For a palette image with tRNS: per palette entry, true when it is fully
  // transparent (alpha 0); entries without an alpha byte are opaque.
  bool hasPaletteTransparency = false;
  std::vector<bool> transparent;
  // The colour key as stored in the file (libpng's values), for diagnostics.
  bool hasColourKey = false;
  uint16_t keyGrey = 0, keyRed = 0, keyGreen = 0, keyBlue = 0;
  // pHYs as stored.
  bool hasPhys = false;
  uint32_t physX = 0, physY = 0;
  int physUnit = 0;

  // Delivered lines: height lines of lineBytes bytes. Bits after the last
  // pixel of a line are 0 here; `lastByteMask` selects the bits of the last
  // byte that hold pixels (0xFF when the line ends on a byte boundary).
  uint64_t lineBytes = 0;
  uint8_t lastByteMask = 0xFF;
  int32_t alphaCode = 0;  // 0, VW_ALPHA_CODE_GREY or VW_ALPHA_CODE_RGB
  Bytes pixels;
  Bytes alpha;  // height x width bytes when alphaCode != 0

  // libpng's raw rows before the conversions (PNG layout, de-interlaced).
  size_t rawRowBytes = 0;
  Bytes rawRows;

  const uint8_t* line(uint32_t y) const { return pixels.data() + y * lineBytes; }
};

ExpectedImage ReferenceDecode(const uint8_t* data, size_t size);
inline ExpectedImage ReferenceDecode(const Bytes& png) { return ReferenceDecode(png.data(), png.size()); }

// Bits per delivered pixel for a layout: 1, 4, 8 or 24 (0 when undefined).
uint32_t DeliveredBits(uint8_t colourType, uint8_t bitDepth);
// The delivered form of one raw PNG row (`width` pixels, PNG layout) and, for
// colour types 4 and 6, its alpha bytes; `line` gets ceil(width x bits / 8)
// bytes with the bits after the last pixel 0.
void ConvertRow(const uint8_t* raw, uint32_t width, uint8_t colourType, uint8_t bitDepth, Bytes& line,
                Bytes& alpha);

}  // namespace vspng::test

#endif  // VSPNG_TEST_REFERENCE_H
