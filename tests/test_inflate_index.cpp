// The decompressing stream's index of access points: a stream with an index
// is indistinguishable from the same stream without one (budget 0), the
// same bytes, results and positions for every read, over every kind of
// deflate stream, damaged data and failing sources, with every engine, with
// and without worker threads; and reads that return start at its points.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "inflate_harness.h"

namespace {

using namespace vspng::test::inflate;
using Calls = std::vector<std::pair<int32_t, int32_t>>;

INSTANTIATE_TEST_SUITE_P(Engines, InflateStreamTest, AllStreamModes(), StreamModeName);

// The fixture's options with access points at least 4 KiB apart.
InflateOptions Indexed(InflateOptions o) {
  o.tuning = &kDenseIndex;
  return o;
}

// A sequential read of the whole data (which records the points), a return
// to the middle, then random reads: back and forth, short and long.
Calls BuildThenReturn(int64_t size, uint32_t seed, int randomReads) {
  Calls calls = SequentialCalls(size, 5000);
  calls.emplace_back(static_cast<int32_t>(size / 2), 3000);
  const Calls random = ReadPattern(size, seed, randomReads);
  calls.insert(calls.end(), random.begin(), random.end());
  return calls;
}

// The bytes as literals of one block with fixed codes.
Bytes OneBlockOfLiterals(const Bytes& raw) {
  FixedCodeWriter w;
  for (uint8_t v : raw) w.Literal(v);
  return w.Finish();
}

// 32 KiB of noise, then copies of what lies 32 KiB - 1 and 32 KiB back (the
// farthest a match reaches; zlib's deflate never makes them), among a few
// literals: a point must carry the whole window. One block. *raw gets the
// bytes.
Bytes FarCopies(size_t size, Bytes* raw) {
  FixedCodeWriter w;
  uint32_t x = 12345;
  for (int i = 0; i < 32768; i++) {
    x = x * 1664525u + 1013904223u;
    w.Literal(static_cast<uint8_t>(x >> 24));
  }
  for (int k = 0; w.out().size() < size; k++) {
    w.Match(3 + k % 256, k % 3 == 0 ? 32768 : 32767);
    if (k % 5 == 0) w.Literal(static_cast<uint8_t>(k));
  }
  *raw = w.out();
  return w.Finish();
}

// --- The same reads as without the index -------------------------------------

struct Kind {
  const char* name;
  Bytes raw, comp;
  // Whether reading it once records points: not for data whose compressed
  // form lies in the first input blocks (PointsReachTheEndOfTheData).
  bool points = true;
};

std::vector<Kind> StreamKinds() {
  const Bytes data = MakeData(400u << 10, 301);
  std::vector<Kind> kinds;
  auto packed = [&](const char* name, const Bytes& raw, const Packing& p) {
    kinds.push_back({name, raw, Compress(raw, p)});
  };
  packed("level-0-stored", data, {0});
  packed("level-1", data, {1});
  packed("level-6", data, {6});
  packed("level-9", data, {9});
  packed("fixed-codes", data, {6, Z_FIXED});
  packed("huffman-only", data, {6, Z_HUFFMAN_ONLY});
  packed("rle", data, {6, Z_RLE});
  packed("sync-flush-every-3000", data, {6, Z_DEFAULT_STRATEGY, 3000, Z_SYNC_FLUSH});
  packed("full-flush-every-5000", data, {6, Z_DEFAULT_STRATEGY, 5000, Z_FULL_FLUSH});
  packed("small-stored-blocks", data, {0, Z_DEFAULT_STRATEGY, 777, Z_SYNC_FLUSH});
  packed("flat-1000-to-1", Bytes(600u << 10, 0x5A), {9});
  kinds.back().points = false;
  const Bytes literals = MakeData(300u << 10, 302);
  kinds.push_back({"one-block-of-literals", literals, OneBlockOfLiterals(literals)});
  Bytes far;
  const Bytes farComp = FarCopies(400u << 10, &far);
  kinds.push_back({"copies-32k-back-in-one-block", far, farComp});
  return kinds;
}

TEST_P(InflateStreamTest, IndexGivesTheSameReadsOverEveryKindOfStream) {
  const std::vector<Kind> kinds = StreamKinds();
  uint32_t seed = 1;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const Calls calls = BuildThenReturn(static_cast<int64_t>(k.raw.size()), seed++, 80);
    const IndexComparison c = ExpectSameAsWithoutIndex(k.comp, k.raw, Indexed(Options()), calls);
    // The whole data was read once: points all along it, and the reads
    // that returned started at them.
    EXPECT_LE(c.indexed.indexPoints, vspng::host::kInflateMaxIndexPoints);
    EXPECT_GT(c.plain.restarts, 0u);
    if (k.points) {
      EXPECT_GT(c.indexed.indexPoints, 1);
      EXPECT_GT(c.indexed.indexStarts, 0u);
    }
    EXPECT_EQ(c.indexed.bytesDelivered, c.plain.bytesDelivered);
  }
}

// With one cursor, every read 500 KiB before the one before (further back
// than a cursor's buffer reaches) starts a cursor: at 0 without the index,
// at the nearest point before it with the index, which inflates far less.
// Points lie between engine calls (of up to 56 KiB of output on the calling
// thread, 32 KiB on a worker). With the default budget they lie a call or
// two apart; a budget of 1 MiB holds a dozen or two, which the index thins
// and spaces out (from 64 KiB, the stream's own least spacing) as it reads
// on: they still cover the whole data.
TEST_P(InflateStreamTest, ReturnsStartAtTheNearestPointBefore) {
  static constexpr vspng::host::InflateTuning kOwnSpacing{0, 0.25, 64 * 1024};
  const Bytes raw = MakeData(4u << 20, 311);
  const Bytes comp = Compress(raw, {6});
  const int64_t size = static_cast<int64_t>(raw.size());
  Calls calls = SequentialCalls(size, 16000);
  int returns = 0;
  for (int64_t at = size - 100000; at >= 300000; at -= 500000, returns++)
    calls.emplace_back(static_cast<int32_t>(at), 1000);
  struct Case {
    size_t budget;
    const vspng::host::InflateTuning* tuning;
    uint64_t perReturn;  // inflated at most for a return
    int leastPoints;
  };
  const Case cases[] = {{vspng::host::kInflateDefaultBudget, &kDenseIndex, 256u << 10, 32},
                        {1u << 20, &kOwnSpacing, 1u << 20, 5}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "budget " << k.budget);
    InflateOptions o = Options();
    o.tuning = k.tuning;
    o.budget = k.budget;
    o.cursors = 1;
    const IndexComparison c = ExpectSameAsWithoutIndex(comp, raw, o, calls);
    EXPECT_EQ(c.plain.restarts, static_cast<uint64_t>(returns));
    EXPECT_EQ(c.indexed.restarts, 0u);
    EXPECT_EQ(c.indexed.indexStarts, static_cast<uint64_t>(returns));
    EXPECT_GE(c.indexed.indexPoints, k.leastPoints);
    EXPECT_LE(c.indexed.indexPoints, vspng::host::kInflateMaxIndexPoints);
    EXPECT_LT(c.indexed.bytesInflated, c.plain.bytesInflated / 2);
    // What each return inflates (without the index: from 0, 2.2 MiB on
    // average), with workers a ring more, which the cursor drops.
    Opened s(comp, o);
    Replay(s.stream, SequentialCalls(size, 16000), raw);
    for (size_t i = calls.size() - static_cast<size_t>(returns); i < calls.size(); i++) {
      const uint64_t before = s.stats().bytesInflated;
      Replay(s.stream, {calls[i]}, raw);
      EXPECT_LE(s.stats().bytesInflated - before, k.perReturn + AheadAllowance(1))
          << "return to " << calls[i].first;
    }
  }
}

// Points all along the data, up to its last input block: a return late in
// flat data (whose compressed form ends in the first few input blocks)
// starts at a point in the last quarter, as it does in data that
// compresses less.
TEST_P(InflateStreamTest, PointsReachTheEndOfTheData) {
  struct Case {
    const char* name;
    Bytes raw;
    Packing packing;
  };
  const Case cases[] = {
      {"level-6-1m", MakeData(1u << 20, 331), {6}},
      {"flat-600k-in-the-first-input-block", Bytes(600u << 10, 0x5A), {9}},
      {"flat-8m-in-the-first-two-input-blocks", Bytes(8u << 20, 0x5A), {9}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Bytes comp = Compress(k.raw, k.packing);
    const int64_t size = static_cast<int64_t>(k.raw.size());
    Calls calls = SequentialCalls(size, 1u << 20);
    calls.emplace_back(static_cast<int32_t>(size * 9 / 10), 1000);
    InflateOptions o = Indexed(Options());
    o.cursors = 1;
    const IndexComparison c = ExpectSameAsWithoutIndex(comp, k.raw, o, calls);
    EXPECT_EQ(c.indexed.indexStarts, 1u);
    const uint64_t returned =
        c.indexed.bytesInflated - std::min<uint64_t>(c.indexed.bytesInflated, k.raw.size());
    EXPECT_LE(returned, k.raw.size() / 4 + AheadAllowance(2)) << comp.size() << " bytes compressed";
  }
}

// An interlaced image's pattern: the later passes' first rows lie far behind
// or far ahead of every cursor; the same rows either way.
TEST_P(InflateStreamTest, IndexGivesTheSameAdam7Rows) {
  const PassLayout l = Adam7Layout(400, 300, 3);
  const Bytes raw = MakeData(static_cast<size_t>(l.total), 321);
  const Bytes comp = Compress(raw, {6});
  for (int cursors : {8, 7, 2}) {
    SCOPED_TRACE(cursors);
    InflateOptions o = Indexed(Options());
    o.cursors = cursors;
    InflateStats stats[2];
    for (int k = 0; k < 2; k++) {
      InflateOptions each = o;
      if (k == 1) each.budget = 0;
      Opened s(comp, each);
      ReadAdam7(s.stream, raw, l, 300);
      stats[k] = s.stats();
    }
    EXPECT_EQ(stats[0].bytesDelivered, static_cast<uint64_t>(l.total));
    EXPECT_EQ(stats[0].failedReads, 0u);
    // Two cursors for seven passes: without the index the passes' rows are
    // reached by restarts from 0; with it from the points before them.
    // With workers, the points lie where the reader found each worker when
    // it took its bytes, which the machine's load decides: fewer restarts
    // and fewer bytes inflated are then not certain (measured: as many
    // restarts on a loaded machine), only that points were used.
    if (cursors == 2) {
      EXPECT_GT(stats[1].restarts, 0u);
      EXPECT_GT(stats[0].indexStarts, 0u);
      if (!GetParam().threaded) {
        EXPECT_LT(stats[0].restarts, stats[1].restarts);
        EXPECT_LT(stats[0].bytesInflated, stats[1].bytesInflated);
      }
    }
  }
}

// --- Damaged data and failing sources -----------------------------------------

struct Fault {
  std::string name;
  Bytes comp;
  Bytes raw;  // what the readable bytes must equal; empty: they only agree
  SourceFaults faults;
  bool indexUsed;  // the data before the fault holds points to return to
};

std::vector<Fault> Faults() {
  const Bytes raw = MakeData(400u << 10, 401);
  const Bytes comp = Compress(raw, {6});
  const int64_t n = static_cast<int64_t>(comp.size());
  std::vector<Fault> f;
  f.push_back({"short-source-reads", comp, raw, {OddPieces(), -1}, true});
  // The source fails at every read that reaches a position.
  // Points lie from 32 KiB of inflated data on, and where the cursor's
  // input had not reached the fault; at a third of the data they may be
  // too few to return to.
  for (int64_t at : {int64_t{300}, n / 3, n / 2, n * 9 / 10, n - 2})
    f.push_back({"source-fails-at-" + std::to_string(at), comp, raw, {{}, at}, at >= n / 2});
  f.push_back(
      {"source-fails-at-" + std::to_string(n / 2) + "-short-reads", comp, raw, {OddPieces(), n / 2}, true});
  // The data ends early.
  for (int64_t keep : {int64_t{1000}, n / 3, n * 9 / 10, n - 2}) {
    const Bytes cut(comp.begin(), comp.begin() + keep);
    f.push_back({"cut-at-" + std::to_string(keep), cut, raw, {}, keep >= n / 2});
  }
  // Corrupt data after points: a reserved block type, flipped bytes (which
  // inflate to other bytes first), a bad trailer.
  size_t mark = 0;
  Bytes reserved = Compress(raw, {6}, 250000, &mark);
  reserved[mark] = 0x07;  // BFINAL 1, BTYPE 11
  f.push_back({"reserved-block-type-after-250000", reserved, raw, {}, true});
  for (int64_t at : {n / 2, n * 9 / 10}) {
    Bytes flipped = comp;
    flipped[static_cast<size_t>(at)] ^= 0x5A;
    f.push_back({"byte-flipped-at-" + std::to_string(at), flipped, {}, {}, true});
  }
  Bytes badAdler = comp;
  badAdler.back() ^= 0x01;
  f.push_back({"bad-trailer", badAdler, raw, {}, true});
  // A match that reaches before the start of the data (within the first
  // 32 KiB, where no point lies): ISA-L writes it before it reports it.
  for (size_t before : {size_t{20000}, size_t{32767}}) {
    Bytes literals;
    const Bytes comp2 = DataWithMatch(before, 9, 32768, 300000, &literals);
    f.push_back({"match-before-the-start-after-" + std::to_string(before), comp2, literals, {}, false});
  }
  return f;
}

// The sequential read that builds the index (up to the fault), returns to
// places before the fault and across it, near the start and past it, and
// random reads.
Calls AroundTheFault(int64_t size, uint32_t seed) {
  Calls calls = SequentialCalls(size, 5000);
  for (int round = 0; round < 2; round++) {
    for (int tenth : {9, 1, 5, 3, 7, 0, 8}) calls.emplace_back(static_cast<int32_t>(size * tenth / 10), 6000);
  }
  const Calls random = ReadPattern(size, seed, 60);
  calls.insert(calls.end(), random.begin(), random.end());
  return calls;
}

TEST_P(InflateStreamTest, IndexGivesTheSameReadsOnDamagedDataAndFailingSources) {
  const std::vector<Fault> faults = Faults();
  uint32_t seed = 40;
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    const int64_t size = static_cast<int64_t>(std::max<size_t>(f.raw.size(), 400u << 10));
    const Calls calls = AroundTheFault(size, seed++);
    const IndexComparison c = ExpectSameAsWithoutIndex(f.comp, f.raw, Indexed(Options()), calls, f.faults);
    if (f.indexUsed) {
      EXPECT_GT(c.indexed.indexStarts, 0u);
    }
  }
}

}  // namespace
