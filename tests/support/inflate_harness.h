// inflate_harness.h - what the tests of the host's decompressing stream
// (kind 19) share: the memory source of the support layer (memory_source.h),
// calls through the stream's slots, the data and
// its zlib forms (also hand-made ones: FixedCodeWriter), the Adam7 read
// order, replays of read patterns, the comparison of a stream with an index
// of access points against the same stream without one, and the test
// fixture that runs a test with every engine, with and without workers.
// The reference is always the original bytes that zlib compressed here (or
// that the hand-made stream makes).
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "inflate/source.h"
#include "inflate/stream_internal.h"
#include "memory_source.h"
#include "vspng_host.h"

namespace vspng::test::inflate {

using vspng::host::GetInflateStats;
using vspng::host::InflateEngine;
using vspng::host::InflateOptions;
using vspng::host::InflateStats;
using vspng::host::OpenInflateStream;
using Bytes = std::vector<uint8_t>;
using vspng::test::InitSource;
using vspng::test::MemorySource;

// ---------------------------------------------------------------------------
// Calls through the stream's slots, as the filter makes them.

inline int32_t Read(HostStream* s, uint8_t* buf, int32_t count, int32_t* got) {
  return HostStreamCallRead(s, buf, count, got);
}
inline int32_t Seek(HostStream* s, int32_t mode, int32_t offset) {
  return HostStreamCallSeek(s, mode, offset);
}
inline int32_t Tell(HostStream* s) {
  int32_t pos = -12345;
  EXPECT_EQ(HostStreamCallTell(s, &pos), 0);
  return pos;
}

// An open stream over its own source; closed at the end of the scope.
struct Opened {
  MemorySource source;
  HostStream* stream = nullptr;
  Opened(const Bytes& compressed, const InflateOptions& options, std::vector<int32_t> pieces = {}) {
    InitSource(&source, &compressed);
    source.pieces = std::move(pieces);
    stream = OpenInflateStream(&source.base, options);
  }
  ~Opened() {
    if (stream != nullptr) HostStreamCallClose(stream);
  }
  const InflateStats& stats() const { return *GetInflateStats(stream); }
};

// ---------------------------------------------------------------------------
// Data.

// Image-like bytes: smooth runs with noise, random stretches, copies of
// earlier bytes at near and far distances, and flat runs.
inline Bytes MakeData(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const size_t len = std::min<size_t>(size - out.size(), 512 + rng() % 40000);
    switch (rng() % 5) {
      case 0: {  // smooth with noise
        int v = static_cast<int>(rng() % 256);
        for (size_t i = 0; i < len; i++) {
          v += static_cast<int>(rng() % 5) - 2;
          out.push_back(static_cast<uint8_t>(v));
        }
        break;
      }
      case 1:
        for (size_t i = 0; i < len; i++) out.push_back(static_cast<uint8_t>(rng()));
        break;
      case 2: {  // copy from up to 32 KiB back
        if (out.size() < 1000) break;
        const size_t dist = 1 + rng() % std::min<size_t>(out.size(), 32768);
        for (size_t i = 0; i < len; i++) out.push_back(out[out.size() - dist]);
        break;
      }
      case 3: {
        const uint8_t v = static_cast<uint8_t>(rng());
        out.insert(out.end(), len, v);
        break;
      }
      default:
        for (size_t i = 0; i < len; i++)
          out.push_back(static_cast<uint8_t>("filtered rows "[i % 14] + (i / 997)));
        break;
    }
  }
  return out;
}

struct Packing {
  int level = 6;
  int strategy = Z_DEFAULT_STRATEGY;
  size_t flushEvery = 0;  // >0: a flush of the kind below every so many input bytes
  int flush = Z_FULL_FLUSH;
};

// Compresses `raw` as a zlib datastream. When `markAt` is given, a full
// flush is made once `markAt` raw bytes are in and *markOffset receives the
// compressed offset where the next deflate block starts.
inline Bytes Compress(const Bytes& raw, const Packing& p, size_t markAt = SIZE_MAX,
                      size_t* markOffset = nullptr) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, p.level, Z_DEFLATED, 15, 8, p.strategy), Z_OK);
  Bytes out(deflateBound(&z, raw.size()) + raw.size() / 8 + 4096);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  size_t done = 0;
  while (true) {
    size_t step = raw.size() - done;
    int flush = Z_FINISH;
    if (p.flushEvery > 0 && step > p.flushEvery) {
      step = p.flushEvery;
      flush = p.flush;
    }
    if (markAt < raw.size() && done < markAt && done + step >= markAt) {
      step = markAt - done;
      flush = Z_FULL_FLUSH;
    }
    z.next_in = const_cast<uint8_t*>(raw.data() + done);
    z.avail_in = static_cast<uInt>(step);
    const int r = deflate(&z, flush);
    EXPECT_TRUE(r == Z_OK || r == Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u);
    done += step;
    if (markOffset != nullptr && done == markAt && flush == Z_FULL_FLUSH) *markOffset = z.total_out;
    if (flush == Z_FINISH) break;
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The pieces of odd sizes in which a source may deliver.
inline std::vector<int32_t> OddPieces() { return {1, 7, 61, 3, 256, 997, 2, 4099, 13}; }

// Reads from the current position to the end in reads of the given sizes
// (cycled), seeking to the current position before each read as the filter
// does. Returns the bytes; *lastResult gets the result of the last read.
inline Bytes ReadToEnd(HostStream* s, const std::vector<int32_t>& sizes, int32_t* lastResult) {
  Bytes all;
  Bytes buf;
  for (size_t i = 0;; i++) {
    const int32_t want = sizes[i % sizes.size()];
    buf.assign(static_cast<size_t>(want), 0);
    EXPECT_EQ(Seek(s, VW_SEEK_SET, Tell(s)), 0);
    int32_t got = -1;
    const int32_t r = Read(s, buf.data(), want, &got);
    EXPECT_GE(got, 0);
    EXPECT_LE(got, want);
    all.insert(all.end(), buf.begin(), buf.begin() + std::max(got, 0));
    // A read that finds nothing left at a clean end says so with -9; the
    // end it reports is then that of the read before (0).
    *lastResult = (r == VW_STREAM_END && got == 0) ? 0 : r;
    if (r != 0 || got < want) return all;
  }
}

// ---------------------------------------------------------------------------
// Every engine runs every test, without worker threads and with them.

struct StreamMode {
  InflateEngine engine;
  bool threaded;  // worker threads, taking over every cursor as early as its engine lets them
};

class InflateStreamTest : public ::testing::TestWithParam<StreamMode> {
 protected:
  void SetUp() override {
    if (!vspng::host::InflateEngineBuiltIn(GetParam().engine)) GTEST_SKIP() << "engine not built in";
  }
  InflateOptions Options() const {
    InflateOptions o;
    o.engine = GetParam().engine;
    o.workers = GetParam().threaded ? 3 : 0;
    o.tuning = &vspng::host::kEagerWorkers;
    o.workersForOneReader = true;
    return o;
  }
  // What cursors on workers may have inflated beyond what their readers
  // took: a full ring each.
  uint64_t AheadAllowance(int cursors) const {
    return GetParam().threaded
               ? static_cast<uint64_t>(cursors) * vspng::host::kAheadSlots * vspng::host::kAheadSlotBytes
               : 0;
  }
  // After reads of large data with workers: the cursors did move to them.
  void ExpectWorkersRan(const InflateStats& st) const {
    if (!GetParam().threaded) return;
    EXPECT_GE(st.workerThreads, 1);
    EXPECT_GE(st.aheadStarts, 1u);
  }
};

inline std::string StreamModeName(const ::testing::TestParamInfo<StreamMode>& info) {
  std::string name;
  switch (info.param.engine) {
    case InflateEngine::kIsal: name = "Isal"; break;
    case InflateEngine::kZlib: name = "Zlib"; break;
    default: name = "Auto"; break;  // small data begun with zlib, larger with ISA-L where built in
  }
  return info.param.threaded ? name + "Workers" : name;
}

// Every engine, without worker threads and with them: what a file of
// InflateStreamTest tests is instantiated with.
inline auto AllStreamModes() {
  return ::testing::Values(StreamMode{InflateEngine::kZlib, false}, StreamMode{InflateEngine::kIsal, false},
                           StreamMode{InflateEngine::kAuto, false}, StreamMode{InflateEngine::kZlib, true},
                           StreamMode{InflateEngine::kIsal, true}, StreamMode{InflateEngine::kAuto, true});
}

// Adam7 pass layout of a width x height image with `bpp` bytes per pixel: the
// offset of each pass's first row and the bytes of its rows (filter byte
// included).
struct PassLayout {
  int64_t start[7] = {};
  int64_t rowLen[7] = {};
  int64_t rows[7] = {};
  int64_t total = 0;
};

inline PassLayout Adam7Layout(int64_t width, int64_t height, int64_t bpp) {
  static const int kX[7] = {0, 4, 0, 2, 0, 1, 0}, kY[7] = {0, 0, 4, 0, 2, 0, 1};
  static const int kDx[7] = {8, 8, 4, 4, 2, 2, 1}, kDy[7] = {8, 8, 8, 4, 4, 2, 2};
  PassLayout l;
  for (int p = 0; p < 7; p++) {
    const int64_t w = width > kX[p] ? (width - kX[p] + kDx[p] - 1) / kDx[p] : 0;
    const int64_t h = height > kY[p] ? (height - kY[p] + kDy[p] - 1) / kDy[p] : 0;
    l.start[p] = l.total;
    l.rowLen[p] = w > 0 ? w * bpp + 1 : 0;
    l.rows[p] = w > 0 ? h : 0;
    l.total += l.rowLen[p] * l.rows[p];
  }
  return l;
}

// Reads every row as the filter does for an interlaced image (for each output
// line the rows of the passes that contribute to it, each after an absolute
// seek to it) and checks it against the original.
inline void ReadAdam7(HostStream* s, const Bytes& raw, const PassLayout& l, int64_t height) {
  static const int kPasses[8][4] = {{0, 1, 3, 5},  {6, -1}, {4, 5, -1}, {6, -1},
                                    {2, 3, 5, -1}, {6, -1}, {4, 5, -1}, {6, -1}};
  int64_t line[7] = {};
  Bytes row;
  for (int64_t y = 0; y < height; y++) {
    for (int k = 0; k < 4 && kPasses[y % 8][k] >= 0; k++) {
      const int p = kPasses[y % 8][k];
      if (l.rowLen[p] == 0 || line[p] >= l.rows[p]) continue;
      const int64_t at = l.start[p] + line[p] * l.rowLen[p];
      ASSERT_EQ(Seek(s, VW_SEEK_SET, static_cast<int32_t>(at)), 0);
      row.assign(static_cast<size_t>(l.rowLen[p]), 0);
      int32_t got = -1;
      ASSERT_EQ(Read(s, row.data(), static_cast<int32_t>(l.rowLen[p]), &got), 0);
      ASSERT_EQ(got, l.rowLen[p]) << "pass " << p << " line " << y;
      ASSERT_EQ(0, std::memcmp(row.data(), raw.data() + at, row.size())) << "pass " << p << " line " << y;
      line[p] += 1;
    }
  }
}

// Reads of `n` bytes at `at` and what they gave (the CRC-32 of the bytes
// delivered); the same calls on a stream with workers and on one without, or
// with an index and without, must give the same.
struct ReadRecord {
  int32_t at, n, result, got, tell;
  uint32_t crc;
  bool operator==(const ReadRecord&) const = default;
};

// A pattern of seeks and reads drawn from `seed`: sequential runs, jumps
// back and forth, reads across the end, rows of Adam7-like pass regions.
inline std::vector<std::pair<int32_t, int32_t>> ReadPattern(int64_t size, uint32_t seed, int count) {
  std::mt19937 rng(seed);
  std::vector<std::pair<int32_t, int32_t>> calls;
  int64_t pos = 0;
  for (int i = 0; i < count; i++) {
    switch (rng() % 6) {
      case 0: pos = static_cast<int64_t>(rng() % static_cast<uint32_t>(size + 1000)); break;  // anywhere
      case 1: pos = pos > 70000 ? pos - 1 - rng() % 70000 : 0; break;                         // back a little
      case 2: pos += rng() % 300000; break;                                                   // ahead
      default: break;                                                                         // on from here
    }
    if (pos > size + 5000) pos = size / 2;
    const int32_t n = static_cast<int32_t>(1 + rng() % (rng() % 4 == 0 ? 70000 : 3000));
    calls.emplace_back(static_cast<int32_t>(pos), n);
    pos += n;
  }
  return calls;
}

// Reads of `readSize` bytes from 0 to past the end of `size` bytes of data.
inline std::vector<std::pair<int32_t, int32_t>> SequentialCalls(int64_t size, int32_t readSize) {
  std::vector<std::pair<int32_t, int32_t>> calls;
  for (int64_t at = 0; at <= size; at += readSize) calls.emplace_back(static_cast<int32_t>(at), readSize);
  return calls;
}

// Replays the calls, each an absolute seek and a read. Bytes delivered within
// `raw` must equal it there (an empty `raw` checks nothing: for damaged data
// that inflates to other bytes).
inline std::vector<ReadRecord> Replay(HostStream* s, const std::vector<std::pair<int32_t, int32_t>>& calls,
                                      const Bytes& raw, size_t limit = SIZE_MAX) {
  std::vector<ReadRecord> out;
  Bytes buf;
  for (size_t i = 0; i < calls.size() && i < limit; i++) {
    const auto [at, n] = calls[i];
    buf.assign(static_cast<size_t>(n), 0xEE);
    EXPECT_EQ(Seek(s, VW_SEEK_SET, at), 0);
    int32_t got = -1;
    const int32_t r = Read(s, buf.data(), n, &got);
    const uInt length = static_cast<uInt>(std::max(got, 0));
    out.push_back({at, n, r, got, Tell(s), static_cast<uint32_t>(crc32(0, buf.data(), length))});
    // Whatever came is the data at that position.
    if (got > 0 && static_cast<size_t>(at) + static_cast<size_t>(got) <= raw.size()) {
      EXPECT_EQ(0, std::memcmp(buf.data(), raw.data() + at, static_cast<size_t>(got))) << "read " << i;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The index of access points.

// Access points at least 4 KiB apart, and cursors on workers as early as
// kEagerWorkers moves them: data of a few hundred KiB fills the index
// (kInflateMaxIndexPoints) and has it drop every other point.
inline constexpr vspng::host::InflateTuning kDenseIndex{0, 0.25, 4 * 1024};

// Faults of the source, the same for both streams of a comparison: reads of
// at most the given pieces, and a failure of every read that reaches
// `failAt` (a position of the compressed data; -1: none).
struct SourceFaults {
  std::vector<int32_t> pieces;
  int64_t failAt = -1;
};

// What a stream with an index and the same stream without one (budget 0)
// did, and the indexed stream's reads.
struct IndexComparison {
  InflateStats indexed, plain;
  std::vector<ReadRecord> records;
};

// Replays `calls` on a stream opened with `options` and on one opened with
// budget 0 instead: every read must give the same bytes, result and position,
// and the statistics of what the reader saw (bytes delivered, short and
// failed reads, the first failure and where) must agree.
inline IndexComparison ExpectSameAsWithoutIndex(const Bytes& comp, const Bytes& raw,
                                                const InflateOptions& options,
                                                const std::vector<std::pair<int32_t, int32_t>>& calls,
                                                const SourceFaults& faults = {}) {
  IndexComparison result;
  std::vector<ReadRecord> records[2];
  for (int k = 0; k < 2; k++) {
    InflateOptions o = options;
    if (k == 1) o.budget = 0;
    Opened s(comp, o, faults.pieces);
    EXPECT_NE(s.stream, nullptr);
    if (s.stream == nullptr) return result;
    s.source.failAt = faults.failAt;
    records[k] = Replay(s.stream, calls, raw);
    EXPECT_LE(s.stats().peakBytes, vspng::host::InflateStreamMemoryBound(o));
    EXPECT_LE(s.stats().indexBytes, o.budget);
    (k == 0 ? result.indexed : result.plain) = s.stats();
  }
  EXPECT_EQ(records[0].size(), records[1].size());
  for (size_t i = 0; i < records[0].size() && i < records[1].size(); i++) {
    const ReadRecord& r = records[1][i];
    if (records[0][i] == r) continue;
    ADD_FAILURE() << "read " << i << " of " << r.n << " at " << r.at << ": with the index result "
                  << records[0][i].result << ", " << records[0][i].got << " bytes, at " << records[0][i].tell
                  << " after; without it " << r.result << ", " << r.got << " bytes, at " << r.tell
                  << (records[0][i].crc != r.crc ? "; other bytes" : "");
    break;  // the first difference tells; the ones after it follow from it
  }
  result.records = records[0];
  const InflateStats& a = result.indexed;
  const InflateStats& b = result.plain;
  EXPECT_EQ(a.bytesDelivered, b.bytesDelivered);
  EXPECT_EQ(a.shortReads, b.shortReads);
  EXPECT_EQ(a.failedReads, b.failedReads);
  EXPECT_EQ(a.failure, b.failure);
  EXPECT_EQ(a.failurePos, b.failurePos);
  EXPECT_EQ(b.indexPoints, 0);
  EXPECT_EQ(b.indexBytes, 0u);
  EXPECT_EQ(b.indexStarts, 0u);
  return result;
}

// A zlib stream of one deflate block with fixed Huffman codes, written
// symbol by symbol: literals, and matches of 3 to 258 bytes at distances of
// 1 to 32768 (also ones that reach before the start of the data, which make
// it corrupt). Finish() gives the stream with the trailer of the bytes it
// makes when every match is sound (out()).
class FixedCodeWriter {
 public:
  FixedCodeWriter() {
    stream_.push_back(0x78);  // the zlib header
    stream_.push_back(0x01);
  }
  void Literal(uint8_t v) {
    if (v < 144) {
      Code(0x30 + v, 8);
    } else {
      Code(0x190 + (v - 144), 9);
    }
    out_.push_back(v);
  }
  void Match(int length, int distance) {
    static const int kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                         2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const int kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                      33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                      1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static const int kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                       6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    int code = 28;
    while (kLengthBase[code] > length) code--;
    const uint32_t symbol = static_cast<uint32_t>(257 + code);
    if (symbol < 280) {
      Code(symbol - 256, 7);
    } else {
      Code(0xC0 + (symbol - 280), 8);
    }
    Bits(static_cast<uint32_t>(length - kLengthBase[code]), kLengthExtra[code]);
    int dist = 29;
    while (kDistBase[dist] > distance) dist--;
    Code(static_cast<uint32_t>(dist), 5);
    Bits(static_cast<uint32_t>(distance - kDistBase[dist]), kDistExtra[dist]);
    for (int i = 0; i < length; i++)
      out_.push_back(out_.size() >= static_cast<size_t>(distance) ? out_[out_.size() - distance] : 0);
  }
  // The inflated bytes so far.
  const Bytes& out() const { return out_; }
  Bytes Finish() {
    Code(0, 7);  // end of block
    if (n_ > 0) stream_.push_back(static_cast<uint8_t>(acc_));
    n_ = 0;
    acc_ = 0;
    const uint32_t adler = static_cast<uint32_t>(adler32(1, out_.data(), static_cast<uInt>(out_.size())));
    for (int shift = 24; shift >= 0; shift -= 8) stream_.push_back(static_cast<uint8_t>(adler >> shift));
    return stream_;
  }

 private:
  void Bits(uint32_t v, int count) {  // numbers: least significant bit first
    for (int i = 0; i < count; ++i) {
      acc_ |= ((v >> i) & 1) << n_;
      if (++n_ == 8) {
        stream_.push_back(static_cast<uint8_t>(acc_));
        acc_ = 0;
        n_ = 0;
      }
    }
  }
  void Code(uint32_t code, int length) {  // Huffman codes: most significant bit first
    for (int i = length - 1; i >= 0; --i) Bits(code >> i, 1);
  }

  Bytes stream_;
  Bytes out_;
  uint32_t acc_ = 3;  // the block header's 3 bits: BFINAL 1, BTYPE 01 (fixed codes)
  int n_ = 3;
};

// Deflate data (fixed Huffman codes) of `before` literals, then a match of
// `length` bytes (3 to 258) at `distance`, then `after` literals, in a zlib
// wrapper with the right trailer for the bytes it would make if the match were
// sound. *literals gets the literals that come before the match.
inline Bytes DataWithMatch(size_t before, int length, int distance, size_t after, Bytes* literals) {
  FixedCodeWriter w;
  for (size_t i = 0; i < before; i++) w.Literal(static_cast<uint8_t>(i * 7 + i / 300));
  *literals = w.out();
  w.Match(length, distance);
  for (size_t i = 0; i < after; i++) w.Literal(static_cast<uint8_t>(i * 13 + 5));
  return w.Finish();
}

}  // namespace vspng::test::inflate
