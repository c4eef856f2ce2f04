// reference.cpp - libpng reference decode and the promised conversions.
#include "reference.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "delivered_form.h"

namespace vspng::test {

namespace {

struct Source {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

// Everything the libpng run produces; kept in memory reached through a
// reference so that nothing depends on locals across setjmp / longjmp.
struct Run {
  Source source;
  std::string error;
  std::vector<std::string> warnings;
  std::vector<png_bytep> rowPointers;
  Bytes rows;
  size_t rowBytes = 0;
};

void ReadFromMemory(png_structp png, png_bytep out, size_t length) {
  auto* run = static_cast<Run*>(png_get_io_ptr(png));
  Source& s = run->source;
  if (length > s.size - s.pos) {
    png_error(png, "read past the end of the file");
  }
  std::memcpy(out, s.data + s.pos, length);
  s.pos += length;
}

void OnError(png_structp png, png_const_charp message) {
  auto* run = static_cast<Run*>(png_get_error_ptr(png));
  run->error = message != nullptr ? message : "libpng error";
  png_longjmp(png, 1);
}

void OnWarning(png_structp png, png_const_charp message) {
  auto* run = static_cast<Run*>(png_get_error_ptr(png));
  run->warnings.emplace_back(message != nullptr ? message : "libpng warning");
}

// Reads the info and, when it can, the rows; true when the rows were read.
// Whatever libpng stored in `info` before a failure stays readable.
bool RunLibpng(png_structp png, png_infop info, Run& run) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &run, ReadFromMemory);
  png_set_sig_bytes(png, 8);  // the signature is not verified, so not by the reference either
  png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
  png_set_benign_errors(png, 1);
  png_read_info(png, info);
  if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  const uint32_t height = png_get_image_height(png, info);
  if (rowBytes != 0 && height > std::numeric_limits<size_t>::max() / rowBytes) {
    png_error(png, "image too large for the reference");
  }
  run.rowBytes = rowBytes;
  run.rows.assign(rowBytes * height, 0);
  run.rowPointers.resize(height);
  for (uint32_t y = 0; y < height; ++y) run.rowPointers[y] = run.rows.data() + size_t{y} * rowBytes;
  png_read_image(png, run.rowPointers.data());
  return true;
}

// The chunk values libpng keeps in `info`.
struct Facts {
  bool ihdr = false;
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colourType = 0, interlace = 0;
  bool plte = false;
  std::vector<png_color> palette;
  bool trns = false;
  Bytes transAlpha;
  bool hasTransColour = false;
  png_color_16 transColour{};
  bool phys = false;
  png_uint_32 resX = 0, resY = 0;
  int unit = 0;
};

// The colour chunks libpng keeps in `info`, into `e`.
bool ReadColour(png_structp png, png_infop info, ExpectedImage& e) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_fixed_point gama = 0;
  if (png_get_gAMA_fixed(png, info, &gama) != 0) {
    e.hasGama = true;
    e.gama = gama;
  }
  png_fixed_point c[8] = {};
  if (png_get_cHRM_fixed(png, info, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]) != 0) {
    e.hasChrm = true;
    std::copy(c, c + 8, e.chrm.begin());
  }
  int intent = 0;
  if (png_get_sRGB(png, info, &intent) != 0) {
    e.hasSrgb = true;
    e.srgbIntent = intent;
  }
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profileSize = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profileSize) != 0) {
    e.hasIccp = true;
    e.iccName = name != nullptr ? name : "";
    e.iccProfile.assign(profile, profile + profileSize);
  }
  png_color_8p bits = nullptr;
  if (png_get_sBIT(png, info, &bits) != 0 && bits != nullptr) {
    e.hasSbit = true;
    e.sbit = {bits->red, bits->green, bits->blue, bits->gray, bits->alpha};
  }
  return true;
}

// libpng's getters check what they hand out (png_get_IHDR raises an error for
// an IHDR it rejected), so they run under their own setjmp.
bool ReadFacts(png_structp png, png_infop info, Facts& f) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colourType = 0, interlace = 0;
  if (png_get_IHDR(png, info, &width, &height, &bitDepth, &colourType, &interlace, nullptr, nullptr) == 0) {
    return true;
  }
  f.ihdr = true;
  f.width = width;
  f.height = height;
  f.bitDepth = bitDepth;
  f.colourType = colourType;
  f.interlace = interlace;
  png_colorp palette = nullptr;
  int paletteCount = 0;
  if (png_get_PLTE(png, info, &palette, &paletteCount) != 0) {
    f.plte = true;
    f.palette.assign(palette, palette + paletteCount);
  }
  png_bytep transAlpha = nullptr;
  int transCount = 0;
  png_color_16p transColour = nullptr;
  if (png_get_tRNS(png, info, &transAlpha, &transCount, &transColour) != 0) {
    f.trns = true;
    if (transAlpha != nullptr && transCount > 0) f.transAlpha.assign(transAlpha, transAlpha + transCount);
    if (transColour != nullptr) {
      f.hasTransColour = true;
      f.transColour = *transColour;
    }
  }
  png_uint_32 resX = 0, resY = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &resX, &resY, &unit) != 0) {
    f.phys = true;
    f.resX = resX;
    f.resY = resY;
    f.unit = unit;
  }
  return true;
}

}  // namespace

uint32_t DeliveredBits(uint8_t colourType, uint8_t bitDepth) {
  return reference::DeliveredBits(colourType, bitDepth);
}

void ConvertRow(const uint8_t* raw, uint32_t width, uint8_t colourType, uint8_t bitDepth, Bytes& line,
                Bytes& alpha) {
  if (DeliveredBits(colourType, bitDepth) == 0) {
    throw std::invalid_argument("reference: colour type / bit depth not defined by PNG");
  }
  line.assign(reference::DeliveredLineBytes(width, colourType, bitDepth), 0);
  alpha.clear();
  if ((colourType & 4) != 0) alpha.assign(width, 0);
  reference::ConvertRow(raw, width, colourType, bitDepth, line.data(), alpha.data());
}

ExpectedImage ReferenceDecode(const uint8_t* data, size_t size) {
  ExpectedImage e;
  if (size < 8) {
    e.error = "fewer than 8 bytes";
    return e;
  }
  Run run;
  run.source = Source{data, size, 8};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &run, OnError, OnWarning);
  if (png == nullptr) throw std::runtime_error("reference: png_create_read_struct failed");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    throw std::runtime_error("reference: png_create_info_struct failed");
  }
  e.ok = RunLibpng(png, info, run);
  e.error = run.error;
  e.warnings = run.warnings;

  // What libpng learned from the chunks before the image data, also when it
  // failed later (a file without IDAT, for instance).
  Facts facts;
  ReadFacts(png, info, facts);
  ReadColour(png, info, e);
  if (facts.ihdr) {
    e.headerRead = true;
    e.width = facts.width;
    e.height = facts.height;
    e.bitDepth = static_cast<uint8_t>(facts.bitDepth);
    e.colourType = static_cast<uint8_t>(facts.colourType);
    e.interlace = static_cast<uint8_t>(facts.interlace);
  }
  if (facts.plte) {
    e.hasPalette = true;
    for (const png_color& c : facts.palette) {
      e.palette.push_back(c.red);
      e.palette.push_back(c.green);
      e.palette.push_back(c.blue);
    }
  }
  const bool hasTrns = facts.trns;
  const size_t paletteCount = facts.palette.size();
  if (facts.phys) {
    e.hasPhys = true;
    e.physX = facts.resX;
    e.physY = facts.resY;
    e.physUnit = facts.unit;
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
      e.transparent.assign(paletteCount, false);
      for (size_t i = 0; i < paletteCount && i < facts.transAlpha.size(); ++i) {
        e.transparent[i] = facts.transAlpha[i] == 0;
      }
    } else if (hasTrns && (e.colourType == 0 || e.colourType == 2) && facts.hasTransColour) {
      h.transparencyFlags = VW_TRANS_COLOUR_KEY;
      e.hasColourKey = true;
      e.keyGrey = facts.transColour.gray;
      e.keyRed = facts.transColour.red;
      e.keyGreen = facts.transColour.green;
      e.keyBlue = facts.transColour.blue;
      // The key in the form the lines are delivered in.
      if (e.colourType == 0) {
        if (e.bitDepth == 16) {
          h.transparentValue = e.keyGrey >> 8;
        } else if (e.bitDepth == 2) {
          h.transparentValue = uint32_t{e.keyGrey} * 5;
        } else {
          h.transparentValue = e.keyGrey;
        }
      } else if (e.bitDepth == 16) {
        h.transparentValue =
            uint32_t{e.keyRed} >> 8 | (uint32_t{e.keyGreen} >> 8) << 8 | (uint32_t{e.keyBlue} >> 8) << 16;
      } else {
        h.transparentValue = (uint32_t{e.keyRed} & 0xFF) | (uint32_t{e.keyGreen} & 0xFF) << 8 |
                             (uint32_t{e.keyBlue} & 0xFF) << 16;
      }
    }
    const uint64_t bits = uint64_t{e.width} * h.bitsPerPixel;
    e.lineBytes = (bits + 7) / 8;
    e.lastByteMask = bits % 8 == 0 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits % 8));
  }

  if (e.ok && !e.headerRead) {
    e.ok = false;
    e.error = "libpng read rows without an IHDR";
  }
  if (e.ok && (DeliveredBits(e.colourType, e.bitDepth) == 0 ||
               run.rowBytes != PngRowBytes(e.width, e.colourType, e.bitDepth))) {
    e.ok = false;
    e.error = "libpng's rows do not have the PNG layout of the IHDR";
  }
  if (e.ok) {
    e.rawRowBytes = run.rowBytes;
    e.rawRows = std::move(run.rows);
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
  png_destroy_read_struct(&png, &info, nullptr);
  return e;
}

}  // namespace vspng::test
