// Files cut short at every byte offset (every offset of the small files; for
// the larger generated ones every offset near the chunk boundaries and a
// stride elsewhere), decoded through the host layer. Nothing may crash or
// hang; no more lines than the height arrive; a cut is never taken for
// damage; for a non-interlaced image the lines that arrive are exactly the
// first lines of libpng's decode of the intact file, and a longer cut never
// yields fewer of them; for an interlaced image every line is libpng's but
// the one line the filter reports an error after (assembled from a row the
// data ends inside), and it reports at most one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"

using namespace vspng;
using namespace vspng::test;

namespace {

// Layouts: grey 1, 2 and 16, RGB 16, palette 8 with tRNS, grey+alpha 8,
// RGBA 16; interlaced grey 4, palette 2 and RGBA 8; an odd-sized interlaced
// palette image; IDAT in one-byte chunks; all filter types; gamma.
const char* const kSuiteFiles[] = {
    "basn0g01.png", "basn0g02.png", "basn0g16.png", "basn2c16.png", "tbbn3p08.png",
    "basn4a08.png", "basn6a16.png", "basi0g04.png", "basi3p02.png", "basi6a08.png",
    "s39i3p04.png", "oi9n2c16.png", "f04n2c08.png", "g03n2c08.png",
};

struct Subject {
  std::string name;
  Bytes png;
};

// Offsets to cut at: every one up to `dense`, else every offset within 24
// bytes of a chunk boundary and every `stride`-th one.
std::vector<size_t> CutPoints(const Bytes& png, size_t dense, size_t stride) {
  std::set<size_t> cuts;
  if (png.size() <= dense) {
    for (size_t n = 0; n < png.size(); ++n) cuts.insert(n);
    return {cuts.begin(), cuts.end()};
  }
  for (size_t n = 0; n < png.size(); n += stride) cuts.insert(n);
  for (size_t n = 0; n < 64; ++n) cuts.insert(n);
  for (const ChunkInfo& c : ListChunks(png)) {
    for (size_t edge : {c.offset, c.offset + 8, c.offset + 8 + c.length, c.offset + 12 + c.length}) {
      for (size_t n = edge >= 24 ? edge - 24 : 0; n < edge + 24 && n < png.size(); ++n) cuts.insert(n);
    }
  }
  return {cuts.begin(), cuts.end()};
}

void CheckCuts(const Subject& s, size_t dense, size_t stride) {
  SCOPED_TRACE(s.name);
  const ExpectedImage ref = ReferenceDecode(s.png);
  ASSERT_TRUE(ref.ok) << ref.error;
  const std::vector<HostBehaviour> behaviours = TwoHostBehaviours();

  // The intact file first: all lines, as libpng has them.
  EXPECT_TRUE(MatchesReference(DecodeBytes(DefaultFilter(), s.png, behaviours[0]), ref));

  uint64_t lastLines = 0;
  for (size_t cut : CutPoints(s.png, dense, stride)) {
    const Bytes png(s.png.begin(), s.png.begin() + static_cast<long>(cut));
    const HostBehaviour& b = behaviours[cut % behaviours.size()];
    // The lines each error report came right after (-1: before any line).
    std::vector<int64_t> reportedAfter;
    host::DecodeResult r = DecodeWithReports(DefaultFilter(), png, b, &reportedAfter);
    ASSERT_LE(r.linesReceived, ref.height) << "cut at " << cut;
    ASSERT_FALSE(r.dataDamaged) << "cut at " << cut << ": " << host::DescribeInflateFailure(r.inflateStats);
    if (ref.interlace != 0) {
      ASSERT_LE(reportedAfter.size(), 1u) << "cut at " << cut;
      const int64_t cutLine = reportedAfter.empty() ? -1 : reportedAfter[0];
      if (cutLine >= 0) ASSERT_LT(cutLine, static_cast<int64_t>(r.linesReceived)) << "cut at " << cut;
      for (uint32_t y = 0; y < r.linesReceived; ++y) {
        if (y == cutLine) continue;
        ASSERT_EQ(0, std::memcmp(r.pixels.data() + y * r.lineBytes, ref.line(y), r.lineBytes))
            << "cut at " << cut << ": line " << y << " differs and no error was reported after it";
        if (ref.alphaCode != 0) {
          ASSERT_EQ(0,
                    std::memcmp(r.alpha.data() + y * ref.width, ref.alpha.data() + y * ref.width, ref.width))
              << "cut at " << cut << ": alpha of line " << y << " differs and no error was reported after it";
        }
      }
      continue;
    }
    ASSERT_GE(r.linesReceived, lastLines) << "cut at " << cut << ": fewer lines than a shorter cut";
    lastLines = r.linesReceived;
    if (r.linesReceived == 0) continue;
    ASSERT_EQ(r.lineBytes, ref.lineBytes) << "cut at " << cut;
    ASSERT_EQ(0, std::memcmp(r.pixels.data(), ref.pixels.data(), r.linesReceived * r.lineBytes))
        << "cut at " << cut << ": the lines are not the first lines of the image";
    if (ref.alphaCode != 0) {
      ASSERT_EQ(0, std::memcmp(r.alpha.data(), ref.alpha.data(), r.linesReceived * ref.width))
          << "cut at " << cut << ": alpha differs";
    }
    ASSERT_EQ(r.errorsReported, 0u) << "cut at " << cut;
  }
}

TEST(Truncation, PngSuiteFilesCutAtEveryOffset) {
  if (PngSuiteDir().empty()) GTEST_SKIP() << "no PngSuite";
  for (const char* name : kSuiteFiles) {
    Subject s{name, {}};
    std::string error;
    ASSERT_TRUE(ReadFileBytes(PngSuiteDir() + "/" + name, &s.png, &error)) << error;
    CheckCuts(s, 1u << 20, 1);
  }
}

// Larger images made here: the data spans many IDAT chunks of odd sizes
// (zero-length ones among them), so that cuts fall inside every part of the
// chunk stream; one non-interlaced, one interlaced with alpha.
TEST(Truncation, GeneratedFilesCutAtChunkEdgesAndAStride) {
  struct Layout {
    const char* name;
    uint32_t width, height;
    uint8_t colour, depth, interlace;
  };
  const Layout layouts[] = {
      {"RGB 8, 160 x 120", 160, 120, 2, 8, 0},
      {"grey 2, 301 x 77", 301, 77, 0, 2, 0},
      {"RGBA 8 interlaced, 97 x 61", 97, 61, 6, 8, 1},
  };
  for (const Layout& l : layouts) {
    RawImage image = RandomImage(l.width, l.height, l.colour, l.depth, 99);
    ClearPadBits(image);
    PngOptions o;
    o.interlace = l.interlace;
    o.filter = FilterRandom(5);
    o.zlibLevel = 1;
    o.idatChunkSizes = {1000, 0, 17, 4096, 1};
    o.beforeIdat.push_back(TextChunk("Comment", "cut me"));
    Subject s{l.name, WritePng(image, o)};
    CheckCuts(s, 2048, 97);
  }
}

}  // namespace

namespace {

// An interlaced image whose data ends inside a row of the last pass: the
// line of that row arrives with the bytes the data held and zeros for the
// rest, never bytes of an earlier row, whether the finished rows are copied
// or handed over.
TEST(Truncation, RowCutInsideThePassIsCompletedWithZeros) {
  struct Case {
    const char* name;
    uint8_t colourType;  // grey: rows handed over; grey + alpha: rows copied
  };
  for (const Case& c : {Case{"grey, hand-over", 0}, Case{"grey + alpha, copy", 4}}) {
    SCOPED_TRACE(c.name);
    RawImage image = RandomImage(8, 8, c.colourType, 8, 41);
    const PngOptions whole{.interlace = 1, .filter = FilterAll(0)};
    const Bytes intact = WritePng(image, whole);
    // Where pass 6 starts in the inflated data, and its row 2 (line 5).
    const size_t pixel = c.colourType == 4 ? 2 : 1;
    size_t pass6 = 0;
    for (int pass = 0; pass < 6; ++pass) {
      const size_t w = Adam7PassWidth(pass, 8), h = Adam7PassHeight(pass, 8);
      if (w != 0 && h != 0) pass6 += h * (w * pixel + 1);
    }
    const size_t rowSize = 8 * pixel + 1;
    const size_t keptPixels = 3;
    const Bytes png = CutImageData(intact, pass6 + 2 * rowSize + 1 + keptPixels * pixel, false);

    auto file = host::FileStream::FromMemory(png.data(), png.size());
    host::DecodeOptions options;
    options.session.linesPerCall = 1;
    const host::DecodeResult r = host::Decode(DefaultFilter(), *file, options);
    ASSERT_EQ(r.linesReceived, 7u);  // line 7 is beyond the data
    for (uint32_t y = 0; y < 7; ++y) {
      for (uint32_t x = 0; x < 8; ++x) {
        const bool present = y != 5 || x < keptPixels;
        const uint8_t grey = present ? image.row(y)[x * pixel] : 0;
        EXPECT_EQ(r.pixels[y * 8 + x], grey) << "line " << y << " pixel " << x;
        if (c.colourType == 4) {
          EXPECT_EQ(r.alpha[y * 8 + x], present ? image.row(y)[x * pixel + 1] : 0)
              << "line " << y << " pixel " << x;
        }
      }
    }
  }
}

}  // namespace
