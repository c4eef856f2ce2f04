// The engines behind the decompressing stream: the registry, the same bytes
// and faults from each on damaged data, and kAuto's choice between zlib's
// cheap start and ISA-L's speed.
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
    if (c.known) {
      EXPECT_EQ(e, c.engine);
    }
  }
  for (InflateEngine e : {InflateEngine::kAuto, InflateEngine::kZlib, InflateEngine::kIsal}) {
    InflateEngine back = InflateEngine::kAuto;
    ASSERT_TRUE(vspng::host::InflateEngineFromName(vspng::host::InflateEngineName(e), &back));
    EXPECT_EQ(back, e);
  }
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

}  // namespace
