// Malformed and hostile files: what the host receives for each class of bad
// input (statuses, header, palette, lines, errors). docs/bad-input.md lists
// the classes and names the test of each row.
//
// The files are made here with the test PNG writer; the lines expected come
// from libpng's decode of the intact file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "allocator_replacement.h"
#include "fixtures.h"
#include "mock_host.h"

using namespace vspng;
using namespace vspng::test;
namespace heap = vspng::test::heap;

namespace {

// A small image and its file: 16 x 12 RGB, every filter type.
struct Sample {
  RawImage image;
  PngOptions options;
  Bytes png;
  ExpectedImage ref;
};

Sample MakeSample(uint8_t colour = 2, uint8_t depth = 8, uint8_t interlace = 0, uint32_t w = 16,
                  uint32_t h = 12, uint32_t paletteEntries = 0) {
  Sample s;
  s.image = RandomImage(w, h, colour, depth, 7, paletteEntries);
  ClearPadBits(s.image);
  s.options.interlace = interlace;
  s.options.filter = FilterCycle();
  if (colour == 3) {
    std::vector<std::array<uint8_t, 3>> pal;
    for (uint32_t i = 0; i < (paletteEntries ? paletteEntries : 1u << depth); ++i)
      pal.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(i * 3), static_cast<uint8_t>(255 - i)});
    s.options.beforeIdat.push_back(PlteChunk(pal));
  }
  s.png = WritePng(s.image, s.options);
  s.ref = ReferenceDecode(s.png);
  return s;
}

// The lines the decode delivered are exactly the first lines of the reference.
::testing::AssertionResult LinesArePrefix(const host::DecodeResult& r, const ExpectedImage& ref) {
  if (r.linesReceived > ref.height) return ::testing::AssertionFailure() << "more lines than the height";
  if (r.linesReceived == 0) return ::testing::AssertionSuccess();
  if (r.lineBytes != ref.lineBytes)
    return ::testing::AssertionFailure() << "line bytes " << r.lineBytes << ", want " << ref.lineBytes;
  for (uint64_t y = 0; y < r.linesReceived; ++y) {
    if (std::memcmp(r.pixels.data() + y * r.lineBytes, ref.line(static_cast<uint32_t>(y)), r.lineBytes) != 0)
      return ::testing::AssertionFailure() << "line " << y << " differs";
    if (ref.alphaCode != 0 &&
        std::memcmp(r.alpha.data() + y * ref.width, ref.alpha.data() + y * ref.width, ref.width) != 0)
      return ::testing::AssertionFailure() << "alpha of line " << y << " differs";
  }
  return ::testing::AssertionSuccess();
}

// Where a chunk of the given type starts (its length field); SIZE_MAX if absent.
size_t ChunkOffset(const Bytes& png, const std::string& type) {
  for (const ChunkInfo& c : ListChunks(png))
    if (c.type == type) return c.offset;
  return SIZE_MAX;
}

Bytes Cut(const Bytes& png, size_t n) { return Bytes(png.begin(), png.begin() + static_cast<long>(n)); }

// ---------------------------------------------------------------------------

// Neither the signature nor any CRC is looked at.
TEST(BadInput, DamagedSignatureAndCrcsAreNotLookedAt) {
  Sample s = MakeSample(3, 4, 0, 16, 12, 16);
  Bytes png = s.png;
  for (int i = 0; i < 8; ++i) png[i] = static_cast<uint8_t>(0xA5 ^ i);
  EXPECT_TRUE(MatchesReference(DecodeBytes(DefaultFilter(), png), s.ref));
  PngOptions o = s.options;
  o.badIhdrCrc = true;
  o.badIdatCrc = true;
  o.beforeIdat[0].badCrc = true;  // PLTE
  o.idatChunkSizes = {50, 0, 7};
  EXPECT_TRUE(MatchesReference(DecodeBytes(DefaultFilter(), WritePng(s.image, o)), s.ref));
}

// A file cut short at each stage of its layout. Non-interlaced lines that are
// delivered are always the first lines of the intact image.
TEST(BadInput, TruncationAtEachStage) {
  Sample rgb = MakeSample();
  Sample pal = MakeSample(3, 8, 0, 16, 12, 200);
  const size_t idat = ChunkOffset(rgb.png, "IDAT");
  const size_t iend = ChunkOffset(rgb.png, "IEND");
  const size_t plte = ChunkOffset(pal.png, "PLTE");
  ASSERT_NE(idat, SIZE_MAX);
  ASSERT_NE(plte, SIZE_MAX);
  const uint32_t idatLength = ListChunks(rgb.png)[1].length;

  constexpr int32_t kHeaderOrType = 1000;
  struct Case {
    const char* name;
    const Sample* sample;
    size_t cut;
    int32_t open;
    int32_t section;
    bool header;
    int64_t lines;  // -1: fewer than the height, at least none
  };
  const Case cases[] = {
      {"empty file", &rgb, 0, VW_ERR_HEADER, 0, false, 0},
      {"inside the signature", &rgb, 5, VW_ERR_HEADER, 0, false, 0},
      {"after the signature", &rgb, 8, VW_ERR_HEADER, 0, false, 0},
      {"inside the IHDR length and type", &rgb, 13, VW_ERR_HEADER, 0, false, 0},
      // The width is read; the missing bytes stand as 0: height 0 (-2) and
      // bit depth 0 (-1); which of the two is reported is the filter's choice.
      {"inside the IHDR data", &rgb, 20, kHeaderOrType, 0, false, 0},
      {"before the IHDR CRC", &rgb, 29, VW_OK, VW_OK, true, 0},
      {"between IHDR and the next chunk", &rgb, 33, VW_OK, VW_OK, true, 0},
      {"inside the PLTE data", &pal, plte + 8 + 100, VW_OK, VW_OK, true, 0},
      {"inside an IDAT header", &rgb, idat + 5, VW_OK, VW_OK, true, 0},
      {"at the start of the IDAT data", &rgb, idat + 8, VW_OK, VW_OK, true, 0},
      {"inside the IDAT data", &rgb, idat + 8 + idatLength / 2, VW_OK, VW_OK, true, -1},
      {"before the IDAT CRC", &rgb, idat + 8 + idatLength, VW_OK, VW_OK, true, 12},
      {"before IEND", &rgb, iend, VW_OK, VW_OK, true, 12},
      {"inside IEND", &rgb, iend + 6, VW_OK, VW_OK, true, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes png = Cut(c.sample->png, c.cut);
    for (const HostBehaviour& b : TwoHostBehaviours()) {
      SCOPED_TRACE(b.name);
      host::DecodeResult r = DecodeBytes(DefaultFilter(), png, b);
      if (c.open == kHeaderOrType) {
        EXPECT_TRUE(r.openStatus == VW_ERR_HEADER || r.openStatus == VW_ERR_TYPE) << r.openStatus;
      } else {
        EXPECT_EQ(r.openStatus, c.open);
      }
      if (c.open != VW_OK) continue;
      EXPECT_EQ(r.sectionStatus, c.section);
      EXPECT_EQ(r.headerDelivered, c.header);
      if (c.lines >= 0) {
        EXPECT_EQ(r.linesReceived, static_cast<uint64_t>(c.lines));
      } else {
        EXPECT_LT(r.linesReceived, c.sample->ref.height);
      }
      EXPECT_EQ(r.errorsReported, 0u);
      EXPECT_TRUE(LinesArePrefix(r, c.sample->ref));
    }
  }
}

// Cut inside the PLTE data: the entries read so far are delivered.
TEST(BadInput, TruncatedPaletteDeliversWhatWasRead) {
  Sample pal = MakeSample(3, 8, 0, 16, 12, 200);
  const size_t plte = ChunkOffset(pal.png, "PLTE");
  host::DecodeResult r = DecodeBytes(DefaultFilter(), Cut(pal.png, plte + 8 + 100));
  ASSERT_EQ(r.palettes.size(), 1u);
  ASSERT_EQ(r.palettes[0].rgb.size(), 99u);  // 33 whole entries of the 100 bytes
  EXPECT_EQ(0, std::memcmp(r.palettes[0].rgb.data(), pal.ref.palette.data(), 99));
  EXPECT_EQ(r.linesReceived, 0u);
  EXPECT_FALSE(r.inflateOpened);
}

TEST(BadInput, IhdrFieldsOutOfRange) {
  struct Case {
    const char* name;
    Bytes ihdr;
    int32_t open;
  };
  const Case cases[] = {
      {"IHDR length 12", RawChunk(12, "IHDR", Cut(IhdrData(4, 4, 8, 0), 12)), VW_ERR_HEADER},
      {"IHDR length 14", RawChunk(14, "IHDR", Concat({IhdrData(4, 4, 8, 0), Bytes{0}})), VW_ERR_HEADER},
      {"first chunk not IHDR", ChunkBytes("tEXt", IhdrData(4, 4, 8, 0)), VW_ERR_HEADER},
      {"colour type 1", IhdrChunk(4, 4, 8, 1), VW_ERR_TYPE},
      {"colour type 5", IhdrChunk(4, 4, 8, 5), VW_ERR_TYPE},
      {"colour type 7", IhdrChunk(4, 4, 8, 7), VW_ERR_TYPE},
      {"colour type 255", IhdrChunk(4, 4, 8, 255), VW_ERR_TYPE},
      {"grey depth 0", IhdrChunk(4, 4, 0, 0), VW_ERR_TYPE},
      {"grey depth 3", IhdrChunk(4, 4, 3, 0), VW_ERR_TYPE},
      {"RGB depth 4", IhdrChunk(4, 4, 4, 2), VW_ERR_TYPE},
      {"palette depth 16", IhdrChunk(4, 4, 16, 3), VW_ERR_TYPE},
      {"grey+alpha depth 4", IhdrChunk(4, 4, 4, 4), VW_ERR_TYPE},
      {"RGBA depth 1", IhdrChunk(4, 4, 1, 6), VW_ERR_TYPE},
      {"compression method 1", ChunkBytes("IHDR", IhdrData(4, 4, 8, 0, 1)), VW_ERR_COMPRESSION},
      {"width 0", IhdrChunk(0, 4, 8, 0), VW_ERR_HEADER},
      {"height 0", IhdrChunk(4, 0, 8, 0), VW_ERR_HEADER},
      {"width 2^31", IhdrChunk(0x80000000u, 1, 1, 0), VW_ERR_HEADER},
      {"height 2^31", IhdrChunk(1, 0x80000000u, 1, 0), VW_ERR_HEADER},
      {"width 2^32-1", IhdrChunk(0xFFFFFFFFu, 1, 1, 0), VW_ERR_HEADER},
      {"inflated size 2^31 or more", IhdrChunk(46341, 46341, 8, 6), VW_ERR_HEADER},
      {"inflated size 2^31 or more, interlaced", ChunkBytes("IHDR", IhdrData(30000, 30000, 16, 6, 0, 0, 1)),
       VW_ERR_HEADER},
      {"filter method 1", ChunkBytes("IHDR", IhdrData(4, 4, 8, 0, 0, 1)), VW_OK},
      {"interlace method 2", ChunkBytes("IHDR", IhdrData(4, 4, 8, 0, 0, 0, 2)), VW_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes png = Concat({SignatureBytes(), c.ihdr, IendChunk()});
    host::DecodeResult r = DecodeBytes(DefaultFilter(), png);
    EXPECT_EQ(r.openStatus, c.open);
    EXPECT_EQ(r.sectionStarted, c.open == VW_OK);
    EXPECT_EQ(r.headerDelivered, c.open == VW_OK);
    EXPECT_EQ(r.linesReceived, 0u);
  }
}

// An IHDR with interlace method 2 is read as Adam7, like method 1.
TEST(BadInput, InterlaceMethodTwoReadsAsAdam7) {
  Sample s = MakeSample(0, 8, 1, 13, 11);
  Bytes png = s.png;
  png[8 + 8 + 12] = 2;  // the interlace byte; the CRC is not checked
  EXPECT_TRUE(MatchesReference(DecodeBytes(DefaultFilter(), png), s.ref));
}

// Chunk lengths of 2^31 - 4 and more before the image data end the walk with
// -2; nothing after them is delivered.
TEST(BadInput, HugeChunkLengthsBeforeTheImageData) {
  Sample s = MakeSample(3, 8, 0, 16, 12, 20);
  const size_t plte = ChunkOffset(s.png, "PLTE");
  struct Case {
    uint32_t length;
    int32_t section;
  };
  const Case cases[] = {{0x80000000u, VW_ERR_HEADER},
                        {0xFFFFFFFFu, VW_ERR_HEADER},
                        {0x7FFFFFFCu, VW_ERR_HEADER},
                        {0x7FFFFFFFu, VW_ERR_HEADER}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes bad = RawChunk(c.length, "tEXt", Bytes{'a', 0, 'b'});
    Bytes png = Concat({Cut(s.png, plte), bad, Bytes(s.png.begin() + static_cast<long>(plte), s.png.end())});
    host::DecodeResult r = DecodeBytes(DefaultFilter(), png);
    EXPECT_EQ(r.openStatus, VW_OK);
    EXPECT_EQ(r.sectionStatus, c.section);
    EXPECT_FALSE(r.headerDelivered);
    EXPECT_TRUE(r.palettes.empty());
    EXPECT_FALSE(r.inflateOpened);
    EXPECT_EQ(r.linesReceived, 0u);
  }
}

// A length that skips past the end of the file: the walk meets the end of
// the file as it would an IEND chunk, unless the skip would pass file
// position 2^31 - 1, which the file stream refuses (a failed skip: -2).
TEST(BadInput, ChunkLengthPastTheEndOfTheFile) {
  Sample s = MakeSample();
  const size_t idat = ChunkOffset(s.png, "IDAT");
  for (uint32_t length : {0x10000000u, 0x7FFFFFF0u}) {
    SCOPED_TRACE(length);
    Bytes png = Concat({Cut(s.png, idat), RawChunk(length, "tEXt", Bytes{'a', 0}),
                        Bytes(s.png.begin() + static_cast<long>(idat), s.png.end())});
    host::DecodeResult r = DecodeBytes(DefaultFilter(), png);
    const bool refused = length > 0x7FFFFFFFu - idat - 12;
    EXPECT_EQ(r.sectionStatus, refused ? VW_ERR_HEADER : VW_OK);
    EXPECT_EQ(r.headerDelivered, !refused);
    EXPECT_FALSE(r.inflateOpened);
    EXPECT_EQ(r.linesReceived, 0u);
  }
}

// An IDAT length that runs past the end of the file, or whose end would pass
// 2^31 - 1: the payload is what the file holds, so the data that is there is
// delivered. The last IDAT chunk of the file gets the length; its payload
// then also takes in the CRC and the IEND chunk, which follow the end of the
// zlib stream and are never inflated: the whole image arrives.
TEST(BadInput, IdatLengthPastTheDataDeliversWhatIsThere) {
  struct Case {
    const char* name;
    uint8_t colour, depth, interlace;
    std::vector<size_t> idatSizes;  // empty: one IDAT chunk
  };
  const Case cases[] = {
      {"the only IDAT chunk", 2, 8, 0, {}},
      {"the second of two", 2, 8, 0, {150}},
      {"the third of three, interlaced RGBA", 6, 16, 1, {100, 200}},
      {"the fourth after a zero-length one, palette", 3, 2, 0, {40, 0, 30}},
  };
  const uint32_t lengths[] = {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFCu, 0x10000000u};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s = MakeSample(c.colour, c.depth, c.interlace, 16, 40, c.colour == 3 ? 4 : 0);
    PngOptions o = s.options;
    o.idatChunkSizes = c.idatSizes;
    const Bytes intact = WritePng(s.image, o);
    const ExpectedImage ref = ReferenceDecode(intact);
    ASSERT_TRUE(ref.ok) << ref.error;
    ChunkInfo last{};
    for (const ChunkInfo& chunk : ListChunks(intact))
      if (chunk.type == "IDAT") last = chunk;
    ASSERT_EQ(last.type, "IDAT");
    const size_t past = intact.size() - last.dataOffset() + 1;  // one byte past the end of the file
    std::vector<uint32_t> all(std::begin(lengths), std::end(lengths));
    all.push_back(static_cast<uint32_t>(past));
    for (uint32_t length : all) {
      SCOPED_TRACE(length);
      Bytes png = intact;
      for (int i = 0; i < 4; ++i) png[last.offset + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
      host::DecodeResult r = DecodeBytes(DefaultFilter(), png);
      EXPECT_EQ(r.sectionStatus, VW_OK);
      EXPECT_TRUE(r.inflateOpened);
      EXPECT_TRUE(MatchesReference(r, ref));
    }
  }
}

// PLTE and tRNS larger than any valid one: what fits the 4096-byte chunk
// buffer is read, the rest passed over; the image still decodes.
TEST(BadInput, OversizedPaletteAndTransparency) {
  struct Case {
    const char* name;
    size_t plteBytes;
    size_t trnsBytes;
    size_t entries;  // palette entries delivered
  };
  const Case cases[] = {
      {"300 entries", 900, 0, 300},
      {"PLTE of 5000 bytes", 5000, 0, 4096 / 3},
      {"PLTE of 10 bytes", 10, 0, 3},
      {"tRNS of 300 bytes, 4 entries", 12, 300, 4},
      {"tRNS of 5000 bytes, 1365 entries", 5000, 5000, 4096 / 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawImage image = RandomImage(8, 6, 3, 2, 3, 3);
    PngOptions o;
    Bytes plte(c.plteBytes);
    for (size_t i = 0; i < plte.size(); ++i) plte[i] = static_cast<uint8_t>(i * 7);
    o.beforeIdat.push_back(MakeChunk("PLTE", plte));
    if (c.trnsBytes) o.beforeIdat.push_back(MakeChunk("tRNS", Bytes(c.trnsBytes, 0)));
    Bytes png = WritePng(image, o);
    host::DecodeResult r = DecodeBytes(DefaultFilter(), png);
    ASSERT_EQ(r.palettes.size(), 1u);
    EXPECT_EQ(r.palettes[0].rgb.size(), 3 * c.entries);
    EXPECT_EQ(0, std::memcmp(r.palettes[0].rgb.data(), plte.data(), 3 * c.entries));
    if (c.trnsBytes) {
      ASSERT_EQ(r.transparencies.size(), 1u);
      EXPECT_EQ(r.transparencies[0].transparent.size(), c.entries);
      EXPECT_EQ(r.header.transparencyFlags, static_cast<uint32_t>(VW_TRANS_PALETTE));
    }
    EXPECT_EQ(r.linesReceived, 6u);
    EXPECT_EQ(r.errorsReported, 0u);
  }
}

// Where the IDAT chunks stand matters: the walk stops at the first one, and
// the joined data ends at the first chunk after it that is not IDAT.
TEST(BadInput, MissingOrMisplacedImageData) {
  Sample s = MakeSample(3, 8, 0, 16, 30, 16);
  Bytes z = ZlibCompress(FilterImage(s.image, s.options), 0);
  const size_t half = z.size() / 2;
  Bytes first = ChunkBytes("IDAT", Cut(z, half));
  Bytes second = ChunkBytes("IDAT", Bytes(z.begin() + static_cast<long>(half), z.end()));
  Bytes plte = EncodeChunk(s.options.beforeIdat[0]);
  Bytes ihdr = IhdrChunk(16, 30, 8, 3);
  struct Case {
    const char* name;
    Bytes png;
    bool inflate;
    int64_t lines;  // -1: some but not all
    size_t palettes;
  };
  const Case cases[] = {
      {"no IDAT", Concat({SignatureBytes(), ihdr, plte, IendChunk()}), false, 0, 1},
      {"no IDAT, no IEND", Concat({SignatureBytes(), ihdr, plte}), false, 0, 1},
      {"IDAT after IEND", Concat({SignatureBytes(), ihdr, plte, first, IendChunk(), second}), true, -1, 1},
      {"only IDAT after IEND", Concat({SignatureBytes(), ihdr, plte, IendChunk(), first, second}), false, 0,
       1},
      {"IDAT chunks not consecutive",
       Concat({SignatureBytes(), ihdr, plte, first, ChunkBytes("tEXt", {'k', 0}), second, IendChunk()}), true,
       -1, 1},
      {"PLTE after the first IDAT", Concat({SignatureBytes(), ihdr, first, second, plte, IendChunk()}), true,
       30, 0},
      {"zero-length IDAT chunks around the data",
       Concat({SignatureBytes(), ihdr, plte, ChunkBytes("IDAT", {}), first, ChunkBytes("IDAT", {}), second,
               ChunkBytes("IDAT", {}), IendChunk()}),
       true, 30, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::DecodeResult r = DecodeBytes(DefaultFilter(), c.png);
    EXPECT_EQ(r.openStatus, VW_OK);
    EXPECT_EQ(r.sectionStatus, VW_OK);
    EXPECT_TRUE(r.headerDelivered);
    EXPECT_EQ(r.inflateOpened, c.inflate);
    EXPECT_EQ(r.palettes.size(), c.palettes);
    if (c.lines >= 0) {
      EXPECT_EQ(r.linesReceived, static_cast<uint64_t>(c.lines));
    } else {
      EXPECT_GT(r.linesReceived, 0u);
      EXPECT_LT(r.linesReceived, 30u);
    }
    EXPECT_EQ(r.errorsReported, 0u);
    EXPECT_TRUE(LinesArePrefix(r, s.ref));
  }
}

// Deflate data damaged in the middle: the lines before the damage arrive,
// then every read call reports an error (routine 20) for the same line.
TEST(BadInput, CorruptDeflateData) {
  Sample s = MakeSample(2, 8, 0, 64, 64);
  Bytes inflated = FilterImage(s.image, s.options);
  size_t flushOffset = 0;
  // A sync flush after 20 rows: the damage lies after the point where those
  // rows can be inflated.
  Bytes z = ZlibCompressWithFlush(inflated, 20 * (64 * 3 + 1), 6, true, &flushOffset);
  ASSERT_LT(flushOffset + 8, z.size());
  z[flushOffset + 4] ^= 0xFF;
  z[flushOffset + 5] ^= 0x55;
  Bytes png = Concat({SignatureBytes(), IhdrChunk(64, 64, 8, 2), ChunkBytes("IDAT", z), IendChunk()});
  // Where zlib stops inflating: the decompressing stream names that byte.
  const int64_t readable = static_cast<int64_t>(ZlibInflate(z).size());
  for (const HostBehaviour& b : TwoHostBehaviours()) {
    SCOPED_TRACE(b.name);
    host::DecodeResult r = DecodeBytes(DefaultFilter(), png, b);
    EXPECT_GE(r.linesReceived, 20u);
    EXPECT_LT(r.linesReceived, 64u);
    EXPECT_TRUE(r.endedEarly);
    EXPECT_GE(r.errorsReported, 1u);
    EXPECT_TRUE(LinesArePrefix(r, s.ref));
    EXPECT_TRUE(r.dataDamaged);
    EXPECT_EQ(r.inflateStats.failure, -3);
    EXPECT_EQ(r.inflateStats.failurePos, readable);
  }
  // Interlaced: the image ends (event 2) at the first line that needs a row
  // at or after the damage, with no error report (the filter's rule for a
  // pass row that cannot be read); the lines before it are libpng's, and the
  // host layer's decompressing stream says what and where the damage is.
  // Eight bytes overwritten after a sync flush halfway: an invalid block.
  Sample si = MakeSample(2, 8, 1, 64, 64);
  const Bytes inflatedi = FilterImage(si.image, si.options);
  size_t flushOffseti = 0;
  Bytes zi = ZlibCompressWithFlush(inflatedi, inflatedi.size() / 2, 6, true, &flushOffseti);
  ASSERT_LT(flushOffseti + 8, zi.size());
  std::fill_n(zi.begin() + static_cast<long>(flushOffseti), 8, 0xFF);
  Bytes pngi = Concat({SignatureBytes(), ChunkBytes("IHDR", IhdrData(64, 64, 8, 2, 0, 0, 1)),
                       ChunkBytes("IDAT", zi), IendChunk()});
  const int64_t readablei = static_cast<int64_t>(ZlibInflate(zi).size());
  for (const HostBehaviour& b : TwoHostBehaviours()) {
    SCOPED_TRACE(b.name);
    host::DecodeResult ri = DecodeBytes(DefaultFilter(), pngi, b);
    EXPECT_LT(ri.linesReceived, 64u);
    EXPECT_EQ(ri.errorsReported, 0u);
    EXPECT_TRUE(ri.endedEarly);
    EXPECT_TRUE(LinesArePrefix(ri, si.ref));
    EXPECT_TRUE(ri.dataDamaged);
    EXPECT_EQ(ri.inflateStats.failure, -3);
    EXPECT_EQ(ri.inflateStats.failurePos, readablei);
    EXPECT_EQ(host::DescribeInflateFailure(ri.inflateStats), "corrupt deflate data at byte " +
                                                                 std::to_string(readablei) +
                                                                 " of the inflated image data (status -3)");
  }
}

// One read of the decompressing stream fails (-3), the next ones succeed:
// a non-interlaced line is reported and read again by the next call, so a
// host that reads until event 2 gets every line and one report; an
// interlaced line whose pass row fails is no line, and the image ends there
// for such a host (event 2, no report). A host that calls again after event
// 2 gets that line read again, from the same rows. Through the mock host,
// with the failure at several reads; every line delivered is libpng's.
TEST(BadInput, OneFailedReadOfTheDecompressingStream) {
  for (uint8_t interlace : {0, 1}) {
    Sample s = MakeSample(2, 8, interlace, 16, 12);
    for (int nth : {0, 3, 11}) {
      SCOPED_TRACE(std::string(interlace ? "interlaced" : "not interlaced") + ", read " +
                   std::to_string(nth));
      mock::Harness h(s.png);
      h.opener().inflate = true;
      h.host().yieldLine = 1;
      ASSERT_EQ(h.OpenAndSection(), 0);
      h.opener().stub.faults = {mock::Fault{mock::Op::kRead, nth, -3}};
      auto ended = [&] {
        for (const mock::HostCall& c : h.host().Of(SO_YIELD_POINT))
          if (c.a == VW_EVENT_END) return true;
        return false;
      };
      for (int call = 0; call < 40 && !ended(); ++call) VwStreamRead(h.file().host(), h.proc());
      ASSERT_TRUE(ended());
      const size_t errors = h.host().Of(SO_REPORT_ERROR).size();
      if (interlace == 0) {
        EXPECT_EQ(h.host().lines.size(), 12u);
        EXPECT_EQ(errors, 1u);
      } else {
        EXPECT_LT(h.host().lines.size(), 12u);
        EXPECT_EQ(errors, 0u);
        for (int call = 0; call < 20; ++call) VwStreamRead(h.file().host(), h.proc());
        EXPECT_EQ(h.host().lines.size(), 12u);
        EXPECT_EQ(h.host().Of(SO_REPORT_ERROR).size(), 0u);
      }
      for (size_t y = 0; y < h.host().lines.size(); ++y)
        EXPECT_EQ(h.host().lines[y], Bytes(s.ref.line(y), s.ref.line(y) + s.ref.lineBytes)) << "line " << y;
    }
    // Event 2 answered with 0 once: the same call reads the line again.
    for (int nth : {0, 3, 11}) {
      SCOPED_TRACE(std::string(interlace ? "interlaced" : "not interlaced") + ", read " +
                   std::to_string(nth) + ", event 2 answered with 0");
      mock::Harness h(s.png);
      h.opener().inflate = true;
      h.host().endZeros = 1;
      ASSERT_EQ(h.OpenAndSection(), 0);
      h.opener().stub.faults = {mock::Fault{mock::Op::kRead, nth, -3}};
      for (int call = 0; call < 4; ++call) VwStreamRead(h.file().host(), h.proc());
      ASSERT_EQ(h.host().lines.size(), 12u);
      for (size_t y = 0; y < 12; ++y)
        EXPECT_EQ(h.host().lines[y], Bytes(s.ref.line(y), s.ref.line(y) + s.ref.lineBytes)) << "line " << y;
    }
  }
}

// A wrong Adler-32 trailer. The last row ends exactly where the inflated
// data ends, so no read reaches past it and the check never fails a line:
// every line arrives, with either engine and whether the check is on or off.
TEST(BadInput, BadAdler32) {
  Sample s = MakeSample(0, 8, 0, 32, 20);
  Bytes png = s.png;
  const size_t idat = ChunkOffset(png, "IDAT");
  const uint32_t length = ListChunks(png)[1].length;
  png[idat + 8 + length - 1] ^= 0x01;  // the last byte of the zlib stream
  std::vector<host::InflateEngine> engines = {host::InflateEngine::kZlib};
  if (IsalAvailable()) engines.push_back(host::InflateEngine::kIsal);
  for (host::InflateEngine engine : engines) {
    for (bool verify : {true, false}) {
      for (bool threaded : {false, true}) {
        SCOPED_TRACE(std::string(host::InflateEngineName(engine)) + (verify ? " verify" : " no verify") +
                     (threaded ? ", workers" : ""));
        auto file = host::FileStream::FromMemory(png.data(), png.size());
        file->inflateOptions().engine = engine;
        file->inflateOptions().verifyAdler = verify;
        SetWorkers(&file->inflateOptions(), threaded);
        host::DecodeResult r = host::Decode(DefaultFilter(), *file);
        EXPECT_TRUE(MatchesReference(r, s.ref));
      }
    }
  }
}

// Deflate data whose first match reaches back before the start of the data
// (a distance of 33 after one literal), then 39 rows of literals. zlib refuses it; whatever an engine
// makes of it, the host must receive only bytes that come from the file, the
// same whatever the memory it got held before.
Bytes BackReferenceBeforeTheStart() {
  struct BitWriter {
    Bytes out;
    uint32_t acc = 0;
    int n = 0;
    void Bit(uint32_t b) {
      acc |= (b & 1) << n;
      if (++n == 8) {
        out.push_back(static_cast<uint8_t>(acc));
        acc = 0;
        n = 0;
      }
    }
    void Bits(uint32_t v, int count) {  // numbers: least significant bit first
      for (int i = 0; i < count; ++i) Bit(v >> i);
    }
    void Code(uint32_t code, int length) {  // Huffman codes: most significant bit first
      for (int i = length - 1; i >= 0; --i) Bit(code >> i);
    }
  } w;
  w.out = {0x78, 0x01};
  w.Bits(1, 1);          // final block
  w.Bits(1, 2);          // fixed Huffman codes
  w.Code(0x30 + 0, 8);   // literal 0: the filter-type byte
  w.Code(267 - 256, 7);  // length 15 or 16
  w.Bits(1, 1);          // 16
  w.Code(10, 5);         // distance 33 to 48
  w.Bits(0, 4);          // 33
  // 39 more rows of literals (values below 144 have 8-bit codes): enough
  // input after the match for an inflater's fast path.
  Bytes rows(17, 0);
  for (uint32_t y = 1; y < 40; ++y) {
    for (uint32_t x = 0; x < 17; ++x) {
      const uint8_t v = x == 0 ? 0 : static_cast<uint8_t>((x * 7 + y) % 144);
      w.Code(0x30 + v, 8);
      rows.push_back(v);
    }
  }
  w.Code(0, 7);  // end of block
  if (w.n) w.out.push_back(static_cast<uint8_t>(w.acc));
  PutBe32(w.out, Adler32(rows.data(), rows.size()));
  return Concat({SignatureBytes(), IhdrChunk(16, 40, 8, 0), ChunkBytes("IDAT", w.out), IendChunk()});
}

TEST(BadInput, BackReferenceBeforeTheStartOfTheData) {
  if (!VSPNG_TEST_CAN_REPLACE_ALLOCATOR) GTEST_SKIP() << "the allocator is the sanitizer's";
  const Bytes png = BackReferenceBeforeTheStart();
  std::vector<host::InflateEngine> engines = {host::InflateEngine::kZlib};
  if (IsalAvailable()) engines.push_back(host::InflateEngine::kIsal);
  for (host::InflateEngine engine : engines) {
    SCOPED_TRACE(host::InflateEngineName(engine));
    host::DecodeResult got[2];
    for (int k = 0; k < 2; ++k) {
      auto file = host::FileStream::FromMemory(png.data(), png.size());
      file->inflateOptions().engine = engine;
      // Every new block filled with 0x00, then 0xFF: bytes nobody wrote differ.
      heap::ScopedFill fill(k == 0 ? 0x00 : 0xFF);
      got[k] = host::Decode(DefaultFilter(), *file);
    }
    EXPECT_EQ(got[0].linesReceived, got[1].linesReceived);
    EXPECT_EQ(got[0].pixels, got[1].pixels) << "the line holds bytes nobody wrote";
    if (engine == host::InflateEngine::kZlib) {
      EXPECT_EQ(got[0].linesReceived, 0u);
      EXPECT_GE(got[0].errorsReported, 1u);
    }
  }
}

// Palette indices beyond the palette: the filter delivers the indices as they
// stand; mapping them is the host's business.
TEST(BadInput, PaletteIndexOutOfRange) {
  RawImage image = RandomImage(32, 4, 3, 8, 11);  // indices 0 to 255
  PngOptions o;
  o.beforeIdat.push_back(PlteChunk({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}}));
  Bytes png = WritePng(image, o);
  host::DecodeResult r = DecodeBytes(DefaultFilter(), png);
  ASSERT_EQ(r.palettes.size(), 1u);
  EXPECT_EQ(r.palettes[0].rgb.size(), 12u);
  ASSERT_EQ(r.linesReceived, 4u);
  EXPECT_EQ(r.pixels, image.data);
  EXPECT_EQ(r.errorsReported, 0u);
}

// Save data that does not belong to the file: garbage line numbers, read
// counts, pass counters and positions, handed back with VwSetData and
// VwStreamSeek. The filter must stay inside its tables and buffers; what it
// delivers after that is not defined, but never more lines per call than the
// host allows, and a valid save data afterwards brings the image back.
class CountingReceiver : public host::Receiver {
 public:
  uint64_t lines = 0;
  uint64_t bytes = 0;
  uint64_t lineBytes = 0;
  uint32_t width = 0;
  uint32_t errors = 0;
  std::vector<Bytes> delivered;
  void ReportError(int32_t) override { ++errors; }
  void BitmapHeader(const SoBitmapHeader& h) override {
    lineBytes = host::DeliveredLineBytes(h);
    width = h.width;
  }
  void Line(const uint8_t* pixels, const uint8_t* alpha, int32_t) override {
    ++lines;
    Bytes line(pixels, pixels + lineBytes);
    if (alpha != nullptr) line.insert(line.end(), alpha, alpha + width);
    delivered.push_back(line);
  }
};

TEST(BadInput, ForeignSaveData) {
  struct Variant {
    const char* name;
    void (*mutate)(PngSaveData&);
  };
  const Variant variants[] = {
      {"currentLine past the height", [](PngSaveData& d) { d.currentLine = 1000; }},
      {"currentLine 2^32-1", [](PngSaveData& d) { d.currentLine = 0xFFFFFFFFu; }},
      {"currentLine 2^31", [](PngSaveData& d) { d.currentLine = 0x80000000u; }},
      {"readCount 2^32-1", [](PngSaveData& d) { d.readCount = 0xFFFFFFFFu; }},
      {"readCount 2^31", [](PngSaveData& d) { d.readCount = 0x80000000u; }},
      {"readCount beyond the calls made", [](PngSaveData& d) { d.readCount += 1000; }},
      {"passLine all 2^32-1", [](PngSaveData& d) { std::fill(d.passLine, d.passLine + 7, 0xFFFFFFFFu); }},
      {"passLine past the pass heights",
       [](PngSaveData& d) { std::fill(d.passLine, d.passLine + 7, 5000u); }},
      {"inflatePos 2^32-1", [](PngSaveData& d) { d.inflatePos = 0xFFFFFFFFu; }},
      {"all words 0x80000001",
       [](PngSaveData& d) { std::fill_n(reinterpret_cast<uint32_t*>(&d), 10, 0x80000001u); }},
  };
  for (uint8_t interlace : {0, 1}) {
    Sample s = MakeSample(6, 16, interlace, 21, 19);
    for (const Variant& v : variants) {
      SCOPED_TRACE(std::string(v.name) + (interlace ? ", interlaced" : ""));
      auto file = host::FileStream::FromMemory(s.png.data(), s.png.size());
      CountingReceiver rec;
      host::SessionOptions so;
      so.linesPerCall = 2;
      host::Session session(DefaultFilter(), rec, so);
      ASSERT_TRUE(session.Begin());
      FilterFileInfo info{};
      ASSERT_EQ(session.Open(*file, &info), VW_OK);
      ASSERT_EQ(session.Section(), VW_OK);
      session.Read();
      session.Read();
      session.Tell();
      PngSaveData good = session.GetData();
      PngSaveData bad = good;
      v.mutate(bad);
      session.SetData(bad);
      session.Seek();
      for (int call = 0; call < 30; ++call) {
        uint64_t before = rec.lines;
        session.Read();
        EXPECT_LE(rec.lines - before, 2u);
      }
      // Back to the position saved after two calls: lines 4 on, as the reference has them.
      session.SetData(good);
      session.Seek();
      const size_t from = rec.delivered.size();
      for (int call = 0; call < 10; ++call) session.Read();
      ASSERT_EQ(rec.delivered.size() - from, 15u);
      for (size_t k = 0; k < 15; ++k) {
        const uint32_t y = static_cast<uint32_t>(4 + k);
        Bytes want(s.ref.line(y), s.ref.line(y) + s.ref.lineBytes);
        want.insert(want.end(), s.ref.alpha.begin() + y * s.ref.width,
                    s.ref.alpha.begin() + (y + 1) * s.ref.width);
        EXPECT_EQ(rec.delivered[from + k], want) << "line " << y;
      }
      session.Close();
    }
  }
}

// ---------------------------------------------------------------------------
// Image data that ends inside a row: clean zlib streams of less data than the
// rows need, read through the host layer (whose decompressing stream answers
// a read that finds nothing with -9) and through the mock host (whose stream
// answers it with status 0 and no bytes, as the rules allow too).

// Where row `row` of `pass` starts in the inflated data of an interlaced image.
size_t PassRowOffset(const RawImage& image, int pass, uint32_t row) {
  auto rowSize = [&](int q) {
    return PngRowBytes(Adam7PassWidth(q, image.width), image.colourType, image.bitDepth) + 1;
  };
  size_t at = 0;
  for (int q = 0; q < pass; ++q) {
    if (Adam7PassWidth(q, image.width) != 0) at += Adam7PassHeight(q, image.height) * rowSize(q);
  }
  return at + row * rowSize(pass);
}

// What a host received: the lines, the line each error report came right
// after (-1: before any), whether event 2 came, and the read calls made.
struct Heard {
  std::vector<Bytes> lines;
  std::vector<int64_t> reportedAfter;
  bool ended = false;
  int calls = 0;
};

// Reads through the mock host until event 2 (at most 100 calls), then three
// calls more; checks that a report comes last in its read call, right after a
// line and its event 8, and that nothing but event 2 follows the end.
Heard ReadWithMockHost(const Bytes& png, int32_t yieldLine) {
  Heard heard;
  mock::Harness h(png);
  h.opener().inflate = true;
  h.host().yieldLine = yieldLine;
  EXPECT_EQ(h.OpenAndSection(), 0);
  auto ended = [&] {
    for (const mock::HostCall& c : h.host().Of(SO_YIELD_POINT))
      if (c.a == VW_EVENT_END) return true;
    return false;
  };
  for (; heard.calls < 100 && !ended(); ++heard.calls) VwStreamRead(h.file().host(), h.proc());
  const size_t atEnd = h.host().calls.size();
  for (int i = 0; i < 3; ++i) VwStreamRead(h.file().host(), h.proc());
  const std::vector<mock::HostCall>& calls = h.host().calls;
  int64_t lines = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const int n = calls[i].number;
    if (n == SO_DELIVER_LINE || n == SO_DELIVER_LINE_ALPHA) ++lines;
    if (n == SO_REPORT_ERROR) {
      heard.reportedAfter.push_back(lines - 1);
      EXPECT_GE(i, 2u);
      EXPECT_TRUE(i >= 2 && calls[i - 1].number == SO_YIELD_POINT && calls[i - 1].a == VW_EVENT_LINE &&
                  (calls[i - 2].number == SO_DELIVER_LINE || calls[i - 2].number == SO_DELIVER_LINE_ALPHA))
          << "a report that does not follow a line";
    }
    if (n == SO_YIELD_POINT && calls[i].a == VW_EVENT_END) heard.ended = true;
    if (i >= atEnd)
      EXPECT_TRUE(n == SO_YIELD_POINT && calls[i].a == VW_EVENT_END) << "call " << n << " after the end";
  }
  heard.lines = h.host().lines;
  return heard;
}

TEST(BadInput, ImageDataThatEndsInsideARow) {
  const RawImage image = RandomImage(16, 16, 6, 8, 17);
  PngOptions o{.filter = FilterCycle()};
  const Bytes progressive = WritePng(image, o);
  o.interlace = 1;
  const Bytes interlaced = WritePng(image, o);
  const ExpectedImage ref = ReferenceDecode(progressive);
  ASSERT_TRUE(ref.ok);
  const size_t rowSize = image.rowBytes + 1;
  const size_t total = 16 * rowSize;
  struct Case {
    const char* name;
    const Bytes* png;
    size_t keep;  // inflated bytes the zlib stream holds
    // What the host layer and the mock host receive: lines, and the line the
    // error report follows (-1: none).
    uint64_t lines;
    int64_t reportedAfter;
    uint64_t mockLines;
    int64_t mockReportedAfter;
  };
  const Case cases[] = {
      // The last row of pass 6 (line 15) lacks its last byte.
      {"interlaced, one byte short", &interlaced, PassRowOffset(image, 6, 8) - 1, 16, 15, 16, 15},
      // Line 7's row of pass 6 is cut; line 8 needs only rows before it; line 9's row is past the end.
      {"interlaced, inside row 3 of pass 6", &interlaced, PassRowOffset(image, 6, 3) + 10, 9, 7, 9, 7},
      // Line 0's row of pass 5 is cut; line 1 needs pass 6.
      {"interlaced, inside row 0 of pass 5", &interlaced, PassRowOffset(image, 5, 0) + 5, 1, 0, 1, 0},
      // Line 7's row starts at the end: the host layer's stream answers -9,
      // the mock's 0 bytes with status 0, a row read short.
      {"interlaced, at the start of row 3 of pass 6", &interlaced, PassRowOffset(image, 6, 3), 7, -1, 9, 7},
      // Line 0's rows of passes 3 and 5 lie past the end.
      {"interlaced, inside row 0 of pass 3", &interlaced, PassRowOffset(image, 3, 0) + 3, 0, -1, 1, 0},
      {"not interlaced, one byte short", &progressive, total - 1, 15, -1, 15, -1},
      {"not interlaced, inside row 7", &progressive, 7 * rowSize + 10, 7, -1, 7, -1},
  };
  auto expectLines = [&](const std::vector<Bytes>& lines, int64_t reportedAfter) {
    for (size_t y = 0; y < lines.size(); ++y) {
      if (static_cast<int64_t>(y) == reportedAfter) continue;
      EXPECT_EQ(lines[y], Bytes(ref.line(y), ref.line(y) + ref.lineBytes))
          << "line " << y << " differs and no error was reported after it";
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes png = CutImageData(*c.png, c.keep, true);
    for (const HostBehaviour& b : TwoHostBehaviours()) {
      SCOPED_TRACE(b.name);
      std::vector<int64_t> reportedAfter;
      const host::DecodeResult r = DecodeWithReports(DefaultFilter(), png, b, &reportedAfter);
      EXPECT_EQ(r.linesReceived, c.lines);
      EXPECT_EQ(reportedAfter,
                c.reportedAfter < 0 ? std::vector<int64_t>{} : std::vector<int64_t>{c.reportedAfter});
      EXPECT_TRUE(r.endedEarly);
      EXPECT_FALSE(r.dataDamaged);
      std::vector<Bytes> delivered;
      for (uint64_t y = 0; y < r.linesReceived; ++y)
        delivered.emplace_back(r.pixels.begin() + y * r.lineBytes, r.pixels.begin() + (y + 1) * r.lineBytes);
      expectLines(delivered, c.reportedAfter);
    }
    for (int32_t yieldLine : {0, 1}) {
      SCOPED_TRACE(yieldLine ? "mock host, one line per call" : "mock host, all lines in one call");
      const Heard heard = ReadWithMockHost(png, yieldLine);
      EXPECT_TRUE(heard.ended);
      EXPECT_EQ(heard.lines.size(), c.mockLines);
      EXPECT_EQ(heard.reportedAfter,
                c.mockReportedAfter < 0 ? std::vector<int64_t>{} : std::vector<int64_t>{c.mockReportedAfter});
      expectLines(heard.lines, c.mockReportedAfter);
    }
  }
}

// A foreign save data handed over between returns to genuine ones: each
// genuine position then reads exactly its own lines again, with no error,
// whatever field was altered and whatever the foreign position made the
// filter read. A small image, whose copies cover every position (the rows in
// hand still serve a pass whose rows the position's own copy does not pass),
// and a tall one, whose checkpoints lie five lines apart.
TEST(BadInput, ForeignSaveDataLeavesGenuinePositionsExact) {
  struct Alteration {
    const char* name;
    void (*alter)(PngSaveData&, const PngSaveData& later, uint32_t height);
  };
  const Alteration alterations[] = {
      {"currentLine at the height",
       [](PngSaveData& d, const PngSaveData&, uint32_t h) { d.currentLine = h; }},
      {"currentLine past the height",
       [](PngSaveData& d, const PngSaveData&, uint32_t h) { d.currentLine = h + 7; }},
      {"currentLine 2^32-1",
       [](PngSaveData& d, const PngSaveData&, uint32_t) { d.currentLine = 0xFFFFFFFFu; }},
      {"currentLine 0", [](PngSaveData& d, const PngSaveData&, uint32_t) { d.currentLine = 0; }},
      {"currentLine of a later position",
       [](PngSaveData& d, const PngSaveData& later, uint32_t) { d.currentLine = later.currentLine; }},
      {"passLine of a later position",
       [](PngSaveData& d, const PngSaveData& later, uint32_t) {
         std::copy(later.passLine, later.passLine + 7, d.passLine);
       }},
      {"passLine all 0",
       [](PngSaveData& d, const PngSaveData&, uint32_t) { std::fill_n(d.passLine, 7, 0u); }},
      {"passLine one row ahead",
       [](PngSaveData& d, const PngSaveData&, uint32_t) {
         for (uint32_t& n : d.passLine) ++n;
       }},
      {"passLine past the pass heights",
       [](PngSaveData& d, const PngSaveData&, uint32_t h) { std::fill_n(d.passLine, 7, h / 2 + 1); }},
      {"passLine 2^32-1",
       [](PngSaveData& d, const PngSaveData&, uint32_t) { std::fill_n(d.passLine, 7, ~0u); }},
      {"readCount 2^31", [](PngSaveData& d, const PngSaveData&, uint32_t) { d.readCount = 0x80000000u; }},
      {"readCount beyond the calls made",
       [](PngSaveData& d, const PngSaveData&, uint32_t) { d.readCount += 1000; }},
      {"inflatePos 0", [](PngSaveData& d, const PngSaveData&, uint32_t) { d.inflatePos = 0; }},
      {"inflatePos 2^32-1", [](PngSaveData& d, const PngSaveData&, uint32_t) { d.inflatePos = ~0u; }},
      {"all words 0x80000001",
       [](PngSaveData& d, const PngSaveData&, uint32_t) {
         std::fill_n(reinterpret_cast<uint32_t*>(&d), 10, 0x80000001u);
       }},
  };
  struct Image {
    uint8_t colour, depth;
    uint32_t width, height, linesPerCall;
  };
  const Image images[] = {{6, 16, 32, 32, 1}, {6, 16, 32, 32, 3}, {2, 8, 5, 300, 1}};
  for (uint8_t interlace : {0, 1}) {
    for (const Image& im : images) {
      Sample s = MakeSample(im.colour, im.depth, interlace, im.width, im.height);
      ASSERT_TRUE(s.ref.ok) << s.ref.error;
      for (const Alteration& a : alterations) {
        SCOPED_TRACE(std::string(a.name) + (interlace ? ", interlaced " : ", ") + std::to_string(im.width) +
                     " wide, lines per call " + std::to_string(im.linesPerCall));
        auto file = host::FileStream::FromMemory(s.png.data(), s.png.size());
        CountingReceiver rec;
        host::SessionOptions so;
        so.linesPerCall = im.linesPerCall;
        host::Session session(DefaultFilter(), rec, so);
        ASSERT_TRUE(session.Begin());
        FilterFileInfo info{};
        ASSERT_EQ(session.Open(*file, &info), VW_OK);
        ASSERT_EQ(session.Section(), VW_OK);
        std::vector<PngSaveData> saved;  // saved[k]: after k read calls
        while (rec.lines < im.height && saved.size() <= im.height) {
          ASSERT_EQ(session.Tell(), 0);
          saved.push_back(session.GetData());
          session.Read();
        }
        ASSERT_EQ(rec.lines, im.height);
        const size_t mid = saved.size() / 2;
        PngSaveData foreign = saved[mid];
        a.alter(foreign, saved[mid + 2], im.height);
        session.SetData(foreign);
        session.Seek();
        for (int call = 0; call < 3; ++call) session.Read();
        // Later, earlier and much earlier positions than the altered one.
        for (size_t k : {mid + 3, mid - 2, size_t{1}}) {
          session.SetData(saved[k]);
          ASSERT_EQ(session.Seek(), 0);
          const uint32_t from = saved[k].currentLine;
          const size_t first = rec.delivered.size();
          const uint32_t errors = rec.errors;
          for (uint32_t call = 0; call < im.height && rec.delivered.size() - first < im.height - from; ++call)
            session.Read();
          ASSERT_EQ(rec.delivered.size() - first, im.height - from) << "return to line " << from;
          EXPECT_EQ(rec.errors, errors) << "return to line " << from;
          for (uint32_t y = from; y < im.height; ++y) {
            Bytes want(s.ref.line(y), s.ref.line(y) + s.ref.lineBytes);
            if (s.ref.alphaCode != 0)
              want.insert(want.end(), s.ref.alpha.begin() + y * s.ref.width,
                          s.ref.alpha.begin() + (y + 1) * s.ref.width);
            if (rec.delivered[first + (y - from)] != want) {
              ADD_FAILURE() << "line " << y << " differs after a return to line " << from;
              break;
            }
          }
        }
        session.Close();
      }
    }
  }
}

}  // namespace
