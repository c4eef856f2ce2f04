// Tests of the host's decompressing stream (kind 19): OpenInflateStream over an
// in-memory source that behaves like the filter's IDAT chunk stream. The
// reference is always the original bytes that zlib compressed here. The last
// test decodes whole images through the filter and weighs the heap they take;
// for that this program links the recording allocator of the test support
// (sanitizer builds and valgrind bring their own, and the test is skipped
// there).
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
#include "inflate/source.h"
#include "inflate/stream_internal.h"
#include "vspng_host.h"

namespace {

namespace heap = vspng::test::heap;

using vspng::host::GetInflateStats;
using vspng::host::InflateEngine;
using vspng::host::InflateOptions;
using vspng::host::InflateStats;
using vspng::host::OpenInflateStream;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// A source stream over bytes, shaped like the IDAT chunk stream: a read that
// runs past the end delivers what is left and returns -9; a seek past the end
// returns -9; after a -9 its relative seeks land in the wrong place (the chunk
// stream is then out of step with its file) until an absolute seek.

struct MemorySource {
  HostStream base;
  const Bytes* data = nullptr;
  int64_t pos = 0;
  std::vector<int32_t> pieces;  // most bytes per read, in turn; empty: no limit
  size_t nextPiece = 0;
  int64_t failAt = -1;  // a read reaching this position fails with -5 there
  bool outOfStep = false;
  int reads = 0;
  int absoluteSeeks = 0;
  int relativeSeeks = 0;
};

MemorySource* Src(HostStream* s) { return reinterpret_cast<MemorySource*>(s); }

int32_t SourceRead(HostStream* s, uint8_t* buf, int32_t count, int32_t* got) {
  MemorySource* m = Src(s);
  *got = 0;
  if (count <= 0) return 0;
  m->reads += 1;
  const int64_t size = static_cast<int64_t>(m->data->size());
  const int64_t avail = std::max<int64_t>(0, size - m->pos);
  int64_t n = count;
  if (!m->pieces.empty()) {
    n = std::min<int64_t>(n, m->pieces[m->nextPiece % m->pieces.size()]);
    m->nextPiece += 1;
  }
  int32_t result = 0;
  if (m->failAt >= 0 && m->pos + n > m->failAt) {
    n = std::max<int64_t>(0, m->failAt - m->pos);
    result = -5;
  }
  if (n >= avail && count > avail) {  // runs past the end
    n = avail;
    result = result != 0 ? result : VW_STREAM_END;
    m->outOfStep = true;
  }
  std::memcpy(buf, m->data->data() + m->pos, static_cast<size_t>(n));
  m->pos += n;
  *got = static_cast<int32_t>(n);
  return result;
}

int32_t SourceSeek(HostStream* s, int32_t mode, int32_t offset) {
  MemorySource* m = Src(s);
  const int64_t size = static_cast<int64_t>(m->data->size());
  int64_t target;
  if ((mode & 0xFFFF) == VW_SEEK_SET) {
    m->absoluteSeeks += 1;
    if (offset < 0) return VW_STREAM_END;
    m->outOfStep = false;
    target = offset;
  } else if ((mode & 0xFFFF) == VW_SEEK_CUR) {
    m->relativeSeeks += 1;
    if (m->outOfStep) {
      m->pos += offset + 13;  // what a stream out of step would do
      return 0;
    }
    target = m->pos + offset;
    if (target < 0) return VW_STREAM_END;
  } else {
    return 0;
  }
  if (target > size) {
    m->outOfStep = true;
    return VW_STREAM_END;
  }
  m->pos = target;
  return 0;
}

int32_t SourceTell(HostStream* s, int32_t* pos) {
  *pos = static_cast<int32_t>(Src(s)->pos);
  return 0;
}

int32_t SourceClose(HostStream*) { return 0; }

void InitSource(MemorySource* m, const Bytes* data) {
  for (VwRoutine& op : m->base.ops) op = nullptr;
  m->base.ops[VW_STREAM_CLOSE] = reinterpret_cast<VwRoutine>(SourceClose);
  m->base.ops[VW_STREAM_READ] = reinterpret_cast<VwRoutine>(SourceRead);
  m->base.ops[VW_STREAM_SEEK] = reinterpret_cast<VwRoutine>(SourceSeek);
  m->base.ops[VW_STREAM_TELL] = reinterpret_cast<VwRoutine>(SourceTell);
  m->data = data;
}

// ---------------------------------------------------------------------------
// Calls through the stream's slots, as the filter makes them.

int32_t Read(HostStream* s, uint8_t* buf, int32_t count, int32_t* got) {
  return HostStreamCallRead(s, buf, count, got);
}
int32_t Seek(HostStream* s, int32_t mode, int32_t offset) { return HostStreamCallSeek(s, mode, offset); }
int32_t Tell(HostStream* s) {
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
Bytes MakeData(size_t size, uint32_t seed) {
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
Bytes Compress(const Bytes& raw, const Packing& p, size_t markAt = SIZE_MAX, size_t* markOffset = nullptr) {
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
std::vector<int32_t> OddPieces() { return {1, 7, 61, 3, 256, 997, 2, 4099, 13}; }

// Reads from the current position to the end in reads of the given sizes
// (cycled), seeking to the current position before each read as the filter
// does. Returns the bytes; *lastResult gets the result of the last read.
Bytes ReadToEnd(HostStream* s, const std::vector<int32_t>& sizes, int32_t* lastResult) {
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

std::string StreamModeName(const ::testing::TestParamInfo<StreamMode>& info) {
  std::string name;
  switch (info.param.engine) {
    case InflateEngine::kIsal: name = "Isal"; break;
    case InflateEngine::kZlib: name = "Zlib"; break;
    default: name = "Auto"; break;  // small data begun with zlib, larger with ISA-L where built in
  }
  return info.param.threaded ? name + "Workers" : name;
}

INSTANTIATE_TEST_SUITE_P(
    Engines, InflateStreamTest,
    ::testing::Values(StreamMode{InflateEngine::kZlib, false}, StreamMode{InflateEngine::kIsal, false},
                      StreamMode{InflateEngine::kAuto, false}, StreamMode{InflateEngine::kZlib, true},
                      StreamMode{InflateEngine::kIsal, true}, StreamMode{InflateEngine::kAuto, true}),
    StreamModeName);

TEST(InflateEngines, AutoIsIsalWhenBuiltInAndItWorks) {
  if (!vspng::host::InflateEngineBuiltIn(InflateEngine::kIsal)) {
    EXPECT_EQ(vspng::host::DefaultInflateEngine(), InflateEngine::kZlib);
    GTEST_SKIP() << "built without ISA-L";
  }
  EXPECT_TRUE(vspng::host::IsalInflateWorks());
  EXPECT_EQ(vspng::host::DefaultInflateEngine(), InflateEngine::kIsal);
}

// Tests, fuzz targets and the bench choose an engine by the name the
// registry gives it (or without its hyphen, as $VSPNG_FUZZ_ENGINE takes it).
TEST(InflateEngines, NamesLeadBackToTheirEngines) {
  struct Case {
    const char* name;
    bool known;
    InflateEngine engine;
  };
  const Case cases[] = {{"auto", true, InflateEngine::kAuto},
                        {"zlib", true, InflateEngine::kZlib},
                        {"isa-l", true, InflateEngine::kIsal},
                        {"isal", true, InflateEngine::kIsal},
                        {"isa", false, {}},
                        {"zlib2", false, {}},
                        {"", false, {}},
                        {nullptr, false, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    InflateEngine e = InflateEngine::kZlib;
    EXPECT_EQ(vspng::host::InflateEngineFromName(c.name, &e), c.known);
    if (c.known) EXPECT_EQ(e, c.engine);
  }
  for (InflateEngine e : {InflateEngine::kAuto, InflateEngine::kZlib, InflateEngine::kIsal}) {
    InflateEngine back = InflateEngine::kAuto;
    ASSERT_TRUE(vspng::host::InflateEngineFromName(vspng::host::InflateEngineName(e), &back));
    EXPECT_EQ(back, e);
  }
}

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

// Adam7 pass layout of a width x height image with `bpp` bytes per pixel: the
// offset of each pass's first row and the bytes of its rows (filter byte
// included).
struct PassLayout {
  int64_t start[7] = {};
  int64_t rowLen[7] = {};
  int64_t rows[7] = {};
  int64_t total = 0;
};

PassLayout Adam7Layout(int64_t width, int64_t height, int64_t bpp) {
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
void ReadAdam7(HostStream* s, const Bytes& raw, const PassLayout& l, int64_t height) {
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
    }
  }
}

// Deflate data (fixed Huffman codes) of `before` literals, then a match of
// `length` bytes (3 to 10) at `distance`, then `after` literals, in a zlib
// wrapper with the right trailer for the bytes it would make if the match were
// sound. *literals gets the literals that come before the match.
Bytes DataWithMatch(size_t before, int length, int distance, size_t after, Bytes* literals) {
  static const int kBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  static const int kExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
  struct BitWriter {
    Bytes out = {0x78, 0x01};
    uint32_t acc = 0;
    int n = 0;
    void Bits(uint32_t v, int count) {  // numbers: least significant bit first
      for (int i = 0; i < count; ++i) {
        acc |= ((v >> i) & 1) << n;
        if (++n == 8) {
          out.push_back(static_cast<uint8_t>(acc));
          acc = 0;
          n = 0;
        }
      }
    }
    void Code(uint32_t code,
              int length) {  // Huffman codes: most significant bit first
      for (int i = length - 1; i >= 0; --i) Bits(code >> i, 1);
    }
    void Literal(uint8_t v) {
      if (v < 144) {
        Code(0x30 + v, 8);
      } else {
        Code(0x190 + (v - 144), 9);
      }
    }
  } w;
  Bytes all;
  w.Bits(1, 1);  // final block
  w.Bits(1, 2);  // fixed codes
  for (size_t i = 0; i < before; i++) {
    const uint8_t v = static_cast<uint8_t>(i * 7 + i / 300);
    w.Literal(v);
    all.push_back(v);
  }
  *literals = all;
  w.Code(static_cast<uint32_t>(257 + length - 3), 7);
  int code = 29;
  while (kBase[code] > distance) code--;
  w.Code(static_cast<uint32_t>(code), 5);
  w.Bits(static_cast<uint32_t>(distance - kBase[code]), kExtra[code]);
  for (int i = 0; i < length; i++)
    all.push_back(all.size() >= static_cast<size_t>(distance) ? all[all.size() - distance] : 0);
  for (size_t i = 0; i < after; i++) {
    const uint8_t v = static_cast<uint8_t>(i * 13 + 5);
    w.Literal(v);
    all.push_back(v);
  }
  w.Code(0, 7);  // end of block
  if (w.n > 0) w.out.push_back(static_cast<uint8_t>(w.acc));
  const uint32_t adler = static_cast<uint32_t>(adler32(1, all.data(), static_cast<uInt>(all.size())));
  for (int shift = 24; shift >= 0; shift -= 8) w.out.push_back(static_cast<uint8_t>(adler >> shift));
  return w.out;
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

// --- The engines side by side ------------------------------------------------

// On the same damaged data both engines deliver the same bytes and end with
// the same result at the same position.
TEST(InflateEngines, SameBytesAndFaultsOnDamagedData) {
  if (!vspng::host::InflateEngineBuiltIn(InflateEngine::kIsal)) GTEST_SKIP() << "built without ISA-L";
  const Bytes raw = MakeData(300000, 121);
  const Bytes clean = Compress(raw, {6});
  size_t mark = 0;
  const Bytes marked = Compress(raw, {6}, 37000, &mark);
  Bytes unused;
  struct Case {
    const char* name;
    Bytes data;
  };
  std::vector<Case> cases = {
      {"clean", clean},
      {"reserved-block-type", marked},
      {"lookback-at-the-first-byte", DataWithMatch(0, 3, 1, 3000, &unused)},
      {"lookback-far", DataWithMatch(20000, 5, 32768, 3000, &unused)},
      {"bad-adler", clean},
      {"bad-header-check-bits", clean},
      {"truncated", Bytes(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(clean.size() / 2))},
      {"byte-flipped-early", clean},
      {"byte-flipped-late", clean},
  };
  cases[1].data[mark] = 0x07;  // BFINAL 1, BTYPE 11
  cases[4].data.back() ^= 0x01;
  cases[5].data[1] ^= 0x01;
  cases[7].data[300] ^= 0x55;
  cases[8].data[clean.size() * 3 / 4] ^= 0x55;
  for (const Case& c : cases) {
    for (int32_t readSize : {1000, 65536}) {
      SCOPED_TRACE(testing::Message() << c.name << ", reads of " << readSize);
      Bytes got[2];
      int32_t last[2] = {1, 1};
      int32_t end[2] = {-1, -1};
      const InflateEngine engines[2] = {InflateEngine::kZlib, InflateEngine::kIsal};
      for (int e = 0; e < 2; e++) {
        InflateOptions o;
        o.engine = engines[e];
        Opened s(c.data, o);
        ASSERT_NE(s.stream, nullptr);
        got[e] = ReadToEnd(s.stream, {readSize}, &last[e]);
        end[e] = Tell(s.stream);
      }
      EXPECT_EQ(last[0], last[1]);
      EXPECT_EQ(end[0], end[1]);
      EXPECT_TRUE(got[0] == got[1]) << got[0].size() << " bytes from zlib, " << got[1].size()
                                    << " from ISA-L";
    }
  }
}

// Data that compresses to less than the first input block but inflates to
// far more than a small image: runs of 4 KiB with a few varied bytes.
Bytes CompressibleData(size_t size) {
  Bytes raw(size);
  for (size_t i = 0; i < size; i++)
    raw[i] = static_cast<uint8_t>((i / 4096) * 7 + (i % 4096 == 100 ? i % 251 : 0));
  return raw;
}

// kAuto begins such data with zlib and hands it to ISA-L once it has passed
// the size of a small image: the same bytes, results and end positions as
// either engine alone, for clean and damaged data on both sides of the
// hand-over, sequentially and with Adam7 jumps between cursors.
TEST(InflateAutoEngine, SmallCompressedDataMatchesBothEngines) {
  const Bytes raw = CompressibleData(300000);
  const Bytes clean = Compress(raw, {6});
  ASSERT_LE(clean.size(), 4096u);
  Bytes unused;
  struct Case {
    const char* name;
    Bytes data;
  };
  std::vector<Case> cases = {
      {"clean", clean},
      {"bad-adler", clean},
      {"truncated-late",
       Bytes(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(clean.size() * 3 / 4))},
      {"truncated-early", Bytes(clean.begin(), clean.begin() + 20)},
      {"byte-flipped-early", clean},
      {"byte-flipped-late", clean},
      {"lookback-at-the-first-byte", DataWithMatch(0, 3, 1, 3000, &unused)},
  };
  cases[1].data.back() ^= 0x01;
  cases[4].data[12] ^= 0x55;
  cases[5].data[clean.size() * 3 / 4] ^= 0x55;
  const bool haveIsal = vspng::host::InflateEngineBuiltIn(InflateEngine::kIsal);
  for (const Case& c : cases) {
    for (int32_t readSize : {1000, 65536}) {
      SCOPED_TRACE(testing::Message() << c.name << ", reads of " << readSize);
      Bytes got[3];
      int32_t last[3] = {1, 1, 1};
      int32_t end[3] = {-1, -1, -1};
      const InflateEngine engines[3] = {InflateEngine::kAuto, InflateEngine::kZlib, InflateEngine::kIsal};
      for (int e = 0; e < (haveIsal ? 3 : 2); e++) {
        InflateOptions o;
        o.engine = engines[e];
        Opened s(c.data, o);
        ASSERT_NE(s.stream, nullptr);
        got[e] = ReadToEnd(s.stream, {readSize}, &last[e]);
        end[e] = Tell(s.stream);
        if (e == 0 && c.name == std::string("clean")) {
          EXPECT_TRUE(got[0] == raw);
          EXPECT_EQ(s.stats().engineSwitches, haveIsal ? 1u : 0u);
          EXPECT_EQ(s.stats().restarts, 0u);
          EXPECT_LE(s.stats().peakBytes, vspng::host::InflateStreamMemoryBound(o));
        }
      }
      for (int e = 1; e < (haveIsal ? 3 : 2); e++) {
        EXPECT_EQ(last[0], last[e]) << e;
        EXPECT_EQ(end[0], end[e]) << e;
        EXPECT_TRUE(got[0] == got[e])
            << got[0].size() << " bytes from auto, " << got[e].size() << " from " << e;
      }
    }
  }
  // Adam7 jumps: several cursors live when the hand-over comes; every later
  // cursor works with ISA-L.
  const PassLayout l = Adam7Layout(400, 250, 3);
  const Bytes image = CompressibleData(static_cast<size_t>(l.total));
  const Bytes comp = Compress(image, {6});
  ASSERT_LE(comp.size(), 4096u);
  for (int cursors : {8, 2, 1}) {
    SCOPED_TRACE(cursors);
    InflateOptions o;
    o.cursors = cursors;
    Opened s(comp, o);
    ReadAdam7(s.stream, image, l, 250);
    EXPECT_EQ(s.stats().engineSwitches, haveIsal ? 1u : 0u);
    EXPECT_LE(s.stats().peakBytes, vspng::host::InflateStreamMemoryBound(o));
  }
  // Random seeks across the hand-over.
  {
    Opened s(clean, InflateOptions{});
    std::mt19937 rng(9);
    Bytes buf(5000);
    for (int i = 0; i < 200; i++) {
      const int32_t at = static_cast<int32_t>(rng() % (raw.size() + 100));
      ASSERT_EQ(Seek(s.stream, VW_SEEK_SET, at), 0);
      int32_t got = -1;
      const int32_t want = static_cast<int32_t>(1 + rng() % buf.size());
      const int32_t r = Read(s.stream, buf.data(), want, &got);
      const size_t expect =
          at >= static_cast<int32_t>(raw.size()) ? 0 : std::min<size_t>(want, raw.size() - at);
      ASSERT_EQ(static_cast<size_t>(got), expect) << at;
      ASSERT_EQ(r, expect == 0 ? VW_STREAM_END : 0);
      ASSERT_EQ(0, std::memcmp(buf.data(), raw.data() + std::min<size_t>(at, raw.size()), expect));
    }
  }
}

// A small image's data with kAuto: zlib's small start, no window (the data
// ends in one call), and an output buffer sized by the compressed data.
TEST(InflateAutoEngine, SmallImageDataTakesLittleMemory) {
  const Bytes raw = MakeData(3000, 111);
  const Bytes comp = Compress(raw, {6});
  Opened s(comp, InflateOptions{});
  int32_t last = 1;
  EXPECT_TRUE(ReadToEnd(s.stream, {97}, &last) == raw);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(s.stats().engineSwitches, 0u);
  EXPECT_LE(s.stats().peakBytes, 64u << 10);
}

// Data that compresses to a few KiB starts on zlib, whose start is cheap,
// unless the size hint (the session takes it from the bitmap header) says it
// inflates to more than 16 KiB: then on the fast engine at once, since
// zlib's byte-by-byte copies of matches would cost more than ISA-L's start,
// and with no small start to hand over from. Without the hint, large data is
// handed over. The engine shows in the memory: ISA-L's state alone is 97 KiB.
TEST(InflateAutoEngine, TheHintChoosesTheStartingEngine) {
  const bool haveIsal = vspng::host::DefaultInflateEngine() == InflateEngine::kIsal;
  struct Case {
    size_t size;
    bool hint;
    uint64_t switches;  // with ISA-L built in
    bool onZlib;        // never above 64 KiB: zlib all along
  };
  const Case cases[] = {
      {400000, false, 1, false},
      {400000, true, 0, false},
      {12000, true, 0, true},
      {20000, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << (c.hint ? " bytes, with the hint" : " bytes, no hint"));
    const Bytes raw = CompressibleData(c.size);
    const Bytes comp = Compress(raw, {6});
    ASSERT_LE(comp.size(), 4096u);
    InflateOptions o;
    o.sizeHint = c.hint ? c.size : 0;
    Opened s(comp, o);
    int32_t last = 1;
    EXPECT_TRUE(ReadToEnd(s.stream, {4096}, &last) == raw);
    EXPECT_EQ(last, 0);
    if (!haveIsal) continue;
    EXPECT_EQ(s.stats().engineSwitches, c.switches);
    if (c.onZlib) {
      EXPECT_LT(s.stats().peakBytes, 64u << 10);
    } else {
      EXPECT_GT(s.stats().peakBytes, 96u << 10);
    }
  }
}

// --- Memory -----------------------------------------------------------------

TEST_P(InflateStreamTest, MemoryStaysBoundedUnderRandomSeeks) {
  const Bytes raw = MakeData(4u << 20, 101);
  const Bytes comp = Compress(raw, {6});
  for (int cursors : {8, 3}) {
    SCOPED_TRACE(cursors);
    InflateOptions o = Options();
    o.cursors = cursors;
    Opened s(comp, o);
    std::mt19937 rng(5);
    Bytes buf(20000);
    int32_t got = 0;
    for (int i = 0; i < 150; i++) {
      const int32_t at = static_cast<int32_t>(rng() % raw.size());
      ASSERT_EQ(Seek(s.stream, VW_SEEK_SET, at), 0);
      ASSERT_EQ(Read(s.stream, buf.data(), static_cast<int32_t>(1 + rng() % buf.size()), &got), 0);
      ASSERT_EQ(0, std::memcmp(buf.data(), raw.data() + at, static_cast<size_t>(got)));
    }
    const size_t bound = vspng::host::InflateStreamMemoryBound(o);
    EXPECT_LE(s.stats().peakBytes, bound);
    // What the bound amounts to per cursor: buffers and inflater (194 KiB
    // with ISA-L, 144 KiB with zlib), and with workers a ring of 96 KiB
    // (84 KiB with several readers) and a queued input block of 32 KiB;
    // besides, the stream record (with
    // 16 KiB of room for the first blocks when zlib may inflate) and one
    // first output buffer while it grows: far from anything that grows with
    // the 4 MiB of data.
    const size_t ring = GetParam().threaded ? (128u << 10) : 0;
    EXPECT_LE(bound, static_cast<size_t>(cursors) * ((196u << 10) + ring) + (24u << 10) + (32u << 10));
    EXPECT_GT(s.stats().peakBytes, static_cast<size_t>(cursors) * (64u << 10));  // it did use them all
  }
}

TEST_P(InflateStreamTest, SmallDataNeedsLittleMemory) {
  const Bytes raw = MakeData(3000, 111);
  const Bytes comp = Compress(raw, {6});
  Opened s(comp, Options());
  int32_t last = 1;
  EXPECT_TRUE(ReadToEnd(s.stream, {500}, &last) == raw);
  // One cursor with its first buffers: 32 KiB of output, 4 KiB of input, and
  // the inflater (the ISA-L state alone takes 97 KiB).
  EXPECT_LE(s.stats().peakBytes, 140u << 10);
}

// The data of a small image, read whole with the default set-up (kAuto,
// which picks zlib for it, and the inflated size as the hint, as the host
// gives it), costs the stream one allocation: its first blocks are taken
// from the room that comes with the record.
TEST(InflateStreamMemory, SmallDataTakesOneAllocation) {
  if (!heap::Active()) GTEST_SKIP() << "the allocator here is not this program's (sanitizer or valgrind)";
  vspng::host::DefaultInflateEngine();  // the ISA-L self-test, once per process, outside the count
  for (size_t size : {size_t{1}, size_t{300}, size_t{3000}}) {
    SCOPED_TRACE(size);
    const Bytes raw = MakeData(size, 112);
    const Bytes comp = Compress(raw, {6});
    InflateOptions o;
    o.sizeHint = size;
    o.workers = 0;
    MemorySource source;
    InitSource(&source, &comp);
    Bytes out(raw.size() + 1);
    int32_t got[2] = {};
    int32_t results[2] = {};
    heap::Stats used;
    {
      heap::Recording count;
      HostStream* stream = OpenInflateStream(&source.base, o);
      ASSERT_NE(stream, nullptr);
      const int32_t first = static_cast<int32_t>(size / 2);
      results[0] = Read(stream, out.data(), first, &got[0]);
      results[1] = Read(stream, out.data() + first, static_cast<int32_t>(out.size()) - first, &got[1]);
      HostStreamCallClose(stream);
      used = count.stats();
    }
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(got[0] + got[1], static_cast<int32_t>(raw.size()));
    EXPECT_EQ(0, std::memcmp(out.data(), raw.data(), raw.size()));
    EXPECT_EQ(used.requests, 1u);
    EXPECT_EQ(used.liveBlocks, 0u);
  }
}

// Every block of the stream's memory starts on a 64-byte boundary, from the
// front room or from the heap: ISA-L's copies between its history and the
// output then never run at the slow offsets of `rep movsb`.
TEST(InflateStreamMemory, BlocksStartOnCacheLines) {
  using vspng::host::InflateMemory;
  alignas(64) static uint8_t room[4096 + 64];
  size_t peak = 0;
  for (uint8_t* front : {room, static_cast<uint8_t*>(nullptr)}) {
    InflateMemory memory;
    memory.Init(0, &peak, front, front != nullptr ? 4096 : 0);
    std::vector<std::pair<void*, size_t>> blocks;
    for (size_t size : {size_t{1}, size_t{100}, size_t{1000}, size_t{3000}, size_t{40000}}) {
      void* p = memory.Allocate(size);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % vspng::host::kBlockAlign, 0u) << size << " bytes";
      blocks.emplace_back(p, size);
    }
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) memory.Release(it->first, it->second);
  }
}

TEST(InflateStreamStats, OnlyForInflateStreams) {
  MemorySource m;
  const Bytes data(10);
  InitSource(&m, &data);
  EXPECT_EQ(GetInflateStats(&m.base), nullptr);
  EXPECT_EQ(GetInflateStats(nullptr), nullptr);
}

// --- The heap of a whole decode
// ------------------------------------------------

// A PNG file of an 8-bit RGBA image whose inflated data (filter-type bytes
// included) is pseudo-random bytes 0 to 4, stored uncompressed (deflate
// level 0), so that every cursor of the stream reads plenty of input and
// fills its buffers; split into IDAT chunks of 32 KiB.
Bytes StoredRgbaPng(uint32_t width, uint32_t height, uint8_t interlace) {
  const uint64_t inflated = interlace != 0 ? static_cast<uint64_t>(Adam7Layout(width, height, 4).total)
                                           : uint64_t{height} * (uint64_t{width} * 4 + 1);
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
  std::vector<Bytes> pieces = {vspng::test::EncodeChunk(
      vspng::test::MakeChunk("IHDR", vspng::test::IhdrData(width, height, 8, 6, 0, 0, interlace)))};
  for (size_t at = 0; at < compressed.size(); at += 32768) {
    const size_t n = std::min<size_t>(32768, compressed.size() - at);
    pieces.push_back(vspng::test::EncodeChunk(
        vspng::test::MakeChunk("IDAT", Bytes(compressed.begin() + at, compressed.begin() + at + n))));
  }
  pieces.push_back(vspng::test::EncodeChunk(vspng::test::MakeChunk("IEND", {})));
  return vspng::test::AssemblePng(pieces);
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
// (at most 100 KiB), and the limits hold with them.
TEST(DecodeHeap, An8000PixelWideRgbaImageTakesUnder2MiB) {
  if (!heap::Active()) GTEST_SKIP() << "the allocator here is not this program's (sanitizer or valgrind)";
  const vspng::host::FilterLibrary* library = vspng::test::DefaultFilterLibrary();
  ASSERT_NE(library, nullptr);
  vspng::host::DefaultInflateEngine();  // the ISA-L self-test, once per process,
                                        // outside the count
  constexpr uint32_t kWidth = 8000;
  constexpr size_t kAheadBytes =
      vspng::host::kAheadSlots * vspng::host::kAheadSlotBytes + vspng::host::kAheadInputs * size_t{32 * 1024};
  for (int mode = 0; mode < 4; ++mode) {
    const uint32_t linesPerCall = mode % 2;
    const bool threaded = mode >= 2;
    for (uint8_t interlace : {uint8_t{0}, uint8_t{1}}) {
      size_t peaks[2] = {};
      int aheadCursors[2] = {};
      for (uint32_t height : {400u, 1200u}) {
        SCOPED_TRACE(std::to_string(height) + (interlace != 0 ? " lines, interlaced" : " lines") +
                     (linesPerCall != 0 ? ", one line per call" : "") + (threaded ? ", workers" : ""));
        const Bytes png = StoredRgbaPng(kWidth, height, interlace);
        std::unique_ptr<vspng::host::FileStream> file =
            vspng::host::FileStream::FromMemory(png.data(), png.size());
        ASSERT_NE(file, nullptr);
        file->inflateOptions().workers = threaded ? 2 : 0;
        file->inflateOptions().workersForOneReader = true;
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
            "[ heap ] %u x %u RGBA%s, %s, %s%s: %zu KiB, of which the stream %zu "
            "KiB\n",
            kWidth, height, interlace != 0 ? " interlaced" : "",
            vspng::host::InflateEngineName(vspng::host::DefaultInflateEngine()),
            linesPerCall != 0 ? "one line per call" : "all lines in one call", threaded ? ", workers" : "",
            peak >> 10, r.inflateStats.peakBytes >> 10);
        const int ahead = r.inflateStats.aheadCursors;
        EXPECT_EQ(ahead > 0, threaded);
        EXPECT_LE(peak, (interlace != 0 && linesPerCall != 0 ? size_t{3} : size_t{2}) << 20);
        EXPECT_LE(r.inflateStats.peakBytes, vspng::host::InflateStreamMemoryBound(file->inflateOptions()));
        peaks[height == 400u ? 0 : 1] = peak;
        aheadCursors[height == 400u ? 0 : 1] = ahead;
      }
      // Three times the lines (and read calls) cost no more than a few blocks
      // of bookkeeping (and the rings of cursors that reached their worker
      // only in the taller image).
      const int moreAhead = aheadCursors[1] > aheadCursors[0] ? aheadCursors[1] - aheadCursors[0] : 0;
      EXPECT_LE(peaks[1], peaks[0] + (64u << 10) + static_cast<size_t>(moreAhead) * kAheadBytes);
    }
  }
}

// --- Worker threads -----------------------------------------------------------

// Reads of `n` bytes at `at` and what they gave; the same calls on a stream
// with workers and on one without must give the same.
struct ReadRecord {
  int32_t at, n, result, got, tell;
  bool operator==(const ReadRecord&) const = default;
};

// A pattern of seeks and reads drawn from `seed`: sequential runs, jumps
// back and forth, reads across the end, rows of Adam7-like pass regions.
std::vector<std::pair<int32_t, int32_t>> ReadPattern(int64_t size, uint32_t seed, int count) {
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

std::vector<ReadRecord> Replay(HostStream* s, const std::vector<std::pair<int32_t, int32_t>>& calls,
                               const Bytes& raw, size_t limit = SIZE_MAX) {
  std::vector<ReadRecord> out;
  Bytes buf;
  for (size_t i = 0; i < calls.size() && i < limit; i++) {
    const auto [at, n] = calls[i];
    buf.assign(static_cast<size_t>(n), 0xEE);
    EXPECT_EQ(Seek(s, VW_SEEK_SET, at), 0);
    int32_t got = -1;
    const int32_t r = Read(s, buf.data(), n, &got);
    out.push_back({at, n, r, got, Tell(s)});
    // Whatever came is the data at that position.
    if (got > 0 && static_cast<size_t>(at) + static_cast<size_t>(got) <= raw.size()) {
      EXPECT_EQ(0, std::memcmp(buf.data(), raw.data() + at, static_cast<size_t>(got))) << "read " << i;
    }
  }
  return out;
}

// Clean, cut and damaged data, read at random: a stream whose cursors run on
// 1 to 4 workers gives every read the same result, the same bytes and the
// same position as a stream without workers, with every engine, several
// cursor counts and input block sizes.
TEST(InflateWorkers, SameResultsAsTheCallingThreadAlone) {
  const Bytes raw = MakeData(3u << 20, 201);
  const Bytes clean = Compress(raw, {6});
  size_t markOffset = 0;
  Bytes corrupt = Compress(raw, {6}, 1700000, &markOffset);
  corrupt[markOffset] = 0x07;  // a reserved block type after 1.7 MB
  Bytes badAdler = clean;
  badAdler[badAdler.size() - 2] ^= 0x10;
  const Bytes cut(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(clean.size() * 3 / 5));
  struct Data {
    const char* name;
    const Bytes* comp;
  };
  const Data data[] = {{"clean", &clean}, {"corrupt", &corrupt}, {"bad trailer", &badAdler}, {"cut", &cut}};
  struct Setting {
    int workers, cursors;
    size_t inputBlock;
    uint64_t workersFrom;
  };
  const Setting settings[] = {
      {1, 8, 32 * 1024, 0}, {4, 8, 4096, 0}, {2, 3, 64 * 1024, 256 * 1024}, {3, 1, 777, 0}};
  std::vector<InflateEngine> engines = {InflateEngine::kZlib, InflateEngine::kAuto};
  if (vspng::host::InflateEngineBuiltIn(InflateEngine::kIsal)) engines.push_back(InflateEngine::kIsal);
  uint32_t seed = 1;
  for (const Data& d : data) {
    for (InflateEngine engine : engines) {
      for (const Setting& set : settings) {
        SCOPED_TRACE(testing::Message()
                     << d.name << ", " << vspng::host::InflateEngineName(engine) << ", " << set.workers
                     << " workers, " << set.cursors << " cursors, input " << set.inputBlock);
        const auto calls = ReadPattern(static_cast<int64_t>(raw.size()), seed++, 120);
        InflateOptions o;
        o.engine = engine;
        o.cursors = set.cursors;
        o.inputBlock = set.inputBlock;
        o.workers = 0;
        std::vector<ReadRecord> alone;
        {
          Opened s(*d.comp, o);
          alone = Replay(s.stream, calls, raw);
          EXPECT_EQ(s.stats().workerThreads, 0);
          EXPECT_LE(s.stats().peakBytes, vspng::host::InflateStreamMemoryBound(o));
        }
        o.workers = set.workers;
        o.tuning = set.workersFrom == 0 ? &vspng::host::kEagerWorkers : nullptr;
        o.workersForOneReader = true;
        Opened s(*d.comp, o);
        const std::vector<ReadRecord> threaded = Replay(s.stream, calls, raw);
        ASSERT_EQ(threaded.size(), alone.size());
        for (size_t i = 0; i < alone.size(); i++) {
          ASSERT_EQ(threaded[i], alone[i]) << "read " << i << " of " << alone[i].n << " at " << alone[i].at;
        }
        EXPECT_GE(s.stats().aheadStarts, 1u);
        EXPECT_GE(s.stats().workerThreads, 1);
        EXPECT_LE(s.stats().workerThreads, set.workers);
        EXPECT_LE(s.stats().peakBytes, vspng::host::InflateStreamMemoryBound(o));
      }
    }
  }
}

// A read far beyond all that a worker has made for its cursor is reached by
// a clone on the calling thread, which would only wait for the worker on the
// way; the clone moves to a worker from the read on (one move more), where a
// clone of a cursor on a worker otherwise takes its ring along (no move).
TEST(InflateWorkers, AFarReadIsReachedOnTheCallingThread) {
  const Bytes raw = MakeData(3u << 20, 231);
  const Bytes comp = Compress(raw, {6});
  InflateOptions o;
  o.workers = 2;
  o.tuning = &vspng::host::kEagerWorkers;
  o.workersForOneReader = true;
  Opened s(comp, o);
  Bytes buf(16384);
  int32_t got = 0;
  for (int32_t at = 0; at < 65536; at += static_cast<int32_t>(buf.size())) {
    ASSERT_EQ(Read(s.stream, buf.data(), static_cast<int32_t>(buf.size()), &got), 0);
    ASSERT_EQ(0, std::memcmp(buf.data(), raw.data() + at, buf.size()));
  }
  if (s.stats().workerThreads == 0) GTEST_SKIP() << "no thread could be started";
  const uint64_t moves = s.stats().aheadStarts;
  ASSERT_GE(moves, 1u);
  const int32_t far = 2 << 20;
  ASSERT_EQ(Seek(s.stream, VW_SEEK_SET, far), 0);
  for (int32_t at = far; at < far + 65536; at += static_cast<int32_t>(buf.size())) {
    ASSERT_EQ(Read(s.stream, buf.data(), static_cast<int32_t>(buf.size()), &got), 0);
    ASSERT_EQ(0, std::memcmp(buf.data(), raw.data() + at, buf.size()));
  }
  EXPECT_EQ(s.stats().clones, 1u);
  EXPECT_EQ(s.stats().aheadStarts, moves + 1);
}

// A stream closed at any moment, while its workers inflate ahead, after
// seeks that leave cursors mid-way: the close stops them (and ThreadSanitizer
// sees no race); whatever was read before was right.
TEST(InflateWorkers, CloseAtAnyMomentWhileWorkersRun) {
  const Bytes raw = MakeData(2u << 20, 211);
  const Bytes comp = Compress(raw, {6});
  std::mt19937 rng(7);
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    InflateOptions o;
    o.engine = round % 2 == 0 ? InflateEngine::kZlib : InflateEngine::kAuto;
    o.workers = 1 + round % 4;
    o.tuning = &vspng::host::kEagerWorkers;
    o.workersForOneReader = round % 5 != 0;
    o.cursors = 1 + round % 8;
    o.inputBlock = round % 3 == 0 ? 1024 : 32 * 1024;
    const auto calls = ReadPattern(static_cast<int64_t>(raw.size()), 500 + static_cast<uint32_t>(round), 60);
    Opened s(comp, o);
    Replay(s.stream, calls, raw, rng() % 60);
  }
}

// Reads `raw` to its end in reads of 5000 bytes; a busy caller works (spins)
// after each read for twice the time the read took.
void ReadSequentially(HostStream* stream, const Bytes& raw, bool busy) {
  Bytes buf(5000);
  size_t at = 0;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    int32_t got = 0;
    const int32_t r = Read(stream, buf.data(), static_cast<int32_t>(buf.size()), &got);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_LE(at + static_cast<size_t>(got), raw.size());
    ASSERT_EQ(0, std::memcmp(buf.data(), raw.data() + at, static_cast<size_t>(got)));
    at += static_cast<size_t>(got);
    if (r != 0 || got == 0) break;
    if (busy) {
      const auto until = std::chrono::steady_clock::now() + 2 * took;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
  }
  EXPECT_EQ(at, raw.size());
}

// Small data starts no thread with the host's default set-up; large data
// read by several readers (the passes of an interlaced image) does; a lone
// sequential reader when asked (workersForOneReader), or by default when its
// caller spends more time between reads than the stream inflating for it,
// and never with oneReaderShare < 0; none starts with workers 0.
TEST(InflateWorkers, OnlyLargeDataWithSeveralReadersStartsThreads) {
  const PassLayout smallLayout = Adam7Layout(300, 200, 3);   // 180 KB
  const PassLayout largeLayout = Adam7Layout(1000, 800, 3);  // 2.4 MB
  const Bytes small = MakeData(static_cast<size_t>(smallLayout.total), 221);
  const Bytes large = MakeData(static_cast<size_t>(largeLayout.total), 222);
  const Bytes smallComp = Compress(small, {6});
  const Bytes largeComp = Compress(large, {6});
  struct Case {
    const char* name;
    bool large, adam7;
    int workers;
    bool oneReader;
    double share;
    bool busyCaller;
    bool threads;
  };
  const bool cores = vspng::host::InflateWorkerCount(-1) > 0;
  const Case cases[] = {
      {"small, Adam7, default", false, true, -1, false, 0.25, false, false},
      {"large, Adam7, default", true, true, -1, false, 0.25, false, cores},
      {"large, sequential, busy caller, default", true, false, -1, false, 0.25, true, cores},
      {"large, sequential, busy caller, never", true, false, -1, false, -1, true, false},
      {"large, sequential, one reader too", true, false, 1, true, -1, false, true},
      {"large, Adam7, none", true, true, 0, true, 0.25, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InflateOptions o;
    o.workers = c.workers;
    o.workersForOneReader = c.oneReader;
    const vspng::host::InflateTuning tuning{256 * 1024, c.share};
    o.tuning = &tuning;
    const Bytes& raw = c.large ? large : small;
    Opened s(c.large ? largeComp : smallComp, o);
    if (c.adam7) {
      ReadAdam7(s.stream, raw, c.large ? largeLayout : smallLayout, c.large ? 800 : 200);
    } else {
      ReadSequentially(s.stream, raw, c.busyCaller);
      EXPECT_EQ(s.stats().bytesInflated, raw.size());  // read to the end: nothing inflated twice
    }
    EXPECT_EQ(s.stats().workerThreads > 0, c.threads);
  }
}

}  // namespace
