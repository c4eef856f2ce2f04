// Opening a stream: file type, IHDR checks, the pixel layout handed to the
// host, chunk headers, positions and close; checked through what a host sees
// (statuses, stream operations, host routines, lines) and the blocks the
// filter holds (the support's recording allocator).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "fixtures.h"
#include "mock_host.h"
#include "vs_png_internal.h"
#include "vspng.h"

namespace {

namespace heap = vspng::test::heap;

using mock::Bytes;
using mock::Chunk;
using mock::Concat;
using mock::Fault;
using mock::Harness;
using mock::Ihdr;
using mock::IhdrData;
using mock::Op;
using mock::Png;
using mock::RawChunk;

Bytes WithIhdr(const Bytes& ihdrData) { return Png({Chunk("IHDR", ihdrData), mock::Iend()}); }

// ---- Statuses ----------------------------------------------------------------

struct StatusCase {
  const char* name;
  Bytes file;
  int32_t fileType;
  std::vector<Fault> faults;
  int32_t status;
};

std::vector<StatusCase> StatusCases() {
  const Bytes good = IhdrData(4, 3, 8, 0);
  const Bytes noSignature = Concat({Chunk("IHDR", good), mock::Iend()});
  const Bytes whole = WithIhdr(good);
  const Bytes first15(whole.begin(), whole.begin() + 15);
  Bytes ihdr14 = good;
  ihdr14.push_back(0);
  std::vector<StatusCase> v = {
      {"valid", WithIhdr(good), 1574, {}, 0},
      {"file type in the low 16 bits", WithIhdr(good), 0x10000 + 1574, {}, 0},
      {"file type 1573", WithIhdr(good), 1573, {}, -1},
      {"file type 0", WithIhdr(good), 0, {}, -1},
      {"file type -1", WithIhdr(good), -1, {}, -1},
      {"file type 1574 + 0x8000", WithIhdr(good), 1574 + 0x8000, {}, -1},
      {"any signature bytes", Concat({Bytes(8, 'x'), Chunk("IHDR", good), mock::Iend()}), 1574, {}, 0},
      {"IHDR with a wrong CRC", Concat({mock::Signature(), Chunk("IHDR", good, true)}), 1574, {}, 0},
      {"filter method 1, interlace 2", WithIhdr(IhdrData(4, 3, 8, 0, 0, 1, 2)), 1574, {}, 0},
      {"empty file", {}, 1574, {}, -2},
      {"15-byte file", first15, 1574, {}, -2},
      {"IHDR length 12", Concat({mock::Signature(), RawChunk(12, "IHDR", good)}), 1574, {}, -2},
      {"IHDR length 14", Concat({mock::Signature(), RawChunk(14, "IHDR", ihdr14)}), 1574, {}, -2},
      {"first chunk IDAT", Png({Chunk("IDAT", good), mock::Iend()}), 1574, {}, -2},
      {"first chunk ihdr", Png({Chunk("ihdr", good), mock::Iend()}), 1574, {}, -2},
      {"header read fails", WithIhdr(good), 1574, {Fault{Op::kRead, 0, -3, true}}, -2},
      // The seek to byte 8 is not checked: the header is read where the stream stands.
      {"seek to 8 fails", WithIhdr(good), 1574, {Fault{Op::kSeek, 0, -1}}, -2},
      {"seek to 8 fails, IHDR at 0", noSignature, 1574, {Fault{Op::kSeek, 0, -1}}, 0},
      {"compression method 1", WithIhdr(IhdrData(4, 3, 8, 0, 1)), 1574, {}, -7},
      {"compression method 255", WithIhdr(IhdrData(4, 3, 8, 0, 255)), 1574, {}, -7},
      {"width 0", WithIhdr(IhdrData(0, 3, 8, 0)), 1574, {}, -2},
      {"height 0", WithIhdr(IhdrData(4, 0, 8, 0)), 1574, {}, -2},
      {"width 2^31", WithIhdr(IhdrData(0x80000000u, 1, 1, 0)), 1574, {}, -2},
      {"height 2^31", WithIhdr(IhdrData(1, 0x80000000u, 1, 0)), 1574, {}, -2},
      {"width 2^32-1", WithIhdr(IhdrData(0xFFFFFFFFu, 1, 1, 0)), 1574, {}, -2},
      {"width 2^31-1, 1-bit grey", WithIhdr(IhdrData(0x7FFFFFFFu, 1, 1, 0)), 1574, {}, 0},
      {"grey 8, inflated 2^31-1 bytes", WithIhdr(IhdrData(0x7FFFFFFEu, 1, 8, 0)), 1574, {}, 0},
      {"grey 8, inflated 2^31 bytes", WithIhdr(IhdrData(0x7FFFFFFFu, 1, 8, 0)), 1574, {}, -2},
      {"RGBA 16, 2^24 x 2^24", WithIhdr(IhdrData(1u << 24, 1u << 24, 16, 6)), 1574, {}, -2},
      // 64 bits x 2^26 pixels is 2^32 bits: a 32-bit product wraps to 0.
      {"RGBA 16, row of 2^32 bits", WithIhdr(IhdrData(1u << 26, 1, 16, 6)), 1574, {}, 0},
      {"RGBA 16, rows of 2^32 bits x 4", WithIhdr(IhdrData(1u << 26, 4, 16, 6)), 1574, {}, -2},
  };
  for (int colour : {1, 5, 7, 8, 255})
    v.push_back(
        {"undefined colour type", WithIhdr(IhdrData(4, 3, 8, static_cast<uint8_t>(colour))), 1574, {}, -1});
  const int badPairs[][2] = {{0, 0}, {0, 3}, {0, 32}, {2, 1}, {2, 2}, {2, 4}, {3, 0},  {3, 16},
                             {4, 1}, {4, 2}, {4, 4},  {6, 1}, {6, 2}, {6, 4}, {2, 32}, {6, 255}};
  for (const auto& pair : badPairs)
    v.push_back({"undefined bit depth for the colour type",
                 WithIhdr(IhdrData(4, 3, static_cast<uint8_t>(pair[1]), static_cast<uint8_t>(pair[0]))),
                 1574,
                 {},
                 -1});
  return v;
}

// Every status; whatever the open did, close releases all it allocated and a
// second close does nothing.
TEST(OpenStatus, EveryStatus) {
  const bool tracked = heap::Active();
  for (const StatusCase& c : StatusCases()) {
    SCOPED_TRACE(c.name);
    Harness h(c.file);
    h.file().faults = c.faults;
    if (tracked) heap::Start();
    EXPECT_EQ(h.Open(c.fileType), c.status);
    h.Close();
    h.Close();
    if (tracked) {
      EXPECT_EQ(heap::Current().liveBlocks, 0u);
      heap::Stop();
    }
    EXPECT_EQ(h.file().closes, 0);
  }
}

// Near 2^31 bytes of inflated data, for both layouts: the largest height that
// fits opens, one more line fails.
TEST(OpenStatus, InflatedSizeLimitByHeight) {
  struct Layout {
    uint32_t width;
    uint8_t depth, colour, interlace;
  };
  const Layout layouts[] = {{1, 1, 0, 0},    {2, 8, 0, 1},    {3, 16, 6, 1},
                            {1000, 8, 2, 0}, {1000, 8, 2, 1}, {9, 4, 3, 1}};
  for (const Layout& l : layouts) {
    SCOPED_TRACE(testing::Message() << "width " << l.width << " depth " << int(l.depth) << " colour "
                                    << int(l.colour) << " interlace " << int(l.interlace));
    uint64_t lo = 1, hi = 1ull << 32;  // lo fits, hi does not
    while (hi - lo > 1) {
      const uint64_t mid = (lo + hi) / 2;
      if (mock::ref::InflatedSize(l.width, mid, l.depth, l.colour, l.interlace) < (1ull << 31))
        lo = mid;
      else
        hi = mid;
    }
    for (uint64_t height : {lo, hi}) {
      Harness h(
          WithIhdr(IhdrData(l.width, static_cast<uint32_t>(height), l.depth, l.colour, 0, 0, l.interlace)));
      EXPECT_EQ(h.Open(), height == lo ? 0 : -2) << "height " << height;
    }
    EXPECT_EQ(InflatedSize(l.width, static_cast<uint32_t>(lo), l.depth, l.colour, l.interlace != 0),
              mock::ref::InflatedSize(l.width, lo, l.depth, l.colour, l.interlace));
  }
}

// The open reads the IHDR into the record's own chunk bytes: it asks for no
// memory, so the first allocation that can fail is the section start's, which
// reports it.
TEST(OpenStatus, OpenNeedsNoMemory) {
  if (!heap::Active()) GTEST_SKIP() << "allocator not replaceable in this build";
  Harness h(WithIhdr(IhdrData(4, 3, 8, 0)));
  heap::Start({.failAt = 1});
  EXPECT_EQ(h.Open(), VW_OK);
  EXPECT_EQ(heap::Current().requests, 0u);
  EXPECT_EQ(h.info().fileKind, 4u);
  EXPECT_STREQ(h.info().formatName, "PNG");
  EXPECT_EQ(h.Section(), VW_ERR_MEMORY);
  EXPECT_EQ(heap::Current().failed, 1u);
  h.Close();
  h.Close();
  EXPECT_EQ(heap::Current().liveBlocks, 0u);
  heap::Stop();
  EXPECT_EQ(h.file().closes, 0);
}

// ---- What a failed open leaves -------------------------------------------------

// A file type the filter does not read: no stream operation, no allocation,
// no host routine, the file information untouched, and a close that does
// nothing either.
TEST(OpenFailure, RejectedFileTypeTouchesNothing) {
  Harness h(WithIhdr(IhdrData(4, 3, 8, 0)));
  std::memset(&h.info(), 0xCC, sizeof(FilterFileInfo));
  const bool tracked = heap::Active();
  if (tracked) heap::Start();
  EXPECT_EQ(h.Open(1573), VW_ERR_TYPE);
  h.Close();
  if (tracked) EXPECT_EQ(heap::Stop().requests, 0u);
  const uint8_t* info = reinterpret_cast<const uint8_t*>(&h.info());
  for (size_t i = 0; i < sizeof(FilterFileInfo); ++i) ASSERT_EQ(info[i], 0xCC) << i;
  EXPECT_TRUE(h.file().log.empty());
  EXPECT_TRUE(h.host().calls.empty());
}

// An open that read the file and failed: the section that a host might still
// call delivers nothing (no bitmap header, no palette, no line), the close
// gives back every block the open took, and the file stream stays open.
TEST(OpenFailure, NothingIsDeliveredAndCloseFreesEverything) {
  const struct {
    const char* name;
    Bytes file;
    int32_t status;
  } cases[] = {
      {"first chunk not IHDR", Png({Chunk("IDAT", IhdrData(4, 3, 8, 0))}), VW_ERR_HEADER},
      {"compression method 1", WithIhdr(IhdrData(4, 3, 8, 2, 1)), VW_ERR_COMPRESSION},
      {"undefined colour type", WithIhdr(IhdrData(5, 6, 8, 5, 0, 0, 1)), VW_ERR_TYPE},
      {"undefined bit depth", WithIhdr(IhdrData(5, 6, 3, 0)), VW_ERR_TYPE},
      {"width 0", WithIhdr(IhdrData(0, 6, 8, 0)), VW_ERR_HEADER},
  };
  const bool tracked = heap::Active();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.file);
    if (tracked) heap::Start();
    EXPECT_EQ(h.Open(), c.status);
    EXPECT_EQ(h.info().fileFlags, 0x00010100u);
    EXPECT_NE(h.Section(), 0);
    EXPECT_EQ(VwStreamRead(h.file().host(), h.proc()), 0);
    for (int routine : {SO_DELIVER_BITMAP_HEADER, SO_BEGIN_PALETTE, SO_DELIVER_LINE, SO_DELIVER_LINE_ALPHA})
      EXPECT_TRUE(h.host().Of(routine).empty()) << "routine " << routine;
    EXPECT_TRUE(h.opener().calls.empty());
    h.Close();
    h.Close();
    if (tracked) EXPECT_EQ(heap::Stop().liveBlocks, 0u) << "blocks left after close";
    EXPECT_EQ(h.file().closes, 0);
  }
}

// ---- A successful open ---------------------------------------------------------

struct LayoutCase {
  uint8_t colour, depth;
  uint32_t imageType, bitsPerPixel, transparencyFlags;
};

// The file information of the open and the bitmap header the section start
// delivers, word by word.
TEST(OpenLayout, PixelLayoutForEveryColourTypeAndBitDepth) {
  const LayoutCase cases[] = {
      {0, 1, 4, 1, 0},       {0, 2, 2, 4, 0},        {0, 4, 2, 4, 0},         {0, 8, 2, 8, 0},
      {0, 16, 2, 8, 0},      {2, 8, 16, 24, 0},      {2, 16, 16, 24, 0},      {3, 1, 8, 1, 0},
      {3, 2, 8, 4, 0},       {3, 4, 8, 4, 0},        {3, 8, 8, 8, 0},         {4, 8, 2, 8, 0x1020},
      {4, 16, 2, 8, 0x1020}, {6, 8, 16, 24, 0x1001}, {6, 16, 16, 24, 0x1001},
  };
  for (const LayoutCase& c : cases) {
    for (uint8_t interlace : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "colour " << int(c.colour) << " depth " << int(c.depth)
                                      << " interlace " << int(interlace));
      Harness h(WithIhdr(IhdrData(300, 7, c.depth, c.colour, 0, 0, interlace)));
      std::memset(&h.info(), 0xCC, sizeof(FilterFileInfo));
      ASSERT_EQ(h.Open(), 0);
      EXPECT_EQ(h.info().fileKind, 4u);
      EXPECT_EQ(h.info().fileFlags, 0x00010100u);
      EXPECT_STREQ(h.info().formatName, "PNG");
      EXPECT_TRUE(h.host().calls.empty()) << "the open calls no host routine";
      ASSERT_EQ(h.Section(), 0);
      const std::vector<mock::HostCall> headers = h.host().Of(SO_DELIVER_BITMAP_HEADER);
      ASSERT_EQ(headers.size(), 1u);
      const uint32_t expect[13] = {52, c.imageType,         300, 7, 300, 1, c.bitsPerPixel, 1, 72,
                                   72, c.transparencyFlags, 0,   0};
      const uint32_t* words = reinterpret_cast<const uint32_t*>(&headers[0].header);
      for (int i = 0; i < 13; ++i) EXPECT_EQ(words[i], expect[i]) << "header word " << i;
    }
  }
}

// Filter method 1 is not checked, and an interlace byte other than 0 or 1
// lays the image data out in the Adam7 passes as 1 does.
TEST(OpenLayout, FilterMethodIgnoredAndInterlaceTwoReadAsAdam7) {
  const vspng::test::RawImage image = vspng::test::RandomImage(13, 11, 0, 8, 3);
  Bytes png = vspng::test::WritePng(image, {.interlace = 2, .filter = vspng::test::FilterCycle()});
  // The filter method byte of IHDR, and the CRC over the changed data.
  const std::vector<vspng::test::ChunkInfo> chunks = vspng::test::ListChunks(png);
  ASSERT_EQ(chunks.front().type, "IHDR");
  Bytes ihdr(png.begin() + 16, png.begin() + 29);
  ihdr[11] = 1;
  const Bytes fixed = Chunk("IHDR", ihdr);
  std::copy(fixed.begin(), fixed.end(), png.begin() + 8);

  const vspng::host::DecodeResult got = vspng::test::DecodeBytes(vspng::test::DefaultFilter(), png);
  ASSERT_EQ(got.openStatus, 0);
  ASSERT_EQ(got.sectionStatus, 0);
  ASSERT_EQ(got.linesReceived, image.height);
  ASSERT_EQ(got.pixels.size(), image.data.size());
  EXPECT_EQ(got.pixels, image.data);
}

// The open reads the signature and the IHDR chunk and nothing past it, and
// the section start goes on from there to the chunks after it.
TEST(OpenLayout, ReadsNoMoreThanTheHeader) {
  Harness h(Png({Ihdr(4, 3, 8, 0), Chunk("tEXt", {'a', 0, 'b'}), mock::Iend()}));
  ASSERT_EQ(h.Open(), 0);
  int64_t furthest = 0, delivered = 0;
  for (const mock::OpRecord& r : h.file().log) {
    furthest = std::max(furthest, r.posAfter);
    if (r.op == Op::kRead) delivered += r.got;
  }
  EXPECT_LE(furthest, 33);
  EXPECT_LE(delivered, 33);
  EXPECT_EQ(h.Section(), 0);
  EXPECT_EQ(h.host().Of(SO_DELIVER_BITMAP_HEADER).size(), 1u);
}

// Blocks the filter takes hold no bytes that it did not write, as far as the
// host can see: with every new block filled with 0x00 and then with 0xFF,
// the host receives the same calls, arguments and lines.
TEST(OpenLayout, WhatTheHostReceivesDoesNotDependOnFreshMemory) {
  if (!VSPNG_TEST_CAN_REPLACE_ALLOCATOR) GTEST_SKIP() << "the allocator is the sanitizer's";
  const vspng::test::RawImage image = vspng::test::RandomImage(9, 5, 3, 4, 4, 16);
  std::vector<std::array<uint8_t, 3>> palette(16, {10, 20, 30});
  const Bytes png = vspng::test::WritePng(
      image, {.beforeIdat = {vspng::test::PlteChunk(palette), vspng::test::TrnsChunk({0, 255, 0})}});
  std::vector<std::vector<int>> numbers(2);
  std::vector<std::vector<Bytes>> lines(2);
  std::vector<std::vector<int32_t>> arguments(2);
  for (int k = 0; k < 2; ++k) {
    heap::ScopedFill fill(k == 0 ? 0x00 : 0xFF);
    Harness h(png);
    h.opener().inflate = true;
    ASSERT_EQ(h.OpenAndSection(), 0);
    while (h.host().lines.size() < image.height && VwStreamRead(h.file().host(), h.proc()) == 0 &&
           h.host().Of(SO_YIELD_POINT).size() < 100) {
    }
    numbers[k] = h.host().Numbers();
    lines[k] = h.host().lines;
    for (const mock::HostCall& c : h.host().calls) arguments[k].insert(arguments[k].end(), {c.a, c.b, c.c});
  }
  EXPECT_EQ(lines[0].size(), image.height);
  EXPECT_EQ(numbers[0], numbers[1]);
  EXPECT_EQ(arguments[0], arguments[1]);
  EXPECT_EQ(lines[0], lines[1]);
}

// ---- Chunk headers and positions ------------------------------------------------

struct HeaderCase {
  const char* name;
  Bytes bytes;
  std::vector<Fault> faults;
  int32_t status;
  uint32_t length, type;
};

TEST(ChunkHeader, ReadChunkHeaderCases) {
  const HeaderCase cases[] = {
      {"big-endian fields", {1, 2, 3, 4, 't', 'E', 'X', 't'}, {}, 0, 0x01020304u, 0x74455874u},
      {"largest length", {0xFF, 0xFF, 0xFF, 0xFF, 'I', 'D', 'A', 'T'}, {}, 0, 0xFFFFFFFFu, kChunkIDAT},
      {"seven bytes: end of file", {0, 0, 0, 5, 'I', 'D', 'A'}, {}, 0, 0, kChunkIEND},
      {"nothing left", {}, {}, 0, 0, kChunkIEND},
      {"error after eight bytes",
       {0, 0, 0, 9, 'g', 'A', 'M', 'A'},
       {Fault{Op::kRead, 0, -3, true}},
       -3,
       9,
       kChunkgAMA},
      {"error without bytes",
       {0, 0, 0, 9, 'g', 'A', 'M', 'A'},
       {Fault{Op::kRead, 0, -4, false}},
       -4,
       0,
       kChunkIEND},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    mock::Stream s(c.bytes);
    s.faults = c.faults;
    PngProc* p = VwAllocProc();
    ASSERT_NE(p, nullptr);
    p->fileStream = s.host();
    p->chunkLength = 77;
    p->chunkType = 77;
    EXPECT_EQ(ReadChunkHeader(p), c.status);
    EXPECT_EQ(p->chunkLength, c.length);
    EXPECT_EQ(p->chunkType, c.type);
    ASSERT_EQ(s.log.size(), 1u);
    EXPECT_EQ(s.log[0].a, 8);
    VwFreeProc(p);
  }
}

TEST(ChunkHeader, MyTellReturnsThePositionWhateverTheStatus) {
  mock::Stream s(Bytes(5000));
  s.pos = 1234;
  EXPECT_EQ(MyTell(s.host()), 1234);
  s.faults = {Fault{Op::kTell, 1, -5, true}};
  EXPECT_EQ(MyTell(s.host()), 1234);
  s.faults = {Fault{Op::kTell, 2, -5, false}};
  EXPECT_EQ(MyTell(s.host()), 0);
}

// ---- Close ---------------------------------------------------------------------

TEST(Close, ReleasesEverythingAndClosesTheDecompressingStreamOnce) {
  if (!heap::Active()) GTEST_SKIP() << "allocator not replaceable in this build";
  for (uint8_t interlace : {0, 1}) {
    for (uint8_t depth : {2, 8}) {
      SCOPED_TRACE(testing::Message() << "interlace " << int(interlace) << " depth " << int(depth));
      Harness h(Png({Ihdr(13, 11, depth, 0, interlace), Chunk("IDAT", {1, 2, 3}), mock::Iend()}));
      heap::Start();
      ASSERT_EQ(h.OpenAndSection(), 0);
      EXPECT_EQ(h.opener().calls.size(), 1u);
      EXPECT_GT(heap::Current().liveBlocks, 0u);
      h.Close();
      EXPECT_EQ(heap::Current().liveBlocks, 0u);
      heap::Stop();
      EXPECT_EQ(h.opener().stub.closes, 1);
      EXPECT_EQ(h.file().closes, 0);
      h.Close();
      EXPECT_EQ(h.opener().stub.closes, 1);
    }
  }
}

TEST(Close, WithoutImageDataNoStreamIsClosed) {
  Harness h(Png({Ihdr(13, 11, 8, 0), mock::Iend()}));
  ASSERT_EQ(h.OpenAndSection(), 0);
  h.Close();
  EXPECT_EQ(h.file().closes, 0);
  EXPECT_TRUE(h.opener().calls.empty());
  EXPECT_EQ(h.opener().stub.closes, 0);
  EXPECT_EQ(mock::g_unusedSlotCalls, 0);
}

}  // namespace
