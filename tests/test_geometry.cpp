// Line geometry: row sizes, Adam7 pass sizes and offsets, the pixel distance
// of the row filters, and the line buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "mock_host.h"
#include "vs_png_internal.h"
#include "vspng.h"

namespace {

namespace heap = vspng::test::heap;

using mock::Harness;
namespace ref = mock::ref;

struct Layout {
  uint8_t depth, colour;
};
const Layout kLayouts[] = {{1, 0}, {2, 0}, {4, 0}, {8, 0}, {16, 0}, {8, 2}, {16, 2}, {1, 3},
                           {2, 3}, {4, 3}, {8, 3}, {8, 4}, {16, 4}, {8, 6}, {16, 6}};

// True when the filter's layout table has a row for a colour type / bit
// depth pair.
bool ValidLayout(uint8_t colourType, uint8_t bitDepth) {
  return FindPngLayout(colourType, bitDepth) != nullptr;
}

struct Geometry {
  uint32_t rowBytes;
  uint32_t passRowBytes[7];
  uint32_t passStart[7];
  uint32_t pixelBytes;
};

// What the record must hold, from the format's definitions.
Geometry Expected(uint32_t w, uint32_t h, uint8_t depth, uint8_t colour, bool interlaced) {
  Geometry g{};
  const uint64_t bpp = ref::BitsPerPixel(depth, colour);
  g.rowBytes = static_cast<uint32_t>(ref::RowBytes(bpp, w));
  g.pixelBytes = bpp >= 8 ? static_cast<uint32_t>(bpp / 8) : 1;
  if (!interlaced) {
    g.passRowBytes[0] = g.rowBytes;
    return g;
  }
  uint64_t offset = 0;
  for (int p = 0; p < 7; ++p) {
    g.passStart[p] = static_cast<uint32_t>(offset);
    const uint64_t pixels = ref::PassPixels(p, w), rows = ref::PassRows(p, h);
    if (pixels == 0 || rows == 0) continue;  // an empty pass holds nothing, not even filter bytes
    g.passRowBytes[p] = static_cast<uint32_t>(ref::RowBytes(bpp, pixels));
    offset += rows * (g.passRowBytes[p] + 1);
  }
  return g;
}

void ExpectGeometry(const PngProc* p, const Geometry& g) {
  heap::Pause pause;  // what the checks allocate is not the filter's
  EXPECT_EQ(p->rowBytes, g.rowBytes);
  EXPECT_EQ(p->pixelBytes, g.pixelBytes);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(p->passRowBytes[i], g.passRowBytes[i]) << "pass " << i;
    EXPECT_EQ(p->passStart[i], g.passStart[i]) << "pass " << i;
  }
}

// Buffers exist, are distinct, and hold what their rows need: the line, the
// previous row (a progressive image; an interlaced one has none, its passes
// keep theirs), the alpha bytes of a line (a layout that splits alpha off),
// the two rows of each pass (an interlaced image) and the row in hand (a
// progressive image, where the kernels pair Paeth rows), parts of the block
// lineBlock that overlap no other part (and lie inside the block as asked of
// the allocator, when it is tracked). Every part starts on a 64-byte
// boundary: rows are copied between parts, and a copy whose destination lies
// 1 to 63 bytes past its source modulo 4 KiB is many times slower on some
// processors.
void ExpectBuffers(const PngProc* p, bool tracked) {
  heap::Pause pause;
  const bool interlaced = p->interlaceMethod != 0;
  const bool splitAlpha = p->colourType == 4 || p->colourType == 6;
  const size_t lineNeed = (p->bitDepth == 2 ? 2u * p->rowBytes : p->rowBytes) + 1u;
  ASSERT_NE(p->lineBlock, nullptr);
  ASSERT_NE(p->lineBuf, nullptr);
  struct Part {
    const uint8_t* at;
    size_t bytes;
    std::string what;
  };
  std::vector<Part> parts = {{p->lineBuf, lineNeed, "line"}};
  if (interlaced) {
    EXPECT_EQ(p->prevRow, nullptr) << "an interlaced image keeps a previous row per pass only";
  } else {
    ASSERT_NE(p->prevRow, nullptr);
    parts.push_back({p->prevRow, lineNeed, "previous row"});
  }
  if (splitAlpha) {
    ASSERT_NE(p->alphaBuf, nullptr);
    parts.push_back({p->alphaBuf, p->imageWidth, "alpha"});
  } else {
    EXPECT_EQ(p->alphaBuf, nullptr);
  }
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(testing::Message() << "pass " << i);
    if (!interlaced) {
      EXPECT_EQ(p->passRowBuf[i], nullptr);
      EXPECT_EQ(p->passPrevRow[i], nullptr);
      continue;
    }
    ASSERT_NE(p->passRowBuf[i], nullptr);
    ASSERT_NE(p->passPrevRow[i], nullptr);
    parts.push_back({p->passRowBuf[i], p->passRowBytes[i] + size_t{1}, "row of pass " + std::to_string(i)});
    parts.push_back(
        {p->passPrevRow[i], p->passRowBytes[i] + size_t{1}, "previous row of pass " + std::to_string(i)});
  }
  if (interlaced) {
    EXPECT_EQ(p->aheadRow, nullptr) << "only a progressive image keeps a row in hand";
  } else if (p->aheadRow != nullptr) {
    parts.push_back({p->aheadRow, lineNeed, "row in hand"});  // it takes the line's place
  }
  for (const Part& part : parts) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(part.at) % 64, 0u) << part.what << " is not on a 64-byte boundary";
  }
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.at < b.at; });
  for (size_t k = 1; k < parts.size(); ++k) {
    EXPECT_GE(parts[k].at, parts[k - 1].at + parts[k - 1].bytes)
        << parts[k - 1].what << " reaches into " << parts[k].what;
  }
  EXPECT_GE(parts.front().at, p->lineBlock) << parts.front().what << " lies before the block";
  if (tracked) {
    const uint8_t* end = p->lineBlock + heap::RequestedSize(p->lineBlock);
    EXPECT_LE(parts.back().at + parts.back().bytes, end) << parts.back().what << " reaches past the block";
  }
}

// ---- Through the section start -------------------------------------------------

struct NamedCase {
  const char* name;
  uint32_t w, h;
  uint8_t depth, colour, interlace;
  Geometry g;
  uint64_t inflated;
};

TEST(Geometry, AwkwardSizesThroughTheSectionStart) {
  const NamedCase cases[] = {
      {"10x10 RGB interlaced",
       10,
       10,
       8,
       2,
       1,
       {30, {6, 3, 9, 6, 15, 15, 30}, {0, 14, 22, 32, 53, 85, 165}, 3},
       320},
      {"1x1 interlaced", 1, 1, 8, 0, 1, {1, {1, 0, 0, 0, 0, 0, 0}, {0, 2, 2, 2, 2, 2, 2}, 1}, 2},
      {"4x8 interlaced: pass 1 empty",
       4,
       8,
       8,
       0,
       1,
       {4, {1, 0, 1, 1, 2, 2, 4}, {0, 2, 2, 4, 8, 14, 26}, 1},
       46},
      {"8x3 interlaced: pass 2 empty, pass 4 not",
       8,
       3,
       8,
       0,
       1,
       {8, {1, 1, 0, 2, 4, 4, 8}, {0, 2, 4, 4, 7, 12, 22}, 1},
       31},
      {"1-bit grey width 9", 9, 4, 1, 0, 0, {2, {2}, {0}, 1}, 12},
      {"16-bit RGBA", 3, 2, 16, 6, 0, {24, {24}, {0}, 8}, 50},
      {"interlace method 2 is Adam7", 1, 1, 8, 0, 2, {1, {1, 0, 0, 0, 0, 0, 0}, {0, 2, 2, 2, 2, 2, 2}, 1}, 2},
      {"2-bit palette width 5", 5, 1, 2, 3, 0, {2, {2}, {0}, 1}, 3},
  };
  for (const NamedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The hand-worked numbers agree with the definitions.
    const Geometry e = Expected(c.w, c.h, c.depth, c.colour, c.interlace != 0);
    EXPECT_EQ(std::memcmp(&e, &c.g, sizeof e), 0);
    EXPECT_EQ(ref::InflatedSize(c.w, c.h, c.depth, c.colour, c.interlace != 0), c.inflated);

    Harness h(mock::Png({mock::Ihdr(c.w, c.h, c.depth, c.colour, c.interlace), mock::Iend()}));
    const bool tracked = heap::Active();
    if (tracked) heap::Start();
    ASSERT_EQ(h.OpenAndSection(), 0);
    ExpectGeometry(h.proc(), c.g);
    ExpectBuffers(h.proc(), tracked);
    heap::Stop();
    EXPECT_EQ(InflatedSize(c.w, c.h, c.depth, c.colour, c.interlace != 0), c.inflated);
  }
}

TEST(Geometry, TwoBitLinesHaveRoomForTheWidening) {
  if (!heap::Active()) GTEST_SKIP() << "allocator not replaceable in this build";
  for (uint8_t colour : {0, 3}) {
    for (uint8_t interlace : {0, 1}) {
      Harness h(mock::Png({mock::Ihdr(123, 5, 2, colour, interlace), mock::Iend()}));
      heap::Start();
      ASSERT_EQ(h.OpenAndSection(), 0);
      EXPECT_EQ(h.proc()->rowBytes, 31u);
      ExpectBuffers(h.proc(), true);  // line and previous row of 2 x 31 + 1 bytes
      heap::Stop();
    }
  }
}

// ---- Every layout, many sizes ----------------------------------------------------

TEST(Geometry, EveryLayoutAndSmallSizeAgreesWithAdam7) {
  const bool tracked = heap::Active();
  const uint32_t sizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 31, 33, 100};
  for (const Layout& l : kLayouts) {
    for (uint8_t interlace : {0, 1}) {
      for (uint32_t w : sizes) {
        for (uint32_t hgt : sizes) {
          SCOPED_TRACE(testing::Message() << w << "x" << hgt << " depth " << int(l.depth) << " colour "
                                          << int(l.colour) << " interlace " << int(interlace));
          PngProc* p = VwAllocProc();
          ASSERT_NE(p, nullptr);
          p->imageWidth = w;
          p->imageHeight = hgt;
          p->bitDepth = l.depth;
          p->colourType = l.colour;
          p->layout = FindPngLayout(l.colour, l.depth);
          p->interlaceMethod = interlace;
          if (tracked) heap::Start();
          ASSERT_TRUE(SetUpLines(p));
          const Geometry g = Expected(w, hgt, l.depth, l.colour, interlace != 0);
          ExpectGeometry(p, g);
          ExpectBuffers(p, tracked);
          EXPECT_EQ(InflatedSize(w, hgt, l.depth, l.colour, interlace != 0),
                    ref::InflatedSize(w, hgt, l.depth, l.colour, interlace != 0));
          ReleaseBuffers(p);
          if (tracked) {
            EXPECT_EQ(heap::Current().liveBlocks, 0u);
            heap::Stop();
          }
          VwFreeProc(p);
          if (HasFailure()) return;
        }
      }
    }
  }
}

TEST(Geometry, PixelBitsAndLayoutsDefinedByPng) {
  for (const Layout& l : kLayouts) {
    EXPECT_EQ(PixelBits(l.depth, l.colour), ref::BitsPerPixel(l.depth, l.colour))
        << int(l.depth) << "/" << int(l.colour);
  }
  int valid = 0;
  for (int colour = 0; colour < 256; ++colour)
    for (int depth = 0; depth < 256; ++depth)
      valid += ValidLayout(static_cast<uint8_t>(colour), static_cast<uint8_t>(depth));
  EXPECT_EQ(valid, 15);
  for (const Layout& l : kLayouts) EXPECT_TRUE(ValidLayout(l.colour, l.depth));
}

// Sizes past 32 bits are computed without wrapping.
TEST(Geometry, InflatedSizeDoesNotWrap) {
  EXPECT_EQ(InflatedSize(1u << 26, 1, 16, 6, false), (1ull << 29) + 1);
  EXPECT_EQ(InflatedSize(0xFFFFFFFFu, 0xFFFFFFFFu, 16, 6, false),
            ref::InflatedSize(0xFFFFFFFFu, 0xFFFFFFFFu, 16, 6, false));
  EXPECT_EQ(InflatedSize(0xFFFFFFFFu, 0xFFFFFFFFu, 16, 6, true),
            ref::InflatedSize(0xFFFFFFFFu, 0xFFFFFFFFu, 16, 6, true));
  EXPECT_EQ(InflatedSize(0x7FFFFFFFu, 3, 1, 0, true), ref::InflatedSize(0x7FFFFFFFu, 3, 1, 0, true));
}

}  // namespace
