// fuzz_decode - the whole path: the input is a PNG file, read from memory by
// the host layer's file stream and driven through the filter library as a
// host drives it.
//
// The filter never reads the first eight bytes of a file (the signature), so
// they choose the host's behaviour instead: the seed of a random sequence of
// host actions. Seeds that are real PNG files thus all start with the same
// behaviour, and the fuzzer varies it by changing those bytes.
//
// What a run may do, on top of reading: lines per read call (or one per call
// with no yield routine installed, or random yield answers), saving positions
// (VwStreamTell + VwGetData) and returning to them (VwSetData +
// VwStreamSeek), reading on after the end, handing the filter garbage save
// data, closing and opening the same record again, calling the read, tell and
// seek routines after a failed open or section, the inflate engine and its
// settings. Besides the sanitizers it checks:
//   - no line before the bitmap header; every delivered byte is readable
//     (lineBytes of pixels, width bytes of alpha); the alpha code matches the
//     header;
//   - a read call delivers at most the lines the host allowed;
//   - after the end was reported, a further read delivers nothing;
//   - line n delivered again (after returning to a saved position, or after
//     close and reopen) equals line n as delivered the first time, unless
//     garbage save data or random yield answers were handed over before;
//   - Decode never reports more lines than the header's height, and keeps
//     exactly linesReceived x lineBytes pixel bytes.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "png_facts.h"
#include "vspng_host.h"

using namespace vspng::host;
using vspng::fuzz::Be32;
using vspng::fuzz::Hash;
using vspng::fuzz::Rng;
using namespace vspng::fuzz::png;

namespace {

const FilterLibrary* g_library = nullptr;

// $VSPNG_FUZZ_ENGINE (zlib, isal) pins the inflate engine, so that a known
// finding of one engine does not hide everything else.
InflateEngine PickEngine(Rng& rng) {
  static const InflateEngine engines[] = {InflateEngine::kAuto, InflateEngine::kZlib, InflateEngine::kIsal};
  InflateEngine e = engines[rng.Below(3)];
  vspng::fuzz::PinEngine(&e);
  return e;
}

// Budgets per input. They keep one input at about a millisecond under the
// sanitizers: what the filter does differently for the thousandth line of an
// image it does for the hundredth too, so the lines past the budget add time
// and no coverage. Tall images read to their end, one line per call, are the
// work of fuzz_deep.
constexpr uint64_t kLineBudget = 1024;              // lines delivered per input
constexpr uint64_t kByteBudget = 1ull << 20;        // pixel and alpha bytes delivered per input
constexpr uint64_t kMaxRowBytes = 1ull << 20;       // larger rows: the input is passed over
constexpr uint64_t kMaxCalls = 96;                  // calls of a session round (reads, tells, seeks)
constexpr uint64_t kMaxCallsInterlaced = 400;       // the same for an Adam7 image
constexpr uint32_t kMaxReturnsPerInput = 16;        // returns to a saved or foreign position
constexpr uint32_t kMaxForeignReturnsPerInput = 2;  // of them, to foreign save data
constexpr uint64_t kMaxDecodeReadCalls = 256;       // read calls of a whole decode (mode A)
constexpr uint64_t kDecodeMaxPixels = 1u << 22;     // pixels of an image a whole decode takes

// The host's receiving end: checks each delivery and keeps one hash per line.
class Recorder : public Receiver {
 public:
  bool haveHeader = false;
  SoBitmapHeader header{};
  uint64_t lineBytes = 0;
  uint64_t lines = 0;     // lines delivered in all
  uint64_t bytes = 0;     // pixel bytes delivered in all
  uint64_t lastHash = 0;  // hash of the last line delivered
  int yieldMode = 0;      // 0: the session decides; 1: random answers
  Rng* rng = nullptr;
  bool overBudget() const { return lines >= kLineBudget || bytes >= kByteBudget; }

  void BitmapHeader(const SoBitmapHeader& h) override {
    FUZZ_CHECK(h.headerSize == 52, h.headerSize);
    header = h;
    haveHeader = true;
    lineBytes = DeliveredLineBytes(h);
  }
  void Line(const uint8_t* pixels, const uint8_t* alpha, int32_t alphaCode) override {
    FUZZ_CHECK(haveHeader);
    FUZZ_CHECK(pixels != nullptr);
    uint64_t h = Hash(pixels, lineBytes);
    if (alpha != nullptr) {
      FUZZ_CHECK(alphaCode == static_cast<int32_t>(header.transparencyFlags & 0xFF), alphaCode,
                 header.transparencyFlags);
      h = Hash(alpha, header.width, h);
    } else {
      FUZZ_CHECK(
          header.transparencyFlags != VW_TRANS_ALPHA_GREY && header.transparencyFlags != VW_TRANS_ALPHA_RGB,
          header.transparencyFlags);
    }
    lastHash = h;
    ++lines;
    bytes += lineBytes + (alpha ? header.width : 0);
    if (onLine) onLine(h);
  }
  int32_t Yield(int32_t event) override {
    if (overBudget()) return 1;
    if (yieldMode == 1) {
      static const int32_t answers[] = {0, 0, 0, 1, 2, -1, 8, 0x7FFFFFFF, -0x7FFFFFFF - 1};
      return answers[rng->Below(sizeof answers / sizeof answers[0])];
    }
    (void)event;
    return -1000;
  }
  std::function<void(uint64_t)> onLine;
};

// Mode A: Decode, as the tool and the tests use it, with the host's limits.
void RunDecode(const uint8_t* data, size_t size, Rng& rng) {
  auto file = FileStream::FromMemory(data, size);
  if (!file) return;
  InflateOptions& io = file->inflateOptions();
  io.engine = PickEngine(rng);
  io.cursors = 1 + static_cast<int>(rng.Below(8));
  io.verifyAdler = rng.Percent(80);
  vspng::fuzz::PickWorkers(data, size, &io);

  DecodeOptions opt;
  static const uint32_t perCall[] = {0, 0, 1, 2, 3, 7, 64};
  opt.session.linesPerCall = perCall[rng.Below(sizeof perCall / sizeof perCall[0])];
  opt.session.installYield = rng.Percent(90);
  // Decode reads to the end; its limits bound the image.
  opt.session.limits.maxWidth = 1u << 20;
  opt.session.limits.maxHeight = 1u << 16;
  opt.session.limits.maxPixels = kDecodeMaxPixels;
  opt.session.limits.maxLineBytes = kMaxRowBytes;
  opt.keepPixels = rng.Percent(50);
  opt.maxReadCalls = kMaxDecodeReadCalls;

  DecodeResult r = Decode(*g_library, *file, opt);
  if (r.headerDelivered) {
    FUZZ_CHECK(r.linesReceived <= r.linesExpected, r.linesReceived, r.linesExpected);
    FUZZ_CHECK(r.lineBytes == DeliveredLineBytes(r.header), r.lineBytes);
  } else {
    FUZZ_CHECK(r.linesReceived == 0, r.linesReceived);
  }
  if (opt.keepPixels && !r.limitExceeded) {
    FUZZ_CHECK(r.pixels.size() == r.linesReceived * r.lineBytes, r.pixels.size(), r.linesReceived);
    if (r.alphaCode != 0) FUZZ_CHECK(r.alpha.size() == r.linesReceived * r.header.width, r.alpha.size());
  }
  if (r.limitExceeded) FUZZ_CHECK(r.linesReceived == 0, r.linesReceived);
}

// Mode B: a session driven call by call.
class SessionRun {
 public:
  SessionRun(const uint8_t* data, size_t size, Rng& rng, const Ihdr& ihdr)
      : data_(data), size_(size), rng_(rng), ihdr_(ihdr) {}

  void Run() {
    file_ = FileStream::FromMemory(data_, size_);
    if (!file_) return;
    InflateOptions& io = file_->inflateOptions();
    io.engine = PickEngine(rng_);
    io.cursors = 1 + static_cast<int>(rng_.Below(8));
    static const size_t blocks[] = {64 * 1024, 64 * 1024, 4096, 333, 17};
    io.inputBlock = blocks[rng_.Below(sizeof blocks / sizeof blocks[0])];
    io.verifyAdler = rng_.Percent(80);
    vspng::fuzz::PickWorkers(data_, size_, &io);

    SessionOptions so;
    static const uint32_t perCall[] = {1, 1, 2, 3, 5, 8, 0};
    so.linesPerCall = perCall[rng_.Below(sizeof perCall / sizeof perCall[0])];
    so.installYield = rng_.Percent(85);
    rec_.rng = &rng_;
    rec_.yieldMode = (so.installYield && rng_.Percent(10)) ? 1 : 0;
    replayPossible_ = rec_.yieldMode == 0 && (ihdr_.interlace == 0 || ImageDataComplete(data_, size_, ihdr_));
    perCallLimit_ = !so.installYield ? 1 : so.linesPerCall;
    rec_.onLine = [this](uint64_t h) { OnLine(h); };

    // An Adam7 line needs rows of several passes, whose data lie apart: the
    // decompressing stream's cursors and the chunk stream's jumps between
    // IDAT chunks are met only after many calls, one line per call.
    maxCalls_ = ihdr_.interlace != 0 ? kMaxCallsInterlaced : kMaxCalls;

    Session session(*g_library, rec_, so);
    session_ = &session;
    if (!session.Begin()) return;
    unsigned reopenings = rng_.Percent(20) ? 1 + static_cast<unsigned>(rng_.Below(2)) : 0;
    for (unsigned round = 0; round <= reopenings; ++round) {
      if (!OpenAndRead()) break;
      session.Close();
      if (rng_.Percent(20)) session.Close();  // a second close releases nothing
    }
    session_ = nullptr;
  }

 private:
  struct Saved {
    PngSaveData data;
  };

  void OnLine(uint64_t h) {
    ++deliveredThisCall_;
    uint64_t n = lineNumber_++;
    if (!replayValid_) return;
    if (n < hashes_.size()) {
      if (known_[n]) FUZZ_CHECK(hashes_[n] == h, static_cast<long long>(n), 0);
      hashes_[n] = h;
      known_[n] = true;
    } else if (n == hashes_.size()) {
      hashes_.push_back(h);
      known_.push_back(true);
    } else {
      // A jump past lines never seen (only after save data from elsewhere).
      replayValid_ = false;
    }
  }

  // Calls that must be safe whatever state the record is in.
  void PokeAnyState() {
    unsigned n = static_cast<unsigned>(rng_.Below(4));
    for (unsigned i = 0; i < n; ++i) {
      switch (rng_.Below(5)) {
        case 0: session_->Read(); break;
        case 1: session_->Tell(); break;
        case 2: session_->Seek(); break;
        case 3: (void)session_->GetData(); break;
        case 4:
          if (++returns_ > kMaxReturns || ++foreignReturns_ > kMaxForeignReturns) break;
          session_->SetData(GarbageSave());
          session_->Seek();
          break;
      }
    }
  }

  PngSaveData GarbageSave() {
    PngSaveData d{};
    if (!saves_.empty() && rng_.Percent(50)) {
      d = saves_[rng_.Below(saves_.size())].data;
      uint32_t* words = reinterpret_cast<uint32_t*>(&d);
      int k = static_cast<int>(rng_.Below(10));
      switch (rng_.Below(4)) {
        case 0: words[k] = static_cast<uint32_t>(rng_.Next()); break;
        case 1: words[k] += 1; break;
        case 2: words[k] = 0xFFFFFFFFu - static_cast<uint32_t>(rng_.Below(3)); break;
        case 3: words[k] = 0x80000000u >> rng_.Below(32); break;
      }
    } else {
      uint32_t* words = reinterpret_cast<uint32_t*>(&d);
      for (int k = 0; k < 10; ++k) words[k] = static_cast<uint32_t>(rng_.Next() >> rng_.Below(33));
    }
    return d;
  }

  // One open..read sequence; false when the run should stop.
  bool OpenAndRead() {
    FilterFileInfo info{};
    int32_t st = session_->Open(*file_, &info);
    lineNumber_ = 0;
    saves_.clear();
    replayValid_ = replayPossible_;
    ended_ = false;
    if (st != 0) {
      if (rng_.Percent(50)) PokeAnyState();
      return rng_.Percent(50);
    }
    st = session_->Section();
    if (st != 0) {
      PokeAnyState();
      return rng_.Percent(50);
    }
    for (uint64_t call = 0; call < maxCalls_ && !rec_.overBudget(); ++call) {
      uint64_t op = rng_.Below(100);
      if (op < 70) {
        DoRead();
      } else if (op < 82) {
        session_->Tell();
        if (saves_.size() < 64) saves_.push_back({session_->GetData()});
      } else if (op < 92) {
        if (saves_.empty() || ++returns_ > kMaxReturns) continue;
        const Saved& s = saves_[rng_.Below(saves_.size())];
        session_->SetData(s.data);
        session_->Seek();
        lineNumber_ = s.data.currentLine;
        ended_ = false;
      } else if (op < 95) {
        if (++returns_ > kMaxReturns || ++foreignReturns_ > kMaxForeignReturns) continue;
        session_->SetData(GarbageSave());
        if (rng_.Percent(90)) session_->Seek();
        replayValid_ = false;
        ended_ = false;
      } else if (op < 97) {
        (void)session_->GetData();
      } else {
        // Read to the end of the image, then a few more calls.
        for (uint64_t k = 0; k < maxCalls_ && !ended_ && !rec_.overBudget(); ++k) DoRead();
      }
    }
    return true;
  }

  void DoRead() {
    deliveredThisCall_ = 0;
    bool endedBefore = ended_;
    session_->Read();
    // A call that delivers nothing may still have assembled a line (from
    // rows the data ran short of): it counts against the budget as one.
    if (deliveredThisCall_ == 0 && rec_.haveHeader) rec_.bytes += rec_.lineBytes;
    if (perCallLimit_ != 0 && rec_.yieldMode == 0 && !rec_.overBudget())
      FUZZ_CHECK(deliveredThisCall_ <= perCallLimit_, static_cast<long long>(deliveredThisCall_),
                 perCallLimit_);
    if (endedBefore && replayValid_)
      FUZZ_CHECK(deliveredThisCall_ == 0, static_cast<long long>(deliveredThisCall_));
    if (session_->sawEnd()) ended_ = true;
  }

  const uint8_t* data_;
  size_t size_;
  Rng& rng_;
  Ihdr ihdr_;
  std::unique_ptr<FileStream> file_;
  Recorder rec_;
  Session* session_ = nullptr;
  std::vector<Saved> saves_;
  std::vector<uint64_t> hashes_;
  std::vector<bool> known_;
  uint64_t lineNumber_ = 0;
  uint64_t deliveredThisCall_ = 0;
  uint64_t maxCalls_ = 0;
  // Returns to a position per input: each may make the filter read the rows
  // before it again (when no copy of that position exists), so they are
  // bounded to keep an input's time bounded.
  static constexpr uint32_t kMaxReturns = kMaxReturnsPerInput;
  // Of them, returns to foreign save data: a line number far down a tall
  // image makes the filter read every row before it, so these are few.
  static constexpr uint32_t kMaxForeignReturns = kMaxForeignReturnsPerInput;
  uint32_t foreignReturns_ = 0;
  uint32_t returns_ = 0;
  uint32_t perCallLimit_ = 0;
  bool replayPossible_ = false;
  bool replayValid_ = false;
  bool ended_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_library = &vspng::fuzz::LoadFilter("fuzz_decode", VSPNG_FUZZ_FILTER_PATH);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rng rng(vspng::fuzz::SeedOf(data, size));
  Ihdr ihdr = ReadIhdr(data, size);
  // Rows this long make a legitimate image too large to fuzz in memory. A
  // header whose inflated size reaches 2^31 is run: the open must refuse it
  // before anything is allocated.
  uint64_t row = RowBytesBound(ihdr);
  bool refusedAtOpen = InflatedSizeOf(ihdr) >= (1ull << 31);
  if (row > kMaxRowBytes && !refusedAtOpen) return 0;
  if (rng.Percent(25)) {
    RunDecode(data, size, rng);
  } else {
    SessionRun(data, size, rng, ihdr).Run();
  }
  return 0;
}
