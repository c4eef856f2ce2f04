// mock_host.h - a scripted host for the filter's unit tests.
//
//  * Stream: a HostStream over a byte vector, with a log of every operation
//    and faults that can be injected per operation.
//  * Opener: the open operation (slot 6) of a Stream; records what the filter
//    passes (the stream it was called on, where the result goes, kind, the six
//    parameter words, flag) and hands back a stub stream or a failure. The
//    stub can hold the inflated IDAT data, read once through the chunk stream,
//    so that the read loop can run.
//  * HostRecorder: the host routines (5, 18, 20, 26 to 30, 109 to 112); every
//    call is recorded with its arguments and the user words it carried.
//  * Png builders: short names for the support writer's chunk helpers.
//  * Harness: one state record driven through alloc, local-up, routines, user
//    words, open, section and close.
// The program links the support's recording allocator (allocator_replacement.h):
// the mock's own bookkeeping inside a host routine or stream operation is
// kept out of its recordings.
#ifndef VSPNG_TESTS_MOCK_HOST_H
#define VSPNG_TESTS_MOCK_HOST_H

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "allocator_replacement.h"
#include "png_writer.h"
#include "vspng.h"

namespace mock {

constexpr uintptr_t kUser1 = static_cast<uintptr_t>(0x1234567890ABCDEFull);
constexpr uintptr_t kUser2 = static_cast<uintptr_t>(0xFEDCBA9876543210ull);

// One counter orders stream operations and host calls against each other.
inline uint64_t g_sequence = 0;

// ---------------------------------------------------------------------------
// PNG bytes: the test support's writer (png_writer.h).

using vspng::test::Bytes;
using vspng::test::Concat;
using vspng::test::IhdrData;

inline Bytes Be32(uint32_t value) {
  Bytes v;
  vspng::test::PutBe32(v, value);
  return v;
}
inline Bytes Chunk(const char* type, const Bytes& data, bool badCrc = false) {
  return vspng::test::ChunkBytes(type, data, badCrc);
}
// A chunk whose header claims `length` data bytes while `data` follows.
inline Bytes RawChunk(uint32_t length, const char* type, const Bytes& data) {
  return vspng::test::RawChunk(length, type, data);
}
inline Bytes Ihdr(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType,
                  uint8_t interlace = 0) {
  return vspng::test::IhdrChunk(width, height, bitDepth, colourType, interlace);
}
inline Bytes Iend() { return vspng::test::IendChunk(); }
inline Bytes Signature() { return vspng::test::SignatureBytes(); }
// Signature followed by the chunks.
inline Bytes Png(std::initializer_list<Bytes> chunks) { return vspng::test::AssemblePng(chunks); }
// zlib data of `raw` (what the IDAT payloads of a file carry, joined).
inline Bytes Deflate(const Bytes& raw) { return vspng::test::ZlibCompress(raw, 9); }

// ---------------------------------------------------------------------------
// PNG arithmetic from the format's definitions, in 64 bits, to check against.

namespace ref {

// Adam7: first column and row of each pass and the steps between them.
constexpr uint32_t kX0[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint32_t kY0[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr uint32_t kDx[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr uint32_t kDy[7] = {8, 8, 8, 4, 4, 2, 2};

// Positions start, start + step, ... below size.
inline uint64_t Positions(uint64_t size, uint64_t start, uint64_t step) {
  return size > start ? (size - start + step - 1) / step : 0;
}
inline uint64_t SamplesPerPixel(uint8_t colourType) {
  switch (colourType) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}
inline uint64_t BitsPerPixel(uint8_t bitDepth, uint8_t colourType) {
  return bitDepth * SamplesPerPixel(colourType);
}
inline uint64_t RowBytes(uint64_t bitsPerPixel, uint64_t pixels) { return (bitsPerPixel * pixels + 7) / 8; }
inline uint64_t PassPixels(int pass, uint64_t width) { return Positions(width, kX0[pass], kDx[pass]); }
inline uint64_t PassRows(int pass, uint64_t height) { return Positions(height, kY0[pass], kDy[pass]); }
// Bytes of the inflated data: every row with its filter-type byte, every pass.
inline uint64_t InflatedSize(uint64_t width, uint64_t height, uint8_t bitDepth, uint8_t colourType,
                             bool interlaced) {
  const uint64_t bpp = BitsPerPixel(bitDepth, colourType);
  if (!interlaced) return height * (RowBytes(bpp, width) + 1);
  uint64_t total = 0;
  for (int p = 0; p < 7; ++p) {
    const uint64_t pixels = PassPixels(p, width), rows = PassRows(p, height);
    if (pixels != 0 && rows != 0) total += rows * (RowBytes(bpp, pixels) + 1);
  }
  return total;
}

}  // namespace ref

// ---------------------------------------------------------------------------
// Streams.

enum class Op { kClose, kRead, kSeek, kTell, kOpen };

struct OpRecord {
  uint64_t seq;
  Op op;
  int32_t a;  // read: count; seek: mode; open: kind
  int32_t b;  // seek: offset
  int32_t result;
  int64_t posBefore;
  int64_t posAfter;
  int32_t got;  // read: bytes delivered
};

// An injected fault: the nth operation of a kind (0-based, counted over the
// stream's life; -1: every one) returns `result`. With `perform` the operation
// still takes effect (a read that delivers and then reports an error).
// For seeks, `mode` (-1: any) narrows which seeks are counted.
struct Fault {
  Op op;
  int nth;
  int32_t result;
  bool perform = false;
  int32_t mode = -1;
};

// Stops a filter that loops without end: past this many operations every
// operation fails.
constexpr size_t kRunawayOps = 200000;

struct Stream;
int32_t StreamCloseOp(HostStream* s);
int32_t StreamReadOp(HostStream* s, uint8_t* buf, int32_t count, int32_t* got);
int32_t StreamSeekOp(HostStream* s, int32_t mode, int32_t offset);
int32_t StreamTellOp(HostStream* s, int32_t* pos);
int32_t StreamOpenOp(HostStream* s, HostStream** out, int32_t kind, const uintptr_t* params, int32_t flag);

// Slots that the filter must never call on a host stream; each counts.
inline int g_unusedSlotCalls = 0;
template <int N>
int32_t UnusedSlot(HostStream*) {
  ++g_unusedSlotCalls;
  return -1;
}
inline VwRoutine UnusedSlotAddress(int slot) {
  switch (slot) {
    case 2: return reinterpret_cast<VwRoutine>(&UnusedSlot<2>);
    case 5: return reinterpret_cast<VwRoutine>(&UnusedSlot<5>);
    case 7: return reinterpret_cast<VwRoutine>(&UnusedSlot<7>);
    case 8: return reinterpret_cast<VwRoutine>(&UnusedSlot<8>);
    case 9: return reinterpret_cast<VwRoutine>(&UnusedSlot<9>);
    case 10: return reinterpret_cast<VwRoutine>(&UnusedSlot<10>);
    default: return reinterpret_cast<VwRoutine>(&UnusedSlot<11>);
  }
}

struct Stream {
  HostStream hs;  // must stay first: the filter sees only this
  Bytes data;
  int64_t pos = 0;
  std::vector<OpRecord> log;
  std::vector<Fault> faults;
  int closes = 0;
  bool runaway = false;

  explicit Stream(Bytes bytes = {}) : data(std::move(bytes)) {
    for (int i = 0; i < 12; ++i) hs.ops[i] = UnusedSlotAddress(i);
    hs.ops[VW_STREAM_CLOSE] = reinterpret_cast<VwRoutine>(&StreamCloseOp);
    hs.ops[VW_STREAM_READ] = reinterpret_cast<VwRoutine>(&StreamReadOp);
    hs.ops[VW_STREAM_SEEK] = reinterpret_cast<VwRoutine>(&StreamSeekOp);
    hs.ops[VW_STREAM_TELL] = reinterpret_cast<VwRoutine>(&StreamTellOp);
    hs.ops[VW_STREAM_OPEN] = reinterpret_cast<VwRoutine>(&StreamOpenOp);
    log.reserve(4096);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  HostStream* host() { return &hs; }
  void ClearLog() { log.clear(); }
  size_t Count(Op op) const {
    size_t n = 0;
    for (const OpRecord& r : log) n += r.op == op;
    return n;
  }
  // Reads of exactly `count` bytes in the log.
  size_t CountReads(int32_t count) const {
    size_t n = 0;
    for (const OpRecord& r : log) n += r.op == Op::kRead && r.a == count;
    return n;
  }

  // Fault lookup for an operation about to run; counts it.
  bool Faulted(Op op, int32_t mode, int32_t* result, bool* perform) {
    for (Fault& f : faults) {
      if (f.op != op || (f.mode >= 0 && f.mode != mode)) continue;
      size_t seen = 0;
      for (const OpRecord& r : log)
        if (r.op == op && (f.mode < 0 || r.a == f.mode)) ++seen;
      if (f.nth < 0 || static_cast<size_t>(f.nth) == seen) {
        *result = f.result;
        *perform = f.perform;
        return true;
      }
    }
    if (log.size() >= kRunawayOps) {
      runaway = true;
      *result = -77;
      *perform = false;
      return true;
    }
    return false;
  }
  void Log(Op op, int32_t a, int32_t b, int32_t result, int64_t before, int32_t got) {
    vspng::test::heap::Pause pause;
    log.push_back(OpRecord{++g_sequence, op, a, b, result, before, pos, got});
  }
};

inline Stream* AsMock(HostStream* s) { return reinterpret_cast<Stream*>(s); }

inline int32_t StreamCloseOp(HostStream* s) {
  Stream* m = AsMock(s);
  ++m->closes;
  m->Log(Op::kClose, 0, 0, 0, m->pos, 0);
  return 0;
}

inline int32_t StreamReadOp(HostStream* s, uint8_t* buf, int32_t count, int32_t* got) {
  Stream* m = AsMock(s);
  int64_t before = m->pos;
  int32_t result = 0;
  bool perform = true;
  bool faulted = m->Faulted(Op::kRead, -1, &result, &perform);
  int32_t n = 0;
  if (!faulted || perform) {
    int64_t avail = static_cast<int64_t>(m->data.size()) - m->pos;
    if (avail < 0) avail = 0;
    int64_t want = count > 0 ? count : 0;
    n = static_cast<int32_t>(std::min(want, avail));
    if (n > 0) std::memcpy(buf, m->data.data() + m->pos, static_cast<size_t>(n));
    m->pos += n;
  }
  *got = n;
  m->Log(Op::kRead, count, 0, result, before, n);
  return result;
}

inline int32_t StreamSeekOp(HostStream* s, int32_t mode, int32_t offset) {
  Stream* m = AsMock(s);
  int64_t before = m->pos;
  int32_t result = 0;
  bool perform = true;
  bool faulted = m->Faulted(Op::kSeek, mode, &result, &perform);
  if (!faulted || perform) {
    int64_t target = mode == 0 ? offset : mode == 1 ? m->pos + offset : -1;
    if (target < 0) {
      if (!faulted) result = -1;
    } else {
      m->pos = target;
    }
  }
  m->Log(Op::kSeek, mode, offset, result, before, 0);
  return result;
}

inline int32_t StreamTellOp(HostStream* s, int32_t* pos) {
  Stream* m = AsMock(s);
  int32_t result = 0;
  bool perform = true;
  bool faulted = m->Faulted(Op::kTell, -1, &result, &perform);
  if (!faulted || perform) *pos = static_cast<int32_t>(m->pos);
  m->Log(Op::kTell, 0, 0, result, m->pos, 0);
  return result;
}

// ---------------------------------------------------------------------------
// The open operation (slot 6), as the host's file stream provides it.

struct OpenCall {
  uint64_t seq;
  HostStream* self;  // the stream whose slot 6 was called
  HostStream** out;
  int32_t kind;
  uintptr_t params[6];
  int32_t flag;
};

struct Opener {
  std::vector<OpenCall> calls;
  int32_t result = 0;      // what the open returns
  bool inflate = false;    // fill the stub with the inflated chunk stream data
  int32_t readResult = 0;  // last result of the chunk stream read while inflating
  Stream stub;             // the stream handed back
  Opener() { calls.reserve(16); }
};

inline Opener* g_opener = nullptr;

inline int32_t StreamOpenOp(HostStream* s, HostStream** out, int32_t kind, const uintptr_t* params,
                            int32_t flag) {
  vspng::test::heap::Pause pause;
  Opener* o = g_opener;
  if (o == nullptr) return -1;
  OpenCall c{++g_sequence, s, out, kind, {}, flag};
  for (int i = 0; i < 6; ++i) c.params[i] = params[i];
  o->calls.push_back(c);
  if (o->result != 0) return o->result;
  if (o->inflate) {
    // Read the joined payloads through the stream named in the parameters.
    HostStream* source = reinterpret_cast<HostStream*>(params[0]);
    Bytes compressed;
    uint8_t buf[1000];
    for (int i = 0; i < 100000; ++i) {
      int32_t got = 0;
      o->readResult = HostStreamCallRead(source, buf, sizeof buf, &got);
      compressed.insert(compressed.end(), buf, buf + std::max(got, 0));
      if (o->readResult != 0 || got == 0) break;
    }
    z_stream z{};
    inflateInit(&z);
    Bytes raw(1 << 16);
    z.next_in = compressed.data();
    z.avail_in = static_cast<uInt>(compressed.size());
    size_t have = 0;
    for (;;) {
      if (have == raw.size()) raw.resize(raw.size() * 2);
      z.next_out = raw.data() + have;
      z.avail_out = static_cast<uInt>(raw.size() - have);
      int rc = inflate(&z, Z_NO_FLUSH);
      have = raw.size() - z.avail_out;
      if (rc != Z_OK) break;
    }
    inflateEnd(&z);
    raw.resize(have);
    o->stub.data = raw;
    o->stub.pos = 0;
  }
  *out = o->stub.host();
  return 0;
}

// ---------------------------------------------------------------------------
// Host routines.

struct HostCall {
  uint64_t seq;
  int number;
  int32_t a, b, c;
  uintptr_t u1, u2;
  SoBitmapHeader header;  // routine 26: a copy of the record
  const void* pointer;    // routine 26: its address
};

struct HostRecorder {
  std::vector<HostCall> calls;
  // Answer of SoYieldPoint to event 8 (a line) and event 2 (no more lines).
  int32_t yieldLine = 0;
  int32_t yieldEnd = 1;
  int endZeros = 0;           // event 2 is first answered with 0 this many times (the filter asks again)
  std::vector<Bytes> lines;   // pixels of each delivered line
  std::vector<Bytes> alphas;  // alpha bytes of each line of routine 109
  SoBitmapHeader lastHeader{};

  HostRecorder() { calls.reserve(4096); }
  void Record(int number, int32_t a, int32_t b, int32_t c, uintptr_t u1, uintptr_t u2,
              const SoBitmapHeader* header = nullptr) {
    vspng::test::heap::Pause pause;
    HostCall call{++g_sequence, number, a, b, c, u1, u2, {}, header};
    if (header != nullptr) call.header = *header;
    calls.push_back(call);
  }
  std::vector<int> Numbers() const {
    std::vector<int> v;
    for (const HostCall& c : calls) v.push_back(c.number);
    return v;
  }
  std::vector<HostCall> Of(int number) const {
    std::vector<HostCall> v;
    for (const HostCall& c : calls)
      if (c.number == number) v.push_back(c);
    return v;
  }
  size_t LineBytes() const {
    return (static_cast<size_t>(lastHeader.width) * lastHeader.bitsPerPixel + 7) / 8;
  }
};

inline HostRecorder* g_host = nullptr;

inline int32_t HostYield(int32_t event, int32_t zero, uintptr_t u1, uintptr_t u2) {
  if (g_host == nullptr) return 1;
  g_host->Record(SO_YIELD_POINT, event, zero, 0, u1, u2);
  if (event == VW_EVENT_LINE) return g_host->yieldLine;
  if (g_host->endZeros > 0) {
    --g_host->endZeros;
    return 0;
  }
  return g_host->yieldEnd;
}
inline int32_t HostBeginSection(int32_t kind, int32_t a, int32_t b, uintptr_t u1, uintptr_t u2) {
  if (g_host) g_host->Record(SO_BEGIN_SECTION, kind, a, b, u1, u2);
  return 0;
}
inline int32_t HostReportError(int32_t code, uintptr_t u1, uintptr_t u2) {
  if (g_host) g_host->Record(SO_REPORT_ERROR, code, 0, 0, u1, u2);
  return 0;
}
inline int32_t HostBitmapHeader(const SoBitmapHeader* h, uintptr_t u1, uintptr_t u2) {
  if (g_host) {
    g_host->Record(SO_DELIVER_BITMAP_HEADER, 0, 0, 0, u1, u2, h);
    g_host->lastHeader = *h;
  }
  return 0;
}
inline int32_t HostBeginPalette(uintptr_t u1, uintptr_t u2) {
  if (g_host) g_host->Record(SO_BEGIN_PALETTE, 0, 0, 0, u1, u2);
  return 0;
}
inline int32_t HostPaletteEntry(int32_t r, int32_t g, int32_t b, uintptr_t u1, uintptr_t u2) {
  if (g_host) g_host->Record(SO_DELIVER_PALETTE_ENTRY, r, g, b, u1, u2);
  return 0;
}
inline int32_t HostEndPalette(uintptr_t u1, uintptr_t u2) {
  if (g_host) g_host->Record(SO_END_PALETTE, 0, 0, 0, u1, u2);
  return 0;
}
inline int32_t HostLine(const uint8_t* pixels, uintptr_t u1, uintptr_t u2) {
  if (g_host) {
    g_host->Record(SO_DELIVER_LINE, 0, 0, 0, u1, u2);
    vspng::test::heap::Pause pause;
    g_host->lines.emplace_back(pixels, pixels + g_host->LineBytes());
  }
  return 0;
}
inline int32_t HostLineAlpha(const uint8_t* pixels, const uint8_t* alpha, int32_t code, uintptr_t u1,
                             uintptr_t u2) {
  if (g_host) {
    g_host->Record(SO_DELIVER_LINE_ALPHA, code, 0, 0, u1, u2);
    vspng::test::heap::Pause pause;
    g_host->lines.emplace_back(pixels, pixels + g_host->LineBytes());
    g_host->alphas.emplace_back(alpha, alpha + g_host->lastHeader.width);
  }
  return 0;
}
inline int32_t HostBeginTransparency(uintptr_t u1, uintptr_t u2) {
  if (g_host) g_host->Record(SO_BEGIN_TRANSPARENCY, 0, 0, 0, u1, u2);
  return 0;
}
inline int32_t HostTransparencyEntry(int32_t a, int32_t b, int32_t c, uintptr_t u1, uintptr_t u2) {
  if (g_host) g_host->Record(SO_DELIVER_TRANSPARENCY_ENTRY, a, b, c, u1, u2);
  return 0;
}
inline int32_t HostEndTransparency(uintptr_t u1, uintptr_t u2) {
  if (g_host) g_host->Record(SO_END_TRANSPARENCY, 0, 0, 0, u1, u2);
  return 0;
}

// The recording routine of a host routine number; null for other numbers.
inline VwRoutine HostRoutineFor(int number) {
  switch (number) {
    case SO_YIELD_POINT: return reinterpret_cast<VwRoutine>(&HostYield);
    case SO_BEGIN_SECTION: return reinterpret_cast<VwRoutine>(&HostBeginSection);
    case SO_REPORT_ERROR: return reinterpret_cast<VwRoutine>(&HostReportError);
    case SO_DELIVER_BITMAP_HEADER: return reinterpret_cast<VwRoutine>(&HostBitmapHeader);
    case SO_BEGIN_PALETTE: return reinterpret_cast<VwRoutine>(&HostBeginPalette);
    case SO_DELIVER_PALETTE_ENTRY: return reinterpret_cast<VwRoutine>(&HostPaletteEntry);
    case SO_END_PALETTE: return reinterpret_cast<VwRoutine>(&HostEndPalette);
    case SO_DELIVER_LINE: return reinterpret_cast<VwRoutine>(&HostLine);
    case SO_DELIVER_LINE_ALPHA: return reinterpret_cast<VwRoutine>(&HostLineAlpha);
    case SO_BEGIN_TRANSPARENCY: return reinterpret_cast<VwRoutine>(&HostBeginTransparency);
    case SO_DELIVER_TRANSPARENCY_ENTRY: return reinterpret_cast<VwRoutine>(&HostTransparencyEntry);
    case SO_END_TRANSPARENCY: return reinterpret_cast<VwRoutine>(&HostEndTransparency);
    default: return nullptr;
  }
}
inline const std::vector<int>& AllHostRoutineNumbers() {
  static const std::vector<int> numbers = {5, 18, 20, 26, 27, 28, 29, 30, 109, 110, 111, 112};
  return numbers;
}

// ---------------------------------------------------------------------------
// A state record driven through the calling order.

class Harness {
 public:
  explicit Harness(Bytes file, uintptr_t user1 = kUser1, uintptr_t user2 = kUser2) : file_(std::move(file)) {
    g_host = &host_;
    g_opener = &opener_;
    g_unusedSlotCalls = 0;
    proc_ = VwAllocProc();
    if (proc_ != nullptr) {
      uint32_t word = 0;
      VwLocalUp(1, &word, proc_);
      for (int n : AllHostRoutineNumbers()) VwSetSoRtn(n, HostRoutineFor(n), proc_);
      VwSetUser(user1, user2, proc_);
    }
    std::memset(&info_, 0, sizeof info_);
  }
  ~Harness() {
    if (proc_ != nullptr) {
      if (opened_) VwStreamClose(file_.host(), proc_);
      VwFreeProc(proc_);
    }
    if (g_host == &host_) g_host = nullptr;
    if (g_opener == &opener_) g_opener = nullptr;
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  int32_t Open(int32_t fileType = VW_PNG_FILE_TYPE) {
    opened_ = true;
    return VwStreamOpen(file_.host(), fileType, nullptr, &info_, proc_);
  }
  int32_t Section() { return VwStreamSection(file_.host(), proc_); }
  int32_t OpenAndSection() {
    int32_t rc = Open();
    return rc != 0 ? 1000 + rc : Section();
  }
  void Close() { VwStreamClose(file_.host(), proc_); }

  PngProc* proc() { return proc_; }
  Stream& file() { return file_; }
  HostRecorder& host() { return host_; }
  Opener& opener() { return opener_; }
  FilterFileInfo& info() { return info_; }

 private:
  Stream file_;
  HostRecorder host_;
  Opener opener_;
  FilterFileInfo info_;
  PngProc* proc_ = nullptr;
  bool opened_ = false;
};

}  // namespace mock

#endif  // VSPNG_TESTS_MOCK_HOST_H
