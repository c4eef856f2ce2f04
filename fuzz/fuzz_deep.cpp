// fuzz_deep - tall images read to their end, one line per read call, as a
// host that pages through a document does. An input is either a PNG file
// (bytes 1 to 3 "PNG": the regression inputs, read as they are) or the
// description of a tall image that the target makes (deep_image.h: layout,
// width and height, compression, damage and the rows' bytes, from a few
// dozen bytes), so that libFuzzer's mutations reach the lines far down an
// image of up to a million lines at a few executions per second. The first
// eight bytes of either choose the host's behaviour.
//
// Its finding beyond the sanitizers is memory that grows with the number of
// read calls or with the image height: the heap in use is taken after the
// first lines, when every buffer of the geometry and the decompressing
// stream's cursors exist, and checked every few hundred calls against an
// allowance of a few rows and a few MiB (the stream's index of access points
// apart, whose memory is a fixed budget). Under libFuzzer the target also runs
// with -malloc_limit_mb and -rss_limit_mb (scripts/fuzz, fuzz_deep.options),
// which catch what the check does not see (a single huge block, or memory
// outside the heap).
//
// Besides that it checks:
//   - no read call delivers more than one line, and no more lines arrive
//     than the header's height;
//   - after the end, returning to positions saved on the way (up to four,
//     spread over the image) gives the same lines again, when the image data
//     is whole (else an interlaced line depends on what was read before).
//
// Seeds: fuzz_make_seeds --deep (each layout PNG defines made tall, and
// images of 1 to 200,000 lines whose data ends early or is damaged) besides
// the regression inputs.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "deep_image.h"
#include "fuzz_util.h"
#include "png_facts.h"
#include "vspng_host.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VSPNG_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VSPNG_FUZZ_ASAN 1
#endif
#ifdef VSPNG_FUZZ_ASAN
// The sanitizer runtime's count of live heap bytes (declared here: not every
// compiler ships the header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

using namespace vspng::host;
using namespace vspng::fuzz::png;
using vspng::fuzz::Hash;
using vspng::fuzz::Rng;

namespace {

const FilterLibrary* g_deepLibrary = nullptr;

constexpr uint64_t kMaxRowBytes = 1ull << 20;  // larger rows: the input is passed over
constexpr uint64_t kMaxCalls = 1ull << 21;     // read calls per input at most
constexpr uint64_t kWarmUpLines = 64;          // the heap is taken after these lines
constexpr uint64_t kCheckEvery = 512;          // calls between two heap checks
constexpr uint64_t kStallCalls = 4;            // calls without a line that end the reading
constexpr uint32_t kReplayLines = 16;          // lines compared after each return
// What an interlaced image read with fewer cursors than passes may cost: its
// lines times its inflated bytes and chunks (each chunk counted as this many
// bytes: the stream's source walks the chunks again when it starts over).
constexpr uint64_t kFewCursorsWork = 1ull << 30;
constexpr uint64_t kChunkWork = 4096;

// Bytes of heap in use: the sanitizer's count of live blocks, or malloc's.
uint64_t HeapInUse() {
#ifdef VSPNG_FUZZ_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

InflateEngine DeepEngine(Rng& rng) {
  static const InflateEngine engines[] = {InflateEngine::kAuto, InflateEngine::kZlib, InflateEngine::kIsal};
  InflateEngine e = engines[rng.Below(3)];
  vspng::fuzz::PinEngine(&e);
  return e;
}

class LineCounter : public Receiver {
 public:
  uint64_t lineBytes = 0;
  uint32_t width = 0;
  uint64_t delivered = 0;  // lines delivered in all
  uint64_t lastHash = 0;
  void BitmapHeader(const SoBitmapHeader& h) override {
    lineBytes = DeliveredLineBytes(h);
    width = h.width;
  }
  void Line(const uint8_t* pixels, const uint8_t* alpha, int32_t) override {
    uint64_t h = Hash(pixels, lineBytes);
    if (alpha != nullptr) h = Hash(alpha, width, h);
    lastHash = h;
    ++delivered;
  }
};

struct SavedPosition {
  uint64_t line = 0;  // the line the position stands before
  PngSaveData data{};
  std::vector<uint64_t> hashes;  // of the kReplayLines lines after it
};

// What the decompressing stream's index of access points holds now (at most
// its budget, whatever the height or the read calls).
uint64_t IndexBytes(FileStream& file) {
  const vspng::host::InflateStats* stats = file.lastInflateStats();
  if (stats == nullptr) return 0;
  FUZZ_CHECK(stats->indexBytes <= file.inflateOptions().budget, static_cast<long long>(stats->indexBytes),
             static_cast<long long>(file.inflateOptions().budget));
  return stats->indexBytes;
}

// The heap in use without what the index holds (0 where the heap cannot
// be counted, as under valgrind).
uint64_t HeapBesidesIndex(FileStream& file) {
  const uint64_t heap = HeapInUse();
  const uint64_t index = IndexBytes(file);
  return heap > index ? heap - index : 0;
}

void RunDeep(const uint8_t* data, size_t size, Rng& rng, const Ihdr& ihdr) {
  auto file = FileStream::FromMemory(data, size);
  if (!file) return;
  InflateOptions& io = file->inflateOptions();
  io.engine = DeepEngine(rng);
  io.cursors = 1 + static_cast<int>(rng.Below(8));
  // Fewer cursors than the seven passes of an interlaced image make the
  // stream inflate again from an earlier cursor at changes of pass: a cost
  // of lines times the image data and its chunks, kept to small images so
  // that an input takes a second or so at most.
  const uint64_t restart = InflatedSizeOf(ihdr) + kChunkWork * ChunkCount(data, size);
  if (ihdr.interlace != 0 && restart * ihdr.height > kFewCursorsWork) io.cursors = std::max(io.cursors, 7);
  io.verifyAdler = rng.Percent(80);
  // The host layer's worker threads as a host gets them by default, or none.
  io.workers = rng.Percent(50) ? -1 : 0;
  // The stream's index of access points on half of the inputs (drawn from a
  // sequence of its own, as PickWorkers draws): its memory is a fixed budget,
  // taken out of what the checks below see.
  io.budget = Rng(vspng::fuzz::SeedOf(data, size) ^ 0x51ED27A1C0FFEEull).Percent(50)
                  ? vspng::host::kInflateDefaultBudget
                  : 0;

  SessionOptions so;
  so.linesPerCall = 1;
  so.installYield = rng.Percent(80);  // else the filter's stand-in: one line per call as well
  LineCounter rec;
  Session session(*g_deepLibrary, rec, so);
  if (!session.Begin()) return;
  FilterFileInfo info{};
  if (session.Open(*file, &info) != 0) return;
  if (session.Section() != 0) return;

  // Up to four positions, spread over the image, are saved on the way.
  std::vector<SavedPosition> saves;
  if (rng.Percent(60)) {
    const uint64_t n = 1 + rng.Below(4);
    for (uint64_t i = 0; i < n; ++i) saves.push_back({rng.Below(std::max<uint32_t>(ihdr.height, 1)), {}, {}});
    std::sort(saves.begin(), saves.end(),
              [](const SavedPosition& a, const SavedPosition& b) { return a.line < b.line; });
  }
  size_t nextSave = 0;

  uint64_t heapBase = 0;
  bool haveBase = false;
  const uint64_t allowance = (4ull << 20) + 16 * RowBytesBound(ihdr);
  uint64_t stalled = 0;
  for (uint64_t call = 0; call < kMaxCalls && stalled < kStallCalls; ++call) {
    while (nextSave < saves.size() && saves[nextSave].line <= rec.delivered) {
      SavedPosition& s = saves[nextSave++];
      session.Tell();
      s.line = rec.delivered;
      s.data = session.GetData();
    }
    const uint64_t before = rec.delivered;
    session.Read();
    const uint64_t got = rec.delivered - before;
    FUZZ_CHECK(got <= 1, static_cast<long long>(got), static_cast<long long>(call));
    FUZZ_CHECK(rec.delivered <= ihdr.height, static_cast<long long>(rec.delivered), ihdr.height);
    for (SavedPosition& s : saves) {
      if (got == 1 && before >= s.line && before < s.line + kReplayLines) s.hashes.push_back(rec.lastHash);
    }
    stalled = got == 0 ? stalled + 1 : 0;
    if (session.sawEnd()) break;
    if (!haveBase && rec.delivered >= kWarmUpLines) {
      heapBase = HeapBesidesIndex(*file);
      haveBase = true;
    }
    if (haveBase && call % kCheckEvery == 0) {
      const uint64_t now = HeapBesidesIndex(*file);
      if (now > heapBase + allowance)
        vspng::fuzz::Fail("heap in use grows with the read calls (bytes over the allowance, line)",
                          static_cast<long long>(now - heapBase - allowance),
                          static_cast<long long>(rec.delivered));
    }
  }
  if (haveBase) {
    const uint64_t now = HeapBesidesIndex(*file);
    if (now > heapBase + allowance)
      vspng::fuzz::Fail("heap in use grew over the image (bytes over the allowance, line)",
                        static_cast<long long>(now - heapBase - allowance),
                        static_cast<long long>(rec.delivered));
  }

  // Back to each saved position: the same lines, when they cannot depend on
  // what was read before.
  const bool replayable = ihdr.interlace == 0 || ImageDataComplete(data, size, ihdr);
  for (const SavedPosition& s : saves) {
    session.SetData(s.data);
    session.Seek();
    for (size_t i = 0; i < kReplayLines; ++i) {
      const uint64_t before = rec.delivered;
      session.Read();
      if (rec.delivered == before) break;
      if (replayable && i < s.hashes.size())
        FUZZ_CHECK(rec.lastHash == s.hashes[i], static_cast<long long>(s.line + i), 0);
    }
  }
  if (haveBase) {
    const uint64_t now = HeapBesidesIndex(*file);
    if (now > heapBase + allowance)
      vspng::fuzz::Fail("heap in use grew over the returns (bytes over the allowance, line)",
                        static_cast<long long>(now - heapBase - allowance),
                        static_cast<long long>(rec.delivered));
  }
  session.Close();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_deepLibrary = &vspng::fuzz::LoadFilter("fuzz_deep", VSPNG_FUZZ_FILTER_PATH);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rng rng(vspng::fuzz::SeedOf(data, size));
  const bool pngFile = size >= 4 && std::memcmp(data + 1, "PNG", 3) == 0;
  const vspng::test::Bytes made =
      pngFile ? vspng::test::Bytes()
              : vspng::fuzz::deep::DeepPng(vspng::fuzz::deep::DecodeTallImage(data, size));
  const uint8_t* png = pngFile ? data : made.data();
  const size_t pngSize = pngFile ? size : made.size();
  const Ihdr ihdr = ReadIhdr(png, pngSize);
  if (!ihdr.present || RowBytesBound(ihdr) > kMaxRowBytes) return 0;
  RunDeep(png, pngSize, rng, ihdr);
  return 0;
}
