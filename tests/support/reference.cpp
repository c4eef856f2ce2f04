// reference.cpp - libpng reference decode and the promised conversions.
#include "reference.h"

#include <stdexcept>

#include "delivered_form.h"
#include "libpng_rows.h"

namespace vspng::test {

// Builds the expected result for one PNG in a single ExpectedImage, filled in stages.
// ReferenceDecode first collects the raw rows, then takes the chunk data, derives the host header
// from it, and last converts the rows one by one through ConvertRow. The header is derived before
// the rows because the line size and the alpha code steer the conversion. A failed decode still
// returns whatever the chunks gave, so callers check headerRead and ok separately.
uint32_t DeliveredBits(uint8_t colourType, uint8_t bitDepth) {
  return reference::DeliveredBits(colourType, bitDepth);
}

void ConvertRow(const uint8_t* raw, uint32_t width, uint8_t colourType, uint8_t bitDepth, Bytes& line,
                Bytes& alpha) {
  // An undefined layout throws before either output buffer is touched.
  if (DeliveredBits(colourType, bitDepth) == 0) {
    throw std::invalid_argument("reference: colour type / bit depth not defined by PNG");
  }
  line.assign(reference::DeliveredLineBytes(width, colourType, bitDepth), 0);
  alpha.clear();
  // Bit 4 is set in colour types 4 and 6. For the others alpha stays empty, so the caller's append
  // adds nothing.
  if ((colourType & 4) != 0) alpha.assign(width, 0);
  reference::ConvertRow(raw, width, colourType, bitDepth, line.data(), alpha.data());
}

ExpectedImage ReferenceDecode(const uint8_t* data, size_t size) {
  ExpectedImage e;
  // The raw rows (Adam7 de-interlaced by libpng itself, no gamma, no
  // expansion), CRC errors ignored, the signature unchecked; libpng's own
  // limits, its benign errors as warnings, and its warnings kept.
  reference::PngReadSettings settings;
  settings.benignErrorsAsWarnings = true;
  settings.largeLimits = false;
  settings.keepWarnings = true;
  reference::MemoryPngInput input(data, size);
  reference::PngRowReader reader(input, settings);
  Bytes rows;
  if (reader.Start()) {
    while (const uint8_t* row = reader.NextRow()) rows.insert(rows.end(), row, row + reader.rowBytes());
  }
  // NextRow ends the loop with null on a failure as well as after the last row, so failed() has to
  // be asked afterwards. The checks below can still turn ok to false.
  e.ok = !reader.failed();
  e.error = reader.error();
  e.warnings = reader.warnings();

  // What libpng learned from the chunks before the image data, also when it
  // failed later (a file without IDAT, for instance).
  const reference::PngChunks chunks = reader.Chunks();
  // Assigns just the base part of the result; the fields of ExpectedImage itself are untouched.
  static_cast<reference::PngColourChunks&>(e) = chunks.colour;
  if (chunks.hasIhdr) {
    e.headerRead = true;
    e.width = chunks.ihdr.width;
    e.height = chunks.ihdr.height;
    e.bitDepth = chunks.ihdr.bitDepth;
    e.colourType = chunks.ihdr.colourType;
    e.interlace = chunks.ihdr.interlace;
  }
  if (chunks.hasPalette) {
    e.hasPalette = true;
    e.palette = chunks.palette;
  }
  const bool hasTrns = chunks.hasTrns;
  const size_t paletteCount = chunks.palette.size() / 3;
  if (chunks.hasPhys) {
    e.hasPhys = true;
    e.physX = chunks.physX;
    e.physY = chunks.physY;
    e.physUnit = chunks.physUnit;
  }

  if (e.headerRead) {
    SoBitmapHeader& h = e.header;
    h.headerSize = 52;
    h.width = h.tileWidth = e.width;
    h.height = e.height;
    h.tileHeight = 1;
    h.planeCount = 1;
    h.bitsPerPixel = DeliveredBits(e.colourType, e.bitDepth);
    h.xResolution = h.yResolution = 72;
    if (e.hasPhys) {
      h.xResolution = e.physX;
      h.yResolution = e.physY;
      if (e.physUnit != 0) {  // pixels per metre to dots per inch, truncating
        // The product is taken in 64 bits because a large pHYs value times 254 overflows 32. For
        // example 3780 per metre gives 960120 / 10000 = 96.
        h.xResolution = static_cast<uint32_t>(uint64_t{e.physX} * 254 / 10000);
        h.yResolution = static_cast<uint32_t>(uint64_t{e.physY} * 254 / 10000);
      }
    }
    switch (e.colourType) {
      case 0: h.imageType = e.bitDepth == 1 ? VW_IMAGE_BILEVEL : VW_IMAGE_GREY; break;
      case 2: h.imageType = VW_IMAGE_RGB; break;
      case 3: h.imageType = VW_IMAGE_PALETTE; break;
      case 4:
        h.imageType = VW_IMAGE_GREY;
        h.transparencyFlags = VW_TRANS_ALPHA_GREY;
        e.alphaCode = VW_ALPHA_CODE_GREY;
        break;
      case 6:
        h.imageType = VW_IMAGE_RGB;
        h.transparencyFlags = VW_TRANS_ALPHA_RGB;
        e.alphaCode = VW_ALPHA_CODE_RGB;
        break;
      default: break;
    }
    if (hasTrns && e.colourType == 3) {
      h.transparencyFlags = VW_TRANS_PALETTE;
      e.hasPaletteTransparency = true;
      // Entries start as not transparent, which covers a tRNS shorter than the palette. Alphas
      // 255, 128, 0 with four palette entries mark the third alone: 128 counts as not transparent.
      e.transparent.assign(paletteCount, false);
      for (size_t i = 0; i < paletteCount && i < chunks.transAlpha.size(); ++i) {
        e.transparent[i] = chunks.transAlpha[i] == 0;
      }
    } else if (hasTrns && (e.colourType == 0 || e.colourType == 2) && chunks.hasTransColour) {
      h.transparencyFlags = VW_TRANS_COLOUR_KEY;
      e.hasColourKey = true;
      e.keyGrey = chunks.transGrey;
      e.keyRed = chunks.transRed;
      e.keyGreen = chunks.transGreen;
      e.keyBlue = chunks.transBlue;
      // The key in the form the lines are delivered in.
      if (e.colourType == 0) {
        if (e.bitDepth == 16) {
          h.transparentValue = e.keyGrey >> 8;
        } else if (e.bitDepth == 2) {
          // The key follows the widening of the samples: grey 2 is delivered as 10, so the key
          // must be 10 too.
          h.transparentValue = uint32_t{e.keyGrey} * 5;
        } else {
          h.transparentValue = e.keyGrey;
        }
      } else if (e.bitDepth == 16) {
        // Red lands in the lowest byte. Keys 0x1234, 0x5678, 0x9ABC give 0x9A5612.
        h.transparentValue =
            uint32_t{e.keyRed} >> 8 | (uint32_t{e.keyGreen} >> 8) << 8 | (uint32_t{e.keyBlue} >> 8) << 16;
      } else {
        h.transparentValue = (uint32_t{e.keyRed} & 0xFF) | (uint32_t{e.keyGreen} & 0xFF) << 8 |
                             (uint32_t{e.keyBlue} & 0xFF) << 16;
      }
    }
    const uint64_t bits = uint64_t{e.width} * h.bitsPerPixel;
    e.lineBytes = (bits + 7) / 8;
    // Pixels fill a byte from its high end. Five pixels of 4 bits make 20 bits: 3 bytes, with mask
    // 0xF0 for the last.
    e.lastByteMask = bits % 8 == 0 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits % 8));
  }

  if (e.ok && !e.headerRead) {
    e.ok = false;
    e.error = "libpng read rows without an IHDR";
  }
  // Keeps ConvertRow from throwing below, and makes sure the raw rows have the stride it expects.
  if (e.ok && (DeliveredBits(e.colourType, e.bitDepth) == 0 ||
               reader.rowBytes() != PngRowBytes(e.width, e.colourType, e.bitDepth))) {
    e.ok = false;
    e.error = "libpng's rows do not have the PNG layout of the IHDR";
  }
  if (e.ok) {
    e.rawRowBytes = reader.rowBytes();
    // Raw rows are handed over on success alone; after a failure the partial rows are dropped.
    e.rawRows = std::move(rows);
    e.pixels.reserve(e.lineBytes * e.height);
    if (e.alphaCode != 0) e.alpha.reserve(size_t{e.width} * e.height);
    Bytes line, alpha;
    for (uint32_t y = 0; y < e.height; ++y) {
      ConvertRow(e.rawRows.data() + size_t{y} * e.rawRowBytes, e.width, e.colourType, e.bitDepth, line,
                 alpha);
      e.pixels.insert(e.pixels.end(), line.begin(), line.end());
      e.alpha.insert(e.alpha.end(), alpha.begin(), alpha.end());
    }
  }
  return e;
}

}  // namespace vspng::test
