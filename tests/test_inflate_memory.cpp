// What the decompressing stream holds: memory within its bound under any
// pattern of seeks, a small image's stream in one allocation, blocks on
// cache lines, and the statistics. This program links the recording
// allocator of the test support (sanitizer builds and valgrind bring their
// own, and the tests that count allocations are skipped there).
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
#include "inflate/engine.h"
#include "inflate/state.h"
#include "inflate_harness.h"

namespace {

using namespace vspng::test::inflate;
namespace heap = vspng::test::heap;

INSTANTIATE_TEST_SUITE_P(Engines, InflateStreamTest, AllStreamModes(), StreamModeName);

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
    EXPECT_LE(s.stats().peakBytes, vspng::host::InflateStreamMemoryBound(o));
    // The cursors' part, without the access-point index (at most its budget).
    InflateOptions noIndex = o;
    noIndex.budget = 0;
    const size_t bound = vspng::host::InflateStreamMemoryBound(noIndex);
    EXPECT_LE(vspng::host::InflateStreamMemoryBound(o), bound + o.budget);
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

// --- Memory with the index of access points ------------------------------------

// The least budget for which a stream with `engine` keeps an index at all
// (its table and two points at their bound), and the bound of one point.
size_t LeastIndexBudget(InflateEngine engine) {
  const vspng::host::InflateEngineOps* ops = vspng::host::FindInflateEngine(engine);
  size_t lo = 0, hi = vspng::host::kInflateDefaultBudget;  // IndexBound(lo) == 0 < IndexBound(hi)
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    (vspng::host::inflate::IndexBound(mid, ops) > 0 ? hi : lo) = mid;
  }
  return hi;
}

// Whatever the data and the reads, the index holds no more than its budget
// and the stream no more than its bound, which counts the budget at most
// once beside the cursors; budget 0 records nothing.
TEST_P(InflateStreamTest, MemoryStaysBoundedWithTheIndex) {
  const PassLayout l = Adam7Layout(480, 400, 3);
  const Bytes data = MakeData(static_cast<size_t>(l.total), 131);
  const Bytes flat(static_cast<size_t>(l.total), 0x33);
  struct Stream {
    const char* name;
    const Bytes* raw;
    Bytes comp;
    bool points;  // flat data in the first input block records none (test_inflate_index)
  };
  const Stream streams[] = {{"level-6", &data, Compress(data, {6}), true},
                            {"flat", &flat, Compress(flat, {9}), false},
                            {"stored", &data, Compress(data, {0}), true}};
  enum Pattern { kSequential, kAdam7, kReturns };
  const InflateOptions base = [&] {
    InflateOptions o = Options();
    o.tuning = &kDenseIndex;
    return o;
  }();
  // Room for two points and a half at their bound; the default; none.
  const size_t smallBudget =
      LeastIndexBudget(base.engine) +
      vspng::host::inflate::AccessPointBytes(vspng::host::FindInflateEngine(base.engine)) / 2;
  for (const Stream& st : streams) {
    for (Pattern pattern : {kSequential, kAdam7, kReturns}) {
      for (size_t budget : {size_t{0}, smallBudget, vspng::host::kInflateDefaultBudget}) {
        SCOPED_TRACE(testing::Message() << st.name << ", pattern " << pattern << ", budget " << budget);
        InflateOptions o = base;
        o.budget = budget;
        Opened s(st.comp, o);
        int32_t last = 1;
        switch (pattern) {
          case kSequential: EXPECT_TRUE(ReadToEnd(s.stream, {4096}, &last) == *st.raw); break;
          case kAdam7: ReadAdam7(s.stream, *st.raw, l, 400); break;
          case kReturns: {
            Replay(s.stream, SequentialCalls(l.total, 6000), *st.raw);
            Replay(s.stream, ReadPattern(l.total, 17, 150), *st.raw);
            break;
          }
        }
        const InflateStats& stats = s.stats();
        InflateOptions none = o;
        none.budget = 0;
        const size_t bound = vspng::host::InflateStreamMemoryBound(o);
        EXPECT_LE(stats.peakBytes, bound);
        EXPECT_GE(bound, vspng::host::InflateStreamMemoryBound(none));
        EXPECT_LE(bound, vspng::host::InflateStreamMemoryBound(none) + budget);
        EXPECT_LE(stats.indexBytes, budget);
        EXPECT_LE(stats.indexPoints, vspng::host::kInflateMaxIndexPoints);
        if (budget == 0) {
          EXPECT_EQ(stats.indexPoints, 0);
          EXPECT_EQ(stats.indexBytes, 0u);
          EXPECT_EQ(stats.indexStarts, 0u);
        } else if (st.points) {
          EXPECT_GT(stats.indexPoints, 0);
        }
        if (budget == smallBudget) {
          EXPECT_LE(stats.indexPoints, 3);
        }
      }
    }
  }
}

// Without an index (budget 0) the bound is that of the cursors alone, as
// docs/decompressing-stream.md gives it: the stream record (with 16 KiB of
// room behind it, on a 64-byte boundary, when zlib may inflate the data),
// per cursor its record, a 64 KiB output buffer, an input block and the
// engine's state (with workers a ring of 3 x 32 KiB and one queued input
// block more), and a first 32 KiB buffer while it grows.
TEST(InflateStreamMemory, WithoutAnIndexTheBoundIsTheCursorsAlone) {
  using vspng::host::FindInflateEngine;
  std::vector<InflateEngine> engines = {InflateEngine::kZlib, InflateEngine::kAuto};
  if (vspng::host::InflateEngineBuiltIn(InflateEngine::kIsal)) engines.push_back(InflateEngine::kIsal);
  for (InflateEngine engine : engines) {
    for (int cursors : {1, 3, 8, 64}) {
      for (size_t inputBlock : {size_t{256}, size_t{32 * 1024}, size_t{1u << 20}}) {
        for (int workers : {0, 2}) {
          for (uint64_t sizeHint : {uint64_t{0}, uint64_t{10000}, uint64_t{50u << 20}}) {
            SCOPED_TRACE(testing::Message()
                         << vspng::host::InflateEngineName(engine) << ", " << cursors << " cursors, input "
                         << inputBlock << ", " << workers << " workers, hint " << sizeHint);
            InflateOptions o;
            o.engine = engine;
            o.cursors = cursors;
            o.inputBlock = inputBlock;
            o.workers = workers;
            o.sizeHint = sizeHint;
            o.budget = 0;
            const vspng::host::InflateEngineOps* ops = FindInflateEngine(engine);
            ASSERT_NE(ops, nullptr);
            const bool room = ops->cheapStart || (engine == InflateEngine::kAuto && sizeHint <= 16 * 1024);
            const size_t record = sizeof(vspng::host::inflate::Stream) + (room ? 64 + (16u << 10) : 0);
            size_t perCursor =
                sizeof(vspng::host::inflate::Cursor) + (64u << 10) + inputBlock + ops->stateBytes;
            if (workers > 0) perCursor += 3 * (32u << 10) + inputBlock;
            EXPECT_EQ(vspng::host::InflateStreamMemoryBound(o),
                      record + static_cast<size_t>(cursors) * perCursor + (32u << 10));
          }
        }
      }
    }
  }
}

// Without an index the stream holds what it held before the index existed:
// figures measured then, with ISA-L on the calling thread (its state is
// counted whole in the bound and held whole per cursor, so the figures do
// not depend on its version) over a hand-made stream (the same bytes with
// any zlib), as what lies below the bound.
TEST(InflateStreamMemory, WithoutAnIndexThePeakIsAsMeasuredBefore) {
  if (!vspng::host::InflateEngineBuiltIn(InflateEngine::kIsal)) GTEST_SKIP() << "built without ISA-L";
  const PassLayout l = Adam7Layout(480, 400, 3);
  const Bytes raw = MakeData(static_cast<size_t>(l.total), 141);
  FixedCodeWriter w;
  for (uint8_t v : raw) w.Literal(v);
  const Bytes comp = w.Finish();
  enum Pattern { kSequential, kAdam7, kReturns };
  struct Case {
    int cursors;
    Pattern pattern;
    size_t belowBound;
  };
  const Case cases[] = {
      {1, kSequential, 0},       {1, kReturns, 0},        {3, kReturns, 108u << 10},
      {8, kReturns, 336u << 10}, {7, kAdam7, 376u << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cursors << " cursors, pattern " << c.pattern);
    InflateOptions o;
    o.engine = InflateEngine::kIsal;
    o.workers = 0;
    o.cursors = c.cursors;
    o.budget = 0;
    Opened s(comp, o);
    int32_t last = 1;
    switch (c.pattern) {
      case kSequential: EXPECT_TRUE(ReadToEnd(s.stream, {4096}, &last) == raw); break;
      case kAdam7: ReadAdam7(s.stream, raw, l, 400); break;
      case kReturns: {
        Replay(s.stream, SequentialCalls(l.total, 6000), raw);
        Replay(s.stream, ReadPattern(l.total, 19, 150), raw);
        break;
      }
    }
    const size_t bound = vspng::host::InflateStreamMemoryBound(o);
    ASSERT_LE(s.stats().peakBytes, bound);
    EXPECT_EQ(bound - s.stats().peakBytes, c.belowBound);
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

}  // namespace
