// The decompressing stream's worker threads: the same results as the calling
// thread alone for every read pattern, far reads, closes at any moment, and
// when threads start at all.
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

// --- Worker threads -----------------------------------------------------------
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

// With the index: cursors on workers record access points while the reader
// reads on, seeks back and forth and starts cursors at points (with a
// budget for a few points, and the default): every read as without the
// index, and as on the calling thread alone with it.
TEST(InflateWorkers, TheIndexWhileWorkersRun) {
  const Bytes raw = MakeData(1u << 20, 241);
  const Bytes comp = Compress(raw, {6});
  const int64_t size = static_cast<int64_t>(raw.size());
  std::vector<InflateEngine> engines = {InflateEngine::kZlib, InflateEngine::kAuto};
  if (vspng::host::InflateEngineBuiltIn(InflateEngine::kIsal)) engines.push_back(InflateEngine::kIsal);
  uint32_t seed = 60;
  for (InflateEngine engine : engines) {
    for (int workers : {1, 3}) {
      for (int cursors : {1, 8}) {
        for (size_t budget : {size_t{300u << 10}, vspng::host::kInflateDefaultBudget}) {
          SCOPED_TRACE(testing::Message() << vspng::host::InflateEngineName(engine) << ", " << workers
                                          << " workers, " << cursors << " cursors, budget " << budget);
          InflateOptions o;
          o.engine = engine;
          o.workers = workers;
          o.workersForOneReader = true;
          o.cursors = cursors;
          o.budget = budget;
          o.tuning = &kDenseIndex;
          auto calls = SequentialCalls(size, 7000);
          const auto random = ReadPattern(size, seed++, 60);
          calls.insert(calls.end(), random.begin(), random.end());
          const IndexComparison c = ExpectSameAsWithoutIndex(comp, raw, o, calls);
          // Where a worker's cursor gives its points depends on when the
          // reader takes its blocks: the few points of the small budget may
          // all lie where no read returns to.
          if (budget == vspng::host::kInflateDefaultBudget) {
            EXPECT_GT(c.indexed.indexStarts, 0u);
          }
          EXPECT_GE(c.indexed.aheadStarts, 1u);
          o.workers = 0;
          Opened alone(comp, o);
          const std::vector<ReadRecord> records = Replay(alone.stream, calls, raw);
          ASSERT_EQ(records.size(), c.records.size());
          for (size_t i = 0; i < records.size(); i++) {
            ASSERT_EQ(c.records[i], records[i])
                << "read " << i << " of " << records[i].n << " at " << records[i].at;
          }
        }
      }
    }
  }
}

// A stream with the index closed at any moment: while its workers inflate
// ahead and record points, after returns that started cursors at points.
TEST(InflateWorkers, CloseAtAnyMomentWithTheIndex) {
  const Bytes raw = MakeData(1u << 20, 251);
  const Bytes comp = Compress(raw, {6});
  const int64_t size = static_cast<int64_t>(raw.size());
  std::mt19937 rng(8);
  for (int round = 0; round < 30; round++) {
    SCOPED_TRACE(round);
    InflateOptions o;
    o.engine = round % 2 == 0 ? InflateEngine::kZlib : InflateEngine::kAuto;
    o.workers = 1 + round % 3;
    o.tuning = &kDenseIndex;
    o.workersForOneReader = true;
    o.cursors = 1 + round % 8;
    o.budget = round % 4 == 0 ? size_t{200u << 10} : vspng::host::kInflateDefaultBudget;
    auto calls = SequentialCalls(size, 9000);
    const auto random = ReadPattern(size, 700 + static_cast<uint32_t>(round), 40);
    calls.insert(calls.end(), random.begin(), random.end());
    Opened s(comp, o);
    Replay(s.stream, calls, raw, rng() % calls.size());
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
