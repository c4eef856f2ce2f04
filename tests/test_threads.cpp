// Several files decoded at once from several threads, each decode with its
// own session (state record) and its own file stream, all through one loaded
// filter library: every result equals the single-threaded decode of the same
// file under the same host behaviour. scripts/test-sanitize --thread runs this
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"

using namespace vspng;
using namespace vspng::test;

namespace {

struct Outcome {
  int32_t openStatus = 0, sectionStatus = 0;
  SoBitmapHeader header{};
  std::vector<Bytes> palettes;
  uint64_t lines = 0;
  uint32_t errors = 0;
  Bytes pixels, alpha;

  bool operator==(const Outcome& o) const {
    return openStatus == o.openStatus && sectionStatus == o.sectionStatus &&
           std::memcmp(&header, &o.header, sizeof header) == 0 && palettes == o.palettes &&
           lines == o.lines && errors == o.errors && pixels == o.pixels && alpha == o.alpha;
  }
};

Outcome OutcomeOf(host::DecodeResult r) {
  Outcome o;
  o.openStatus = r.openStatus;
  o.sectionStatus = r.sectionStatus;
  o.header = r.header;
  for (const auto& p : r.palettes) o.palettes.push_back(p.rgb);
  o.lines = r.linesReceived;
  o.errors = r.errorsReported;
  o.pixels = std::move(r.pixels);
  o.alpha = std::move(r.alpha);
  return o;
}

Outcome DecodeOnce(const Bytes& png, const HostBehaviour& b) {
  return OutcomeOf(DecodeBytes(DefaultFilter(), png, b));
}

std::vector<std::pair<std::string, Bytes>> Inputs() {
  std::vector<std::pair<std::string, Bytes>> inputs;
  if (!PngSuiteDir().empty()) {
    for (const char* name :
         {"basn0g01.png", "basn2c16.png", "basn3p02.png", "basn6a16.png", "basi0g16.png", "basi3p08.png",
          "basi6a08.png", "oi9n2c16.png", "tbrn2c08.png", "g10n2c08.png"}) {
      Bytes png;
      std::string error;
      if (ReadFileBytes(PngSuiteDir() + "/" + name, &png, &error)) inputs.emplace_back(name, png);
    }
  }
  // Made here, so that the test has work without the PngSuite too.
  for (uint8_t interlace : {0, 1}) {
    RawImage image = RandomImage(203, 150, 6, 8, 17 + interlace);
    PngOptions o;
    o.interlace = interlace;
    o.filter = FilterCycle();
    o.idatChunkSizes = {777};
    inputs.emplace_back(interlace ? "generated interlaced" : "generated", WritePng(image, o));
  }
  // Damaged: cut inside the image data.
  Bytes cut = inputs.back().second;
  cut.resize(cut.size() * 2 / 3);
  inputs.emplace_back("generated, cut", cut);
  return inputs;
}

TEST(Threads, ConcurrentDecodesEqualSingleThreadedOnes) {
  const auto inputs = Inputs();
  const std::vector<HostBehaviour> behaviours = AllHostBehaviours();
  ASSERT_FALSE(inputs.empty());
  ASSERT_FALSE(behaviours.empty());

  // The single-threaded results, input i under behaviour j.
  std::vector<std::vector<Outcome>> expected(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i)
    for (const HostBehaviour& b : behaviours) expected[i].push_back(DecodeOnce(inputs[i].second, b));

  const unsigned threads = 8;
  const size_t jobs = inputs.size() * behaviours.size();
  std::atomic<unsigned> mismatches{0};
  std::vector<std::string> firstMismatch(threads);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Every thread does every job, each starting at another place, so that
      // different files and behaviours overlap in time.
      for (size_t k = 0; k < jobs; ++k) {
        const size_t job = (k + t * 7) % jobs;
        const size_t i = job / behaviours.size(), j = job % behaviours.size();
        if (!(DecodeOnce(inputs[i].second, behaviours[j]) == expected[i][j])) {
          if (mismatches.fetch_add(1) == 0 || firstMismatch[t].empty())
            firstMismatch[t] = inputs[i].first + " / " + behaviours[j].name;
        }
      }
    });
  }
  for (std::thread& th : pool) th.join();
  std::string where;
  for (const std::string& m : firstMismatch)
    if (!m.empty()) where += m + "; ";
  EXPECT_EQ(mismatches.load(), 0u) << where;
}

// Large images, whole and cut, decoded on several threads at once, each
// decode with the decompressing stream's own workers (as the tests set them,
// and as the host layer's default set-up has them for data this large),
// equal the decodes without workers.
TEST(Threads, DecodesWithStreamWorkersEqualThoseWithout) {
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (uint8_t interlace : {0, 1}) {
    RawImage image = RandomImage(640, 420, 6, 8, 41 + interlace);
    PngOptions o;
    o.interlace = interlace;
    o.filter = FilterCycle();
    o.idatChunkSizes = {65536};
    const Bytes png = WritePng(image, o);
    const std::string name = interlace ? "interlaced" : "not interlaced";
    inputs.emplace_back(name, png);
    inputs.emplace_back(name + ", cut",
                        Bytes(png.begin(), png.begin() + static_cast<long>(png.size() * 3 / 5)));
  }
  // Each way of decoding with workers, and the same without.
  struct Way {
    std::string name;
    std::function<Outcome(const Bytes&)> with, without;
  };
  std::vector<Way> ways;
  for (const HostBehaviour& b : AllHostBehaviours()) {
    if (!b.threaded) continue;
    HostBehaviour alone = b;
    alone.threaded = false;
    ways.push_back({b.name, [b](const Bytes& png) { return DecodeOnce(png, b); },
                    [alone](const Bytes& png) { return DecodeOnce(png, alone); }});
  }
  auto defaultSetUp = [](int workers) {
    return [workers](const Bytes& png) {
      auto file = host::FileStream::FromMemory(png.data(), png.size());
      if (workers >= 0) file->inflateOptions().workers = workers;
      return OutcomeOf(host::Decode(DefaultFilter(), *file));
    };
  };
  ways.push_back({"the host layer's default set-up", defaultSetUp(-1), defaultSetUp(0)});

  std::vector<std::vector<Outcome>> expected(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (const Way& w : ways) expected[i].push_back(w.without(inputs[i].second));
  }
  const size_t jobs = inputs.size() * ways.size();
  std::vector<std::string> mismatch(4);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < mismatch.size(); ++t) {
    pool.emplace_back([&, t] {
      for (size_t k = 0; k < jobs; ++k) {
        const size_t job = (k + t * 5) % jobs;
        const size_t i = job / ways.size(), j = job % ways.size();
        if (!(ways[j].with(inputs[i].second) == expected[i][j]) && mismatch[t].empty())
          mismatch[t] = inputs[i].first + " / " + ways[j].name;
      }
    });
  }
  for (std::thread& th : pool) th.join();
  for (const std::string& m : mismatch) EXPECT_TRUE(m.empty()) << m;
}

// Sessions that save and return to positions, interleaved on several
// threads: each thread's lines equal those of the same steps run alone.
TEST(Threads, ConcurrentSavedPositions) {
  RawImage image = RandomImage(120, 90, 2, 16, 3);
  PngOptions o;
  o.interlace = 1;
  o.filter = FilterCycle();
  const Bytes png = WritePng(image, o);

  struct Lines : host::Receiver {
    uint64_t lineBytes = 0;
    Bytes all;
    void BitmapHeader(const SoBitmapHeader& h) override { lineBytes = host::DeliveredLineBytes(h); }
    void Line(const uint8_t* p, const uint8_t*, int32_t) override { all.insert(all.end(), p, p + lineBytes); }
  };
  auto steps = [&png](uint32_t linesPerCall) {
    Lines rec;
    auto file = host::FileStream::FromMemory(png.data(), png.size());
    host::SessionOptions so;
    so.linesPerCall = linesPerCall;
    host::Session s(DefaultFilter(), rec, so);
    FilterFileInfo info{};
    if (!s.Begin() || s.Open(*file, &info) != 0 || s.Section() != 0) return Bytes{};
    std::vector<PngSaveData> saves;
    for (int call = 0; call < 40; ++call) {
      s.Read();
      s.Tell();
      saves.push_back(s.GetData());
      if (call % 9 == 8) {
        s.SetData(saves[call / 2]);
        s.Seek();
      }
    }
    s.Close();
    return rec.all;
  };
  std::vector<Bytes> alone;
  for (uint32_t n = 1; n <= 4; ++n) alone.push_back(steps(n));
  ASSERT_FALSE(alone[0].empty());
  std::vector<Bytes> together(8);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < together.size(); ++t)
    pool.emplace_back([&, t] { together[t] = steps(1 + t % 4); });
  for (std::thread& th : pool) th.join();
  for (unsigned t = 0; t < together.size(); ++t) EXPECT_EQ(together[t], alone[t % 4]) << "thread " << t;
}

}  // namespace
