// Images made by the test PNG writer, decoded through the host layer and
// compared with the libpng reference: every colour type and bit depth, both
// interlace methods, odd sizes, all filter types, split image data, palette
// and transparency variants, ancillary chunks, damage that the filter does
// not look at, and image data that ends early. The first tests check the
// writer itself against libpng, since every other test relies on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"

namespace vt = vspng::test;
namespace host = vspng::host;

namespace {

struct Layout {
  uint8_t colourType;
  uint8_t bitDepth;
};

// Every colour type / bit depth pair PNG allows.
const Layout kLayouts[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                           {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
const Layout kSubByteLayouts[] = {{0, 1}, {0, 2}, {0, 4}, {3, 1}, {3, 2}, {3, 4}};

struct Size {
  uint32_t width;
  uint32_t height;
};
// 1x1; sizes below 8 where Adam7 passes are empty; 33x7 (odd width, one
// short of a full Adam7 block in height); a few larger squares.
const Size kSizes[] = {{1, 1}, {2, 2}, {3, 5}, {1, 7}, {8, 1}, {5, 3}, {33, 7}, {16, 16}, {19, 23}};

std::string Describe(const Layout& l, uint32_t w, uint32_t h, uint8_t interlace) {
  return "colour type " + std::to_string(l.colourType) + ", bit depth " + std::to_string(l.bitDepth) + ", " +
         std::to_string(w) + "x" + std::to_string(h) + (interlace != 0 ? ", Adam7" : ", progressive");
}

uint32_t PaletteSize(const Layout& l) { return l.colourType == 3 ? (1u << l.bitDepth) : 0; }

// A palette of `n` distinct entries.
vt::Chunk Palette(uint32_t n, uint32_t seed = 7) {
  std::vector<std::array<uint8_t, 3>> entries;
  for (uint32_t i = 0; i < n; ++i) {
    entries.push_back({static_cast<uint8_t>(i * 37 + seed), static_cast<uint8_t>(255 - i),
                       static_cast<uint8_t>(i * 11 + seed * 3)});
  }
  return vt::PlteChunk(entries);
}

// An image of a layout with random pixels and, for a palette image, a full
// palette.
struct Fixture {
  vt::RawImage image;
  vt::PngOptions options;
  vt::Bytes png() const { return vt::WritePng(image, options); }
};

Fixture MakeFixture(const Layout& l, uint32_t w, uint32_t h, uint8_t interlace, uint32_t seed) {
  Fixture f;
  f.image = vt::RandomImage(w, h, l.colourType, l.bitDepth, seed, PaletteSize(l));
  f.options.interlace = interlace;
  f.options.filter = vt::FilterCycle();
  if (l.colourType == 3) f.options.beforeIdat.push_back(Palette(PaletteSize(l)));
  return f;
}

// Decodes `png` under each behaviour and expects the reference of `referencePng`.
void ExpectDecodesAs(const vt::Bytes& png, const vt::Bytes& referencePng,
                     const std::vector<vt::HostBehaviour>& behaviours = vt::TwoHostBehaviours(),
                     const vt::CompareOptions& compare = {}) {
  const vt::ExpectedImage want = vt::ReferenceDecode(referencePng);
  ASSERT_TRUE(want.ok) << "libpng: " << want.error;
  for (const vt::HostBehaviour& b : behaviours) {
    SCOPED_TRACE(b.name);
    EXPECT_TRUE(vt::MatchesReference(vt::DecodeBytes(vt::DefaultFilter(), png, b), want, compare));
  }
}

void ExpectDecodesAsReference(const vt::Bytes& png) { ExpectDecodesAs(png, png); }

// ---------------------------------------------------------------------------
// The writer, checked against libpng.

// libpng reads back exactly the rows the writer was given, for every layout,
// both interlace methods and every filter type.
TEST(PngWriter, LibpngReadsBackTheRawRows) {
  const Size sizes[] = {{1, 1}, {3, 5}, {17, 9}, {33, 7}};
  for (const Layout& l : kLayouts) {
    for (uint8_t interlace : {0, 1}) {
      for (const Size& s : sizes) {
        for (int filterChoice = 0; filterChoice < 7; ++filterChoice) {
          SCOPED_TRACE(Describe(l, s.width, s.height, interlace) + ", filter choice " +
                       std::to_string(filterChoice));
          vt::RawImage image =
              vt::RandomImage(s.width, s.height, l.colourType, l.bitDepth, 11 + filterChoice, PaletteSize(l));
          vt::PngOptions options;
          options.interlace = interlace;
          options.filter = filterChoice < 5    ? vt::FilterAll(static_cast<uint8_t>(filterChoice))
                           : filterChoice == 5 ? vt::FilterCycle()
                                               : vt::FilterRandom(3);
          if (l.colourType == 3) options.beforeIdat.push_back(Palette(PaletteSize(l)));
          const vt::ExpectedImage ref = vt::ReferenceDecode(vt::WritePng(image, options));
          ASSERT_TRUE(ref.ok) << ref.error;
          ASSERT_EQ(ref.rawRowBytes, image.rowBytes);
          // libpng does not hand out the pad bits of the file: compare pixels.
          vt::ClearPadBits(image);
          vt::RawImage back = image;
          back.data = ref.rawRows;
          vt::ClearPadBits(back);
          EXPECT_EQ(back.data, image.data);
        }
      }
    }
  }
}

// Adam7 pass sizes by hand for a 10x3 image and the inflated size that follows.
TEST(PngWriter, Adam7PassGeometry) {
  const uint32_t widths[7] = {2, 1, 3, 2, 5, 5, 10};
  const uint32_t heights[7] = {1, 1, 0, 1, 1, 2, 1};
  size_t inflated = 0;
  for (int p = 0; p < 7; ++p) {
    EXPECT_EQ(vt::Adam7PassWidth(p, 10), widths[p]) << "pass " << p;
    EXPECT_EQ(vt::Adam7PassHeight(p, 3), heights[p]) << "pass " << p;
    if (widths[p] != 0 && heights[p] != 0) inflated += heights[p] * (1 + vt::PngRowBytes(widths[p], 0, 4));
  }
  vt::PngOptions options;
  options.interlace = 1;
  EXPECT_EQ(vt::FilterImage(vt::BlankImage(10, 3, 0, 4), options).size(), inflated);
}

// Chunk layout options: IDAT split, zero-length IDAT chunks, CRCs, IEND,
// signature, truncation, raw chunks.
TEST(PngWriter, ChunkLayoutOptions) {
  const vt::RawImage image = vt::RandomImage(9, 4, 2, 8, 5);
  vt::PngOptions options;
  options.idatChunkSizes = {0, 7, 3};
  options.emptyIdatAfter = 2;
  options.beforeIdat = {vt::GamaChunk(45455), vt::TextChunk("Comment", "x")};
  options.beforeIdat[1].badCrc = true;
  options.badIdatCrc = true;
  const vt::Bytes png = vt::WritePng(image, options);
  const vt::Bytes payload = vt::ZlibCompress(vt::FilterImage(image, options), options.zlibLevel);

  const std::vector<vt::ChunkInfo> chunks = vt::ListChunks(png);
  ASSERT_GE(chunks.size(), 6u);
  EXPECT_EQ(chunks[0].type, "IHDR");
  EXPECT_EQ(chunks[1].type, "gAMA");
  EXPECT_EQ(chunks[2].type, "tEXt");
  EXPECT_EQ(chunks.back().type, "IEND");
  vt::Bytes joined;
  std::vector<uint32_t> lengths;
  for (const vt::ChunkInfo& c : chunks) {
    const uint32_t stored = (uint32_t{png[c.dataOffset() + c.length]} << 24) |
                            (uint32_t{png[c.dataOffset() + c.length + 1]} << 16) |
                            (uint32_t{png[c.dataOffset() + c.length + 2]} << 8) |
                            png[c.dataOffset() + c.length + 3];
    const uint32_t right = vt::Crc32(png.data() + c.offset + 4, c.length + 4);
    const bool bad = c.type == "IDAT" || c.type == "tEXt";
    EXPECT_EQ(stored != right, bad) << c.type << " at " << c.offset;
    if (c.type != "IDAT") continue;
    lengths.push_back(c.length);
    joined.insert(joined.end(), png.begin() + c.dataOffset(), png.begin() + c.dataOffset() + c.length);
  }
  EXPECT_EQ(joined, payload);
  ASSERT_GE(lengths.size(), 5u);
  EXPECT_EQ(lengths[0], 0u);
  EXPECT_EQ(lengths[1], 7u);
  EXPECT_EQ(lengths[2], 3u);
  EXPECT_EQ(lengths[3], 0u);
  EXPECT_EQ(lengths[lengths.size() - 1], 0u);
  EXPECT_EQ(lengths[lengths.size() - 2], 0u);

  vt::PngOptions other;
  other.iend = false;
  other.signature = {1, 2, 3, 4, 5, 6, 7, 8};
  const vt::Bytes noEnd = vt::WritePng(image, other);
  EXPECT_EQ(noEnd[0], 1);
  EXPECT_EQ(vt::ListChunks(noEnd).back().type, "IDAT");
  other.truncateAt = 30;
  EXPECT_EQ(vt::WritePng(image, other).size(), 30u);

  const vt::Bytes raw = vt::RawChunk(0xFFFFFFF0u, "a\x01z!", {1, 2}, 0x01020304u);
  const vt::Bytes want = {0xFF, 0xFF, 0xFF, 0xF0, 'a', 1, 'z', '!', 1, 2, 1, 2, 3, 4};
  EXPECT_EQ(raw, want);

  // A file put together by hand from its chunks is the one the writer makes.
  const vt::Bytes ihdr = vt::IhdrData(image.width, image.height, image.bitDepth, image.colourType);
  const vt::Bytes byHand = vt::AssemblePng(
      {vt::RawChunk(13, "IHDR", ihdr), vt::RawChunk(0, "zzZz", {}),
       vt::RawChunk(static_cast<uint32_t>(payload.size()), "IDAT", payload), vt::RawChunk(0, "IEND", {})});
  vt::PngOptions plain;
  plain.rawBeforeIdat = {vt::RawChunk(0, "zzZz", {})};
  EXPECT_EQ(vt::WritePng(image, plain), byHand);
  // The standard CRC of IEND.
  EXPECT_EQ(vt::Crc32(reinterpret_cast<const uint8_t*>("IEND"), 4), 0xAE426082u);
}

// A zlib stream flushed in the middle: its first part inflates to exactly the
// data before the flush point.
TEST(PngWriter, ZlibFlushPoint) {
  vt::Bytes data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * i >> 3);
  size_t offset = 0;
  const vt::Bytes whole = vt::ZlibCompressWithFlush(data, 1234, 9, true, &offset);
  bool complete = false;
  EXPECT_EQ(vt::ZlibInflate(whole, &complete), data);
  EXPECT_TRUE(complete);
  const vt::Bytes head(whole.begin(), whole.begin() + offset);
  EXPECT_EQ(vt::ZlibInflate(head, &complete), vt::Bytes(data.begin(), data.begin() + 1234));
  EXPECT_FALSE(complete);
  EXPECT_EQ(vt::ZlibCompressWithFlush(data, 1234, 9, false, nullptr), head);
}

// ---------------------------------------------------------------------------
// Decoding, against the reference.

TEST(Fixtures, EveryLayoutSizeAndInterlace) {
  uint32_t seed = 1;
  for (const Layout& l : kLayouts) {
    for (uint8_t interlace : {0, 1}) {
      for (const Size& s : kSizes) {
        SCOPED_TRACE(Describe(l, s.width, s.height, interlace));
        ExpectDecodesAsReference(MakeFixture(l, s.width, s.height, interlace, seed++).png());
      }
    }
  }
}

// Widths 1 to 17 for the sub-byte depths: every position of the last pixel in
// its byte, in every Adam7 pass.
TEST(Fixtures, SubByteWidths) {
  uint32_t seed = 100;
  for (const Layout& l : kSubByteLayouts) {
    for (uint8_t interlace : {0, 1}) {
      for (uint32_t w = 1; w <= 17; ++w) {
        SCOPED_TRACE(Describe(l, w, 9, interlace));
        Fixture f = MakeFixture(l, w, 9, interlace, seed++);
        f.options.filter = vt::FilterRandom(seed);
        ExpectDecodesAsReference(f.png());
      }
    }
  }
}

// Progressive sub-byte lines: the bits after the last pixel arrive as the
// file stores them (2-bit pad bits widened like pixels).
TEST(Fixtures, PadBitsArriveAsStored) {
  for (const Layout& l : kSubByteLayouts) {
    for (uint32_t w : {1u, 3u, 5u, 7u, 9u, 13u}) {
      SCOPED_TRACE(Describe(l, w, 6, 0));
      Fixture f = MakeFixture(l, w, 6, 0, w * 31 + l.bitDepth);
      // Random pad bits, through every filter type.
      for (uint32_t y = 0; y < f.image.height; ++y) f.image.row(y)[f.image.rowBytes - 1] ^= 0x5A + y;
      vt::CompareOptions compare;
      compare.exactPadBits = true;
      const size_t deliveredBytes = l.bitDepth == 2 ? (w + 1) / 2 : f.image.rowBytes;
      for (uint32_t y = 0; y < f.image.height; ++y) {
        const uint8_t* row = f.image.row(y);
        if (l.bitDepth != 2) {
          compare.expectedLastBytes.push_back(row[f.image.rowBytes - 1]);
          continue;
        }
        // Delivered byte k holds the 2-bit pixels 2k and 2k+1 as nibbles.
        const size_t k = deliveredBytes - 1;
        const uint8_t s = row[k / 2];
        const unsigned hi = k % 2 == 0 ? (s >> 6) & 3 : (s >> 2) & 3;
        const unsigned lo = k % 2 == 0 ? (s >> 4) & 3 : s & 3;
        const auto widen = [&](unsigned v) { return l.colourType == 3 ? v : v * 5; };
        compare.expectedLastBytes.push_back(static_cast<uint8_t>(widen(hi) << 4 | widen(lo)));
      }
      f.options.filter = vt::FilterCycle();
      ExpectDecodesAs(f.png(), f.png(), vt::TwoHostBehaviours(), compare);
    }
  }
}

// Filter-type bytes outside 0..4: the row is passed through as stored, and the
// rows after it are reconstructed from it. The writer stores such a row
// unfiltered, so the file decodes like the same image written with filter 0
// for that row.
TEST(Fixtures, FilterTypesOutsidePngPassThrough) {
  const uint8_t rowFilters[] = {7, 2, 5, 4, 255, 3, 1, 6, 2, 4};
  auto odd = [&](int pass, uint32_t row) { return rowFilters[(row + static_cast<uint32_t>(pass)) % 10]; };
  auto clean = [&](int pass, uint32_t row) {
    const uint8_t f = odd(pass, row);
    return f > 4 ? uint8_t{0} : f;
  };
  const Layout layouts[] = {{2, 8}, {0, 1}, {0, 2}, {6, 16}, {3, 4}};
  for (const Layout& l : layouts) {
    for (uint8_t interlace : {0, 1}) {
      for (const Size& s : {Size{11, 1}, Size{13, 10}}) {
        SCOPED_TRACE(Describe(l, s.width, s.height, interlace));
        Fixture f = MakeFixture(l, s.width, s.height, interlace, 77);
        f.options.filter = odd;
        const vt::Bytes png = f.png();
        f.options.filter = clean;
        ExpectDecodesAs(png, f.png());
      }
    }
  }
  // A single row with filter type 7 arrives exactly as stored.
  vt::RawImage one = vt::RandomImage(16, 1, 0, 8, 9);
  vt::PngOptions options;
  options.filter = vt::FilterAll(7);
  const host::DecodeResult got = vt::DecodeBytes(vt::DefaultFilter(), vt::WritePng(one, options));
  EXPECT_EQ(got.pixels, one.data);
}

// The IDAT payload split into 1-byte chunks, with zero-length chunks at the
// start, in between and after the data.
TEST(Fixtures, ImageDataSplitIntoChunks) {
  struct Split {
    std::vector<size_t> sizes;
    uint32_t emptyAfter;
  };
  const Split splits[] = {{{1}, 0},       {{0, 1}, 0}, {{0}, 3}, {{0, 0, 5, 0, 2}, 1},
                          {{1000000}, 2}, {{13, 1}, 0}};
  const Layout layouts[] = {{6, 16}, {0, 2}, {3, 8}};
  for (const Layout& l : layouts) {
    for (uint8_t interlace : {0, 1}) {
      for (const Split& split : splits) {
        SCOPED_TRACE(Describe(l, 13, 11, interlace) + ", split " + std::to_string(split.sizes[0]) + "...");
        Fixture f = MakeFixture(l, 13, 11, interlace, 5);
        const vt::Bytes whole = f.png();
        f.options.idatChunkSizes = split.sizes;
        f.options.emptyIdatAfter = split.emptyAfter;
        ExpectDecodesAs(f.png(), whole);
      }
    }
  }
}

// Palettes and palette transparency; `transparent` lists, per palette
// entry, 'T' for an entry the host must see as transparent.
TEST(Fixtures, PaletteAndTransparency) {
  struct Case {
    const char* name;
    Layout layout;
    uint32_t paletteEntries;
    std::vector<uint8_t> trns;  // empty: no tRNS chunk
    const char* transparent;    // null: no transparency delivery
  };
  const Case cases[] = {
      {"256 entries, no tRNS", {3, 8}, 256, {}, nullptr},
      {"3 entries of 4, tRNS 00 80", {3, 2}, 3, {0x00, 0x80}, "T.."},
      {"16 entries, tRNS of all",
       {3, 4},
       16,
       {0, 255, 1, 0, 128, 0, 0, 254, 0, 9, 0, 0, 3, 0, 255, 0},
       "T..T.TT.T.TT.T.T"},
      {"2 entries, both transparent", {3, 1}, 2, {0, 0}, "TT"},
      {"5 entries, tRNS of 1", {3, 8}, 5, {0}, "T...."},
      {"4 entries, none transparent", {3, 2}, 4, {1, 2, 3, 4}, "...."},
      {"suggested palette of RGB", {2, 8}, 7, {}, nullptr},
      {"suggested palette of RGBA 16", {6, 16}, 200, {}, nullptr},
  };
  for (const Case& c : cases) {
    for (uint8_t interlace : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (interlace ? ", Adam7" : ""));
      Fixture f;
      f.image = vt::RandomImage(10, 9, c.layout.colourType, c.layout.bitDepth, 3,
                                c.layout.colourType == 3 ? c.paletteEntries : 0);
      f.options.interlace = interlace;
      f.options.filter = vt::FilterCycle();
      f.options.beforeIdat.push_back(Palette(c.paletteEntries));
      if (!c.trns.empty()) f.options.beforeIdat.push_back(vt::TrnsChunk(c.trns));
      const vt::Bytes png = f.png();
      const vt::ExpectedImage want = vt::ReferenceDecode(png);
      ASSERT_TRUE(want.ok) << want.error;
      // The reference agrees with the table.
      ASSERT_EQ(want.palette.size(), 3 * c.paletteEntries);
      ASSERT_EQ(want.hasPaletteTransparency, c.transparent != nullptr);
      if (c.transparent != nullptr) {
        std::string marks;
        for (bool t : want.transparent) marks += t ? 'T' : '.';
        ASSERT_EQ(marks, c.transparent);
        EXPECT_EQ(want.header.transparencyFlags, uint32_t{VW_TRANS_PALETTE});
      }
      for (const vt::HostBehaviour& b : vt::TwoHostBehaviours()) {
        SCOPED_TRACE(b.name);
        EXPECT_TRUE(vt::MatchesReference(vt::DecodeBytes(vt::DefaultFilter(), png, b), want));
      }
    }
  }
}

// Palette chunks that libpng refuses but the filter delivers as they stand.
TEST(Fixtures, PaletteChunksAsTheyStand) {
  Fixture f = MakeFixture({3, 2}, 9, 5, 0, 21);
  f.image = vt::RandomImage(9, 5, 3, 2, 21, 3);
  vt::ClearPadBits(f.image);  // the lines are compared whole below
  f.options.beforeIdat = {Palette(3)};
  const vt::Bytes clean = f.png();
  const vt::ExpectedImage want = vt::ReferenceDecode(clean);
  ASSERT_TRUE(want.ok) << want.error;

  {
    SCOPED_TRACE("tRNS before PLTE: an empty transparency delivery");
    f.options.beforeIdat = {vt::TrnsChunk({0, 0, 0}), Palette(3)};
    const host::DecodeResult got = vt::DecodeBytes(vt::DefaultFilter(), f.png());
    ASSERT_EQ(got.transparencies.size(), 1u);
    EXPECT_TRUE(got.transparencies[0].transparent.empty());
    EXPECT_EQ(got.header.transparencyFlags, uint32_t{VW_TRANS_PALETTE});
    ASSERT_EQ(got.palettes.size(), 1u);
    EXPECT_EQ(got.palettes[0].rgb, want.palette);
    EXPECT_EQ(got.pixels, want.pixels);
  }
  {
    SCOPED_TRACE("two PLTE chunks: two deliveries");
    const vt::Chunk first = Palette(4, 99);
    f.options.beforeIdat = {first, Palette(3)};
    const host::DecodeResult got = vt::DecodeBytes(vt::DefaultFilter(), f.png());
    ASSERT_EQ(got.palettes.size(), 2u);
    EXPECT_EQ(got.palettes[0].rgb, first.data);
    EXPECT_EQ(got.palettes[1].rgb, want.palette);
    EXPECT_EQ(got.pixels, want.pixels);
  }
  {
    SCOPED_TRACE("PLTE of 10 bytes: 3 entries");
    vt::Chunk plte = Palette(3);
    plte.data.push_back(0xEE);
    f.options.beforeIdat = {plte};
    const host::DecodeResult got = vt::DecodeBytes(vt::DefaultFilter(), f.png());
    ASSERT_EQ(got.palettes.size(), 1u);
    EXPECT_EQ(got.palettes[0].rgb, want.palette);
    EXPECT_EQ(got.pixels, want.pixels);
  }
}

// Colour keys reach the host in the form of the delivered samples.
TEST(Fixtures, ColourKeys) {
  struct Case {
    Layout layout;
    vt::Chunk trns;
    uint32_t transparentValue;
  };
  const Case cases[] = {
      {{0, 1}, vt::TrnsGreyChunk(1), 1},
      {{0, 2}, vt::TrnsGreyChunk(2), 10},
      {{0, 2}, vt::TrnsGreyChunk(3), 15},
      {{0, 4}, vt::TrnsGreyChunk(9), 9},
      {{0, 8}, vt::TrnsGreyChunk(0x10), 0x10},
      {{0, 16}, vt::TrnsGreyChunk(0x1234), 0x12},
      {{2, 8}, vt::TrnsRgbChunk(0x11, 0x22, 0x33), 0x332211},
      {{2, 16}, vt::TrnsRgbChunk(0x1234, 0x5678, 0x9ABC), 0x9A5612},
  };
  for (const Case& c : cases) {
    for (uint8_t interlace : {0, 1}) {
      SCOPED_TRACE(Describe(c.layout, 7, 6, interlace) + ", key " + std::to_string(c.transparentValue));
      Fixture f = MakeFixture(c.layout, 7, 6, interlace, 8);
      f.options.beforeIdat.push_back(c.trns);
      const vt::Bytes png = f.png();
      const vt::ExpectedImage want = vt::ReferenceDecode(png);
      ASSERT_TRUE(want.ok) << want.error;
      ASSERT_EQ(want.header.transparencyFlags, uint32_t{VW_TRANS_COLOUR_KEY});
      ASSERT_EQ(want.header.transparentValue, c.transparentValue);
      for (const vt::HostBehaviour& b : vt::TwoHostBehaviours()) {
        SCOPED_TRACE(b.name);
        EXPECT_TRUE(vt::MatchesReference(vt::DecodeBytes(vt::DefaultFilter(), png, b), want));
      }
    }
  }
  // tRNS in an image with alpha samples changes nothing.
  for (const Layout& l : {Layout{4, 8}, Layout{6, 16}}) {
    SCOPED_TRACE(Describe(l, 7, 6, 0) + ", tRNS");
    Fixture f = MakeFixture(l, 7, 6, 0, 8);
    const vt::Bytes plain = f.png();
    f.options.beforeIdat.push_back(vt::TrnsRgbChunk(1, 2, 3));
    ExpectDecodesAs(f.png(), plain);
  }
}

// gAMA maps nothing; pHYs sets the resolution; other chunks, before and after
// the image data and in any order, change nothing the host sees.
TEST(Fixtures, AncillaryChunks) {
  struct Case {
    const char* name;
    std::vector<vt::Chunk> before;
    std::vector<vt::Chunk> after;
    uint32_t xResolution, yResolution;
  };
  const Case cases[] = {
      {"gAMA 45455", {vt::GamaChunk(45455)}, {}, 72, 72},
      {"gAMA 100000 and 1", {vt::GamaChunk(100000), vt::GamaChunk(1)}, {}, 72, 72},
      {"pHYs 2835 per metre", {vt::PhysChunk(2835, 2835, 1)}, {}, 72, 72},
      {"pHYs 3780 x 1890 per metre", {vt::PhysChunk(3780, 1890, 1)}, {}, 96, 48},
      {"pHYs 1 x 2, no unit", {vt::PhysChunk(1, 2, 0)}, {}, 1, 2},
      {"text, unknown ancillary, bKGD, cHRM",
       {vt::TextChunk("Title", "fixture"), vt::MakeChunk("prVt", {1, 2, 3}),
        vt::MakeChunk("bKGD", {0, 0, 0, 0, 0, 0}), vt::MakeChunk("cHRM", vt::Bytes(32, 1))},
       {vt::TextChunk("After", "the data")},
       72,
       72},
      {"pHYs between gAMA and tEXt",
       {vt::GamaChunk(50000), vt::PhysChunk(100, 300, 0), vt::TextChunk("k", "v")},
       {},
       100,
       300},
  };
  for (const Case& c : cases) {
    for (const Layout& l : {Layout{2, 8}, Layout{0, 16}, Layout{6, 8}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + Describe(l, 12, 5, 1));
      Fixture f = MakeFixture(l, 12, 5, 1, 4);
      f.options.beforeIdat = c.before;
      f.options.afterIdat = c.after;
      const vt::Bytes png = f.png();
      const vt::ExpectedImage want = vt::ReferenceDecode(png);
      ASSERT_TRUE(want.ok) << want.error;
      ASSERT_EQ(want.header.xResolution, c.xResolution);
      ASSERT_EQ(want.header.yResolution, c.yResolution);
      // No gamma mapping: the lines are those of the file without the chunks.
      f.options.beforeIdat.clear();
      f.options.afterIdat.clear();
      ASSERT_EQ(vt::ReferenceDecode(f.png()).pixels, want.pixels);
      EXPECT_TRUE(vt::MatchesReference(vt::DecodeBytes(vt::DefaultFilter(), png), want));
    }
  }
}

// Damage that the filter does not look at: the file decodes like the same
// file without it.
TEST(Fixtures, DamageTheFilterIgnores) {
  struct Case {
    const char* name;
    std::function<void(vt::PngOptions&)> damage;
  };
  const Case cases[] = {
      {"signature", [](vt::PngOptions& o) { o.signature = {'n', 'o', 't', ' ', 'a', 'p', 'n', 'g'}; }},
      {"IHDR CRC", [](vt::PngOptions& o) { o.badIhdrCrc = true; }},
      {"IDAT CRC", [](vt::PngOptions& o) { o.badIdatCrc = true; }},
      {"PLTE and gAMA CRC",
       [](vt::PngOptions& o) {
         for (vt::Chunk& c : o.beforeIdat) c.badCrc = true;
       }},
      {"no IEND", [](vt::PngOptions& o) { o.iend = false; }},
      {"unknown critical chunk before IDAT",
       [](vt::PngOptions& o) {
         o.beforeIdat.insert(o.beforeIdat.begin(), vt::MakeChunk("CRIT", {9, 9, 9}));
       }},
      {"second IHDR before IDAT",
       [](vt::PngOptions& o) { o.beforeIdat.push_back(vt::MakeChunk("IHDR", vt::IhdrData(1, 1, 8, 2))); }},
      {"filter method 1", [](vt::PngOptions& o) { o.filterMethod = 1; }},
  };
  for (const Case& c : cases) {
    for (uint8_t interlace : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (interlace ? ", Adam7" : ""));
      Fixture f = MakeFixture({3, 4}, 14, 9, interlace, 2);
      f.options.beforeIdat.push_back(vt::GamaChunk(45455));
      const vt::Bytes clean = f.png();
      c.damage(f.options);
      ExpectDecodesAs(f.png(), clean);
    }
  }
  // Any interlace value other than 0 means Adam7.
  Fixture f = MakeFixture({2, 16}, 10, 10, 1, 2);
  const vt::Bytes adam7 = f.png();
  f.options.interlace = 2;
  ExpectDecodesAs(f.png(), adam7);
}

// Image data that stops in the middle of row 10 of a progressive image: lines
// 0 to 9 arrive exactly, then the end.
TEST(Fixtures, ImageDataEndingInRowTen) {
  for (const Layout& l : {Layout{2, 8}, Layout{6, 16}, Layout{0, 2}}) {
    Fixture f = MakeFixture(l, 16, 20, 0, 6);
    const vt::Bytes whole = f.png();
    const vt::ExpectedImage want = vt::ReferenceDecode(whole);
    ASSERT_TRUE(want.ok) << want.error;
    const vt::Bytes filtered = vt::FilterImage(f.image, f.options);
    const size_t flushAt = 10 * (f.image.rowBytes + 1) + 1 + f.image.rowBytes / 2;

    struct Variant {
      const char* name;
      vt::Bytes png;
    };
    std::vector<Variant> variants;
    {
      // The zlib stream stops at the flush point; the file goes on with IEND.
      vt::PngOptions o = f.options;
      o.idatPayload = vt::ZlibCompressWithFlush(filtered, flushAt, 6, false, nullptr);
      variants.push_back({"zlib stream cut short", vt::WritePng(f.image, o)});
    }
    {
      // The file itself ends inside the IDAT data, at the flush point.
      vt::PngOptions o = f.options;
      size_t flushOffset = 0;
      o.idatPayload = vt::ZlibCompressWithFlush(filtered, flushAt, 6, true, &flushOffset);
      vt::Bytes png = vt::WritePng(f.image, o);
      for (const vt::ChunkInfo& c : vt::ListChunks(png)) {
        if (c.type == "IDAT") {
          png.resize(c.dataOffset() + flushOffset);
          break;
        }
      }
      variants.push_back({"file cut inside IDAT", png});
    }
    for (const Variant& v : variants) {
      for (const vt::HostBehaviour& b : vt::AllHostBehaviours()) {
        SCOPED_TRACE(Describe(l, 16, 20, 0) + ", " + v.name + ", " + b.name);
        const host::DecodeResult got = vt::DecodeBytes(vt::DefaultFilter(), v.png, b);
        EXPECT_EQ(got.openStatus, 0);
        EXPECT_EQ(got.sectionStatus, 0);
        EXPECT_TRUE(vt::SameHeader(got.header, want.header));
        EXPECT_TRUE(got.endedEarly);
        ASSERT_EQ(got.linesReceived, 10u);
        ASSERT_EQ(got.lineBytes, want.lineBytes);
        ASSERT_EQ(got.pixels.size(), 10 * want.lineBytes);
        for (uint32_t y = 0; y < 10; ++y) {
          const uint8_t* g = got.pixels.data() + y * want.lineBytes;
          EXPECT_TRUE(std::equal(g, g + want.lineBytes - 1, want.line(y))) << "line " << y;
          EXPECT_EQ(g[want.lineBytes - 1] & want.lastByteMask,
                    want.line(y)[want.lineBytes - 1] & want.lastByteMask)
              << "line " << y;
        }
        if (want.alphaCode != 0) {
          ASSERT_EQ(got.alpha.size(), 10u * want.width);
          EXPECT_TRUE(std::equal(got.alpha.begin(), got.alpha.end(), want.alpha.begin()));
        }
      }
    }
  }
}

}  // namespace
