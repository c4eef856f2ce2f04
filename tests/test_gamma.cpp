// Gamma tables: the forty curves of each size in the constant data, the
// choice of table from a gAMA value, and that delivered samples stay unmapped.
#include "mock_host.h"

#include <gtest/gtest.h>

#include <cmath>

#include "vs_png_internal.h"
#include "vspng.h"

namespace {

using mock::Bytes;
using mock::Chunk;
using mock::Harness;

// Tables are numbered from 1, so table n begins 16 * (n - 1) bytes in; table 5 is at byte 64.
// Nothing checks n, so callers must keep it within 1 to 40.
const uint8_t* Table16(int n) { return VwPngInit + 16 * (n - 1); }
// The 256-entry curves follow the forty small ones, which take 40 * 16 = 640 bytes. Table 5
// therefore starts at 640 + 4 * 256 = 1664.
const uint8_t* Table256(int n) { return VwPngInit + 640 + 256 * (n - 1); }

// Scales the index to 0..1, raises it to 12 / n, scales back and rounds half up. For 256 entries,
// n = 5 and i = 128, that is 255 * (128 / 255)^2.4 = 48.8, so 49. At n = 12 the exponent is 1 and
// the curve is the identity.
int Rule(int entries, int n, int i) {
  const double m = entries - 1;
  return static_cast<int>(std::floor(m * std::pow(i / m, 12.0 / n) + 0.5));
}

TEST(GammaTables, EveryEntryFollowsThePowerRule) {
  for (int entries : {16, 256}) {
    for (int n = 1; n <= 40; ++n) {
      const uint8_t* t = entries == 16 ? Table16(n) : Table256(n);
      for (int i = 0; i < entries; ++i)
        ASSERT_EQ(t[i], Rule(entries, n, i)) << entries << "-entry table " << n << " entry " << i;
    }
  }
}

// Literal values checked without Rule, so a mistake shared by the formula and the tables would
// still show up here.
TEST(GammaTables, TellingRows) {
  struct Row {
    int n;
    uint8_t t16[16];
    uint8_t e64, e128, e192, e254;
  };
  const Row rows[] = {
      {1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 7, 15}, 0, 0, 8, 243},
      {5, {0, 0, 0, 0, 1, 1, 2, 2, 3, 4, 6, 7, 9, 11, 13, 15}, 9, 49, 129, 253},
      {10, {0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15}, 49, 112, 181, 254},
      {12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 64, 128, 192, 254},
      {24, {0, 4, 5, 7, 8, 9, 9, 10, 11, 12, 12, 13, 13, 14, 14, 15}, 128, 181, 221, 254},
      {40, {0, 7, 8, 9, 10, 11, 11, 12, 12, 13, 13, 14, 14, 14, 15, 15}, 168, 207, 234, 255},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "table " << r.n);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(Table16(r.n)[i], r.t16[i]) << i;
    EXPECT_EQ(Table256(r.n)[64], r.e64);
    EXPECT_EQ(Table256(r.n)[128], r.e128);
    EXPECT_EQ(Table256(r.n)[192], r.e192);
    EXPECT_EQ(Table256(r.n)[254], r.e254);
  }
  // Zero and full scale map to themselves whatever the exponent, so black and white must survive
  // in all forty tables.
  for (int n = 1; n <= 40; ++n) {
    EXPECT_EQ(Table16(n)[0], 0);
    EXPECT_EQ(Table16(n)[15], 15);
    EXPECT_EQ(Table256(n)[0], 0);
    EXPECT_EQ(Table256(n)[255], 255);
  }
  for (int i = 0; i < 256; ++i) EXPECT_EQ(Table256(12)[i], i);
  // With 16 entries the exponents 12/11 and 12/13 move no value by as much as half a step, so
  // rounding brings back the identity.
  for (int n : {11, 12, 13})
    for (int i = 0; i < 16; ++i) EXPECT_EQ(Table16(n)[i], i) << n;
}

// ---- Choice of table ----------------------------------------------------------

TEST(GammaSelection, TableNumberFromTheGammaValue) {
  struct Case {
    uint32_t value;
    int table;
  };
  // The cases pin rounding to the nearest 10000: 114999 + 5000 gives 11 after division, 115000 +
  // 5000 gives 12. The last value, plus 5000, is exactly the largest signed 32-bit number.
  const Case cases[] = {
      {45455, 5},   {100000, 10}, {114999, 11}, {115000, 12}, {5000, 1},    {404999, 40},
      {14999, 1},   {15000, 2},   {220000, 22}, {45000, 5},   {44999, 4},   {394999, 39},
      // Out of range: the nearest table.
      {4999, 1},    {0, 1},       {1, 1},       {405000, 40}, {1000000, 40}, {0x7FFFEC77u, 40},
  };
  PngProc* p = VwAllocProc();
  ASSERT_NE(p, nullptr);
  for (const Case& c : cases) {
    p->gammaValue = c.value;
    // Cleared for each case, because neighbouring cases can expect the same table and a pointer
    // left from the previous one would pass.
    p->gammaTable16 = nullptr;
    p->gammaTable256 = nullptr;
    SelectGammaTables(p);
    EXPECT_EQ(p->gammaTable16, Table16(c.table)) << c.value;
    EXPECT_EQ(p->gammaTable256, Table256(c.table)) << c.value;
    // Limiting to 1..40 applies to the table number; the stored gamma value has to stay as read.
    EXPECT_EQ(p->gammaValue, c.value);
  }
  VwFreeProc(p);
}

// Values whose sum with 5000 leaves the signed 32-bit range: whichever end is
// taken, both references name the same one of the forty tables.
TEST(GammaSelection, HugeValuesStillSelectATable) {
  PngProc* p = VwAllocProc();
  ASSERT_NE(p, nullptr);
  for (uint32_t value : {0x7FFFEC78u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFEC78u, 0xFFFFFFFFu}) {
    p->gammaValue = value;
    p->gammaTable16 = nullptr;
    p->gammaTable256 = nullptr;
    SelectGammaTables(p);
    // Offsets are used instead of an expected pointer because two answers are accepted here. They
    // must be shown to lie on a table start before the divisions below mean anything.
    const ptrdiff_t d16 = p->gammaTable16 - VwPngInit;
    const ptrdiff_t d256 = p->gammaTable256 - VwPngInit - 640;
    ASSERT_TRUE(d16 >= 0 && d16 < 640 && d16 % 16 == 0) << value;
    ASSERT_TRUE(d256 >= 0 && d256 < 10240 && d256 % 256 == 0) << value;
    EXPECT_EQ(d16 / 16, d256 / 256) << value;
    const ptrdiff_t n = d16 / 16 + 1;
    EXPECT_TRUE(n == 1 || n == 40) << value << " gives table " << n;
  }
  VwFreeProc(p);
}

TEST(GammaSelection, ThroughTheSectionStartTheLastChunkCounts) {
  const Bytes ihdr = mock::Ihdr(4, 2, 8, 0);
  // Positions: signature 8, IHDR 25 bytes, so the first gAMA header is at 33,
  // the second after 16 bytes at 49.
  Harness h(mock::Png({ihdr, Chunk("gAMA", mock::Be32(45455)), Chunk("gAMA", mock::Be32(220000)),
                       Chunk("IDAT", {1}), mock::Iend()}));
  ASSERT_EQ(h.OpenAndSection(), 0);
  // The second chunk replaces value, position and both tables together; a mix of the two chunks
  // would fail one of these four checks.
  EXPECT_EQ(h.proc()->gammaValue, 220000u);
  EXPECT_EQ(h.proc()->gammaChunkPos, 49u);
  EXPECT_EQ(h.proc()->gammaTable16, Table16(22));
  EXPECT_EQ(h.proc()->gammaTable256, Table256(22));

  Harness one(mock::Png({ihdr, Chunk("gAMA", mock::Be32(45455)), Chunk("IDAT", {1}), mock::Iend()}));
  ASSERT_EQ(one.OpenAndSection(), 0);
  EXPECT_EQ(one.proc()->gammaValue, 45455u);
  EXPECT_EQ(one.proc()->gammaChunkPos, 33u);
  EXPECT_EQ(one.proc()->gammaTable256, Table256(5));
  EXPECT_EQ(one.proc()->gammaTable256[128], 49);

  // Without a gAMA chunk position and value stay 0. No chunk can start at 0, since the signature
  // is there.
  Harness none(mock::Png({ihdr, Chunk("IDAT", {1}), mock::Iend()}));
  ASSERT_EQ(none.OpenAndSection(), 0);
  EXPECT_EQ(none.proc()->gammaChunkPos, 0u);
  EXPECT_EQ(none.proc()->gammaValue, 0u);
}

// ---- Delivered samples are not mapped -------------------------------------------

struct Delivery {
  std::vector<Bytes> lines;
  std::vector<Bytes> alphas;
};

// Reads a whole image; unfiltered rows of `raw` (filter byte included).
Delivery ReadAll(const Bytes& ihdr, const Bytes& raw, bool withGamma) {
  Bytes file = withGamma ? mock::Png({ihdr, Chunk("gAMA", mock::Be32(45455)),
                                      Chunk("IDAT", mock::Deflate(raw)), mock::Iend()})
                         : mock::Png({ihdr, Chunk("IDAT", mock::Deflate(raw)), mock::Iend()});
  Harness h(file);
  h.opener().inflate = true;
  Delivery d;
  EXPECT_EQ(h.OpenAndSection(), 0);
  // HasFailure covers the whole running test, so after an earlier failure this returns no lines
  // and the caller stops at its line count check.
  if (::testing::Test::HasFailure()) return d;
  // Two bounds, on calls and on recorded yields, keep a filter that never reports the end from
  // looping here forever.
  for (int call = 0; call < 64 && h.host().Of(SO_YIELD_POINT).size() < 1000; ++call) {
    EXPECT_EQ(VwStreamRead(h.file().host(), h.proc()), 0);
    bool ended = false;
    for (const mock::HostCall& c : h.host().Of(SO_YIELD_POINT)) ended |= c.a == VW_EVENT_END;
    if (ended) break;
  }
  EXPECT_TRUE(h.host().Of(SO_REPORT_ERROR).empty());
  d.lines = h.host().lines;
  d.alphas = h.host().alphas;
  return d;
}

TEST(GammaMapping, SamplesAreDeliveredAsStored) {
  struct Case {
    const char* name;
    uint8_t depth, colour;
    uint32_t width;
    bool asStored;  // the delivered line is the stored row
  };
  // Rows marked false split off alpha or hold 16-bit samples; they are judged only by comparing
  // the decodes with and without gAMA.
  const Case cases[] = {
      {"grey 8", 8, 0, 4, true},        {"grey 4", 4, 0, 8, true},  {"RGB 8", 8, 2, 3, true},
      {"grey+alpha 8", 8, 4, 4, false}, {"RGBA 16", 16, 6, 2, false}, {"grey 16", 16, 0, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t height = 3;
    const uint64_t rowBytes = mock::ref::RowBytes(mock::ref::BitsPerPixel(c.depth, c.colour), c.width);
    Bytes raw;
    for (uint32_t y = 0; y < height; ++y) {
      raw.push_back(0);  // filter type None
      for (uint64_t x = 0; x < rowBytes; ++x)
        raw.push_back(static_cast<uint8_t>(0x80 + 37 * (x + 5 * y)));  // 0x80 maps to 49 in table 5
    }
    const Bytes ihdr = mock::Ihdr(c.width, height, c.depth, c.colour);
    const Delivery plain = ReadAll(ihdr, raw, false);
    const Delivery gamma = ReadAll(ihdr, raw, true);
    // Two empty results would compare equal, so the line count is settled first.
    ASSERT_EQ(plain.lines.size(), height);
    EXPECT_EQ(gamma.lines, plain.lines);
    EXPECT_EQ(gamma.alphas, plain.alphas);
    if (c.asStored) {
      for (uint32_t y = 0; y < height && y < gamma.lines.size(); ++y) {
        // Skips the filter byte: with 4 bytes a row, row 1 is bytes 6 to 9 of raw.
        const Bytes row(raw.begin() + y * (rowBytes + 1) + 1, raw.begin() + (y + 1) * (rowBytes + 1));
        EXPECT_EQ(gamma.lines[y], row) << "line " << y;
      }
    }
  }
}

}  // namespace
