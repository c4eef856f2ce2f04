// fuzz_inflate_index - the decompressing stream with its index of access
// points against the same stream without one (budget 0).
//
// Input: as fuzz_inflate's, eight bytes that seed the settings and a random
// sequence of reads, seeks and tells, then the zlib data. Both streams get
// the same settings but the budget: engine, cursors, input block, check,
// size hint, workers (on half of the inputs, every cursor on them as early
// as its engine lets it), and over each its own source with the same
// behaviour at its end (a short count alone, as the host's file stream; or
// -9 and, mostly, relative seeks astray after it, as the filter's chunk
// stream) and the same faults (reads in small pieces, a failure of every
// read that reaches an offset of the data). The indexed stream records
// points a small distance apart (1 byte to 16 KiB) within a small budget
// (none, two points, up to the default), so that the index fills, thins
// and is used at once.
//
// Every call must give both streams the same: each read the same result,
// count and bytes, each seek and tell the same result and position; at the
// end the same statistics of what the reader saw (bytes delivered, short and
// failed reads, the first failure and where). The stream without an index
// records no point; the indexed one holds no more than its budget in points,
// and neither more than its memory bound.
//
// One difference is known and let through: data that zlib rejects (say, an
// incomplete distance code; within the reference's first kRefCap bytes) but
// that ISA-L inflates further. Where ISA-L
// stops on such data depends on the sizes of its calls, and a cursor
// started at a point makes other calls, so the two streams may end it a few
// hundred bytes apart. A read that differs past the point where zlib stops
// ends the comparison, once the bytes both delivered are the same.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "memory_source.h"
#include "vspng_host.h"
#include "zlib_reference.h"

using namespace vspng::host;
using vspng::fuzz::OpClose;
using vspng::fuzz::OpRead;
using vspng::fuzz::OpSeek;
using vspng::fuzz::OpTell;
using vspng::fuzz::Rng;

namespace {

// The same source behaviour and faults for both streams.
struct SourceSetting {
  int32_t endResult = VW_STREAM_END;
  bool outOfStepAfterEnd = false;
  std::vector<int32_t> pieces;
  int64_t failAt = -1;
};

struct Side {
  vspng::test::MemorySource source;
  InflateOptions options;
  HostStream* stream = nullptr;

  Side(const uint8_t* data, size_t size, const SourceSetting& set, const InflateOptions& o) : options(o) {
    vspng::test::InitSource(&source, data, size);
    source.endResult = set.endResult;
    source.outOfStepAfterEnd = set.outOfStepAfterEnd;
    source.pieces = set.pieces;
    source.failAt = set.failAt;
    source.failResult = -1;
    stream = OpenInflateStream(&source.base, options);
  }
  ~Side() {
    if (stream != nullptr) OpClose(stream);
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;
};

class Driver {
 public:
  // `laxFrom`: where zlib rejects the data when the streams' engine may be
  // ISA-L (else -1).
  Driver(Side* indexed, Side* plain, Rng& rng, int64_t laxFrom)
      : a_(indexed->stream), b_(plain->stream), rng_(rng), laxFrom_(laxFrom) {}

  // Whether the streams ended data that zlib rejects at different places:
  // nothing more is compared.
  bool diverged() const { return diverged_; }

  void Step() {
    if (diverged_) return;
    switch (rng_.Below(12)) {
      case 0:
      case 1:
      case 2: Read(PickCount()); break;
      case 3:
      case 4:
      case 5: SeekAbsolute(); break;
      case 6: SeekRelative(); break;
      case 7: Tell(); break;
      case 8: ReadOn(); break;
      default: Return(); break;
    }
  }

 private:
  void Read(int32_t count) {
    std::vector<uint8_t> x(static_cast<size_t>(std::max<int32_t>(count, 0)) + 1, 0xA5);
    std::vector<uint8_t> y(x.size(), 0x5A);
    int32_t gotX = -12345, gotY = -12345;
    const int32_t rX = OpRead(a_, x.data(), count, &gotX);
    const int32_t rY = OpRead(b_, y.data(), count, &gotY);
    if ((rX != rY || gotX != gotY) && laxFrom_ >= 0 && pos_ + std::max(gotX, gotY) > laxFrom_) {
      const int32_t both = std::max(std::min(gotX, gotY), 0);
      FUZZ_CHECK(std::memcmp(x.data(), y.data(), static_cast<size_t>(both)) == 0, both, pos_);
      diverged_ = true;
      return;
    }
    FUZZ_CHECK(rX == rY, rX, rY);
    FUZZ_CHECK(gotX == gotY, gotX, gotY);
    if (gotX > 0) FUZZ_CHECK(std::memcmp(x.data(), y.data(), static_cast<size_t>(gotX)) == 0, gotX, pos_);
    Tell();
    if (gotX > 0) furthest_ = std::max(furthest_, pos_);
  }

  int32_t PickCount() {
    switch (rng_.Below(8)) {
      case 0: return -static_cast<int32_t>(rng_.Below(2));
      case 1: return static_cast<int32_t>(1 + rng_.Below(4));
      case 2: return static_cast<int32_t>(1 + rng_.Below(200000));
      default: return static_cast<int32_t>(1 + rng_.Below(64 * 1024));
    }
  }

  // Reads on from where the stream stands, a row at a time, as the filter
  // reads a non-interlaced image: this is what records the points.
  void ReadOn() {
    const int32_t row = static_cast<int32_t>(1 + rng_.Below(20000));
    for (int i = 0; i < 64; ++i) {
      const int64_t before = pos_;
      Read(row);
      if (pos_ == before) break;
    }
  }

  void Seek(int32_t mode, int64_t offset) {
    const int32_t rX = OpSeek(a_, mode, static_cast<int32_t>(offset));
    const int32_t rY = OpSeek(b_, mode, static_cast<int32_t>(offset));
    FUZZ_CHECK(rX == rY, rX, rY);
    Tell();
  }

  int64_t PickTarget() {
    switch (rng_.Below(6)) {
      case 0: return furthest_ + static_cast<int64_t>(rng_.Below(100));
      case 1: return -1;
      case 2: return pos_ - static_cast<int64_t>(rng_.Below(40));
      default: return static_cast<int64_t>(rng_.Below(static_cast<uint64_t>(furthest_) + 70000));
    }
  }

  void SeekAbsolute() { Seek(VW_SEEK_SET, PickTarget()); }
  void SeekRelative() { Seek(VW_SEEK_CUR, PickTarget() - pos_); }

  // A return somewhere before the furthest byte read, and a read there.
  void Return() {
    Seek(VW_SEEK_SET, static_cast<int64_t>(rng_.Below(static_cast<uint64_t>(furthest_) + 1)));
    Read(static_cast<int32_t>(1 + rng_.Below(rng_.Percent(20) ? 70000 : 3000)));
  }

  void Tell() {
    int32_t x = -1, y = -1;
    const int32_t rX = OpTell(a_, &x);
    const int32_t rY = OpTell(b_, &y);
    FUZZ_CHECK(rX == 0 && rY == 0, rX, rY);
    FUZZ_CHECK(x == y, x, y);
    pos_ = x;
  }

  HostStream* a_;
  HostStream* b_;
  Rng& rng_;
  int64_t laxFrom_;
  bool diverged_ = false;
  int64_t pos_ = 0;
  int64_t furthest_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  Rng rng(vspng::fuzz::SeedOf(data, size));
  const uint8_t* z = data + 8;
  const size_t zsize = size - 8;
  if (zsize > INT32_MAX) return 0;

  InflateOptions options;
  static const InflateEngine engines[] = {InflateEngine::kZlib, InflateEngine::kIsal, InflateEngine::kAuto};
  options.engine = engines[rng.Below(3)];
  vspng::fuzz::PinEngine(&options.engine);
  options.cursors = 1 + static_cast<int>(rng.Below(8));
  vspng::fuzz::PickWorkers(data, size, &options);  // its input block and tuning are chosen below
  static const size_t blocks[] = {64 * 1024, 4096, 511, 64};
  options.inputBlock = blocks[rng.Below(sizeof blocks / sizeof blocks[0])];
  options.verifyAdler = rng.Percent(75);
  static const uint64_t hints[] = {0, 0, 1, 1u << 20};
  options.sizeHint = hints[rng.Below(4)];
  static const uint64_t spacings[] = {1, 100, 1024, 4096, 16384};
  InflateTuning tuning;
  tuning.workersFrom = 0;
  tuning.indexSpacing = spacings[rng.Below(sizeof spacings / sizeof spacings[0])];
  options.tuning = &tuning;
  // None at all (too small for the index's table), two or three points,
  // a few, a dozen, the default.
  static const size_t budgets[] = {1, 180u << 10, 300u << 10, 600u << 10, 2u << 20, kInflateDefaultBudget};
  options.budget = budgets[rng.Below(sizeof budgets / sizeof budgets[0])];

  SourceSetting set;
  // As the host's file stream (a short count alone at the end) or as the
  // filter's chunk stream (-9 at the end, and relative seeks astray after
  // it until an absolute one; a cursor started at a point seeks the source).
  set.endResult = rng.Percent(50) ? VW_STREAM_END : 0;
  set.outOfStepAfterEnd = set.endResult == VW_STREAM_END && rng.Percent(75);
  if (rng.Percent(25)) {
    for (int i = 0; i < 4; ++i) set.pieces.push_back(static_cast<int32_t>(1 + rng.Below(5000)));
  }
  if (rng.Percent(25)) set.failAt = static_cast<int64_t>(rng.Below(static_cast<uint64_t>(zsize) + 1));

  InflateOptions none = options;
  none.budget = 0;
  Side indexed(z, zsize, set, options);
  Side plain(z, zsize, set, none);
  FUZZ_CHECK((indexed.stream == nullptr) == (plain.stream == nullptr));
  if (indexed.stream == nullptr) return 0;
  // Where zlib rejects the data (as far as its reference reaches).
  const vspng::fuzz::Reference ref = vspng::fuzz::ZlibReference(z, zsize);
  const int64_t laxFrom = options.engine == InflateEngine::kZlib || ref.end != vspng::fuzz::RefEnd::kCorrupt
                              ? -1
                              : static_cast<int64_t>(ref.out.size());
  Driver driver(&indexed, &plain, rng, laxFrom);
  const unsigned steps = 1 + static_cast<unsigned>(rng.Below(96));
  for (unsigned i = 0; i < steps; ++i) driver.Step();
  if (driver.diverged()) return 0;

  const InflateStats* a = GetInflateStats(indexed.stream);
  const InflateStats* b = GetInflateStats(plain.stream);
  FUZZ_CHECK(a != nullptr && b != nullptr);
  FUZZ_CHECK(a->bytesDelivered == b->bytesDelivered, static_cast<long long>(a->bytesDelivered),
             static_cast<long long>(b->bytesDelivered));
  FUZZ_CHECK(a->shortReads == b->shortReads, static_cast<long long>(a->shortReads),
             static_cast<long long>(b->shortReads));
  FUZZ_CHECK(a->failedReads == b->failedReads, static_cast<long long>(a->failedReads),
             static_cast<long long>(b->failedReads));
  FUZZ_CHECK(a->failure == b->failure, a->failure, b->failure);
  FUZZ_CHECK(a->failurePos == b->failurePos, a->failurePos, b->failurePos);
  FUZZ_CHECK(b->indexPoints == 0 && b->indexBytes == 0 && b->indexStarts == 0, b->indexPoints,
             static_cast<long long>(b->indexStarts));
  FUZZ_CHECK(a->indexBytes <= options.budget, static_cast<long long>(a->indexBytes),
             static_cast<long long>(options.budget));
  FUZZ_CHECK(a->indexPoints >= 0 && a->indexPoints <= kInflateMaxIndexPoints, a->indexPoints);
  FUZZ_CHECK(a->peakBytes <= InflateStreamMemoryBound(options), static_cast<long long>(a->peakBytes),
             static_cast<long long>(InflateStreamMemoryBound(options)));
  FUZZ_CHECK(b->peakBytes <= InflateStreamMemoryBound(none), static_cast<long long>(b->peakBytes),
             static_cast<long long>(InflateStreamMemoryBound(none)));
  return 0;
}
