// The host layer's Limits and the filter's own bounds against files that
// claim huge images:
//   - sizes the filter cannot hold are refused at open, before anything of
//     that size is allocated;
//   - sizes within the filter's bounds but beyond the host's Limits are
//     refused by Decode, again before anything of that size is allocated;
//   - a file that claims a huge image but carries little data ends quickly:
//     only rows are allocated, and the lines stop where the data stops.
//
// The size of every allocation is recorded by a replacement of the C
// allocator in this program (it forwards to glibc's). Sanitizer builds and
// valgrind bring their own allocator; there the sizes are not recorded and
// only the statuses and line counts are checked.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "allocator_replacement.h"
#include "fixtures.h"
#include "inflate/stream_internal.h"

using namespace vspng;
using namespace vspng::test;
namespace heap = vspng::test::heap;

namespace {

// A file with the given IHDR whose image data is `inflatedBytes` zero bytes
// (rows of filter type 0), compressed.
Bytes ClaimFile(uint32_t w, uint32_t h, uint8_t depth, uint8_t colour, uint8_t interlace,
                size_t inflatedBytes) {
  Bytes z = ZlibCompress(Bytes(inflatedBytes, 0), 9);
  return Concat({Bytes(kPngSignature.begin(), kPngSignature.end()),
                 RawChunk(13, "IHDR", IhdrData(w, h, depth, colour, 0, 0, interlace)),
                 EncodeChunk(MakeChunk("IDAT", z)), EncodeChunk(MakeChunk("IEND", {}))});
}

host::DecodeResult DecodeWith(const Bytes& png, const host::Limits& limits, uint32_t linesPerCall = 0,
                              uint64_t maxReadCalls = 0) {
  auto file = host::FileStream::FromMemory(png.data(), png.size());
  host::DecodeOptions o;
  o.session.limits = limits;
  o.session.linesPerCall = linesPerCall;
  o.keepPixels = false;
  o.maxReadCalls = maxReadCalls;
  return host::Decode(DefaultFilter(), *file, o);
}

constexpr size_t kMiB = size_t{1} << 20;

// Sizes the filter cannot represent are refused when the file is opened.
TEST(Limits, HugeClaimsAreRefusedAtOpen) {
  struct Case {
    const char* name;
    uint32_t w, h;
    uint8_t depth, colour, interlace;
  };
  const Case cases[] = {
      {"100000 x 100000 RGBA", 100000, 100000, 8, 6, 0},
      {"200000 x 200000 grey 1, interlaced", 200000, 200000, 1, 0, 1},
      {"2^31-1 x 16 grey 1", 0x7FFFFFFF, 16, 1, 0, 0},
      {"1 x 2^31-1 grey 1", 1, 0x7FFFFFFF, 1, 0, 0},
      {"2^28 x 1 RGBA 16", 1u << 28, 1, 16, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes png = ClaimFile(c.w, c.h, c.depth, c.colour, c.interlace, 100);
    heap::Recording rec;
    host::DecodeResult r = DecodeWith(png, host::Limits{});
    EXPECT_EQ(r.openStatus, VW_ERR_HEADER);
    EXPECT_FALSE(r.sectionStarted);
    EXPECT_EQ(r.linesReceived, 0u);
    if (heap::Active()) {
      EXPECT_LT(rec.stats().largestRequest, 1 * kMiB);
    }
  }
}

// Headers within the filter's bounds but beyond the host's Limits: Decode
// refuses them, and nothing near the size of a line of them is allocated.
TEST(Limits, DecodeRefusesHeadersBeyondItsLimits) {
  host::Limits small;
  small.maxWidth = 1000;
  small.maxHeight = 500;
  small.maxPixels = 200000;
  small.maxLineBytes = 2000;
  struct Case {
    const char* name;
    uint32_t w, h;
    uint8_t depth, colour;
    host::Limits limits;
    bool refused;
  };
  const Case cases[] = {
      {"width at the limit", 1000, 10, 8, 0, small, false},
      {"width over the limit", 1001, 10, 8, 0, small, true},
      {"height at the limit", 10, 500, 8, 0, small, false},
      {"height over the limit", 10, 501, 8, 0, small, true},
      {"pixels over the limit", 1000, 201, 1, 0, small, true},
      {"line bytes over the limit", 667, 10, 8, 2, small, true},  // 2001 bytes
      {"line bytes at the limit, RGBA 16 counts 3 bytes", 666, 10, 16, 6, small, false},
      // The default limits against lines of 2^26 and 2^28 bytes.
      {"2^26 x 2 grey, default limits", 1u << 26, 2, 8, 0, host::Limits{}, true},
      {"2^31-1 x 2 grey 1, default limits", 0x7FFFFFFF, 2, 1, 0, host::Limits{}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t fileRow = (uint64_t{c.w} * c.depth * (c.colour == 6 ? 4 : c.colour == 2 ? 3 : 1) + 7) / 8;
    Bytes png = ClaimFile(c.w, c.h, c.depth, c.colour, 0, std::min<uint64_t>(c.h * (fileRow + 1), 1 * kMiB));
    heap::Recording rec;
    host::DecodeResult r = DecodeWith(png, c.limits);
    EXPECT_EQ(r.openStatus, VW_OK);
    EXPECT_EQ(r.limitExceeded, c.refused) << r.limitMessage;
    if (c.refused) {
      EXPECT_FALSE(r.limitMessage.empty());
      EXPECT_EQ(r.linesReceived, 0u);
      EXPECT_EQ(r.readCalls, 0u);
      // Nothing of the size of a row of the file's layout.
      if (heap::Active() && fileRow >= 4 * kMiB) {
        EXPECT_LT(rec.stats().largestRequest, fileRow / 2);
      }
    } else {
      EXPECT_EQ(r.linesReceived, c.h);
    }
  }
}

// A file that claims a big image but carries a few rows of data: the lines
// stop where the data stops, and memory stays at a few rows plus the
// decompressing stream's bounded buffers.
TEST(Limits, HugeImageWithLittleDataEndsQuickly) {
  struct Case {
    const char* name;
    uint32_t w, h;
    uint8_t depth, colour, interlace;
    size_t inflated;    // bytes of image data present
    uint64_t maxLines;  // lines that may arrive
  };
  const Case cases[] = {
      {"20000 x 20000 grey, 3 rows", 20000, 20000, 8, 0, 0, 3 * 20001, 3},
      {"30000 x 30000 grey 1, 5 rows", 30000, 30000, 1, 0, 0, 5 * 3751, 5},
      {"4000 x 100000 RGB, 2 rows", 4000, 100000, 8, 2, 0, 2 * 12001, 2},
      // Interlaced: pass 0 alone holds 2500 rows of 2501 bytes here; with 10
      // of them, every line needs rows that are not there.
      {"20000 x 20000 grey, interlaced", 20000, 20000, 8, 0, 1, 10 * 2501, 8},
      {"1000 x 1000000 grey 1, interlaced", 1000, 1000000, 1, 0, 1, 4000, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes png = ClaimFile(c.w, c.h, c.depth, c.colour, c.interlace, c.inflated);
    // A bounded number of calls of a bounded number of lines: a decode
    // that does not stop shows as too many lines, not as a hang.
    for (uint32_t linesPerCall : {1u, 16u}) {
      SCOPED_TRACE(linesPerCall);
      heap::Recording rec;
      host::DecodeResult r = DecodeWith(png, host::Limits{}, linesPerCall, 64);
      EXPECT_EQ(r.openStatus, VW_OK);
      EXPECT_EQ(r.sectionStatus, VW_OK);
      EXPECT_FALSE(r.limitExceeded) << r.limitMessage;
      EXPECT_LE(r.linesReceived, c.maxLines);
      EXPECT_TRUE(r.endedEarly);
      EXPECT_LE(r.readCalls, c.maxLines + 4);  // the end is seen, not run into
      if (heap::Active()) {
        const uint64_t row = (uint64_t{c.w} * c.depth * (c.colour == 2 ? 3 : 1) + 7) / 8 + 1;
        EXPECT_LT(rec.stats().largestRequest, std::max<uint64_t>(2 * row, 256 * 1024));
        EXPECT_LT(rec.stats().peakBytes, 40 * row + 16 * kMiB);
      }
    }
  }
}

// A wide image read one line per call or all lines in one call: the heap
// besides the decompressing stream's own stays under 8 rows of the image
// (the larger of the file's row and the delivered line), interlaced or not.
// An interlaced image holds the line and the row and previous row of each
// pass (5.5 rows); a progressive one the line, the previous row, the row in
// hand and 4 copies of the previous row; a wide interlaced image keeps no
// copies of its seven previous rows (2.75 rows each).
TEST(Limits, WideImageTakesAFewRowsWhateverTheLinesPerCall) {
  if (!heap::Active()) GTEST_SKIP() << "the allocator here is not this program's (sanitizer or valgrind)";
  constexpr uint32_t kWidth = 1u << 17, kHeight = 8;
  struct Layout {
    uint8_t depth, colour;
    uint32_t deliveredBytesPerPixel;
  };
  for (Layout l : {Layout{8, 6, 4}, Layout{16, 6, 4}, Layout{8, 2, 3}}) {
    const uint64_t row = PngRowBytes(kWidth, l.colour, l.depth);
    const uint64_t unit = std::max<uint64_t>(row, uint64_t{kWidth} * l.deliveredBytesPerPixel);
    for (uint8_t interlace : {0, 1}) {
      size_t inflated = 0;
      for (int pass = 0; pass < 7; ++pass) {
        const uint32_t w = interlace ? Adam7PassWidth(pass, kWidth) : kWidth;
        const uint32_t h = interlace ? Adam7PassHeight(pass, kHeight) : (pass == 0 ? kHeight : 0);
        if (w != 0 && h != 0) inflated += h * (PngRowBytes(w, l.colour, l.depth) + 1);
      }
      const Bytes png = ClaimFile(kWidth, kHeight, l.depth, l.colour, interlace, inflated);
      for (uint32_t linesPerCall : {1u, 0u}) {
        SCOPED_TRACE(testing::Message()
                     << "colour type " << int{l.colour} << ", " << int{l.depth} << " bits"
                     << (interlace ? ", interlaced" : "") << ", lines per call " << linesPerCall);
        size_t peak = 0;
        host::DecodeResult r;
        {
          heap::Recording rec;
          r = DecodeWith(png, host::Limits{}, linesPerCall);
          peak = rec.stats().peakBytes;
        }
        EXPECT_EQ(r.linesReceived, kHeight);
        EXPECT_FALSE(r.endedEarly);
        const size_t besidesStream = peak - std::min(peak, r.inflateStats.peakBytes);
        std::printf(
            "[ heap ] %u x %u, colour type %d, %d bits%s, %u lines per call: %.2f rows besides the stream\n",
            kWidth, kHeight, l.colour, l.depth, interlace ? ", interlaced" : "", linesPerCall,
            static_cast<double>(besidesStream) / static_cast<double>(unit));
        EXPECT_LE(besidesStream, 8 * unit);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The heap of a whole decode, through the stream and the filter.

// A PNG file of an 8-bit RGBA image whose inflated data (filter-type bytes
// included) is pseudo-random bytes 0 to 4, stored uncompressed (deflate
// level 0), so that every cursor of the stream reads plenty of input and
// fills its buffers; split into IDAT chunks of 32 KiB.
Bytes StoredRgbaPng(uint32_t width, uint32_t height, uint8_t interlace) {
  uint64_t inflated = 0;
  for (int pass = 0; pass < (interlace != 0 ? 7 : 1); ++pass) {
    const uint32_t w = interlace != 0 ? Adam7PassWidth(pass, width) : width;
    const uint32_t h = interlace != 0 ? Adam7PassHeight(pass, height) : height;
    if (w > 0) inflated += uint64_t{h} * (uint64_t{w} * 4 + 1);
  }
  Bytes raw(static_cast<size_t>(inflated));
  uint32_t x = 2463534242u;
  for (uint8_t& b : raw) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>((x >> 8) % 5);
  }
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 0), Z_OK);
  Bytes compressed(deflateBound(&z, static_cast<uLong>(raw.size())));
  z.next_in = raw.data();
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = compressed.data();
  z.avail_out = static_cast<uInt>(compressed.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  compressed.resize(z.total_out);
  deflateEnd(&z);
  std::vector<Bytes> pieces = {
      EncodeChunk(MakeChunk("IHDR", IhdrData(width, height, 8, 6, 0, 0, interlace)))};
  for (size_t at = 0; at < compressed.size(); at += 32768) {
    const size_t n = std::min<size_t>(32768, compressed.size() - at);
    pieces.push_back(
        EncodeChunk(MakeChunk("IDAT", Bytes(compressed.begin() + at, compressed.begin() + at + n))));
  }
  pieces.push_back(EncodeChunk(MakeChunk("IEND", {})));
  return AssemblePng(pieces);
}

// The decode of an RGBA image 8000 pixels wide (rows of 32001 bytes, as in a
// 64-megapixel square image) takes less than 2 MiB of heap, interlaced or
// not, whether the host takes all lines in one read call or one line per
// call: the filter's rows, line and row copies (a fixed number of slots,
// together at most 1 MiB), the stream's cursors (one, or one per Adam7 pass
// and a spare, each at its largest buffers) and the session's few records.
// Read one line per call, the interlaced image keeps its copies beside the
// stream's Adam7 cursors: 1 MiB more. None of it depends on the height or on
// the number of read calls: a taller image takes the same. With the stream's
// workers each cursor on a worker holds its ring and queued input besides
// (at most 100 KiB), and the limits hold with them. The stream's access-point
// index comes on top, within its budget, whatever the height: the limits are
// checked without it (budget 0) and with the default budget, where the index
// may add at most what the stream's bound gives it.
TEST(DecodeHeap, An8000PixelWideRgbaImageTakesUnder2MiB) {
  if (!heap::Active()) GTEST_SKIP() << "the allocator here is not this program's (sanitizer or valgrind)";
  const vspng::host::FilterLibrary* library = vspng::test::DefaultFilterLibrary();
  ASSERT_NE(library, nullptr);
  vspng::host::DefaultInflateEngine();  // the ISA-L self-test, once per process,
                                        // outside the count
  constexpr uint32_t kWidth = 8000;
  constexpr size_t kAheadBytes =
      vspng::host::kAheadSlots * vspng::host::kAheadSlotBytes + vspng::host::kAheadInputs * size_t{32 * 1024};
  for (int mode = 0; mode < 8; ++mode) {
    const uint32_t linesPerCall = mode % 2;
    const bool threaded = mode % 4 >= 2;
    const size_t budget = mode >= 4 ? vspng::host::kInflateDefaultBudget : 0;
    for (uint8_t interlace : {uint8_t{0}, uint8_t{1}}) {
      size_t peaks[2] = {};
      int aheadCursors[2] = {};
      for (uint32_t height : {400u, 1200u}) {
        SCOPED_TRACE(std::to_string(height) + (interlace != 0 ? " lines, interlaced" : " lines") +
                     (linesPerCall != 0 ? ", one line per call" : "") + (threaded ? ", workers" : "") +
                     (budget != 0 ? ", index" : ""));
        const Bytes png = StoredRgbaPng(kWidth, height, interlace);
        std::unique_ptr<vspng::host::FileStream> file =
            vspng::host::FileStream::FromMemory(png.data(), png.size());
        ASSERT_NE(file, nullptr);
        file->inflateOptions().workers = threaded ? 2 : 0;
        file->inflateOptions().workersForOneReader = true;
        file->inflateOptions().budget = budget;
        vspng::host::InflateOptions noIndex = file->inflateOptions();
        noIndex.budget = 0;
        const size_t indexBound = vspng::host::InflateStreamMemoryBound(file->inflateOptions()) -
                                  vspng::host::InflateStreamMemoryBound(noIndex);
        EXPECT_LE(indexBound, budget);
        vspng::host::DecodeOptions options;
        options.keepPixels = false;
        options.session.linesPerCall = linesPerCall;
        vspng::host::DecodeResult r;
        size_t peak = 0;
        {
          heap::Recording count;
          r = vspng::host::Decode(*library, *file, options);
          peak = count.stats().peakBytes;
        }
        EXPECT_EQ(r.linesReceived, height);
        EXPECT_FALSE(r.endedEarly);
        std::printf(
            "[ heap ] %u x %u RGBA%s, %s, %s%s%s: %zu KiB, of which the stream %zu "
            "KiB (its index %zu KiB at the end)\n",
            kWidth, height, interlace != 0 ? " interlaced" : "",
            vspng::host::InflateEngineName(vspng::host::DefaultInflateEngine()),
            linesPerCall != 0 ? "one line per call" : "all lines in one call", threaded ? ", workers" : "",
            budget != 0 ? ", index" : "", peak >> 10, r.inflateStats.peakBytes >> 10,
            r.inflateStats.indexBytes >> 10);
        const int ahead = r.inflateStats.aheadCursors;
        EXPECT_EQ(ahead > 0, threaded);
        EXPECT_LE(peak, ((interlace != 0 && linesPerCall != 0 ? size_t{3} : size_t{2}) << 20) + indexBound);
        EXPECT_EQ(r.inflateStats.indexPoints > 0, budget != 0);
        EXPECT_LE(r.inflateStats.peakBytes, vspng::host::InflateStreamMemoryBound(file->inflateOptions()));
        peaks[height == 400u ? 0 : 1] = peak;
        aheadCursors[height == 400u ? 0 : 1] = ahead;
      }
      // Three times the lines (and read calls) cost no more than a few blocks
      // of bookkeeping (and the rings of cursors that reached their worker
      // only in the taller image).
      const int moreAhead = aheadCursors[1] > aheadCursors[0] ? aheadCursors[1] - aheadCursors[0] : 0;
      if (budget == 0) {
        EXPECT_LE(peaks[1], peaks[0] + (64u << 10) + static_cast<size_t>(moreAhead) * kAheadBytes);
      }
    }
  }
}

}  // namespace
