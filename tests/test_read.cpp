// The read loop, line assembly and positions, driven through the host layer:
// events and lines per call, resuming at recorded positions, tall and wide
// images, save data the host made up, and records in every state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures.h"
#include "inflate/stream_internal.h"
#include "png_writer.h"
#include "vs_png_internal.h"
#include "vspng_host.h"

namespace {

using vspng::host::FileStream;
using vspng::host::Receiver;
using vspng::host::Session;
using vspng::host::SessionOptions;
using namespace vspng::test;

// Records what the host receives.
struct Recorder : Receiver {
  SoBitmapHeader header{};
  std::vector<Bytes> lines;
  std::vector<Bytes> alphas;
  std::vector<int32_t> events;  // every SoYieldPoint event, in order
  uint32_t errors = 0;
  int32_t answerLine = 0;  // the answer to event 8
  uint32_t linesThisCall = 0;
  uint32_t perCall = 0;  // when non-zero: answer 1 after this many lines in a call

  void BitmapHeader(const SoBitmapHeader& h) override { header = h; }
  void Line(const uint8_t* pixels, const uint8_t* alpha, int32_t) override {
    lines.emplace_back(pixels, pixels + vspng::host::DeliveredLineBytes(header));
    if (alpha != nullptr) alphas.emplace_back(alpha, alpha + header.width);
  }
  void ReportError(int32_t) override { ++errors; }
  int32_t Yield(int32_t event) override {
    events.push_back(event);
    if (event != VW_EVENT_LINE) return 1;
    ++linesThisCall;
    if (perCall != 0) return linesThisCall >= perCall ? 1 : 0;
    return answerLine;
  }
};

// One file opened and its section started, ready to read.
struct Reader {
  Bytes png;
  std::unique_ptr<FileStream> file;
  Recorder rx;
  std::unique_ptr<Session> session;

  explicit Reader(Bytes bytes, SessionOptions options = {}, bool threaded = false,
                  size_t budget = vspng::host::kInflateDefaultBudget,
                  const vspng::host::InflateTuning* tuning = nullptr)
      : png(std::move(bytes)) {
    file = FileStream::FromMemory(png.data(), png.size());
    SetWorkers(&file->inflateOptions(), threaded);
    file->inflateOptions().budget = budget;
    if (tuning != nullptr) file->inflateOptions().tuning = tuning;
    session = std::make_unique<Session>(DefaultFilter(), rx, options);
    EXPECT_TRUE(session->Begin());
    FilterFileInfo info{};
    EXPECT_EQ(session->Open(*file, &info), 0);
    EXPECT_EQ(session->Section(), 0);
  }
  // The save data a host keeps (VwGetData): read calls counted, next line.
  PngSaveData saved() { return session->GetData(); }
  size_t Read() {
    const size_t before = rx.lines.size();
    rx.linesThisCall = 0;
    session->Read();
    return rx.lines.size() - before;
  }
  void ReadAll() {
    for (int guard = 0; guard < 1000000 && rx.lines.size() < rx.header.height; ++guard) {
      if (Read() == 0) break;
    }
  }
};

// The lines a host must receive for an 8-bit grey or RGB image: the raw rows.
void ExpectRawRows(const RawImage& image, const std::vector<Bytes>& lines) {
  ASSERT_EQ(lines.size(), image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    ASSERT_EQ(0, std::memcmp(lines[y].data(), image.row(y), image.rowBytes)) << "line " << y;
  }
}

// Reads the whole image one line per call, recording the position before
// each line (element k: the position before line k).
std::vector<PngSaveData> ReadRecordingEveryPosition(Reader& r, uint32_t height) {
  r.rx.perCall = 1;
  std::vector<PngSaveData> saved;
  for (uint32_t y = 0; y < height; ++y) {
    EXPECT_EQ(r.session->Tell(), 0);
    saved.push_back(r.session->GetData());
    EXPECT_EQ(r.Read(), 1u) << "line " << y;
  }
  return saved;
}

// Returns to the position before line y and reads `lines` lines from there,
// one per call: they must be the image's own.
void ExpectLinesAfterReturn(Reader& r, const PngSaveData& position, const RawImage& image, uint32_t y,
                            uint32_t lines) {
  r.session->SetData(position);
  ASSERT_EQ(r.session->Seek(), 0);
  const size_t from = r.rx.lines.size();
  for (uint32_t i = 0; i < lines; ++i) ASSERT_EQ(r.Read(), 1u) << "line " << y + i;
  for (uint32_t i = 0; i < lines; ++i) {
    ASSERT_EQ(0, std::memcmp(r.rx.lines[from + i].data(), image.row(y + i), image.rowBytes))
        << "line " << y + i << " after a return to line " << y;
  }
}

TEST(ReadLoop, HostAnsweringZeroGetsTheWholeImageInOneCall) {
  RawImage image = RandomImage(13, 9, 2, 8, 1);
  Reader r(WritePng(image, {.filter = FilterCycle()}));
  r.rx.answerLine = 0;
  EXPECT_EQ(r.Read(), 9u);
  ExpectRawRows(image, r.rx.lines);
  // The call ended once the host answered event 2.
  EXPECT_EQ(r.rx.events.back(), VW_EVENT_END);
  EXPECT_EQ(r.saved().readCount, 1u);
  // Later calls deliver nothing and report the end again.
  EXPECT_EQ(r.Read(), 0u);
  EXPECT_EQ(r.rx.events.back(), VW_EVENT_END);
  EXPECT_EQ(r.rx.errors, 0u);
}

TEST(ReadLoop, HostAnsweringOneGetsOneLinePerCall) {
  RawImage image = RandomImage(5, 4, 0, 8, 2);
  Reader r(WritePng(image, {.filter = FilterCycle()}));
  r.rx.answerLine = 1;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.Read(), 1u) << i;
  ExpectRawRows(image, r.rx.lines);
  const size_t events = r.rx.events.size();
  EXPECT_EQ(r.Read(), 0u);
  ASSERT_EQ(r.rx.events.size(), events + 1);
  EXPECT_EQ(r.rx.events.back(), VW_EVENT_END);
}

// The copies of the previous rows kept where calls end start on 64-byte
// boundaries, as the line buffers they are copied from do: between such
// blocks memcpy never meets the offsets where it is many times slower.
TEST(ReadLoop, RowCopiesStartOnCacheLines) {
  for (uint8_t interlace : {0, 1}) {
    SCOPED_TRACE(interlace ? "interlaced" : "progressive");
    RawImage image = RandomImage(37, 20, 2, 8, 3);  // 111-byte rows
    Reader r(WritePng(image, {.interlace = interlace}));
    r.rx.answerLine = 1;
    for (int i = 0; i < 12; ++i) ASSERT_EQ(r.Read(), 1u) << i;
    const PngProc* p = r.session->proc();
    ASSERT_NE(p->rowCopies, nullptr);
    uint32_t used = 0;
    for (uint32_t i = 0; i < p->rowCopySlots; ++i) {
      if (!p->rowCopies[i].used) continue;
      ++used;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p->rowCopies[i].rows) % 64, 0u) << "slot " << i;
    }
    EXPECT_GT(used, 1u);
  }
}

TEST(ReadLoop, WithoutAYieldRoutineEveryCallEnds) {
  RawImage image = RandomImage(6, 5, 6, 8, 3);
  SessionOptions options;
  options.installYield = false;
  Reader r(WritePng(image), options);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.Read(), 1u) << i;
  EXPECT_EQ(r.Read(), 0u);
  EXPECT_EQ(r.saved().currentLine, 5u);
}

TEST(ReadLoop, FileWithoutImageDataReportsTheEndOnce) {
  // No IDAT chunk at all: IHDR, IEND.
  Bytes png(kPngSignature.begin(), kPngSignature.end());
  Bytes ihdr = RawChunk(13, "IHDR", IhdrData(4, 4, 8, 0));
  Bytes iend = RawChunk(0, "IEND", {});
  png.insert(png.end(), ihdr.begin(), ihdr.end());
  png.insert(png.end(), iend.begin(), iend.end());
  Reader r(png);
  EXPECT_EQ(r.Read(), 0u);
  EXPECT_EQ(r.rx.events, std::vector<int32_t>{VW_EVENT_END});
  EXPECT_EQ(r.saved().readCount, 0u);
  EXPECT_EQ(r.session->Tell(), 1);
}

TEST(ReadLoop, AlphaLayoutsDeliverColourAndOneAlphaBytePerPixel) {
  // 16-bit RGBA: the host gets the high bytes of the colour samples and a
  // separate alpha buffer of width bytes, the high bytes of the alpha samples.
  RawImage image = RandomImage(7, 3, 6, 16, 4);
  Reader r(WritePng(image, {.filter = FilterAll(4)}));
  r.ReadAll();
  ASSERT_EQ(r.rx.lines.size(), 3u);
  ASSERT_EQ(r.rx.alphas.size(), 3u);
  for (uint32_t y = 0; y < 3; ++y) {
    ASSERT_EQ(r.rx.lines[y].size(), 21u);
    ASSERT_EQ(r.rx.alphas[y].size(), 7u);
    for (uint32_t x = 0; x < 7; ++x) {
      const uint8_t* px = image.row(y) + 8 * x;
      EXPECT_EQ(r.rx.lines[y][3 * x], px[0]);
      EXPECT_EQ(r.rx.lines[y][3 * x + 1], px[2]);
      EXPECT_EQ(r.rx.lines[y][3 * x + 2], px[4]);
      EXPECT_EQ(r.rx.alphas[y][x], px[6]);
    }
  }
}

// Lines that need no conversion are handed over: each line's buffer becomes
// the previous row of the next one, which is built in the other block, so
// the host gets two addresses in turn (and the right lines, every row
// filtered against the one before it).
TEST(ReadLoop, HandOverModeDeliversTwoBuffersInTurn) {
  RawImage image = RandomImage(8, 5, 0, 8, 5);
  struct Pointers : Recorder {
    std::vector<const uint8_t*> seen;
    void Line(const uint8_t* pixels, const uint8_t* alpha, int32_t code) override {
      seen.push_back(pixels);
      Recorder::Line(pixels, alpha, code);
    }
  };
  Pointers rx;
  rx.answerLine = 1;
  const Bytes png = WritePng(image, {.filter = FilterAll(2)});
  auto file = FileStream::FromMemory(png.data(), png.size());
  Session session(DefaultFilter(), rx);
  ASSERT_TRUE(session.Begin());
  FilterFileInfo info{};
  ASSERT_EQ(session.Open(*file, &info), 0);
  ASSERT_EQ(session.Section(), 0);
  for (int i = 0; i < 5; ++i) session.Read();
  ExpectRawRows(image, rx.lines);
  ASSERT_EQ(rx.seen.size(), 5u);
  EXPECT_NE(rx.seen[0], rx.seen[1]);
  for (size_t i = 2; i < rx.seen.size(); ++i) EXPECT_EQ(rx.seen[i], rx.seen[i - 2]) << "line " << i;
}

// Tall and wide images: line numbers and byte counts are not 16-bit.
TEST(ReadLoop, FortyThousandLinesOneLinePerCall) {
  RawImage image = RandomImage(3, 40000, 0, 8, 6);
  Reader r(WritePng(image, {.filter = FilterRandom(7)}));
  r.rx.answerLine = 1;
  r.ReadAll();
  ExpectRawRows(image, r.rx.lines);
  EXPECT_EQ(r.saved().readCount, 40000u);
  EXPECT_EQ(r.rx.errors, 0u);
}

TEST(ReadLoop, RowsLongerThan32767Bytes) {
  for (uint8_t interlace : {0, 1}) {
    RawImage image = RandomImage(12000, 10, 2, 8, 8);  // 36000-byte rows
    Reader r(WritePng(image, {.interlace = interlace, .filter = FilterCycle()}));
    r.ReadAll();
    ExpectRawRows(image, r.rx.lines);
  }
}

// Positions: record after a read call, read on to the end, return, read again.
struct ResumeCase {
  const char* name;
  uint8_t colourType, bitDepth, interlace;
  uint32_t width, height;
  uint8_t filter;  // applied to every row
  uint32_t perCall;
};

// By name: the bytes of the record include padding.
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

// Each case without and with the decompressing stream's workers.
class Resume : public ::testing::TestWithParam<std::tuple<ResumeCase, bool>> {};

TEST_P(Resume, ReturningToARecordedPositionYieldsTheSameLines) {
  const ResumeCase& c = std::get<0>(GetParam());
  const bool threaded = std::get<1>(GetParam());
  RawImage image = RandomImage(c.width, c.height, c.colourType, c.bitDepth, 11, 16);
  PngOptions o{.interlace = c.interlace, .filter = FilterAll(c.filter)};
  if (c.colourType == 3) {
    std::vector<std::array<uint8_t, 3>> palette(16, {1, 2, 3});
    o.beforeIdat.push_back(PlteChunk(palette));
  }
  Reader r(WritePng(image, o), {}, threaded);
  r.rx.perCall = c.perCall;

  // Read two calls, record the position, read on to the end.
  r.Read();
  r.Read();
  ASSERT_EQ(r.session->Tell(), 0);
  const PngSaveData saved = r.session->GetData();
  const size_t mark = r.rx.lines.size();
  ASSERT_LT(mark, c.height);
  r.ReadAll();
  ASSERT_EQ(r.rx.lines.size(), c.height);
  std::vector<Bytes> first(r.rx.lines.begin() + mark, r.rx.lines.end());

  // Return and read the rest again, through the same number of calls.
  r.session->SetData(saved);
  ASSERT_EQ(r.session->Seek(), 0);
  r.rx.lines.resize(mark);
  r.ReadAll();
  ASSERT_EQ(r.rx.lines.size(), c.height);
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(r.rx.lines[mark + i], first[i]) << "line " << mark + i;
  }
  EXPECT_EQ(r.rx.errors, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Resume,
    ::testing::Combine(::testing::Values(ResumeCase{"rgb8_up_1", 2, 8, 0, 9, 12, 2, 1},
                                         ResumeCase{"rgb8_avg_3", 2, 8, 0, 9, 12, 3, 3},
                                         ResumeCase{"grey8_paeth_2", 0, 8, 0, 17, 20, 4, 2},
                                         ResumeCase{"rgba16_paeth_1", 6, 16, 0, 5, 9, 4, 1},
                                         ResumeCase{"grey2_up_2", 0, 2, 0, 11, 10, 2, 2},
                                         ResumeCase{"pal4_avg_1", 3, 4, 0, 9, 8, 3, 1},
                                         ResumeCase{"adam7_rgb8_paeth_1", 2, 8, 1, 19, 21, 4, 1},
                                         ResumeCase{"adam7_rgb8_up_5", 2, 8, 1, 19, 21, 2, 5},
                                         ResumeCase{"adam7_ga8_avg_2", 4, 8, 1, 10, 17, 3, 2},
                                         ResumeCase{"adam7_grey1_paeth_3", 0, 1, 1, 23, 18, 4, 3},
                                         ResumeCase{"adam7_rgb16_up_1", 2, 16, 1, 6, 9, 2, 1},
                                         // Rows of 210,000 bytes: an interlaced image this wide keeps no
                                         // row copies, a return reads each pass again from its start.
                                         ResumeCase{"adam7_rgb8_wide_paeth_1", 2, 8, 1, 70000, 6, 4, 1},
                                         ResumeCase{"rgb8_wide_paeth_1", 2, 8, 0, 70000, 6, 4, 1}),
                       ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_workers" : "");
    });

// Copies are left under call numbers; after a return to an earlier position
// with other call boundaries, the copies under later numbers belong to other
// lines. A position recorded before then still reads its own lines.
TEST(Resume, PositionWhoseCopiesWereOverwrittenReadsItsOwnLines) {
  for (int mode = 0; mode < 4; ++mode) {
    const uint8_t interlace = mode % 2;
    const bool threaded = mode >= 2;
    SCOPED_TRACE(threaded ? "workers" : "no workers");
    RawImage image = RandomImage(11, 24, 2, 8, 21);
    Reader r(WritePng(image, {.interlace = interlace, .filter = FilterAll(4)}), {}, threaded);
    r.rx.perCall = 2;
    r.Read();
    r.Read();
    r.session->Tell();
    const PngSaveData p2 = r.session->GetData();  // line 4, call 2
    r.Read();
    r.session->Tell();
    const PngSaveData p3 = r.session->GetData();  // line 6, call 3
    r.ReadAll();
    const std::vector<Bytes> first = r.rx.lines;
    ASSERT_EQ(first.size(), 24u);

    // Back to p2, one line per call: the copies of calls 2 and 3 change.
    r.session->SetData(p2);
    r.session->Seek();
    r.rx.perCall = 1;
    r.rx.lines.resize(4);
    r.Read();
    r.Read();
    ASSERT_EQ(r.rx.lines.size(), 6u);

    // Back to p3: its previous rows are no longer under call 2.
    r.session->SetData(p3);
    r.session->Seek();
    r.rx.lines.resize(6);
    r.ReadAll();
    ASSERT_EQ(r.rx.lines.size(), 24u);
    for (size_t i = 6; i < 24; ++i) EXPECT_EQ(r.rx.lines[i], first[i]) << "line " << i;
  }
}

// A host that reads one line per call and records every position: far more
// positions than the filter keeps copies for. A return to any of them, in
// any order, reads its own lines, and costs at most a small part of the
// image read again (the rows since the checkpoint before it), never the
// whole image before it.
TEST(Resume, AnyOfManyPositionsResumesExactlyAndRereadsLittle) {
  constexpr uint32_t kHeight = 300;
  for (int mode = 0; mode < 4; ++mode) {
    const uint8_t interlace = mode % 2;
    const bool threaded = mode >= 2;
    SCOPED_TRACE(std::string(interlace ? "interlaced" : "not interlaced") + (threaded ? ", workers" : ""));
    RawImage image = RandomImage(7, kHeight, 2, 8, 31);
    Reader r(WritePng(image, {.interlace = interlace, .filter = FilterRandom(32)}), {}, threaded);
    const std::vector<PngSaveData> saved = ReadRecordingEveryPosition(r, kHeight);
    ExpectRawRows(image, r.rx.lines);

    const vspng::host::InflateStats* stats = r.file->lastInflateStats();
    ASSERT_NE(stats, nullptr);
    const uint64_t lineBytes = image.rowBytes + 1;
    std::mt19937 rng(33);
    for (int k = 0; k < 60; ++k) {
      const uint32_t y = k == 0 ? kHeight - 1 : k == 1 ? 1 : static_cast<uint32_t>(rng() % kHeight);
      const uint64_t before = stats->bytesDelivered;
      const uint32_t lines = std::min(3u, kHeight - y);
      ExpectLinesAfterReturn(r, saved[y], image, y, lines);
      // The lines themselves, and at most a tenth of the image before them.
      EXPECT_LE(stats->bytesDelivered - before, (lines + kHeight / 10) * lineBytes) << "return to line " << y;
    }
    EXPECT_EQ(r.rx.errors, 0u);
  }
}

// Returns to many positions of an image of 2 MiB of image data, with the
// decompressing stream's index of access points and without it: the same
// lines, the image's own, and with the index the returns inflate from points
// before them instead of from the start (interlaced: each pass from the
// point before its rows), far less than without it.
TEST(Resume, ReturnsStartAtAccessPointsAndReadTheSameLines) {
  constexpr uint32_t kWidth = 1000;
  constexpr uint32_t kHeight = 700;
  const RawImage image = RandomImage(kWidth, kHeight, 2, 8, 51);
  // Points 16 KiB apart at least (in practice one per engine call); with
  // workers, cursors move to them as early as the engine lets them.
  static constexpr vspng::host::InflateTuning kDense{256 * 1024, 0.25, 16 * 1024};
  static constexpr vspng::host::InflateTuning kDenseEager{0, 0.25, 16 * 1024};
  for (int mode = 0; mode < 4; ++mode) {
    const uint8_t interlace = mode % 2;
    const bool threaded = mode >= 2;
    SCOPED_TRACE(std::string(interlace ? "interlaced" : "not interlaced") + (threaded ? ", workers" : ""));
    const Bytes png = WritePng(image, {.interlace = interlace, .filter = FilterRandom(52)});
    uint64_t inflated[2] = {};
    for (int indexed = 0; indexed < 2; ++indexed) {
      SCOPED_TRACE(indexed ? "index" : "no index");
      Reader r(png, {}, threaded, indexed ? vspng::host::kInflateDefaultBudget : 0,
               indexed ? (threaded ? &kDenseEager : &kDense) : nullptr);
      const std::vector<PngSaveData> saved = ReadRecordingEveryPosition(r, kHeight);
      ExpectRawRows(image, r.rx.lines);
      const vspng::host::InflateStats* stats = r.file->lastInflateStats();
      ASSERT_NE(stats, nullptr);
      EXPECT_EQ(stats->indexPoints > 0, indexed != 0);
      const uint64_t before = stats->bytesInflated;
      std::mt19937 rng(53);
      for (int k = 0; k < 25; ++k) {
        const uint32_t y = static_cast<uint32_t>(rng() % kHeight);
        ExpectLinesAfterReturn(r, saved[y], image, y, std::min(2u, kHeight - y));
      }
      inflated[indexed] = stats->bytesInflated - before;
      EXPECT_EQ(stats->indexStarts > 0, indexed != 0);
      EXPECT_LE(stats->indexBytes, vspng::host::kInflateDefaultBudget);
      EXPECT_EQ(r.rx.errors, 0u);
    }
    EXPECT_LT(inflated[1] * 3, inflated[0])
        << "inflated for the returns: " << inflated[1] << " with the index, " << inflated[0] << " without";
  }
}

// Interlaced data that ends inside a row, read one line per call with the
// position recorded before every call: a return to any position, in any
// order, reads on exactly as the first reading did from there (the same
// lines, the one error report after the same line, then event 2), whatever
// the record kept from the readings before.
TEST(Resume, ReturnsAroundTheEndOfTheDataReadAsTheFirstReadingDid) {
  const RawImage image = RandomImage(16, 16, 2, 8, 44);
  const PngOptions options{.interlace = 1, .filter = FilterRandom(45)};
  const Bytes intact = WritePng(image, options);
  // Pass 6 rows of 16 RGB pixels, 49 bytes each, end the inflated data.
  const size_t total = FilterImage(image, options).size();
  struct Cut {
    const char* name;
    size_t keep;
  };
  for (const Cut& cut :
       {Cut{"one byte short", total - 1}, Cut{"inside row 3 of pass 6", total - 5 * 49 + 10}}) {
    SCOPED_TRACE(cut.name);
    Reader r(CutImageData(intact, cut.keep, true));
    r.rx.perCall = 1;
    struct Step {
      std::vector<Bytes> lines;
      uint32_t errors;
      bool end;
      bool operator==(const Step&) const = default;
    };
    auto step = [&r] {
      const size_t lines = r.rx.lines.size();
      const uint32_t errors = r.rx.errors;
      r.Read();
      return Step{std::vector<Bytes>(r.rx.lines.begin() + static_cast<long>(lines), r.rx.lines.end()),
                  r.rx.errors - errors, r.session->sawEnd()};
    };
    std::vector<PngSaveData> saved;
    std::vector<Step> first;
    while (first.size() < 40 && (first.empty() || !first.back().end)) {
      ASSERT_EQ(r.session->Tell(), 0);
      saved.push_back(r.session->GetData());
      first.push_back(step());
    }
    ASSERT_TRUE(first.back().end);
    uint32_t reports = 0;
    for (const Step& s : first) reports += s.errors;
    ASSERT_EQ(reports, 1u);

    std::vector<size_t> order;
    for (size_t k = saved.size(); k-- > 0;) order.push_back(k);
    std::mt19937 rng(46);
    for (int i = 0; i < 20; ++i) order.push_back(rng() % saved.size());
    for (size_t k : order) {
      r.session->SetData(saved[k]);
      ASSERT_EQ(r.session->Seek(), 0);
      for (size_t j = k; j < first.size(); ++j) {
        EXPECT_TRUE(step() == first[j])
            << "call " << j << " after a return to the position before call " << k;
      }
    }
  }
}

// Save data that the host made up never makes the filter read outside a
// table or buffer: a missing copy is no copy, a line past the end is the end.
TEST(SaveData, WordsWithNothingBehindThemAreHarmless) {
  for (uint8_t interlace : {0, 1}) {
    RawImage image = RandomImage(9, 9, 2, 8, 12);
    struct Garbage {
      uint32_t readCount, currentLine, passLine;
    };
    for (Garbage g : {Garbage{4000000000u, 3, 0}, Garbage{7, 0xFFFFFFFFu, 0}, Garbage{1, 2, 0xFFFFFFF0u},
                      Garbage{0xFFFFFFFFu, 8, 12345678u}}) {
      Reader r(WritePng(image, {.interlace = interlace, .filter = FilterAll(4)}));
      r.rx.answerLine = 1;
      r.Read();
      PngSaveData d = r.session->GetData();
      d.readCount = g.readCount;
      d.currentLine = g.currentLine;
      for (uint32_t& p : d.passLine) p = g.passLine;
      d.inflatePos = 0x7FFFFFF0u;
      r.session->SetData(d);
      r.session->Seek();
      for (int i = 0; i < 20; ++i) r.Read();
      EXPECT_LE(r.rx.lines.size(), 21u);
      if (g.currentLine >= image.height) {
        EXPECT_EQ(r.rx.lines.size(), 1u);
      }
    }
  }
}

// Read, tell, seek and close on records in every state an open left them
// in, called on the filter directly (a host layer would not make such calls).
std::vector<int32_t> gEvents;
int32_t RecordYield(int32_t event, int32_t, uintptr_t, uintptr_t) {
  gEvents.push_back(event);
  return 1;
}
uint32_t gLines = 0;
int32_t CountLine(const uint8_t*, uintptr_t, uintptr_t) {
  ++gLines;
  return 0;
}

TEST(States, ReadTellSeekCloseAreSafeInEveryState) {
  RawImage image = RandomImage(4, 4, 2, 8, 13);
  const Bytes good = WritePng(image);
  Bytes notIhdr = good;
  notIhdr[12] = 'X';  // first chunk type
  Bytes badDepth = good;
  badDepth[24] = 3;  // bit depth 3: open fails after reading IHDR
  enum { kNever, kOpenFailed, kBadLayout, kNoSection, kSectionFailed, kClosed, kStates };
  for (int state = 0; state < kStates; ++state) {
    const Bytes& png = state == kOpenFailed ? notIhdr : state == kBadLayout ? badDepth : good;
    auto file = FileStream::FromMemory(png.data(), png.size());
    HostStream* fs = file->stream();
    PngProc* p = VwAllocProc();
    ASSERT_NE(p, nullptr);
    VwLocalUp(0, nullptr, p);
    VwSetSoRtn(SO_YIELD_POINT, reinterpret_cast<VwRoutine>(&RecordYield), p);
    VwSetSoRtn(SO_DELIVER_LINE, reinterpret_cast<VwRoutine>(&CountLine), p);
    FilterFileInfo info{};
    if (state != kNever) {
      const int32_t expected = state == kOpenFailed ? -2 : state == kBadLayout ? -1 : 0;
      EXPECT_EQ(VwStreamOpen(fs, VW_PNG_FILE_TYPE, nullptr, &info, p), expected);
    }
    if (state == kBadLayout) {
      EXPECT_EQ(VwStreamSection(fs, p), -2);  // no section for it
    }
    if (state == kSectionFailed) {
      HostStream noOpen = *fs;
      noOpen.ops[VW_STREAM_OPEN] = nullptr;  // a host that cannot inflate
      EXPECT_EQ(VwStreamSection(&noOpen, p), -5);
    }
    if (state == kClosed) {
      EXPECT_EQ(VwStreamSection(fs, p), 0);
      VwStreamClose(fs, p);
    }
    gEvents.clear();
    gLines = 0;
    EXPECT_EQ(VwStreamRead(fs, p), 0);
    EXPECT_EQ(gLines, 0u) << state;
    EXPECT_EQ(gEvents, std::vector<int32_t>{VW_EVENT_END}) << state;
    EXPECT_EQ(VwStreamTell(fs, p), 1) << state;
    EXPECT_EQ(VwStreamSeek(fs, p), 0) << state;
    VwStreamClose(fs, p);
    VwStreamClose(fs, p);
    VwFreeProc(p);
  }
}

TEST(States, ReopeningARecordReadsTheNewFile) {
  RawImage a = RandomImage(5, 3, 2, 8, 14);
  RawImage b = RandomImage(2, 6, 0, 8, 15);
  const Bytes pa = WritePng(a), pb = WritePng(b);
  auto fa = FileStream::FromMemory(pa.data(), pa.size());
  auto fb = FileStream::FromMemory(pb.data(), pb.size());
  Recorder rx;
  Session s(DefaultFilter(), rx);
  ASSERT_TRUE(s.Begin());
  FilterFileInfo info{};
  ASSERT_EQ(s.Open(*fa, &info), 0);
  ASSERT_EQ(s.Section(), 0);
  s.Read();
  // A second open without a close gives the first file's blocks back.
  ASSERT_EQ(s.Open(*fb, &info), 0);
  ASSERT_EQ(s.Section(), 0);
  rx.lines.clear();
  s.Read();
  ExpectRawRows(b, rx.lines);
}

}  // namespace
