// The pixel conversions and the merge of interlaced pass rows at every
// instruction set level: random lines of many widths, every layout, each
// level's result compared with a plain out-of-place statement of the rule
// (which the level-0 routines meet as well, so every level leaves exactly
// the bytes of level 0). The buffers lie against inaccessible pages, so a
// read or write outside them faults; every byte of each buffer is compared,
// so a write inside a buffer beyond what a routine may change shows as well.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "guarded_arena.h"
#include "vs_png_convert.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<int> Levels() {
  std::vector<int> levels;
  for (int level = kSimdScalar; level <= DetectSimdLevel(); ++level) levels.push_back(level);
  return levels;
}

// Widths around every block size of the kernels, and some long odd ones.
std::vector<uint32_t> Widths() {
  std::vector<uint32_t> widths;
  for (uint32_t w = 1; w <= 70; ++w) widths.push_back(w);
  for (uint32_t w : {127u, 128u, 129u, 255u, 257u, 1001u, 4099u}) widths.push_back(w);
  return widths;
}

using vspng::test::GuardedArena;

constexpr size_t kArenaBytes = 64 * 1024;  // the longest line below is 4099 * 8 + 1 bytes

Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (uint8_t& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

PngProc Layout(uint32_t width, uint8_t colourType, uint8_t bitDepth, int level) {
  PngProc p{};
  p.imageWidth = width;
  p.colourType = colourType;
  p.bitDepth = bitDepth;
  p.layout = FindPngLayout(colourType, bitDepth);
  ChooseKernels(&p.kernels, level, *p.layout);
  return p;
}

std::string Where(int level, uint32_t width, bool atEnd) {
  return "level " + std::to_string(level) + ", width " + std::to_string(width) +
         (atEnd ? ", against the upper guard" : ", against the lower guard");
}

// ---- AddAlphaChannel ---------------------------------------------------------

struct AlphaLayoutCase {
  uint8_t colourType, bitDepth;
  uint32_t pixelBytes, colourBytes, alphaOffset;  // alpha: the high byte of the alpha sample
};
constexpr AlphaLayoutCase kAlphaLayouts[] = {
    {6, 8, 4, 3, 3},
    {4, 8, 2, 1, 1},
    {6, 16, 8, 6, 6},
    {4, 16, 4, 2, 2},
};

TEST(ConvertAtEveryLevel, AddAlphaChannelSplitsEveryLayoutAtEveryWidth) {
  GuardedArena lineArena(kArenaBytes), alphaArena(kArenaBytes);
  ASSERT_TRUE(lineArena.ok() && alphaArena.ok());
  std::mt19937 rng(1);
  for (const AlphaLayoutCase& c : kAlphaLayouts) {
    SCOPED_TRACE("colour type " + std::to_string(c.colourType) + ", bit depth " + std::to_string(c.bitDepth));
    for (uint32_t w : Widths()) {
      const Bytes in = RandomBytes(rng, 1 + size_t{w} * c.pixelBytes);
      const Bytes alphaIn = RandomBytes(rng, w);
      // The rule: the colour bytes closed up from line[1] on, alpha[k] the
      // alpha high byte of pixel k; nothing else changes.
      Bytes wantLine = in, wantAlpha(w);
      for (uint32_t k = 0; k < w; ++k) {
        const uint8_t* pixel = &in[1 + size_t{k} * c.pixelBytes];
        std::memcpy(&wantLine[1 + size_t{k} * c.colourBytes], pixel, c.colourBytes);
        wantAlpha[k] = pixel[c.alphaOffset];
      }
      for (int level : Levels()) {
        for (bool atEnd : {true, false}) {
          uint8_t* line = lineArena.Place(in.size(), atEnd);
          uint8_t* alpha = alphaArena.Place(w, atEnd);
          std::memcpy(line, in.data(), in.size());
          std::memcpy(alpha, alphaIn.data(), w);
          PngProc p = Layout(w, c.colourType, c.bitDepth, level);
          AddAlphaChannel(line, alpha, &p);
          ASSERT_EQ(Bytes(line, line + in.size()), wantLine) << Where(level, w, atEnd);
          ASSERT_EQ(Bytes(alpha, alpha + w), wantAlpha) << Where(level, w, atEnd);
        }
      }
    }
  }
}

// ---- SqueezeLine ---------------------------------------------------------------

TEST(ConvertAtEveryLevel, SqueezeLineKeepsHighBytesAtEveryWidth) {
  GuardedArena arena(kArenaBytes);
  ASSERT_TRUE(arena.ok());
  std::mt19937 rng(2);
  // Grey and RGB lines; the colour type of RGB with alpha counts three
  // samples per pixel too (its alpha is out by then).
  for (uint8_t colourType : {0, 2, 6}) {
    SCOPED_TRACE("colour type " + std::to_string(colourType));
    const uint32_t samples = colourType == 0 ? 1 : 3;
    for (uint32_t w : Widths()) {
      const size_t n = size_t{w} * samples;
      const Bytes in = RandomBytes(rng, 1 + 2 * n);
      Bytes want = in;
      for (size_t i = 0; i < n; ++i) want[1 + i] = in[1 + 2 * i];
      for (int level : Levels()) {
        for (bool atEnd : {true, false}) {
          uint8_t* line = arena.Place(in.size(), atEnd);
          std::memcpy(line, in.data(), in.size());
          PngProc p = Layout(w, colourType, 16, level);
          SqueezeLine(line, &p);
          ASSERT_EQ(Bytes(line, line + in.size()), want) << Where(level, w, atEnd);
        }
      }
    }
  }
}

// ---- PadLine -------------------------------------------------------------------

// The 4-bit value of a 2-bit one: the index as it is, or the grey 5v.
uint8_t Widened(uint32_t v, bool palette) { return static_cast<uint8_t>(palette ? v : 5 * v); }

TEST(ConvertAtEveryLevel, PadLineWidensInPlaceAtEveryWidth) {
  GuardedArena arena(kArenaBytes);
  ASSERT_TRUE(arena.ok());
  std::mt19937 rng(3);
  for (uint8_t colourType : {0, 3}) {
    const bool palette = colourType == 3;
    SCOPED_TRACE(palette ? "palette" : "grey");
    for (uint32_t w : Widths()) {
      const size_t m = (size_t{w} + 3) / 4;
      // The buffer has room for the widened line: 1 + 2 * rowBytes bytes.
      const Bytes in = RandomBytes(rng, 1 + 2 * m);
      Bytes want = in;
      for (size_t j = 0; j < m; ++j) {
        const uint8_t s = in[1 + j];
        for (size_t q = 0; q < 4; ++q) {  // pixel q of the byte (pad pixels too), to nibble 2j+q
          const uint8_t v = Widened((s >> (6 - 2 * q)) & 3, palette);
          uint8_t& out = want[1 + 2 * j + q / 2];
          out = static_cast<uint8_t>(q % 2 == 0 ? (v << 4) | (out & 0x0F) : (out & 0xF0) | v);
        }
      }
      for (int level : Levels()) {
        for (bool atEnd : {true, false}) {
          uint8_t* line = arena.Place(in.size(), atEnd);
          std::memcpy(line, in.data(), in.size());
          PngProc p = Layout(w, colourType, 2, level);
          PadLine(line, &p);
          ASSERT_EQ(Bytes(line, line + in.size()), want) << Where(level, w, atEnd);
        }
      }
    }
  }
}

// ---- CopyLine --------------------------------------------------------------------

struct PassColumns {
  uint32_t first, step;
};
constexpr PassColumns kPassColumns[6] = {{0, 8}, {4, 8}, {0, 4}, {2, 4}, {0, 2}, {1, 2}};

// Pixel sizes with a colour type and bit depth that give them.
struct PixelLayout {
  uint32_t bits;
  uint8_t colourType, bitDepth;
};
constexpr PixelLayout kPixelLayouts[] = {
    {1, 0, 1}, {2, 3, 2}, {4, 0, 4}, {8, 3, 8}, {16, 4, 8}, {24, 2, 8}, {32, 6, 8}, {48, 2, 16}, {64, 6, 16},
};

// Pixel k of a packed row of `bits`-bit pixels, most significant bit first.
uint32_t PixelAt(const uint8_t* row, uint32_t bits, uint64_t k) {
  const uint64_t bit = k * bits;
  return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

// Sub-byte pixels are ORed into the line as it is (the line is cleared
// before the first pass is merged, and later passes add their bits to the
// same bytes); whole-byte pixels are stored. The destination is filled
// with random bytes rather than cleared, so that the two show apart.
TEST(ConvertAtEveryLevel, CopyLineMergesEveryPassAndPixelSizeAtEveryWidth) {
  GuardedArena destArena(kArenaBytes), rowArena(kArenaBytes);
  ASSERT_TRUE(destArena.ok() && rowArena.ok());
  std::mt19937 rng(4);
  for (const PixelLayout& layout : kPixelLayouts) {
    for (int pass = 0; pass < 6; ++pass) {
      SCOPED_TRACE(std::to_string(layout.bits) + "-bit pixels, pass " + std::to_string(pass));
      const PassColumns columns = kPassColumns[pass];
      for (uint32_t w : Widths()) {
        const size_t rowBytes = (size_t{w} * layout.bits + 7) / 8;
        const uint32_t pixels = w > columns.first ? (w - columns.first - 1) / columns.step + 1 : 0;
        const size_t passRowBytes = (size_t{pixels} * layout.bits + 7) / 8;
        const Bytes row = RandomBytes(rng, 1 + passRowBytes);
        const Bytes destIn = RandomBytes(rng, rowBytes);
        Bytes want = destIn;
        for (uint32_t k = 0; k < pixels; ++k) {
          const uint64_t x = columns.first + uint64_t{k} * columns.step;
          if (layout.bits < 8) {
            const uint32_t v = PixelAt(row.data() + 1, layout.bits, k);
            const uint64_t bit = x * layout.bits;
            want[bit / 8] = static_cast<uint8_t>(want[bit / 8] | v << (8 - layout.bits - bit % 8));
          } else {
            const size_t b = layout.bits / 8;
            std::memcpy(&want[x * b], &row[1 + k * b], b);
          }
        }
        for (int level : Levels()) {
          for (bool atEnd : {true, false}) {
            uint8_t* dest = destArena.Place(rowBytes, atEnd);
            uint8_t* passRow = rowArena.Place(row.size(), atEnd);
            std::memcpy(dest, destIn.data(), rowBytes);
            std::memcpy(passRow, row.data(), row.size());
            PngProc p = Layout(w, layout.colourType, layout.bitDepth, level);
            p.rowBytes = static_cast<uint32_t>(rowBytes);
            p.passRowBytes[pass] = static_cast<uint32_t>(passRowBytes);
            CopyLine(dest, passRow, layout.bits, pass, &p);
            ASSERT_EQ(Bytes(dest, dest + rowBytes), want) << Where(level, w, atEnd);
            ASSERT_EQ(Bytes(passRow, passRow + row.size()), row) << "the pass row is only read";
          }
        }
      }
    }
  }
}

}  // namespace
