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
