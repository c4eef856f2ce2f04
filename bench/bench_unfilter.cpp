// Filter reversal kernels, per filter type, bytes per pixel and instruction
// set level: bytes of row reconstructed per second. Rows are 1920 pixels of
// smooth image-like data (the scalar Paeth branches on the data), filtered
// once; every iteration copies the filtered row back and reverses it, the
// copy included in the time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vs_png_unfilter.h"

namespace {

constexpr uint32_t kPixels = 1920;

// The kernel table at `level` for pixels of d bytes, as the filter chooses
// it once per file (its filter reversal slots follow the pixel size alone).
Kernels KernelsForPixel(int level, uint32_t d) {
  Kernels k{};
  ChooseKernels(&k, level, PngLayout{.fileBits = static_cast<uint8_t>(8 * d)});
  return k;
}

uint8_t BenchPaeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// A smooth row with some noise, as a photograph gives.
std::vector<uint8_t> ImageRow(std::mt19937& rng, uint32_t n, uint32_t d, double phase) {
  std::vector<uint8_t> raw(n);
  for (uint32_t i = 0; i < n; ++i) {
    const double base = 128 + 90 * std::sin(phase + (i / d) * 0.01 + (i % d));
    raw[i] = static_cast<uint8_t>(static_cast<int>(base) + static_cast<int>(rng() % 9) - 4);
  }
  return raw;
}

// The row buffer (filter-type byte first) of `raw` filtered with `type`
// against the row above `up` (n bytes each, d bytes per pixel).
std::vector<uint8_t> FilterRow(uint8_t type, const std::vector<uint8_t>& up, const std::vector<uint8_t>& raw,
                               uint32_t n, uint32_t d) {
  std::vector<uint8_t> out(n + 1);
  out[0] = type;
  for (uint32_t i = 0; i < n; ++i) {
    const int a = i >= d ? raw[i - d] : 0, b = up[i], c = i >= d ? up[i - d] : 0;
    const int pred = type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2 : BenchPaeth(a, b, c);
    out[i + 1] = static_cast<uint8_t>(raw[i] - pred);
  }
  return out;
}

void BM_Unfilter(benchmark::State& state) {
  const auto type = static_cast<uint8_t>(state.range(0));
  const auto d = static_cast<uint32_t>(state.range(1));
  const int level = static_cast<int>(state.range(2));
  if (level > DetectSimdLevel()) {
    state.SkipWithError("level not available on this processor");
    return;
  }
  const uint32_t n = kPixels * d;
  std::mt19937 rng(1);
  const std::vector<uint8_t> above = ImageRow(rng, n, d, 0.0);
  const std::vector<uint8_t> raw = ImageRow(rng, n, d, 0.05);
  std::vector<uint8_t> prev(n + 1), row(n + 1);
  std::memcpy(prev.data() + 1, above.data(), n);
  const std::vector<uint8_t> filtered = FilterRow(type, above, raw, n, d);
  const Kernels k = KernelsForPixel(level, d);
  for (auto _ : state) {
    std::memcpy(row.data(), filtered.data(), n + 1);
    UnfilterWith(k, row.data(), prev.data(), n, d, false);
    benchmark::DoNotOptimize(row.data());
    benchmark::ClobberMemory();
  }
  if (std::memcmp(row.data() + 1, raw.data(), n) != 0) state.SkipWithError("wrong result");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
  static const char* const kNames[] = {"", "sub", "up", "average", "paeth"};
  state.SetLabel(std::string(kNames[type]) + " d=" + std::to_string(d) + " level=" +
                 std::to_string(level));
}

// Two Paeth rows, the second filtered against the first: reversed one after
// the other through the kernel table (paired 0), or by the pair kernel (1;
// skipped where the table has none). Bytes of both rows per second.
void BM_PaethPair(benchmark::State& state) {
  const auto d = static_cast<uint32_t>(state.range(0));
  const int level = static_cast<int>(state.range(1));
  const bool paired = state.range(2) != 0;
  if (level > DetectSimdLevel()) {
    state.SkipWithError("level not available on this processor");
    return;
  }
  const Kernels k = KernelsForPixel(level, d);
  if (paired && k.paethPair == nullptr) {
    state.SkipWithError("no pair kernel for this pixel size and level");
    return;
  }
  const uint32_t n = kPixels * d;
  std::mt19937 rng(1);
  const std::vector<uint8_t> above = ImageRow(rng, n, d, 0.0);
  const std::vector<uint8_t> raw0 = ImageRow(rng, n, d, 0.05);
  const std::vector<uint8_t> raw1 = ImageRow(rng, n, d, 0.1);
  std::vector<uint8_t> prev(n + 1), row0(n + 1), row1(n + 1);
  std::memcpy(prev.data() + 1, above.data(), n);
  const std::vector<uint8_t> filtered0 = FilterRow(4, above, raw0, n, d);
  const std::vector<uint8_t> filtered1 = FilterRow(4, raw0, raw1, n, d);
  for (auto _ : state) {
    std::memcpy(row0.data(), filtered0.data(), n + 1);
    std::memcpy(row1.data(), filtered1.data(), n + 1);
    if (paired) {
      k.paethPair(row0.data(), prev.data(), row1.data(), n, d);
    } else {
      k.unfilter[0][4](row0.data(), prev.data(), n, d);
      k.unfilter[0][4](row1.data(), row0.data(), n, d);
    }
    benchmark::DoNotOptimize(row0.data());
    benchmark::DoNotOptimize(row1.data());
    benchmark::ClobberMemory();
  }
  if (std::memcmp(row0.data() + 1, raw0.data(), n) != 0 ||
      std::memcmp(row1.data() + 1, raw1.data(), n) != 0) {
    state.SkipWithError("wrong result");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * n);
  state.SetLabel(std::string(paired ? "pair" : "two rows") + " d=" + std::to_string(d) +
                 " level=" + std::to_string(level));
}

void Arguments(benchmark::internal::Benchmark* b) {
  for (int type = 1; type <= 4; ++type) {
    for (int d : {1, 2, 3, 4, 6, 8}) {
      for (int level = kSimdScalar; level <= kSimdBuildMax; ++level) b->Args({type, d, level});
    }
  }
}

BENCHMARK(BM_Unfilter)->Apply(Arguments);
BENCHMARK(BM_PaethPair)->Apply([](benchmark::internal::Benchmark* b) {
  for (int d : {1, 2, 3, 4, 6, 8}) {
    for (int paired : {0, 1}) b->Args({d, kSimdBuildMax, paired});
  }
});

}  // namespace

BENCHMARK_MAIN();
