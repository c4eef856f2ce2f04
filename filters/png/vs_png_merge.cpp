// vs_png_merge.cpp - the merge of interlaced pass rows into the output line:
// the rows of the passes that contribute to a line (CollectLine), each
// placed at its columns (CopyLine).
//
// The scalar routines below are the reference (level 0); above it the
// whole source bytes of sub-byte pixels are spread by table, and the vector
// kernels of x86/merge_x86.cpp, taken from the file's kernel table, merge
// the leading part of a row they can do in whole blocks. Every level leaves
// the same bytes in the line.
#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

#include "vs_png_internal.h"

namespace {

// Places pixels k, k + 1, ... of a pass row of sub-byte pixels at columns
// first + k * step, ... while the column is below width, ORed into dest.
// Pixels are packed from the most significant bit of each byte down.
void MergeSubBytePixels(uint8_t* dest, const uint8_t* src, uint32_t bits, uint32_t first, uint32_t step,
                        uint32_t width, uint32_t k) {
  uint32_t x = first + k * step;
  switch (bits) {
    case 1:
      for (; x < width; ++k, x += step) {
        const uint32_t bit = (src[k >> 3] >> (7 - (k & 7))) & 1;
        dest[x >> 3] |= static_cast<uint8_t>(bit << (7 - (x & 7)));
      }
      break;
    case 2:
      for (; x < width; ++k, x += step) {
        const uint32_t v = (src[k >> 2] >> (6 - 2 * (k & 3))) & 3;
        dest[x >> 2] |= static_cast<uint8_t>(v << (6 - 2 * (x & 3)));
      }
      break;
    default:  // 4
      for (; x < width; ++k, x += step) {
        const uint32_t v = (src[k >> 1] >> (4 - 4 * (k & 1))) & 15;
        dest[x >> 1] |= static_cast<uint8_t>(v << (4 - 4 * (x & 1)));
      }
      break;
  }
}

// A source byte of a pass with column step Step holds 8 / Bits pixels that
// land Step pixels apart: Step output bytes. A spread table gives those
// bytes for every source byte, for the pass whose first column is 0, as a
// little-endian word (output byte 0 in the lowest bits). For another first
// column f the pixels lie f * Bits bits further on: (f * Bits) / 8 bytes,
// then (f * Bits) % 8 bits lower in each byte. Within a byte that shift never
// moves a pixel across the byte's end (a pixel's slot of Step pixels never
// straddles a byte boundary), so it can be done on the whole word.
template <uint32_t Step>
using SpreadWord = std::conditional_t<Step == 2, uint16_t, std::conditional_t<Step == 4, uint32_t, uint64_t>>;

template <uint32_t Bits, uint32_t Step>
struct SpreadTable {
  SpreadWord<Step> entry[256];
};

template <uint32_t Bits, uint32_t Step>
constexpr SpreadTable<Bits, Step> MakeSpreadTable() {
  SpreadTable<Bits, Step> table{};
  for (uint32_t v = 0; v < 256; ++v) {
    uint64_t word = 0;
    for (uint32_t i = 0; i < 8 / Bits; ++i) {
      const uint64_t pixel = (v >> (8 - Bits * (i + 1))) & ((1u << Bits) - 1);
      const uint32_t bit = Step * i * Bits;  // from the top of output byte 0
      word |= pixel << (8 * (bit / 8) + 8 - Bits - bit % 8);
    }
    table.entry[v] = static_cast<SpreadWord<Step>>(word);
  }
  return table;
}

template <uint32_t Bits, uint32_t Step>
constexpr SpreadTable<Bits, Step> kSpread = MakeSpreadTable<Bits, Step>();

template <uint32_t Bits, uint32_t Step>
void SpreadBytes(uint8_t* dest, const uint8_t* src, uint32_t count, uint32_t shift) {
  using Word = SpreadWord<Step>;
  const SpreadTable<Bits, Step>& table = kSpread<Bits, Step>;
  for (uint32_t k = 0; k < count; ++k, dest += Step) {
    Word d;
    std::memcpy(&d, dest, sizeof d);
    d = static_cast<Word>(d | (table.entry[src[k]] >> shift));
    std::memcpy(dest, &d, sizeof d);
  }
}

template <uint32_t Bits>
void SpreadBytesOfStep(uint32_t step, uint8_t* dest, const uint8_t* src, uint32_t count, uint32_t shift) {
  switch (step) {
    case 2: SpreadBytes<Bits, 2>(dest, src, count, shift); break;
    case 4: SpreadBytes<Bits, 4>(dest, src, count, shift); break;
    default: SpreadBytes<Bits, 8>(dest, src, count, shift); break;
  }
}

// For a pass with column step 2, the output byte of a source nibble: the
// first output byte of the spread of the nibble as a high nibble, shifted.
template <uint32_t Bits>
constexpr uint8_t NibbleSpread(uint32_t nibble, uint32_t shift) {
  return static_cast<uint8_t>((kSpread<Bits, 2>.entry[nibble << 4] & 0xFF) >> shift);
}
struct NibbleTable {
  alignas(16) uint8_t entry[16];
};
// Indexed by log2(bits) and pass - 4 (first column 0 or 1).
constexpr auto kNibbleTables = [] {
  std::array<std::array<NibbleTable, 2>, 3> tables{};
  for (uint32_t n = 0; n < 16; ++n) {
    for (uint32_t first = 0; first < 2; ++first) {
      tables[0][first].entry[n] = NibbleSpread<1>(n, first * 1);
      tables[1][first].entry[n] = NibbleSpread<2>(n, first * 2);
      tables[2][first].entry[n] = NibbleSpread<4>(n, first * 4);
    }
  }
  return tables;
}();

// Merges the whole source bytes of a pass row of sub-byte pixels whose
// pixels all lie inside the line and whose spread stays within the line's
// rowBytes bytes. Returns the number of pixels merged.
uint32_t SpreadSubBytePixels(uint8_t* dest, const uint8_t* src, uint32_t bits, int pass, uint32_t width,
                             uint32_t rowBytes, const Kernels& kernels) {
  if constexpr (std::endian::native != std::endian::little) return 0;
  const uint32_t first = kAdam7[pass].x0, step = kAdam7[pass].dx;
  if (width <= first) return 0;
  // Steps, bits and pixels per byte are powers of two.
  const int stepShift = std::countr_zero(step);
  const int bitsShift = std::countr_zero(bits);
  const uint32_t pixels = ((width - first - 1) >> stepShift) + 1;
  const uint32_t offset = (first << bitsShift) >> 3, shift = (first << bitsShift) & 7;
  if (rowBytes < offset) return 0;
  const uint32_t room = (rowBytes - offset) >> stepShift;
  const uint32_t whole = pixels >> (3 - bitsShift);
  const uint32_t count = whole < room ? whole : room;
  uint8_t* out = dest + offset;
  uint32_t done = 0;
  if (step == 2 && kernels.spreadNibbles != nullptr) {
    done = kernels.spreadNibbles(out, src, count, kNibbleTables[bitsShift][first].entry);
  }
  out += size_t{done} << stepShift;
  switch (bits) {
    case 1: SpreadBytesOfStep<1>(step, out, src + done, count - done, shift); break;
    case 2: SpreadBytesOfStep<2>(step, out, src + done, count - done, shift); break;
    default: SpreadBytesOfStep<4>(step, out, src + done, count - done, shift); break;
  }
  return count << (3 - bitsShift);
}

// Stores pixels k, k + 1, ... of `bytes` bytes each at columns
// first + k * step, ... below width.
void CopyWholePixels(uint8_t* dest, const uint8_t* src, size_t bytes, uint32_t first, uint32_t step,
                     uint32_t width, uint32_t k) {
  uint32_t x = first + k * step;
  src += k * bytes;
  uint8_t* out = dest + x * bytes;
  const size_t stride = step * bytes;
  // A copy of a constant size is a load and a store; of a variable size, a
  // call per pixel.
  switch (bytes) {
    case 1:
      for (; x < width; x += step, out += stride, src += 1) *out = *src;
      break;
    case 2:
      for (; x < width; x += step, out += stride, src += 2) std::memcpy(out, src, 2);
      break;
    case 3:
      for (; x < width; x += step, out += stride, src += 3) std::memcpy(out, src, 3);
      break;
    case 4:
      for (; x < width; x += step, out += stride, src += 4) std::memcpy(out, src, 4);
      break;
    case 6:
      for (; x < width; x += step, out += stride, src += 6) std::memcpy(out, src, 6);
      break;
    case 8:
      for (; x < width; x += step, out += stride, src += 8) std::memcpy(out, src, 8);
      break;
    default:
      for (; x < width; x += step, out += stride, src += bytes) std::memcpy(out, src, bytes);
      break;
  }
}

}  // namespace

void CopyLine(uint8_t* dest, const uint8_t* src, uint32_t pixelBits, int pass, const PngProc* p) {
  ++src;  // past the filter-type byte
  const uint32_t width = p->imageWidth;
  const uint32_t step = kAdam7[pass].dx;
  const uint32_t first = kAdam7[pass].x0;
  const Kernels& kernels = p->kernels;
  if (pixelBits < 8) {
    // Level 0 keeps the pixel-by-pixel rule as the reference. Above it the
    // whole source bytes are spread by table (rows of step 2 from level 2 on
    // by a vector kernel), and only the last few pixels go one by one.
    uint32_t k = 0;
    if (kernels.spreadByTable)
      k = SpreadSubBytePixels(dest, src, pixelBits, pass, width, p->rowBytes, kernels);
    MergeSubBytePixels(dest, src, pixelBits, first, step, width, k);
  } else {
    // From level 2 on a vector kernel merges the pixel sizes and passes it
    // is faster for; the rest are stored one by one.
    uint32_t k = 0;
    if (kernels.mergeWholePixels != nullptr && width > first) {
      const uint32_t pixels = (width - first - 1) / step + 1;
      k = kernels.mergeWholePixels(dest, src, pixelBits >> 3, first, step, pixels, p->rowBytes);
    }
    CopyWholePixels(dest, src, pixelBits >> 3, first, step, width, k);
  }
}

void CollectLine(PngProc* p) {
  const uint32_t bits = p->layout->fileBits;
  uint8_t* dest = p->lineBuf + 1;
  if ((p->currentLine & 1) != 0) {
    // The whole line is the row of pass 6 just read: full width, output layout.
    std::memcpy(dest, p->passPrevRow[6] + 1, p->passRowBytes[6]);
    return;
  }
  std::memset(dest, 0, p->rowBytes);
  const LinePasses& lp = kLinePasses[p->currentLine & 7];
  for (int i = 0; i < lp.count; ++i) CopyLine(dest, p->passPrevRow[lp.pass[i]], bits, lp.pass[i], p);
}
