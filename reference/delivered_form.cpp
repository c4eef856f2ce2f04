// The delivered form of a PNG row.
#include "delivered_form.h"

#include <cstring>

namespace vspng::reference {

// Turns one raw PNG row into the packed line and separate alpha bytes a host receives. ConvertRow
// asks DeliveredBits first, which returns 0 through LayoutDefined for an undefined pair, so such a
// pair is refused before any write. Rows below 8 bits are then repacked bit by bit, and the others
// copied byte by byte.
uint32_t Channels(uint8_t colourType) {
  switch (colourType) {
    case 0:
    case 3: return 1;
    case 4: return 2;
    case 2: return 3;
    case 6: return 4;
    default: return 0;
  }
}

bool LayoutDefined(uint8_t colourType, uint8_t bitDepth) {
  switch (colourType) {
    case 0: return bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8 || bitDepth == 16;
    case 3: return bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8;
    case 2:
    case 4:
    case 6: return bitDepth == 8 || bitDepth == 16;
    default: return false;
  }
}

uint32_t DeliveredBits(uint8_t colourType, uint8_t bitDepth) {
  if (!LayoutDefined(colourType, bitDepth)) return 0;
  switch (colourType) {
    case 0:
    case 3:
      if (bitDepth == 2) return 4;
      if (bitDepth == 16) return 8;
      return bitDepth;
    case 4: return 8;
    default: return 24;  // 2 and 6
  }
}

size_t DeliveredLineBytes(uint32_t width, uint8_t colourType, uint8_t bitDepth) {
  // Rounds up to whole bytes: 3 pixels of 2-bit grey take 4 bits each, so (12 + 7) / 8 = 2.
  return (size_t{width} * DeliveredBits(colourType, bitDepth) + 7) / 8;
}

bool ConvertRow(const uint8_t* raw, uint32_t width, uint8_t colourType, uint8_t bitDepth, uint8_t* line,
                uint8_t* alpha) {
  const uint32_t bits = DeliveredBits(colourType, bitDepth);
  if (bits == 0) return false;
  // The packed path ORs its pixels in, so the line must start out as zeros.
  std::memset(line, 0, DeliveredLineBytes(width, colourType, bitDepth));
  if (bitDepth < 8) {
    const unsigned mask = (1u << bitDepth) - 1;
    for (uint32_t x = 0; x < width; ++x) {
      const size_t bit = size_t{x} * bitDepth;
      // The leftmost pixel sits in the highest bits: at depth 2, x = 5 gives bit 10, hence byte 1
      // shifted right by 4.
      const unsigned v = (raw[bit / 8] >> (8 - bitDepth - bit % 8)) & mask;
      unsigned out = v;
      unsigned outBits = bitDepth;
      if (bitDepth == 2) {
        out = colourType == 3 ? v : v * 5;  // grey 0, 1, 2, 3 -> 0, 5, 10, 15; indices stay
        outBits = 4;
      }
      const size_t obit = size_t{x} * outBits;
      line[obit / 8] |= static_cast<uint8_t>(out << (8 - outBits - obit % 8));
    }
    return true;
  }
  const size_t sampleBytes = bitDepth / 8;
  const uint32_t channels = Channels(colourType);
  // Among the defined colour types, only 4 and 6 have this bit set.
  const bool hasAlpha = (colourType & 4) != 0;
  const uint32_t colourChannels = hasAlpha ? channels - 1 : channels;
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* px = raw + size_t{x} * channels * sampleBytes;
    for (uint32_t c = 0; c < colourChannels; ++c) {
      line[size_t{x} * colourChannels + c] = px[c * sampleBytes];  // the high byte of a 16-bit sample
    }
    // Alpha follows the colour samples: in 16-bit RGBA its high byte is px[6] of 8.
    if (hasAlpha) alpha[x] = px[colourChannels * sampleBytes];
  }
  return true;
}

}  // namespace vspng::reference
