// The in-place line conversions: alpha taken out, 16-bit samples to their
// high byte, 2-bit samples widened to 4 bits.
#include <gtest/gtest.h>

#include <vector>

#include "vs_png_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

PngProc Layout(uint32_t width, uint8_t colourType, uint8_t bitDepth) {
  PngProc p{};
  p.imageWidth = width;
  p.colourType = colourType;
  p.bitDepth = bitDepth;
  return p;
}

// A line buffer: the filter-type position (0xEE, never touched), the bytes,
// and room behind them.
Bytes Line(const Bytes& bytes, size_t room = 0) {
  Bytes line{0xEE};
  line.insert(line.end(), bytes.begin(), bytes.end());
  line.resize(line.size() + room, 0xCC);
  return line;
}

Bytes Head(const Bytes& line, size_t n) { return Bytes(line.begin() + 1, line.begin() + 1 + n); }

struct AlphaCase {
  uint8_t colourType, bitDepth;
  uint32_t width;
  Bytes in, colour, alpha;
};

TEST(AddAlphaChannel, MovesAlphaOutAndClosesColourUp) {
  const AlphaCase cases[] = {
      {4, 8, 2, {10, 255, 20, 0}, {10, 20}, {255, 0}},
      {6, 8, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 5, 6, 7}, {4, 8}},
      // 16-bit: the colour samples stay 16-bit, alpha is the high byte.
      {6, 16, 1, {1, 2, 3, 4, 5, 6, 0x80, 0xFF}, {1, 2, 3, 4, 5, 6}, {0x80}},
      {4, 16, 2, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, {0x12, 0x34, 0x9A, 0xBC},
       {0x56, 0xDE}},
  };
  for (const AlphaCase& c : cases) {
    PngProc p = Layout(c.width, c.colourType, c.bitDepth);
    Bytes line = Line(c.in);
    Bytes alpha(c.width, 0xCC);
    AddAlphaChannel(line.data(), alpha.data(), &p);
    EXPECT_EQ(line[0], 0xEE);
    EXPECT_EQ(Head(line, c.colour.size()), c.colour) << int(c.colourType) << "/" << int(c.bitDepth);
    EXPECT_EQ(alpha, c.alpha);
  }
}

TEST(SqueezeLine, KeepsTheHighByteOfEverySample) {
  {
    PngProc p = Layout(2, 0, 16);
    Bytes line = Line({0x12, 0xFF, 0x34, 0x00});
    SqueezeLine(line.data(), &p);
    EXPECT_EQ(Head(line, 2), (Bytes{0x12, 0x34}));  // the low 0xFF does not round up
  }
  {
    PngProc p = Layout(1, 0, 16);
    Bytes line = Line({0xAB, 0xCD});
    SqueezeLine(line.data(), &p);
    EXPECT_EQ(Head(line, 2), (Bytes{0xAB, 0xCD}));  // nothing moves
  }
  {
    PngProc p = Layout(2, 2, 16);
    Bytes line = Line({1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0});
    SqueezeLine(line.data(), &p);
    EXPECT_EQ(Head(line, 6), (Bytes{1, 2, 3, 4, 5, 6}));
  }
  {
    // 16-bit RGBA after the alpha is out: three samples per pixel.
    PngProc p = Layout(2, 6, 16);
    Bytes line = Line({1, 9, 2, 9, 3, 9, 4, 9, 5, 9, 6, 9});
    SqueezeLine(line.data(), &p);
    EXPECT_EQ(Head(line, 6), (Bytes{1, 2, 3, 4, 5, 6}));
  }
}

TEST(PadLine, WidensTwoBitSamplesToNibbles) {
  struct Case {
    uint8_t colourType;
    uint32_t width;
    Bytes in, out;
  };
  const Case cases[] = {
      {0, 4, {0x1B}, {0x05, 0xAF}},  // grey 0,1,2,3 -> 0,5,10,15
      {3, 4, {0x1B}, {0x01, 0x23}},  // palette indices stay
      // Width 5: two source bytes become four; the last three nibbles are pad bits.
      {0, 5, {0xFF, 0xC0}, {0xFF, 0xFF, 0xF0, 0x00}},
      {3, 5, {0xE4, 0x9C}, {0x32, 0x10, 0x21, 0x30}},
      {0, 1, {0x80}, {0xA0}},
  };
  for (const Case& c : cases) {
    PngProc p = Layout(c.width, c.colourType, 2);
    Bytes line = Line(c.in, c.in.size());
    PadLine(line.data(), &p);
    EXPECT_EQ(line[0], 0xEE);
    EXPECT_EQ(Head(line, c.out.size()), c.out) << int(c.colourType) << " width " << c.width;
  }
}

}  // namespace
