// Opening a stream: file type, IHDR checks, the pixel layout handed to the
// host, chunk headers, positions and close.
#define VSPNG_MOCK_ALLOCATOR
#include "mock_host.h"

#include <gtest/gtest.h>

#include "vs_png_internal.h"
#include "vspng.h"

namespace {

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
    v.push_back({"undefined colour type", WithIhdr(IhdrData(4, 3, 8, static_cast<uint8_t>(colour))),
                 1574, {}, -1});
  const int badPairs[][2] = {{0, 0},  {0, 3},  {0, 32}, {2, 1}, {2, 2}, {2, 4}, {3, 0},
                             {3, 16}, {4, 1},  {4, 2},  {4, 4}, {6, 1}, {6, 2}, {6, 4},
                             {2, 32}, {6, 255}};
  for (const auto& pair : badPairs)
    v.push_back({"undefined bit depth for the colour type",
                 WithIhdr(IhdrData(4, 3, static_cast<uint8_t>(pair[1]), static_cast<uint8_t>(pair[0]))),
                 1574, {}, -1});
  return v;
}

// Every status; whatever the open did, close releases all it allocated and a
// second close does nothing.
TEST(OpenStatus, EveryStatus) {
  const bool tracked = mock_alloc::Available();
  for (const StatusCase& c : StatusCases()) {
    SCOPED_TRACE(c.name);
    Harness h(c.file);
    h.file().faults = c.faults;
    if (tracked) mock_alloc::Start();
    EXPECT_EQ(h.Open(c.fileType), c.status);
    h.Close();
    h.Close();
    if (tracked) {
      EXPECT_EQ(mock_alloc::Live(), 0u);
      mock_alloc::Stop();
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
  const Layout layouts[] = {{1, 1, 0, 0}, {2, 8, 0, 1}, {3, 16, 6, 1}, {1000, 8, 2, 0},
                            {1000, 8, 2, 1}, {9, 4, 3, 1}};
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
      Harness h(WithIhdr(IhdrData(l.width, static_cast<uint32_t>(height), l.depth, l.colour, 0, 0,
                                  l.interlace)));
      EXPECT_EQ(h.Open(), height == lo ? 0 : -2) << "height " << height;
    }
    EXPECT_EQ(InflatedSize(l.width, static_cast<uint32_t>(lo), l.depth, l.colour, l.interlace != 0),
              mock::ref::InflatedSize(l.width, lo, l.depth, l.colour, l.interlace));
  }
}

TEST(OpenStatus, NoMemoryForTheChunkBuffer) {
  if (!mock_alloc::Available()) GTEST_SKIP() << "allocator not replaceable in this build";
  Harness h(WithIhdr(IhdrData(4, 3, 8, 0)));
  mock_alloc::Start(1);
  EXPECT_EQ(h.Open(), VW_ERR_MEMORY);
  EXPECT_EQ(mock_alloc::Failed(), 1);
  PngProc* p = h.proc();
  EXPECT_EQ(p->fileStream, h.file().host());
  EXPECT_EQ(p->chunkBufAlloc, nullptr);
  EXPECT_EQ(h.info().fileKind, 4u);
  EXPECT_STREQ(h.info().formatName, "PNG");
  h.Close();
  h.Close();
  EXPECT_EQ(mock_alloc::Live(), 0u);
  mock_alloc::Stop();
}

// ---- What a failed open leaves -------------------------------------------------

TEST(OpenFailure, RejectedFileTypeTouchesNothing) {
  Harness h(WithIhdr(IhdrData(4, 3, 8, 0)));
  std::vector<uint8_t> before(sizeof(PngProc));
  std::memcpy(before.data(), h.proc(), sizeof(PngProc));
  std::memset(&h.info(), 0xCC, sizeof(FilterFileInfo));
  EXPECT_EQ(h.Open(1573), VW_ERR_TYPE);
  EXPECT_EQ(std::memcmp(before.data(), h.proc(), sizeof(PngProc)), 0);
  const uint8_t* info = reinterpret_cast<const uint8_t*>(&h.info());
  for (size_t i = 0; i < sizeof(FilterFileInfo); ++i) ASSERT_EQ(info[i], 0xCC) << i;
  EXPECT_TRUE(h.file().log.empty());
}

TEST(OpenFailure, HeaderFailureKeepsTheChunkBufferForClose) {
  Harness h(Png({Chunk("IDAT", IhdrData(4, 3, 8, 0))}));
  EXPECT_EQ(h.Open(), VW_ERR_HEADER);
  EXPECT_NE(h.proc()->chunkBufAlloc, nullptr);
  EXPECT_EQ(h.proc()->fileStream, h.file().host());
  EXPECT_EQ(h.info().fileFlags, 0x00010100u);
  h.Close();
  EXPECT_EQ(h.proc()->chunkBufAlloc, nullptr);
  h.Close();
  EXPECT_EQ(h.file().closes, 0);
}

TEST(OpenFailure, CompressionMethodLeavesOnlyTheHeaderSize) {
  Harness h(WithIhdr(IhdrData(4, 3, 8, 2, 1)));
  EXPECT_EQ(h.Open(), VW_ERR_COMPRESSION);
  const PngProc* p = h.proc();
  EXPECT_EQ(p->imageWidth, 4u);
  EXPECT_EQ(p->imageHeight, 3u);
  EXPECT_EQ(p->bitDepth, 8);
  EXPECT_EQ(p->colourType, 2);
  EXPECT_EQ(p->compressionMethod, 1);
  EXPECT_EQ(p->bitmapHeader.headerSize, 52u);
  EXPECT_EQ(p->bitmapHeader.width, 0u);
  EXPECT_EQ(p->bitmapHeader.imageType, 0u);
  EXPECT_EQ(p->bitmapHeader.xResolution, 0u);
}

TEST(OpenFailure, UndefinedColourTypeLeavesTheGeometryWords) {
  Harness h(WithIhdr(IhdrData(5, 6, 8, 5, 0, 0, 1)));
  EXPECT_EQ(h.Open(), VW_ERR_TYPE);
  const PngProc* p = h.proc();
  EXPECT_EQ(p->colourType, 5);
  EXPECT_EQ(p->interlaceMethod, 1);
  const SoBitmapHeader& b = p->bitmapHeader;
  EXPECT_EQ(b.headerSize, 52u);
  EXPECT_EQ(b.width, 5u);
  EXPECT_EQ(b.height, 6u);
  EXPECT_EQ(b.tileWidth, 5u);
  EXPECT_EQ(b.tileHeight, 1u);
  EXPECT_EQ(b.planeCount, 1u);
  EXPECT_EQ(b.xResolution, 72u);
  EXPECT_EQ(b.yResolution, 72u);
  EXPECT_EQ(b.imageType, 0u);
  EXPECT_EQ(b.bitsPerPixel, 0u);
  EXPECT_NE(p->chunkBufAlloc, nullptr);
}

// ---- A successful open ---------------------------------------------------------

struct LayoutCase {
  uint8_t colour, depth;
  uint32_t imageType, bitsPerPixel, transparencyFlags;
};

TEST(OpenLayout, PixelLayoutForEveryColourTypeAndBitDepth) {
  const LayoutCase cases[] = {
      {0, 1, 4, 1, 0},       {0, 2, 2, 4, 0},      {0, 4, 2, 4, 0},       {0, 8, 2, 8, 0},
      {0, 16, 2, 8, 0},      {2, 8, 16, 24, 0},    {2, 16, 16, 24, 0},    {3, 1, 8, 1, 0},
      {3, 2, 8, 4, 0},       {3, 4, 8, 4, 0},      {3, 8, 8, 8, 0},       {4, 8, 2, 8, 0x1020},
      {4, 16, 2, 8, 0x1020}, {6, 8, 16, 24, 0x1001}, {6, 16, 16, 24, 0x1001},
  };
  for (const LayoutCase& c : cases) {
    for (uint8_t interlace : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "colour " << int(c.colour) << " depth " << int(c.depth)
                                      << " interlace " << int(interlace));
      Harness h(WithIhdr(IhdrData(300, 7, c.depth, c.colour, 0, 0, interlace)));
      std::memset(&h.info(), 0xCC, sizeof(FilterFileInfo));
      ASSERT_EQ(h.Open(), 0);
      const PngProc* p = h.proc();
      EXPECT_EQ(p->imageWidth, 300u);
      EXPECT_EQ(p->imageHeight, 7u);
      EXPECT_EQ(p->bitDepth, c.depth);
      EXPECT_EQ(p->colourType, c.colour);
      EXPECT_EQ(p->compressionMethod, 0);
      EXPECT_EQ(p->interlaceMethod, interlace);
      EXPECT_EQ(p->fileStream, h.file().host());
      EXPECT_NE(p->chunkBufAlloc, nullptr);
      EXPECT_EQ(p->chunkBuf, p->chunkBufAlloc);
      const SoBitmapHeader& b = p->bitmapHeader;
      const uint32_t expect[13] = {52,  c.imageType, 300, 7, 300, 1, c.bitsPerPixel, 1, 72, 72,
                                   c.transparencyFlags, 0, 0};
      const uint32_t* words = reinterpret_cast<const uint32_t*>(&b);
      for (int i = 0; i < 13; ++i) EXPECT_EQ(words[i], expect[i]) << "header word " << i;
      EXPECT_EQ(h.info().fileKind, 4u);
      EXPECT_EQ(h.info().fileFlags, 0x00010100u);
      EXPECT_STREQ(h.info().formatName, "PNG");
    }
  }
}

TEST(OpenLayout, FilterMethodIgnoredAndInterlaceStoredUnchanged) {
  Harness h(WithIhdr(IhdrData(4, 3, 8, 0, 0, 1, 2)));
  ASSERT_EQ(h.Open(), 0);
  EXPECT_EQ(h.proc()->interlaceMethod, 2);
}

// The open seeks to byte 8, reads the header and the 17 bytes of data and CRC,
// and leaves the stream at the second chunk.
TEST(OpenLayout, StreamOperationsAndFinalPosition) {
  Harness h(Png({Ihdr(4, 3, 8, 0), Chunk("tEXt", {'a', 0, 'b'}), mock::Iend()}));
  ASSERT_EQ(h.Open(), 0);
  const auto& log = h.file().log;
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].op, Op::kSeek);
  EXPECT_EQ(log[0].a, 0);
  EXPECT_EQ(log[0].b, 8);
  EXPECT_EQ(log[1].op, Op::kRead);
  EXPECT_EQ(log[1].a, 8);
  EXPECT_EQ(log[2].op, Op::kRead);
  EXPECT_EQ(log[2].a, 17);
  EXPECT_EQ(h.file().pos, 33);
}

TEST(OpenLayout, ChunkBufferStartsZeroed) {
  if (!mock_alloc::Available()) GTEST_SKIP() << "allocator not replaceable in this build";
  Harness h(WithIhdr(IhdrData(4, 3, 8, 0)));
  mock_alloc::Start(0, true);
  ASSERT_EQ(h.Open(), 0);
  mock_alloc::Stop();
  const uint8_t* buf = h.proc()->chunkBuf;
  ASSERT_NE(buf, nullptr);
  const Bytes ihdr = Chunk("IHDR", IhdrData(4, 3, 8, 0));
  EXPECT_EQ(std::memcmp(buf, ihdr.data() + 8, 17), 0);  // data and CRC
  size_t nonzero = 0;
  for (uint32_t i = 17; i < kChunkBufSize; ++i) nonzero += buf[i] != 0;
  EXPECT_EQ(nonzero, 0u);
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
      {"error after eight bytes", {0, 0, 0, 9, 'g', 'A', 'M', 'A'}, {Fault{Op::kRead, 0, -3, true}}, -3, 9,
       kChunkgAMA},
      {"error without bytes", {0, 0, 0, 9, 'g', 'A', 'M', 'A'}, {Fault{Op::kRead, 0, -4, false}}, -4, 0,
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
  if (!mock_alloc::Available()) GTEST_SKIP() << "allocator not replaceable in this build";
  for (uint8_t interlace : {0, 1}) {
    for (uint8_t depth : {2, 8}) {
      SCOPED_TRACE(testing::Message() << "interlace " << int(interlace) << " depth " << int(depth));
      Harness h(Png({Ihdr(13, 11, depth, 0, interlace), Chunk("IDAT", {1, 2, 3}), mock::Iend()}));
      mock_alloc::Start();
      ASSERT_EQ(h.OpenAndSection(), 0);
      ASSERT_NE(h.proc()->inflateStream, nullptr);
      EXPECT_GT(mock_alloc::Live(), 0u);
      h.Close();
      EXPECT_EQ(mock_alloc::Live(), 0u);
      mock_alloc::Stop();
      const PngProc* p = h.proc();
      EXPECT_EQ(h.opener().stub.closes, 1);
      EXPECT_EQ(h.file().closes, 0);
      EXPECT_EQ(p->inflateStream, nullptr);
      EXPECT_EQ(p->chunkBufAlloc, nullptr);
      EXPECT_EQ(p->lineBuf, nullptr);
      EXPECT_EQ(p->prevRow, nullptr);
      for (int i = 0; i < kPasses; ++i) {
        EXPECT_EQ(p->passRowBuf[i], nullptr);
        EXPECT_EQ(p->passPrevRow[i], nullptr);
      }
      h.Close();
      EXPECT_EQ(h.opener().stub.closes, 1);
    }
  }
}

TEST(Close, WithoutImageDataNoStreamIsClosed) {
  Harness h(Png({Ihdr(13, 11, 8, 0), mock::Iend()}));
  ASSERT_EQ(h.OpenAndSection(), 0);
  EXPECT_EQ(h.proc()->inflateStream, nullptr);
  h.Close();
  EXPECT_EQ(h.file().closes, 0);
  EXPECT_TRUE(h.opener().calls.empty());
  EXPECT_EQ(h.opener().stub.closes, 0);
  EXPECT_EQ(mock::g_unusedSlotCalls, 0);
}

}  // namespace
