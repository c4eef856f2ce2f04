// The host's decompressing stream (kind 19), as its readers see it: reads in
// order, seeks anywhere (an interlaced image's pattern among them), the end
// of the data and damaged data, with every engine, with and without worker
// threads, over an in-memory source shaped like the filter's chunk stream.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "allocator_replacement.h"
#include "fixtures.h"
#include "inflate_harness.h"

namespace {

using namespace vspng::test::inflate;
namespace heap = vspng::test::heap;

INSTANTIATE_TEST_SUITE_P(Engines, InflateStreamTest, AllStreamModes(), StreamModeName);

// --- Sequential reading -----------------------------------------------------

struct SequentialCase {
  const char* name;
  size_t rawSize;
  Packing packing;
  std::vector<int32_t> readSizes;
  bool oddPieces;
  size_t inputBlock;
};

TEST_P(InflateStreamTest, SequentialReadsReturnTheOriginal) {
  const std::vector<SequentialCase> cases = {
      {"level6", 6u << 20, {6}, {4096, 1, 777, 30001}, false, 64 * 1024},
      {"level1", 3u << 20, {1}, {65536}, false, 64 * 1024},
      {"level9", 2u << 20, {9}, {3001}, false, 64 * 1024},
      {"stored", 1u << 20, {0}, {5000, 12}, false, 64 * 1024},
      {"fixed-huffman", 1u << 20, {6, Z_FIXED}, {4096}, false, 64 * 1024},
      {"rle", 1u << 20, {6, Z_RLE}, {4096}, false, 64 * 1024},
      {"huffman-only", 1u << 20, {6, Z_HUFFMAN_ONLY}, {4096}, false, 64 * 1024},
      {"many-full-flushed-blocks",
       2u << 20,
       {6, Z_DEFAULT_STRATEGY, 3000, Z_FULL_FLUSH},
       {1000, 17},
       false,
       64 * 1024},
      {"many-sync-flushed-blocks",
       1u << 20,
       {5, Z_DEFAULT_STRATEGY, 777, Z_SYNC_FLUSH},
       {4096},
       false,
       64 * 1024},
      {"odd-source-pieces", 1u << 20, {6}, {2049, 3}, true, 1000},
      {"tiny-input-block", 512u << 10, {6}, {100}, false, 256},
      {"one-byte", 1, {6}, {4096}, false, 64 * 1024},
      {"empty", 0, {6}, {4096}, false, 64 * 1024},
  };
  for (const SequentialCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes raw = MakeData(c.rawSize, 7);
    const Bytes comp = Compress(raw, c.packing);
    InflateOptions o = Options();
    o.inputBlock = c.inputBlock;
    Opened s(comp, o, c.oddPieces ? OddPieces() : std::vector<int32_t>{});
    ASSERT_NE(s.stream, nullptr);
    int32_t last = 1;
    const Bytes got = ReadToEnd(s.stream, c.readSizes, &last);
    EXPECT_EQ(last, 0);
    ASSERT_EQ(got.size(), raw.size());
    EXPECT_TRUE(got == raw);
    EXPECT_EQ(Tell(s.stream), static_cast<int32_t>(raw.size()));
    // One pass, one cursor, the source never seeked.
    EXPECT_EQ(s.stats().restarts, 0u);
    EXPECT_EQ(s.stats().clones, 0u);
    EXPECT_EQ(s.stats().sourceSeeks, 0u);
    EXPECT_EQ(s.source.absoluteSeeks + s.source.relativeSeeks, 0);
    EXPECT_EQ(s.stats().bytesDelivered, raw.size());
    EXPECT_LE(s.stats().bytesInflated, raw.size());
  }
}

TEST_P(InflateStreamTest, ReadsTheSourceInWholeBlocks) {
  const Bytes raw = MakeData(4u << 20, 11);
  const Bytes comp = Compress(raw, {6});
  InflateOptions o = Options();
  o.inputBlock = 64 * 1024;
  Opened s(comp, o);
  int32_t last = 1;
  ReadToEnd(s.stream, {1500}, &last);
  // Blocks grow from 4 KiB to 64 KiB: 4 + 8 + 16 + 32 KiB, then whole blocks.
  const int expected = 4 + static_cast<int>((comp.size() - 60 * 1024) / (64 * 1024)) + 2;
  EXPECT_LE(s.source.reads, expected);
}

TEST_P(InflateStreamTest, SourceNotAtTheStartIsSeekedBack) {
  const Bytes raw = MakeData(300000, 12);
  const Bytes comp = Compress(raw, {6});
  Opened s(comp, Options());
  s.source.pos = 1234;  // left elsewhere by whoever used it before
  int32_t last = 1;
  EXPECT_TRUE(ReadToEnd(s.stream, {4096}, &last) == raw);
  EXPECT_EQ(last, 0);
}

// --- Seeking ----------------------------------------------------------------

struct SeekCase {
  const char* name;
  int cursors;
  size_t rawSize;
  int operations;
  bool oddPieces;
  size_t inputBlock;
};

TEST_P(InflateStreamTest, RandomSeeksReturnTheBytesAtThosePositions) {
  const std::vector<SeekCase> cases = {
      {"default-cursors", 8, 2u << 20, 2000, false, 64 * 1024},
      {"two-cursors", 2, 1u << 20, 600, false, 16 * 1024},
      {"one-cursor", 1, 256u << 10, 400, false, 64 * 1024},
      {"odd-source-pieces", 8, 1u << 20, 1000, true, 3000},
  };
  for (const SeekCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes raw = MakeData(c.rawSize, 21);
    const Bytes comp = Compress(raw, {6});
    InflateOptions o = Options();
    o.cursors = c.cursors;
    o.inputBlock = c.inputBlock;
    Opened s(comp, o, c.oddPieces ? OddPieces() : std::vector<int32_t>{});
    std::mt19937 rng(99);
    const int64_t size = static_cast<int64_t>(raw.size());
    int64_t pos = 0;
    Bytes buf;
    for (int i = 0; i < c.operations; i++) {
      const uint32_t kind = rng() % 10;
      if (kind < 4) {  // absolute, anywhere (also a little past the end)
        pos = static_cast<int64_t>(rng() % static_cast<uint32_t>(size + 200));
        ASSERT_EQ(Seek(s.stream, VW_SEEK_SET, static_cast<int32_t>(pos)), 0);
      } else if (kind < 8) {  // relative, near
        const int64_t off = static_cast<int64_t>(rng() % 200000) - 100000;
        if (pos + off >= 0) {
          ASSERT_EQ(Seek(s.stream, VW_SEEK_CUR, static_cast<int32_t>(off)), 0);
          pos += off;
        }
      }  // else: read on from where the last read ended
      ASSERT_EQ(Tell(s.stream), pos);
      const int32_t want = 1 + static_cast<int32_t>(rng() % 9000);
      buf.assign(static_cast<size_t>(want), 0);
      int32_t got = -1;
      const int64_t expected = std::max<int64_t>(0, std::min<int64_t>(want, size - pos));
      // Nothing left at the position: the end of the data (-9).
      ASSERT_EQ(Read(s.stream, buf.data(), want, &got), expected == 0 ? VW_STREAM_END : 0) << "at " << pos;
      ASSERT_EQ(got, expected) << "at " << pos;
      ASSERT_EQ(0, std::memcmp(buf.data(), raw.data() + std::min(pos, size), static_cast<size_t>(got)))
          << "at " << pos;
      pos += got;
    }
    if (c.cursors > 1) {
      EXPECT_GT(s.stats().clones, 0u);
    }
  }
}

struct Adam7Case {
  const char* name;
  int64_t width, height, bpp;
  int cursors;
  bool oddPieces;
  size_t inputBlock;
};

TEST_P(InflateStreamTest, Adam7PatternIsServedWithoutRestarts) {
  const std::vector<Adam7Case> cases = {
      {"rgb-1000x800", 1000, 800, 3, 8, false, 64 * 1024},
      {"rgb-1000x800-seven-cursors", 1000, 800, 3, 7, false, 64 * 1024},
      {"grey-3000x700-odd-pieces", 3000, 700, 1, 8, true, 8192},
      {"small-37x21", 37, 21, 4, 8, false, 64 * 1024},
      {"one-pixel", 1, 1, 3, 8, false, 64 * 1024},
  };
  for (const Adam7Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PassLayout l = Adam7Layout(c.width, c.height, c.bpp);
    const Bytes raw = MakeData(static_cast<size_t>(l.total), 31);
    const Bytes comp = Compress(raw, {6});
    InflateOptions o = Options();
    o.cursors = c.cursors;
    o.inputBlock = c.inputBlock;
    Opened s(comp, o, c.oddPieces ? OddPieces() : std::vector<int32_t>{});
    ReadAdam7(s.stream, raw, l, c.height);
    const InflateStats& st = s.stats();
    EXPECT_EQ(st.restarts, 0u);
    EXPECT_EQ(st.bytesDelivered, static_cast<uint64_t>(l.total));
    const uint64_t ahead = AheadAllowance(c.cursors);
    EXPECT_LE(st.bytesInflated, 2u * static_cast<uint64_t>(l.total) + 64 * 1024 + ahead);
    if (l.total > (1 << 20)) {
      ExpectWorkersRan(st);
      const uint64_t taken = st.bytesInflated > ahead ? st.bytesInflated - ahead : 0;
      const double ratio = static_cast<double>(taken) / static_cast<double>(l.total);
      std::printf(
          "[ %s ] %s: inflated %.3f x the data, %llu clones, %llu "
          "source seeks\n",
          vspng::host::InflateEngineName(GetParam().engine), c.name, ratio,
          static_cast<unsigned long long>(st.clones), static_cast<unsigned long long>(st.sourceSeeks));
      EXPECT_LT(ratio, 1.75);
    }
  }
}

TEST_P(InflateStreamTest, SeekEdges) {
  const Bytes raw = MakeData(100000, 41);
  const Bytes comp = Compress(raw, {6});
  Opened s(comp, Options());
  uint8_t buf[64];
  int32_t got = -1;

  // Nothing is read or allocated before the first read.
  EXPECT_EQ(s.stats().bytesInflated, 0u);
  EXPECT_EQ(s.source.reads, 0);

  // Count 0 and negative counts deliver nothing and do not move.
  ASSERT_EQ(Seek(s.stream, VW_SEEK_SET, 500), 0);
  for (int32_t count : {0, -1, INT32_MIN}) {
    got = -1;
    EXPECT_EQ(Read(s.stream, buf, count, &got), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(Tell(s.stream), 500);
  }

  // Negative targets fail and do not move.
  EXPECT_NE(Seek(s.stream, VW_SEEK_SET, -1), 0);
  EXPECT_EQ(Tell(s.stream), 500);
  EXPECT_NE(Seek(s.stream, VW_SEEK_CUR, -501), 0);
  EXPECT_EQ(Tell(s.stream), 500);
  EXPECT_EQ(Seek(s.stream, VW_SEEK_CUR, -500), 0);
  EXPECT_EQ(Tell(s.stream), 0);

  // Unknown modes do nothing; only the low 16 bits are the mode.
  EXPECT_EQ(Seek(s.stream, 2, 77), 0);
  EXPECT_EQ(Seek(s.stream, 7, 77), 0);
  EXPECT_EQ(Tell(s.stream), 0);
  EXPECT_EQ(Seek(s.stream, 0x10000 | VW_SEEK_CUR, 10), 0);
  EXPECT_EQ(Tell(s.stream), 10);

  // Past the end: accepted; reads deliver nothing and say the data has ended.
  for (int32_t at : {100000, 100001, 5000000, INT32_MAX}) {
    ASSERT_EQ(Seek(s.stream, VW_SEEK_SET, at), 0);
    EXPECT_EQ(Tell(s.stream), at);
    got = -1;
    EXPECT_EQ(Read(s.stream, buf, sizeof buf, &got), VW_STREAM_END);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(Tell(s.stream), at);
  }
  // A relative seek beyond the largest position fails.
  EXPECT_NE(Seek(s.stream, VW_SEEK_CUR, 1), 0);
  EXPECT_EQ(Tell(s.stream), INT32_MAX);

  // A read across the end is short with result 0, and tell follows it.
  ASSERT_EQ(Seek(s.stream, VW_SEEK_SET, 100000 - 10), 0);
  EXPECT_EQ(Read(s.stream, buf, sizeof buf, &got), 0);
  EXPECT_EQ(got, 10);
  EXPECT_EQ(0, std::memcmp(buf, raw.data() + 100000 - 10, 10));
  EXPECT_EQ(Tell(s.stream), 100000);

  // And the data is still all there after all that.
  ASSERT_EQ(Seek(s.stream, VW_SEEK_SET, 0), 0);
  int32_t last = 1;
  EXPECT_TRUE(ReadToEnd(s.stream, {3333}, &last) == raw);
  EXPECT_EQ(last, 0);
}

// --- End of data and damaged data --------------------------------------------

TEST_P(InflateStreamTest, TruncatedDataEndsCleanlyWithTheRightBytes) {
  const Bytes raw = MakeData(1u << 20, 51);
  const Bytes comp = Compress(raw, {6});
  struct Cut {
    const char* name;
    size_t keep;
    bool wholeData;  // the deflate data is complete, only (part of) the trailer
                     // is gone
  };
  const std::vector<Cut> cuts = {
      {"header-only", 2, false},
      {"one-byte", 1, false},
      {"a-tenth", comp.size() / 10, false},
      {"half", comp.size() / 2, false},
      {"all-but-trailer", comp.size() - 4, true},
      {"half-trailer", comp.size() - 2, true},
  };
  for (bool verify : {true, false}) {
    for (const Cut& cut : cuts) {
      SCOPED_TRACE(std::string(cut.name) + (verify ? " verify" : " no-verify"));
      const Bytes part(comp.begin(), comp.begin() + static_cast<std::ptrdiff_t>(cut.keep));
      InflateOptions o = Options();
      o.verifyAdler = verify;
      Opened s(part, o);
      int32_t last = 1;
      const Bytes got = ReadToEnd(s.stream, {4096, 100}, &last);
      EXPECT_EQ(last, 0);
      ASSERT_LE(got.size(), raw.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), raw.begin()));
      if (cut.wholeData) {
        EXPECT_EQ(got.size(), raw.size());
      } else if (cut.keep > 1000) {
        EXPECT_GT(got.size(), 0u);
        EXPECT_LT(got.size(), raw.size());
      }
      // The end stays where it is when asked again from an earlier place.
      ASSERT_EQ(Seek(s.stream, VW_SEEK_SET, 0), 0);
      Bytes again = ReadToEnd(s.stream, {65536}, &last);
      EXPECT_EQ(last, 0);
      EXPECT_EQ(again.size(), got.size());
    }
  }
}

TEST_P(InflateStreamTest, CorruptDeflateDataFailsAfterTheGoodBytes) {
  // A full flush puts a byte-aligned block boundary at a known place; a block
  // header with the reserved type 3 there is certainly invalid. Every byte
  // before it is delivered, wherever the fault falls in the stream's blocks
  // and buffers.
  const Bytes raw = MakeData(600000, 61);
  for (size_t goodRaw : {size_t{3000}, size_t{37000}, size_t{250000}}) {
    size_t markOffset = 0;
    Bytes comp = Compress(raw, {6}, goodRaw, &markOffset);
    ASSERT_GT(markOffset, 0u);
    comp[markOffset] = 0x07;  // BFINAL 1, BTYPE 11
    for (size_t inputBlock :
         {size_t{256}, size_t{1000}, size_t{4096}, size_t{9000}, size_t{20000}, size_t{64 * 1024}}) {
      SCOPED_TRACE(testing::Message() << "fault after " << goodRaw << ", input block " << inputBlock);
      InflateOptions o = Options();
      o.inputBlock = inputBlock;
      Opened s(comp, o);
      int32_t last = 0;
      const Bytes got = ReadToEnd(s.stream, {1000}, &last);
      EXPECT_EQ(last, vspng::host::kInflateErrData);
      ASSERT_EQ(got.size(), goodRaw);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), raw.begin()));
      EXPECT_EQ(Tell(s.stream), static_cast<int32_t>(goodRaw));
      // Reads before the fault are full and clean; one reaching it fails again.
      uint8_t buf[100];
      int32_t n = -1;
      ASSERT_EQ(Seek(s.stream, VW_SEEK_SET, static_cast<int32_t>(goodRaw - 100)), 0);
      EXPECT_EQ(Read(s.stream, buf, 100, &n), 0);
      EXPECT_EQ(n, 100);
      ASSERT_EQ(Seek(s.stream, VW_SEEK_SET, 10), 0);
      EXPECT_EQ(Read(s.stream, buf, 100, &n), 0);
      ASSERT_EQ(Seek(s.stream, VW_SEEK_SET, static_cast<int32_t>(goodRaw - 50)), 0);
      EXPECT_EQ(Read(s.stream, buf, 100, &n), vspng::host::kInflateErrData);
      EXPECT_EQ(n, 50);
      // The stats keep the first failure and where the readable data stops,
      // also for a stream whose first read starts past the fault.
      const vspng::host::InflateStats* stats = vspng::host::GetInflateStats(s.stream);
      ASSERT_NE(stats, nullptr);
      EXPECT_EQ(stats->failure, vspng::host::kInflateErrData);
      EXPECT_EQ(stats->failurePos, static_cast<int64_t>(goodRaw));
      Opened past(comp, o);
      ASSERT_EQ(Seek(past.stream, VW_SEEK_SET, static_cast<int32_t>(goodRaw + 5000)), 0);
      EXPECT_EQ(Read(past.stream, buf, 100, &n), vspng::host::kInflateErrData);
      EXPECT_EQ(n, 0);
      EXPECT_EQ(vspng::host::GetInflateStats(past.stream)->failurePos, static_cast<int64_t>(goodRaw));
    }
  }
}

TEST_P(InflateStreamTest, BackReferenceBeforeTheStartFailsRightBeforeIt) {
  // A match that reaches back before the first byte of the data is corrupt
  // data: every literal before it is delivered, no byte of it, however the
  // stream is read. (ISA-L writes such a match from memory outside the data
  // before it reports it.)
  struct Case {
    size_t before;
    int length;
    int distance;
  };
  const Case cases[] = {{0, 3, 1}, {1, 10, 33}, {4000, 7, 4001}, {20000, 5, 32768}, {32767, 9, 32768}};
  for (const Case& k : cases) {
    Bytes literals;
    const Bytes comp = DataWithMatch(k.before, k.length, k.distance, 3000, &literals);
    for (size_t inputBlock : {size_t{256}, size_t{4096}, size_t{64 * 1024}}) {
      for (int32_t readSize : {1, 777, 65536}) {
        SCOPED_TRACE(testing::Message() << k.before << " literals, distance " << k.distance << ", block "
                                        << inputBlock << ", reads of " << readSize);
        InflateOptions o = Options();
        o.inputBlock = inputBlock;
        Opened s(comp, o);
        int32_t last = 0;
        const Bytes got = ReadToEnd(s.stream, {readSize}, &last);
        EXPECT_EQ(last, vspng::host::kInflateErrData);
        EXPECT_TRUE(got == literals) << got.size() << " bytes delivered, " << literals.size() << " literals";
        // Asked again from the start, the same end.
        ASSERT_EQ(Seek(s.stream, VW_SEEK_SET, 0), 0);
        const Bytes again = ReadToEnd(s.stream, {4096}, &last);
        EXPECT_EQ(last, vspng::host::kInflateErrData);
        EXPECT_TRUE(again == literals);
      }
    }
  }
}

TEST_P(InflateStreamTest, BadZlibHeadersFailAtOnce) {
  const Bytes raw = MakeData(20000, 71);
  const Bytes good = Compress(raw, {6});
  struct Header {
    const char* name;
    uint8_t cmf, flg;
  };
  // Each FLG keeps (CMF * 256 + FLG) % 31 == 0 unless the case is about that.
  const std::vector<Header> headers = {
      {"method-7", 0x77, 0x09},           // CM 7 (0x7709 % 31 == 0)
      {"window-64k", 0x88, 0x1C},         // CINFO 8 (0x881C % 31 == 0)
      {"check-bits", 0x78, 0x9D},         // 0x789D % 31 != 0
      {"preset-dictionary", 0x78, 0xBB},  // FDICT, 0x78BB % 31 == 0
  };
  for (const Header& h : headers) {
    SCOPED_TRACE(h.name);
    Bytes comp = good;
    comp[0] = h.cmf;
    comp[1] = h.flg;
    Opened s(comp, Options());
    uint8_t buf[256];
    int32_t got = -1;
    const int32_t r = Read(s.stream, buf, sizeof buf, &got);
    EXPECT_EQ(r, vspng::host::kInflateErrData);
    EXPECT_EQ(got, 0);
  }
}

TEST_P(InflateStreamTest, AdlerMismatchFailsTheReadsThatReachTheEnd) {
  const Bytes raw = MakeData(300000, 81);
  Bytes comp = Compress(raw, {6});
  comp[comp.size() - 1] ^= 0x01;
  const int32_t total = static_cast<int32_t>(raw.size());
  for (bool verify : {true, false}) {
    // However the stream is read, the first read that runs past the end
    // fails (when checking), and no read before it does.
    for (size_t inputBlock : {size_t{300}, size_t{4096}, size_t{1u << 20}}) {
      for (int32_t readSize : {1, 4093, 65536, 1 << 20}) {
        SCOPED_TRACE(testing::Message()
                     << "verify " << verify << " block " << inputBlock << " read " << readSize);
        InflateOptions o = Options();
        o.verifyAdler = verify;
        o.inputBlock = inputBlock;
        Opened s(comp, o);
        int32_t last = 1;
        const Bytes got = ReadToEnd(s.stream, {readSize}, &last);
        EXPECT_EQ(last, verify ? vspng::host::kInflateErrChecksum : 0);
        EXPECT_TRUE(got == raw);
      }
    }
    InflateOptions o = Options();
    o.verifyAdler = verify;
    Opened s(comp, o);
    uint8_t buf[64];
    int32_t got = -1;
    // A read that ends exactly at the end is whole: result 0.
    ASSERT_EQ(Seek(s.stream, VW_SEEK_SET, total - 10), 0);
    EXPECT_EQ(Read(s.stream, buf, 10, &got), 0);
    EXPECT_EQ(got, 10);
    // Any read beyond it fails when checking, also from past the end;
    // without the check a read that finds nothing says the data has ended.
    const int32_t expected = verify ? vspng::host::kInflateErrChecksum : 0;
    const int32_t nothingLeft = verify ? vspng::host::kInflateErrChecksum : VW_STREAM_END;
    EXPECT_EQ(Read(s.stream, buf, 1, &got), nothingLeft);
    EXPECT_EQ(got, 0);
    ASSERT_EQ(Seek(s.stream, VW_SEEK_SET, total - 10), 0);
    EXPECT_EQ(Read(s.stream, buf, 11, &got), expected);
    EXPECT_EQ(got, 10);
    ASSERT_EQ(Seek(s.stream, VW_SEEK_SET, total + 1000), 0);
    EXPECT_EQ(Read(s.stream, buf, 1, &got), nothingLeft);
    EXPECT_EQ(got, 0);
  }
}

TEST_P(InflateStreamTest, SourceFailureIsAnErrorAfterTheBytesBeforeIt) {
  const Bytes raw = MakeData(500000, 91);
  const Bytes comp = Compress(raw, {6});
  Opened s(comp, Options());
  s.source.failAt = static_cast<int64_t>(comp.size() / 2);
  int32_t last = 0;
  const Bytes got = ReadToEnd(s.stream, {4096}, &last);
  EXPECT_EQ(last, vspng::host::kInflateErrSource);
  EXPECT_GT(got.size(), raw.size() / 10);
  EXPECT_LT(got.size(), raw.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), raw.begin()));
}

}  // namespace
