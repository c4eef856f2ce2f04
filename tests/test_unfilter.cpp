// Filter reversal: the scalar routines against a textbook reversal, every
// vector level against the scalar routines, the pair kernels against two
// scalar rows, the comparison-table Paeth predictor against the textbook
// predictor, and the kernels' memory accesses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "guarded_arena.h"
#include "vs_png_unfilter.h"

namespace {

constexpr uint32_t kPixelBytes[] = {1, 2, 3, 4, 6, 8};
constexpr uint8_t kFilterTypes[] = {0, 1, 2, 3, 4, 7};

// The kernel table at `level` for pixels of d bytes (its filter reversal
// slots follow the pixel size alone: a layout of such pixels, no conversions).
Kernels KernelsForPixel(int level, uint32_t d) {
  Kernels k{};
  ChooseKernels(&k, level, PngLayout{.fileBits = static_cast<uint8_t>(8 * d)});
  return k;
}

// Filter reversal of one row at an instruction set level, through the
// kernel table for its pixel size (as the read path reverses rows with the
// file's table). row[0] is the filter-type byte, row[1..n] the bytes; prev
// has the same layout (not read when first is true: the row is the first of
// its pass). Filter types above 4 leave the row as it is.
void UnfilterRow(uint8_t* row, const uint8_t* prev, uint32_t n, uint32_t d, bool first, int level) {
  UnfilterWith(KernelsForPixel(level, d), row, prev, n, d, first);
}

uint8_t TextbookPaeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  if (pb <= pc) return static_cast<uint8_t>(b);
  return static_cast<uint8_t>(c);
}

// The predictor of filter `type` for byte i; absent bytes are 0.
int TextbookPredictor(uint8_t type, const uint8_t* x, const uint8_t* up, size_t i, size_t d) {
  const int a = i >= d ? x[i - d] : 0;
  const int b = up != nullptr ? up[i] : 0;
  const int c = up != nullptr && i >= d ? up[i - d] : 0;
  switch (type) {
    case 1: return a;
    case 2: return b;
    case 3: return (a + b) / 2;
    case 4: return TextbookPaeth(a, b, c);
    default: return 0;
  }
}

// Reverses the filter of a row buffer (type byte first); up is the previous
// row's bytes or null for a first row.
void TextbookUnfilter(uint8_t* row, const uint8_t* up, size_t n, size_t d) {
  uint8_t* x = row + 1;
  for (size_t i = 0; i < n; ++i) {
    x[i] = static_cast<uint8_t>(x[i] + TextbookPredictor(row[0], x, up, i, d));
  }
}

// Filters raw bytes with `type` into a row buffer (type byte first).
std::vector<uint8_t> TextbookFilter(uint8_t type, const std::vector<uint8_t>& raw,
                                    const uint8_t* up, size_t d) {
  std::vector<uint8_t> row(raw.size() + 1);
  row[0] = type;
  for (size_t i = 0; i < raw.size(); ++i) {
    row[i + 1] = static_cast<uint8_t>(raw[i] - TextbookPredictor(type, raw.data(), up, i, d));
  }
  return row;
}

std::vector<int> Levels() {
  std::vector<int> levels;
  for (int level = kSimdScalar; level <= DetectSimdLevel(); ++level) levels.push_back(level);
  return levels;
}

std::string Where(int level, uint32_t d, uint8_t type, bool first, uint32_t n) {
  return "level " + std::to_string(level) + ", d " + std::to_string(d) + ", type " +
         std::to_string(type) + (first ? ", first row" : "") + ", n " + std::to_string(n);
}

using vspng::test::GuardedArena;

void FillRandom(std::mt19937& rng, uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
}

// ---------------------------------------------------------------------------

TEST(UnfilterPaethPredictor, ComparisonTableEqualsTextbookForAllTriples) {
  uint64_t mismatches = 0;
  int firstA = -1, firstB = -1, firstC = -1;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; ++c) {
        const uint8_t got = PaethPredict(static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                                         static_cast<uint8_t>(c));
        if (got != TextbookPaeth(a, b, c)) {
          if (mismatches++ == 0) firstA = a, firstB = b, firstC = c;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u) << "first at a=" << firstA << " b=" << firstB << " c=" << firstC;
}

// The documented cases, at every level. Rows are {type, bytes...}; prev is
// empty for a first row.
TEST(UnfilterRowCases, DocumentedEdgeCasesAtEveryLevel) {
  struct Case {
    const char* what;
    uint32_t d;
    std::vector<uint8_t> prev;  // bytes only; empty: first row
    std::vector<uint8_t> row;   // type byte, then bytes
    std::vector<uint8_t> want;  // bytes after reversal
  };
  const std::vector<uint8_t> eight = {9, 8, 7, 6, 5, 4, 3, 2};
  const std::vector<uint8_t> above8 = {100, 201, 3, 255, 0, 17, 64, 129};
  const std::vector<Case> cases = {
      {"Average, first row", 1, {}, {3, 10, 40}, {10, 45}},
      {"Average, sum at full width", 1, {0, 100}, {3, 200, 5}, {200, 155}},
      {"Paeth 20/50/40 takes the left byte", 1, {40, 50}, {4, 236, 7}, {20, 27}},
      {"Paeth 60/0/40 takes the byte above", 1, {40, 0}, {4, 20, 7}, {60, 7}},
      {"Up on a first row", 1, {}, {2, 1, 2, 3}, {1, 2, 3}},
      {"type 7 leaves the row", 1, {5, 5, 5}, {7, 1, 2, 3}, {1, 2, 3}},
      {"type 255 leaves the row", 2, {5, 5, 5, 5}, {255, 1, 2, 3, 4}, {1, 2, 3, 4}},
      {"type 0 leaves the row", 3, {5, 5, 5}, {0, 1, 2, 3}, {1, 2, 3}},
      {"d = n: Sub changes nothing", 8, {}, {1, 9, 8, 7, 6, 5, 4, 3, 2}, eight},
      {"d = n: Average uses the byte above", 8, above8,
       {3, 9, 8, 7, 6, 5, 4, 3, 2}, {59, 108, 8, 133, 5, 12, 35, 66}},
      {"d = n: Paeth uses the byte above", 8, above8,
       {4, 9, 8, 7, 6, 5, 4, 3, 2}, {109, 209, 10, 5, 5, 21, 67, 131}},
      {"d = n: Average on a first row", 8, {}, {3, 9, 8, 7, 6, 5, 4, 3, 2}, eight},
      {"Sub with d = 3", 3, {}, {1, 1, 2, 3, 10, 20, 30, 250, 250, 250}, {1, 2, 3, 11, 22, 33, 5, 16, 27}},
  };
  for (int level : Levels()) {
    for (const Case& c : cases) {
      std::vector<uint8_t> row = c.row;
      std::vector<uint8_t> prev;
      if (!c.prev.empty()) {
        prev.push_back(0);
        prev.insert(prev.end(), c.prev.begin(), c.prev.end());
      }
      const uint32_t n = static_cast<uint32_t>(row.size() - 1);
      UnfilterRow(row.data(), prev.empty() ? nullptr : prev.data(), n, c.d, prev.empty(), level);
      EXPECT_EQ(std::vector<uint8_t>(row.begin() + 1, row.end()), c.want)
          << c.what << " at level " << level;
      EXPECT_EQ(row[0], c.row[0]) << c.what << ": the type byte stays";
    }
  }
}

// Row lengths: every length up to 70 and some long ones, not all multiples
// of d (the kernels must stay inside the row whatever n is).
std::vector<uint32_t> TestLengths() {
  std::vector<uint32_t> lengths;
  for (uint32_t n = 1; n <= 70; ++n) lengths.push_back(n);
  for (uint32_t n : {127u, 128u, 129u, 255u, 256u, 1000u, 3000u, 4095u, 4096u, 4101u}) {
    lengths.push_back(n);
  }
  return lengths;
}

TEST(UnfilterRowScalar, MatchesTextbookReversalOnRandomRows) {
  std::mt19937 rng(20240611);
  for (uint32_t d : kPixelBytes) {
    for (uint32_t n : TestLengths()) {
      std::vector<uint8_t> prev(n + 1), row(n + 1);
      for (uint8_t type : kFilterTypes) {
        for (bool first : {true, false}) {
          FillRandom(rng, prev.data(), prev.size());
          FillRandom(rng, row.data(), row.size());
          row[0] = type;
          std::vector<uint8_t> want = row;
          TextbookUnfilter(want.data(), first ? nullptr : prev.data() + 1, n, d);
          UnfilterRow(row.data(), first ? nullptr : prev.data(), n, d, first, kSimdScalar);
          ASSERT_EQ(row, want) << Where(kSimdScalar, d, type, first, n);
        }
      }
    }
  }
}

// Every level against level 0, with both buffers placed against an
// inaccessible page (at the end for one half of the cases, at the start for
// the other) and no previous row at all for first rows.
TEST(UnfilterRowLevels, EveryLevelMatchesScalarAndStaysInsideTheRows) {
  GuardedArena rowArena(8192), prevArena(8192);
  ASSERT_TRUE(rowArena.ok() && prevArena.ok());
  std::mt19937 rng(7);
  for (int level : Levels()) {
    for (uint32_t d : kPixelBytes) {
      for (uint32_t n : TestLengths()) {
        for (uint8_t type : kFilterTypes) {
          for (bool first : {true, false}) {
            for (bool atEnd : {true, false}) {
              uint8_t* row = rowArena.Place(n + 1, atEnd);
              uint8_t* prev = prevArena.Place(n + 1, atEnd);
              FillRandom(rng, row, n + 1);
              FillRandom(rng, prev, n + 1);
              row[0] = type;
              std::vector<uint8_t> want(row, row + n + 1);
              UnfilterRow(want.data(), prev, n, d, first, kSimdScalar);
              UnfilterRow(row, first ? nullptr : prev, n, d, first, level);
              ASSERT_EQ(std::vector<uint8_t>(row, row + n + 1), want)
                  << Where(level, d, type, first, n) << (atEnd ? ", at end" : ", at start");
            }
          }
        }
      }
    }
  }
}

// The pair kernels of every level (where the table has one) against their
// scalar twin, two scalar Paeth rows: every width up to 400 bytes and some
// long ones, on both sides of the widths where a kernel starts to pair rows.
// Rows of random bytes, and rows of the values at the ends of the byte range
// (ties and the largest differences), all three buffers against an
// inaccessible page.
TEST(UnfilterPaethPair, EveryPairKernelMatchesTwoScalarRows) {
  struct Fill {
    const char* what;
    std::vector<uint8_t> values;  // drawn from at random; empty: any byte
  };
  const std::vector<Fill> fills = {
      {"random bytes", {}},
      {"end values", {0, 1, 2, 127, 128, 129, 253, 254, 255}},
  };
  std::vector<uint32_t> lengths;
  for (uint32_t n = 0; n <= 400; ++n) lengths.push_back(n);
  for (uint32_t n : {1000u, 4095u, 4101u}) lengths.push_back(n);
  GuardedArena prevArena(8192), arena0(8192), arena1(8192);
  ASSERT_TRUE(prevArena.ok() && arena0.ok() && arena1.ok());
  std::mt19937 rng(41);
  int kernels = 0;
  for (int level : Levels()) {
    for (uint32_t d : kPixelBytes) {
      const Kernels k = KernelsForPixel(level, d);
      if (k.paethPair == nullptr) continue;
      ++kernels;
      for (const Fill& fill : fills) {
        for (uint32_t n : lengths) {
          for (bool atEnd : {true, false}) {
            uint8_t* prev = prevArena.Place(n + 1, atEnd);
            uint8_t* row0 = arena0.Place(n + 1, atEnd);
            uint8_t* row1 = arena1.Place(n + 1, atEnd);
            for (uint8_t* p : {prev, row0, row1}) {
              for (uint32_t i = 0; i <= n; ++i) {
                p[i] = fill.values.empty() ? static_cast<uint8_t>(rng())
                                           : fill.values[rng() % fill.values.size()];
              }
            }
            row0[0] = row1[0] = 4;
            std::vector<uint8_t> want0(row0, row0 + n + 1), want1(row1, row1 + n + 1);
            UnfilterPaethPair(want0.data(), prev, want1.data(), n, d);
            k.paethPair(row0, prev, row1, n, d);
            const std::string where = Where(level, d, 4, false, n) + ", " + fill.what;
            ASSERT_EQ(std::vector<uint8_t>(row0, row0 + n + 1), want0) << where << ", first row";
            ASSERT_EQ(std::vector<uint8_t>(row1, row1 + n + 1), want1) << where << ", second row";
          }
        }
      }
    }
  }
  // Where the processor has AVX2 the table has pair kernels to test.
  if (DetectSimdLevel() >= kSimdAvx2) EXPECT_GT(kernels, 0);
}

// A cyclic sequence of 65536 bytes in which every ordered pair of bytes
// occurs once as neighbours (de Bruijn sequence of order 2 over 256 symbols).
std::vector<uint8_t> AllPairsSequence() {
  std::vector<uint8_t> seq;
  seq.reserve(65536);
  for (int x = 0; x < 256; ++x) {
    // Lyndon words of length <= 2 in order: (x), then (x, y) for y > x.
    seq.push_back(static_cast<uint8_t>(x));
    for (int y = x + 1; y < 256; ++y) {
      seq.push_back(static_cast<uint8_t>(x));
      seq.push_back(static_cast<uint8_t>(y));
    }
  }
  return seq;
}

// Rows in which every combination of predictor inputs occurs in every byte
// position of a pixel: the previous row runs through `cycle` again and again,
// and the left byte takes a new value each round. With all 65536 pairs as
// neighbours in the cycle, each (left, above, upper left) triple occurs; with
// the 256 byte values, each (left, above) pair. The textbook filter makes the
// row from these bytes; every level must restore them.
void ExpectEveryLevelRestoresAllInputs(uint8_t type, uint32_t d, const std::vector<uint8_t>& cycle) {
  const size_t period = cycle.size();
  const size_t rounds = (256 + d - 1) / d;
  const size_t pixels = rounds * period + 1;
  const size_t n = pixels * d;
  std::vector<uint8_t> up(n), raw(n);
  for (size_t p = 0; p < pixels; ++p) {
    for (size_t k = 0; k < d; ++k) {
      up[p * d + k] = cycle[p % period];
      raw[p * d + k] = static_cast<uint8_t>((p / period) * d + k);  // the left byte of pixel p + 1
    }
  }
  std::vector<uint8_t> prev(n + 1);
  std::memcpy(prev.data() + 1, up.data(), n);
  const std::vector<uint8_t> filtered = TextbookFilter(type, raw, up.data(), d);
  for (int level : Levels()) {
    std::vector<uint8_t> row = filtered;
    UnfilterRow(row.data(), prev.data(), static_cast<uint32_t>(n), d, false, level);
    const bool same = std::memcmp(row.data() + 1, raw.data(), n) == 0;
    EXPECT_TRUE(same) << Where(level, d, type, false, static_cast<uint32_t>(n));
  }
}

class UnfilterAllInputs : public testing::TestWithParam<uint32_t> {};

TEST_P(UnfilterAllInputs, PaethAtEveryLevelForAllTriples) {
  const std::vector<uint8_t> pairs = AllPairsSequence();
  ASSERT_EQ(pairs.size(), 65536u);
  std::vector<bool> seen(65536, false);
  for (size_t p = 0; p < pairs.size(); ++p) seen[pairs[p] * 256 + pairs[(p + 1) % 65536]] = true;
  for (size_t k = 0; k < seen.size(); ++k) ASSERT_TRUE(seen[k]) << "pair " << k << " missing";
  ExpectEveryLevelRestoresAllInputs(4, GetParam(), pairs);
}

TEST_P(UnfilterAllInputs, AverageAtEveryLevelForAllPairs) {
  std::vector<uint8_t> values(256);
  for (int v = 0; v < 256; ++v) values[v] = static_cast<uint8_t>(v);
  ExpectEveryLevelRestoresAllInputs(3, GetParam(), values);
}

INSTANTIATE_TEST_SUITE_P(PixelBytes, UnfilterAllInputs, testing::ValuesIn(kPixelBytes),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                           return "d" + std::to_string(info.param);
                         });

TEST(UnfilterSimdLevel, MatchesTheProcessorAndTheBuild) {
  const int level = DetectSimdLevel();
  EXPECT_EQ(DetectSimdLevel(), level) << "the same answer on every call";
  int expected = kSimdScalar;
#if defined(__x86_64__)
  __builtin_cpu_init();
  expected = kSimdSse2;
  if (__builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1")) {
    expected = __builtin_cpu_supports("avx2") ? kSimdAvx2 : kSimdSse41;
  }
#endif
  if (expected > kSimdBuildMax) expected = kSimdBuildMax;
  EXPECT_EQ(level, expected);
}

}  // namespace
