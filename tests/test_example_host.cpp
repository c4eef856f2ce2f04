// The host written from the guide (examples/example_host.c), run as a
// program on files the test writes, through the tool harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.h"
#include "png_writer.h"
#include "tool_harness.h"

namespace vspng::test {
namespace {

// The host written from the guide (examples/example_host.c). On basi6a16
// with image data one inflated byte short (a whole zlib stream) every line
// arrives and the filter reports the error after the last one, which the
// example counts; the intact file gives no error. Damaged interlaced data
// brings no report from the filter, but the example's decompressing stream
// knows and says so; a file cut short is not damage to it.
TEST(ExampleHost, HearsOfInterlacedDataThatEndsInsideARowOrIsDamaged) {
  if (PngSuiteDir().empty()) GTEST_SKIP() << "no PngSuite";
  Bytes png, progressive;
  std::string error;
  ASSERT_TRUE(ReadFileBytes(PngSuiteDir() + "/basi6a16.png", &png, &error)) << error;
  ASSERT_TRUE(ReadFileBytes(PngSuiteDir() + "/basn6a16.png", &progressive, &error)) << error;
  Bytes joined;
  for (const ChunkInfo& c : ListChunks(png)) {
    if (c.type == "IDAT")
      joined.insert(joined.end(), png.begin() + c.dataOffset(), png.begin() + c.dataOffset() + c.length);
  }
  const Bytes inflated = ZlibInflate(joined);
  // Eight bytes overwritten after a sync flush halfway: an invalid block.
  const RawImage image = RandomImage(32, 32, 6, 16, 91);
  PngOptions o{.interlace = 1};
  const Bytes rows = FilterImage(image, o);
  size_t flushOffset = 0;
  Bytes z = ZlibCompressWithFlush(rows, rows.size() / 2, 6, true, &flushOffset);
  std::fill_n(z.begin() + static_cast<long>(flushOffset), 8, 0xFF);
  o.idatPayload = z;
  const std::string damagedWords = "the compressed image data is damaged: inflate fails after " +
                                   std::to_string(ZlibInflate(z).size()) + " bytes";
  const ChunkInfo idat = ListChunks(progressive)[2];
  ASSERT_EQ(idat.type, "IDAT");

  TempDir dir;
  WriteBytes(dir / "intact.png", png);
  WriteBytes(dir / "short.png", CutImageData(png, inflated.size() - 1, true));
  WriteBytes(dir / "damaged.png", WritePng(image, o));
  WriteBytes(dir / "cut.png",
             Bytes(progressive.begin(), progressive.begin() + idat.dataOffset() + idat.length / 2));
  struct Case {
    const char* file;
    const char* linesPerCall;
    int status;
    std::string tally;
    bool damaged;
  };
  const Case cases[] = {
      {"intact.png", "16", 0, "32 of 32 lines (32 with alpha) in 3 read calls, 0 errors", false},
      {"short.png", "16", 3, "32 of 32 lines (32 with alpha) in 3 read calls, 1 errors", false},
      {"short.png", "1", 3, "32 of 32 lines (32 with alpha) in 33 read calls, 1 errors", false},
      {"damaged.png", "16", 3, " of 32 lines", true},
      {"cut.png", "16", 3, " of 32 lines", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ", " + c.linesPerCall + " lines per call");
    const ToolRun r =
        Program({VSPNG_EXAMPLE_HOST_PATH, VSPNG_TEST_FILTER_PATH, dir / c.file, c.linesPerCall});
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_TRUE(Contains(r.out, c.tally)) << r.out;
    EXPECT_EQ(Contains(r.out, damagedWords), c.damaged) << r.out;
    EXPECT_EQ(Contains(r.out, "damaged"), c.damaged) << r.out;
    if (std::string(c.file) != "short.png") {
      EXPECT_TRUE(Contains(r.out, ", 0 errors,")) << r.out;
    }
  }
}

}  // namespace
}  // namespace vspng::test
