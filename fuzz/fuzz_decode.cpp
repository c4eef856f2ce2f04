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
#include "vspng_host.h"

using namespace vspng::host;
using vspng::fuzz::Be32;
using vspng::fuzz::Hash;
using vspng::fuzz::Rng;

namespace {

const FilterLibrary* g_library = nullptr;

// $VSPNG_FUZZ_ENGINE (zlib, isal) pins the inflate engine, so that a known
// finding of one engine does not hide everything else.
InflateEngine PickEngine(Rng& rng) {
  static const InflateEngine engines[] = {InflateEngine::kAuto, InflateEngine::kZlib, InflateEngine::kIsal};
  InflateEngine e = engines[rng.Below(3)];
  if (const char* pin = std::getenv("VSPNG_FUZZ_ENGINE")) {
    if (std::strcmp(pin, "zlib") == 0) e = InflateEngine::kZlib;
    if (std::strcmp(pin, "isal") == 0) e = InflateEngine::kIsal;
  }
  return e;
}

constexpr uint64_t kLineBudget = 1u << 15;          // lines delivered per input
constexpr uint64_t kByteBudget = 32ull << 20;       // pixel bytes delivered per input
constexpr uint64_t kMaxRowBytes = 1ull << 20;       // larger rows: the input is passed over
constexpr uint64_t kRowCopyBudget = 32ull << 20;    // bytes of row copies the filter may keep

// The IHDR fields as the filter takes them: bytes 16 to 28 when the first
// chunk header says IHDR, 13 (missing bytes read as 0).
struct Ihdr {
  bool present = false;
  uint32_t width = 0, height = 0;
  uint8_t depth = 0, colour = 0, interlace = 0;
};

Ihdr ReadIhdr(const uint8_t* data, size_t size) {
  Ihdr h;
  if (size < 16 || Be32(data + 8) != 13 || Be32(data + 12) != 0x49484452u) return h;
  uint8_t b[13] = {};
  std::memcpy(b, data + 16, std::min<size_t>(13, size - 16));
  h.present = true;
  h.width = Be32(b);
  h.height = Be32(b + 4);
  h.depth = b[8];
  h.colour = b[9];
  h.interlace = b[12];
  return h;
}

// Samples per pixel: 3 for RGB (colour types 2 and 6), else 1; plus alpha.
uint64_t SamplesOf(uint8_t colour) {
  uint64_t samples = (colour & 3) == 2 ? 3 : 1;
  if (colour & 4) samples += 1;
  return samples;
}

uint64_t RowBytesBound(const Ihdr& h) {
  uint64_t bits = SamplesOf(h.colour) * (h.depth ? h.depth : 1);
  if (bits > 64) bits = 64;
  return (static_cast<uint64_t>(h.width) * bits + 7) / 8;
}

// Bytes of the inflated image data the IHDR calls for (all passes of an
// interlaced image, filter-type bytes included).
uint64_t InflatedSizeOf(const Ihdr& h) {
  const uint64_t bits = std::min<uint64_t>(64, SamplesOf(h.colour) * h.depth);
  auto rows = [bits](uint64_t w, uint64_t n) -> uint64_t {
    if (w == 0 || n == 0) return 0;
    const uint64_t row = (w * bits + 7) / 8 + 1;  // below 2^36
    return n > (1ull << 60) / row ? (1ull << 60) : n * row;  // saturated: seven passes still fit
  };
  if (h.interlace == 0) return rows(h.width, h.height);
  static const uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
  static const uint32_t y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  uint64_t total = 0;
  for (int p = 0; p < 7; ++p) {
    uint64_t w = h.width > x0[p] ? (h.width - x0[p] + dx[p] - 1) / dx[p] : 0;
    uint64_t n = h.height > y0[p] ? (h.height - y0[p] + dy[p] - 1) / dy[p] : 0;
    total += rows(w, n);
  }
  return total;
}

// True when the joined IDAT payloads inflate (zlib) to at least the size the
// IHDR calls for. An interlaced image whose data ends early gets rows that
// came back short delivered as they stand, with whatever the row buffer held
// before, so its lines depend on what was read before them.
bool ImageDataComplete(const uint8_t* data, size_t size, const Ihdr& h) {
  uint64_t need = InflatedSizeOf(h);
  if (need == 0 || need > (64u << 20)) return false;
  std::vector<uint8_t> joined;
  size_t pos = 8;
  bool inIdat = false;
  while (pos + 8 <= size) {
    uint32_t length = Be32(data + pos);
    uint32_t type = Be32(data + pos + 4);
    if (type == 0x49444154u) {
      inIdat = true;
      size_t avail = std::min<size_t>(length, size - pos - 8);
      joined.insert(joined.end(), data + pos + 8, data + pos + 8 + avail);
      if (avail < length) break;
    } else if (inIdat || type == 0x49454E44u || length >= 0x7FFFFFFCu) {
      break;
    }
    pos += 12 + static_cast<size_t>(length);
  }
  std::vector<uint8_t> out(static_cast<size_t>(need));
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = joined.data();
  z.avail_in = static_cast<uInt>(joined.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int r = Z_OK;
  while (r == Z_OK && z.avail_out > 0) r = inflate(&z, Z_NO_FLUSH);
  bool complete = z.avail_out == 0;
  inflateEnd(&z);
  return complete;
}

// The host's receiving end: checks each delivery and keeps one hash per line.
class Recorder : public Receiver {
 public:
  bool haveHeader = false;
  SoBitmapHeader header{};
  uint64_t lineBytes = 0;
  uint64_t lines = 0;          // lines delivered in all
  uint64_t bytes = 0;          // pixel bytes delivered in all
  uint64_t lastHash = 0;       // hash of the last line delivered
  int yieldMode = 0;           // 0: the session decides; 1: random answers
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
      FUZZ_CHECK(header.transparencyFlags != VW_TRANS_ALPHA_GREY &&
                     header.transparencyFlags != VW_TRANS_ALPHA_RGB,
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

  DecodeOptions opt;
  static const uint32_t perCall[] = {0, 0, 1, 2, 3, 7, 64};
  opt.session.linesPerCall = perCall[rng.Below(sizeof perCall / sizeof perCall[0])];
  opt.session.installYield = rng.Percent(90);
  opt.session.limits.maxWidth = 1u << 20;
  opt.session.limits.maxHeight = 1u << 16;
  opt.session.limits.maxPixels = 1ull << 24;
  opt.session.limits.maxLineBytes = 1ull << 20;
  opt.keepPixels = rng.Percent(50);
  opt.maxReadCalls = 4096;

  DecodeResult r = Decode(*g_library, *file, opt);
  if (r.headerDelivered) {
    FUZZ_CHECK(r.linesReceived <= r.linesExpected, r.linesReceived, r.linesExpected);
    FUZZ_CHECK(r.lineBytes == DeliveredLineBytes(r.header), r.lineBytes);
  } else {
    FUZZ_CHECK(r.linesReceived == 0, r.linesReceived);
  }
  if (opt.keepPixels && !r.limitExceeded) {
    FUZZ_CHECK(r.pixels.size() == r.linesReceived * r.lineBytes, r.pixels.size(), r.linesReceived);
    if (r.alphaCode != 0)
      FUZZ_CHECK(r.alpha.size() == r.linesReceived * r.header.width, r.alpha.size());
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

    SessionOptions so;
    static const uint32_t perCall[] = {1, 1, 2, 3, 5, 8, 0};
    so.linesPerCall = perCall[rng_.Below(sizeof perCall / sizeof perCall[0])];
    so.installYield = rng_.Percent(85);
    rec_.rng = &rng_;
    rec_.yieldMode = (so.installYield && rng_.Percent(10)) ? 1 : 0;
    replayPossible_ = rec_.yieldMode == 0 &&
                      (ihdr_.interlace == 0 || ImageDataComplete(data_, size_, ihdr_));
    perCallLimit_ = !so.installYield ? 1 : so.linesPerCall;
    rec_.onLine = [this](uint64_t h) { OnLine(h); };

    // Row copies grow by about two rows per read call; keep them bounded.
    uint64_t row = RowBytesBound(ihdr_);
    maxCalls_ = std::max<uint64_t>(4, std::min<uint64_t>(400, kRowCopyBudget / (2 * row + 64)));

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
          if (++returns_ > kMaxReturns) break;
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
        if (++returns_ > kMaxReturns) continue;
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
  static constexpr uint32_t kMaxReturns = 16;
  uint32_t returns_ = 0;
  uint32_t perCallLimit_ = 0;
  bool replayPossible_ = false;
  bool replayValid_ = false;
  bool ended_ = false;
};

std::string FilterPath() {
  if (const char* env = std::getenv("VSPNG_FILTER")) return env;
  return VSPNG_FUZZ_FILTER_PATH;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string error;
  static std::unique_ptr<FilterLibrary> library = FilterLibrary::Load(FilterPath(), &error);
  if (!library) {
    std::fprintf(stderr, "fuzz_decode: %s\n", error.c_str());
    std::abort();
  }
  g_library = library.get();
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
