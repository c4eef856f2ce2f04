// fuzz_inflate - the host layer's decompressing stream (OpenInflateStream)
// against a plain sequential zlib inflate of the same data.
//
// Input: eight bytes that seed the stream's settings and a random sequence of
// reads, seeks and tells, then the zlib data. The source is a stream over the
// data that behaves, by the seed, as the host layer's file stream (a short
// read at the end succeeds) or as the filter's chunk stream (it reports the
// end, -9), and on a quarter of the inputs fails: a read that reaches a
// chosen offset, or a chosen seek, returns -1 (once, or from then on).
//
// The reference decides what the stream must do:
//   - every byte delivered at a known position equals the reference's byte
//     there (as far as the reference produced bytes);
//   - for a clean stream (the reference reached the end and the check value
//     matched, or the check is off and only it failed): every read succeeds
//     and delivers min(count, length - position) bytes, every seek to a
//     position up to the length succeeds, tell reports the position;
//   - for corrupt data (zlib engine) and for a failing check value with
//     verifyAdler on: no read may report the clean end (result 0 with fewer
//     bytes than asked);
//   - with a failing source: delivered bytes still equal the reference's,
//     and a read that succeeds delivers everything the reference has there
//     (the stream never passes a source fault off as the end of the data);
//   - the stream's statistics count exactly the bytes delivered.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_util.h"
#include "memory_source.h"
#include "vspng_host.h"
#include "zlib_reference.h"

using namespace vspng::host;
using vspng::fuzz::kRefCap;
using vspng::fuzz::OpClose;
using vspng::fuzz::OpRead;
using vspng::fuzz::OpSeek;
using vspng::fuzz::OpTell;
using vspng::fuzz::RefEnd;
using vspng::fuzz::Reference;
using vspng::fuzz::Rng;
using vspng::fuzz::ZlibReference;

namespace {

// The source of the decompressing stream: the zlib data in memory (the
// support layer's memory source), with the ways of ending and failing of the
// seed: a short count alone or -9 at the end, and a quarter of the time a
// failure at an offset of the data or at one of the first seeks, once or for
// good.
struct Source {
  Source(const uint8_t* data, size_t size, Rng& rng) {
    vspng::test::InitSource(&m, data, size);
    m.endResult = rng.Percent(50) ? VW_STREAM_END : 0;
    m.outOfStepAfterEnd = false;
    m.failResult = -1;
    m.failOnce = true;
    if (rng.Percent(25)) {
      failing = true;
      m.sticky = rng.Percent(50);
      if (rng.Percent(50)) {
        m.failAt = static_cast<int64_t>(rng.Below(static_cast<uint64_t>(size) + 1));
      } else {
        m.failSeek = static_cast<int64_t>(rng.Below(4));
      }
    }
  }
  HostStream* stream() { return &m.base; }
  vspng::test::MemorySource m;
  bool failing = false;
};

class Driver {
 public:
  Driver(const Reference& ref, HostStream* s, Rng& rng, bool verifyAdler, bool strictCorrupt,
         bool failingSource)
      : ref_(ref), s_(s), rng_(rng) {
    clean_ = ref.end == RefEnd::kClean || (ref.end == RefEnd::kBadCheck && !verifyAdler);
    // A failing source leaves the stream clean no longer, but a read that
    // succeeds must still be complete.
    wholeOnSuccess_ = clean_;
    if (failingSource) clean_ = false;
    mustNotEndCleanly_ =
        (ref.end == RefEnd::kBadCheck && verifyAdler) || (ref.end == RefEnd::kCorrupt && strictCorrupt);
  }

  void Step() {
    switch (rng_.Below(10)) {
      case 0:
      case 1:
      case 2:
      case 3: Read(); break;
      case 4:
      case 5:
      case 6: SeekAbsolute(); break;
      case 7: SeekRelative(); break;
      case 8: Tell(); break;
      case 9: ReadToEnd(); break;
    }
  }

  uint64_t delivered() const { return delivered_; }

 private:
  int64_t Len() const { return static_cast<int64_t>(ref_.out.size()); }

  void DoRead(int32_t count) {
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max<int32_t>(count, 0)) + 1);
    int32_t got = -12345;
    int32_t r = OpRead(s_, buffer.data(), count, &got);
    if (count <= 0) {
      FUZZ_CHECK(got == 0, got, count);
      return;
    }
    FUZZ_CHECK(got >= 0 && got <= count, got, count);
    delivered_ += static_cast<uint64_t>(got);
    if (!known_) return;
    // Bytes that the reference produced must match.
    int64_t comparable = std::max<int64_t>(0, std::min<int64_t>(got, Len() - pos_));
    if (comparable > 0)
      FUZZ_CHECK(std::memcmp(buffer.data(), ref_.out.data() + pos_, static_cast<size_t>(comparable)) == 0,
                 pos_, comparable);
    if (clean_) {
      // A read that finds nothing left says the data has ended (-9).
      int64_t expect = std::max<int64_t>(0, std::min<int64_t>(count, Len() - pos_));
      FUZZ_CHECK(r == (expect == 0 ? VW_STREAM_END : 0), r, pos_);
      FUZZ_CHECK(got == expect, got, expect);
    }
    if (mustNotEndCleanly_ && r == 0) FUZZ_CHECK(got == count, got, count);
    if (wholeOnSuccess_ && r == 0) {
      const int64_t expect = std::max<int64_t>(0, std::min<int64_t>(count, Len() - pos_));
      FUZZ_CHECK(got == expect, got, expect);
    }
    if (r == 0 || (r == VW_STREAM_END && got == 0)) {
      pos_ += got;
      if (pos_ > static_cast<int64_t>(kRefCap)) known_ = false;
    } else {
      known_ = false;
    }
  }

  int32_t PickCount() {
    switch (rng_.Below(8)) {
      case 0: return -static_cast<int32_t>(rng_.Below(2));
      case 1: return static_cast<int32_t>(1 + rng_.Below(4));
      case 2: return static_cast<int32_t>(std::max<int64_t>(1, Len() - pos_ + 1));
      default: return static_cast<int32_t>(1 + rng_.Below(std::min<uint64_t>(64 * 1024, Len() + 64)));
    }
  }

  void Read() { DoRead(PickCount()); }

  void ReadToEnd() {
    for (int i = 0; i < 64 && known_; ++i) {
      int64_t before = pos_;
      DoRead(static_cast<int32_t>(1 + rng_.Below(70000)));
      if (pos_ == before) break;
    }
  }

  int64_t PickTarget() {
    switch (rng_.Below(8)) {
      case 0: return Len();
      case 1: return Len() + 1 + static_cast<int64_t>(rng_.Below(100));
      case 2: return -1;
      case 3: return pos_ - static_cast<int64_t>(rng_.Below(40));
      default: return static_cast<int64_t>(rng_.Below(static_cast<uint64_t>(Len()) + 1));
    }
  }

  void Land(int32_t r, int64_t target) {
    if (target >= 0 && target <= Len() && target <= static_cast<int64_t>(kRefCap)) {
      if (clean_) FUZZ_CHECK(r == 0, r, target);
      if (r == 0) {
        known_ = true;
        pos_ = target;
        Tell();
        return;
      }
    }
    known_ = false;
  }

  void SeekAbsolute() {
    int64_t target = PickTarget();
    int32_t r = OpSeek(s_, VW_SEEK_SET, static_cast<int32_t>(target));
    Land(r, target);
  }

  void SeekRelative() {
    if (!known_) {
      OpSeek(s_, VW_SEEK_CUR, static_cast<int32_t>(rng_.Below(200)) - 100);
      return;
    }
    int64_t target = PickTarget();
    int32_t r = OpSeek(s_, VW_SEEK_CUR, static_cast<int32_t>(target - pos_));
    Land(r, target);
  }

  void Tell() {
    int32_t where = -1;
    int32_t r = OpTell(s_, &where);
    if (known_) {
      FUZZ_CHECK(r == 0, r);
      FUZZ_CHECK(where == pos_, where, pos_);
    }
  }

  const Reference& ref_;
  HostStream* s_;
  Rng& rng_;
  bool clean_ = false;
  bool wholeOnSuccess_ = false;
  bool mustNotEndCleanly_ = false;
  bool known_ = true;
  int64_t pos_ = 0;
  uint64_t delivered_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  Rng rng(vspng::fuzz::SeedOf(data, size));
  const uint8_t* z = data + 8;
  size_t zsize = size - 8;
  Reference ref = ZlibReference(z, zsize);

  if (zsize > INT32_MAX) return 0;
  Source source(z, zsize, rng);
  InflateOptions options;
  static const InflateEngine engines[] = {InflateEngine::kZlib, InflateEngine::kIsal, InflateEngine::kAuto};
  options.engine = engines[rng.Below(3)];
  vspng::fuzz::PinEngine(&options.engine);
  options.cursors = 1 + static_cast<int>(rng.Below(8));
  vspng::fuzz::PickWorkers(data, size, &options);  // its input block is chosen below
  static const size_t blocks[] = {64 * 1024, 4096, 511, 64, 3, 1};
  options.inputBlock = blocks[rng.Below(sizeof blocks / sizeof blocks[0])];
  options.verifyAdler = rng.Percent(75);
  InflateEngine engine = options.engine == InflateEngine::kAuto ? DefaultInflateEngine() : options.engine;

  // The size the caller expects, when it knows: none, about right, or far off.
  static const uint64_t hints[] = {0, 0, 1, 1u << 20};
  options.sizeHint = rng.Percent(50) ? ref.out.size() : hints[rng.Below(4)];
  HostStream* s = OpenInflateStream(source.stream(), options);
  if (s == nullptr) return 0;
  {
    Driver driver(ref, s, rng, options.verifyAdler, engine == InflateEngine::kZlib, source.failing);
    unsigned steps = 1 + static_cast<unsigned>(rng.Below(64));
    for (unsigned i = 0; i < steps; ++i) driver.Step();
    const InflateStats* stats = GetInflateStats(s);
    FUZZ_CHECK(stats != nullptr);
    FUZZ_CHECK(stats->bytesDelivered == driver.delivered(), static_cast<long long>(stats->bytesDelivered),
               static_cast<long long>(driver.delivered()));
  }
  OpClose(s);
  return 0;
}
