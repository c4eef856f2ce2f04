// png_header.cpp - see png_header.h.
#include "png_header.h"

#include <cstring>

namespace bench {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

uint32_t Be32(const uint8_t* p) {
  // Each byte is widened before its shift, because a plain byte would be promoted to signed int
  // and 0x80 << 24 would not fit. The bytes 00 00 01 2C give 300.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

bool DepthAllowed(uint32_t colourType, uint32_t depth) {
  switch (colourType) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    // Palette indices stop at 8 bits, so colour type 3 with depth 16 is refused.
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

// Bytes of one row of `pixels` pixels, filter byte excluded.
bool RowBytes(const PngHeader& header, uint64_t pixels, uint64_t* bytes) {
  const uint64_t bitsPerPixel = uint64_t{ChannelCount(header.colourType)} * header.bitDepth;
  uint64_t bits = 0;
  // On overflow `*bytes` stays untouched. Otherwise the bits round up to whole bytes: 11 pixels of
  // 1 bit take 2 bytes. Adding the remainder separately avoids the overflow that bits + 7 could
  // cause.
  if (__builtin_mul_overflow(pixels, bitsPerPixel, &bits)) return false;
  *bytes = bits / 8 + (bits % 8 != 0 ? 1 : 0);
  return true;
}

}  // namespace

bool ReadPngHeader(const uint8_t* data, size_t size, PngHeader* header, std::string* error) {
  // The 29 bytes are the signature, the chunk's length and type, and 13 field bytes. Checked
  // first, they keep every later read in bounds, up to fields[12] at offset 28. `*header` is
  // written only once all checks pass.
  if (size < 8 + 8 + 13 || std::memcmp(data, kSignature, 8) != 0) {
    *error = "not a PNG file (no signature)";
    return false;
  }
  const uint8_t* chunk = data + 8;
  if (Be32(chunk) != 13 || std::memcmp(chunk + 4, "IHDR", 4) != 0) {
    *error = "the first chunk is not a 13-byte IHDR";
    return false;
  }
  const uint8_t* fields = chunk + 8;
  PngHeader h;
  h.width = Be32(fields);
  h.height = Be32(fields + 4);
  h.bitDepth = fields[8];
  h.colourType = fields[9];
  h.interlace = fields[12];
  if (h.width == 0 || h.height == 0 || h.width > 0x7FFFFFFFu || h.height > 0x7FFFFFFFu) {
    *error = "width or height out of range";
    return false;
  }
  if (!DepthAllowed(h.colourType, h.bitDepth)) {
    *error = "colour type " + std::to_string(h.colourType) + " with bit depth " +
             std::to_string(h.bitDepth) + " is not defined";
    return false;
  }
  if (fields[10] != 0 || fields[11] != 0 || h.interlace > 1) {
    *error = "compression, filter or interlace method not defined";
    return false;
  }
  *header = h;
  return true;
}

uint32_t ChannelCount(uint32_t colourType) {
  switch (colourType) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}

// The order of the tests decides: a 32 x 32 interlaced file is tiny, 16-bit grey is 16bit, and a
// 4-bit palette is lowbit.
const char* GroupOf(const PngHeader& h) {
  // Files of at most 64 x 64 pixels, interlaced or not: the set-up dominates.
  if (h.width <= 64 && h.height <= 64) return "tiny";
  if (h.interlace == 1) return "interlaced";
  if (h.bitDepth == 16) return "16bit";
  if (h.bitDepth < 8) return "lowbit";
  // From here on the depth is 8 for any header that ReadPngHeader accepted, so only the colour
  // type is left to tell apart.
  if (h.colourType == 3) return "palette";
  if (h.colourType == 0 || h.colourType == 4) return "grey";
  if (h.colourType == 6) return "rgba8";
  return "rgb8";
}

const std::vector<std::string>& GroupOrder() {
  // Built on the first call and kept, so the returned reference stays valid. The names must match
  // the strings GroupOf returns.
  static const std::vector<std::string> order = {"rgb8",  "rgba8",  "palette",    "grey",
                                                 "16bit", "lowbit", "interlaced", "tiny"};
  return order;
}

std::string DescribeLayout(const PngHeader& h) {
  std::string name;
  switch (h.colourType) {
    case 0: name = "grey"; break;
    case 2: name = "RGB"; break;
    case 3: name = "pal"; break;
    case 4: name = "greyA"; break;
    default: name = "RGBA"; break;
  }
  name += std::to_string(h.bitDepth);
  if (h.interlace == 1) name += " i";
  return name;
}

bool JoinIdat(const uint8_t* data, size_t size, std::vector<uint8_t>* idat, std::string* error) {
  idat->clear();
  // Skips the 8 signature bytes without checking them; ReadPngHeader does that.
  size_t pos = 8;
  bool seen = false;
  while (pos + 12 <= size) {
    const uint32_t length = Be32(data + pos);
    const uint8_t* type = data + pos + 4;
    // The loop condition guarantees that this subtraction cannot wrap. The 12 bytes are length,
    // type and CRC, so a length that passes also keeps the next `pos` within `size`.
    if (length > size - pos - 12) {
      *error = "a chunk runs past the end of the file";
      return false;
    }
    if (std::memcmp(type, "IDAT", 4) == 0) {
      idat->insert(idat->end(), data + pos + 8, data + pos + 8 + length);
      // Set even for an IDAT chunk of length 0, so success can come with an empty `idat`.
      seen = true;
    } else if (seen) {
      break;  // the IDAT chunks are consecutive; the image data ends here
    }
    if (std::memcmp(type, "IEND", 4) == 0) break;
    pos += 12 + size_t{length};
  }
  if (!seen) {
    *error = "no IDAT chunk";
    return false;
  }
  return true;
}

bool InflatedSize(const PngHeader& header, uint64_t* bytes) {
  struct Pass {
    uint32_t x0, y0, dx, dy;
  };
  static const Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  // An image without interlacing is treated as one pass that starts at 0, 0 with steps of 1, so
  // one loop serves both cases.
  static const Pass kWhole[1] = {{0, 0, 1, 1}};
  const Pass* passes = header.interlace == 1 ? kAdam7 : kWhole;
  const int passCount = header.interlace == 1 ? 7 : 1;
  uint64_t total = 0;
  for (int i = 0; i < passCount; ++i) {
    const Pass& p = passes[i];
    // The test also keeps the unsigned subtractions below from wrapping. At width 4 the second
    // pass has no columns, and without the skip its rows would still add a filter byte each.
    if (header.width <= p.x0 || header.height <= p.y0) continue;  // an empty pass has no rows
    // Rounds up, since a partly filled step still holds a pixel. An 8 x 8 image of 8-bit RGB has
    // 15 rows over its seven passes: 192 pixel bytes and 15 filter bytes make 207, against 200
    // without interlacing.
    const uint64_t columns = (uint64_t{header.width} - p.x0 + p.dx - 1) / p.dx;
    const uint64_t rows = (uint64_t{header.height} - p.y0 + p.dy - 1) / p.dy;
    uint64_t rowBytes = 0;
    uint64_t passBytes = 0;
    if (!RowBytes(header, columns, &rowBytes) || __builtin_mul_overflow(rows, rowBytes + 1, &passBytes) ||
        __builtin_add_overflow(total, passBytes, &total)) {
      return false;
    }
  }
  *bytes = total;
  return true;
}

}  // namespace bench
