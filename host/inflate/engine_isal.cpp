// engine_isal.cpp - the ISA-L engine of the decompressing stream.
//
// ISA-L inflates the deflate data and checks the trailer itself (the stream
// has taken the header). Its state keeps its own history, so a plain copy
// clones it. Three things need care, all handled here: a back-reference
// before the start of the data may read memory in front of the state (which
// is therefore cleared room, cleared again at every start); such a reference
// is reported only after its bytes were written, so the true end of the data
// is found by inflating it again with zlib; and output that ISA-L decoded
// before a fault may still wait in its own buffer. A self-test decides
// whether kAuto may use the engine (and the zlib engine its Adler-32).
#if defined(VSPNG_HAVE_ISAL)

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "engine.h"

namespace vspng::host {
namespace {

// ISA-L decodes the first 64 KiB of the data into the buffer at the end of
// its state (tmp_out_buffer), and a back-reference that reaches before the
// start of the data copies from up to 32 KiB before that buffer's first byte
// before ISA-L reports it: further back than the state reaches. Each state
// therefore lies behind kFront bytes of its own block, cleared with the state
// at every start, which such a read may touch (when ISA-L reports the fault
// its bytes are not delivered, see PlaceLookback).
// kFront also puts tmp_out_buffer on a kBlockAlign boundary (the block
// starts on one), so that ISA-L's copies between it and the output never
// meet the slow offsets of `rep movsb` (see kBlockAlign).
constexpr size_t kTmpOut = offsetof(struct inflate_state, tmp_out_buffer);
constexpr size_t kFront = 12 * 1024 + (kBlockAlign - kTmpOut % kBlockAlign) % kBlockAlign;
static_assert(kTmpOut + kFront >= 32768 + 258 + 64,
              "the room in front of the ISA-L state covers the longest reach back");
static_assert((kFront + kTmpOut) % kBlockAlign == 0, "the history buffer starts on a kBlockAlign boundary");
static_assert(kFront % alignof(struct inflate_state) == 0, "the state is aligned as its type asks");
constexpr size_t kBlock = kFront + sizeof(struct inflate_state);

enum Failure : int { kNone = 0, kBadData = 1, kBadChecksum = 2, kLookback = 3 };

struct IsalState {
  // Inside a block of kBlock bytes, kFront from its start; a kept state's
  // (Keep): the first `kept` bytes of a state, in a block of their own.
  struct inflate_state* st;
  int failure;      // reported once the pending output is out
  int64_t goodEnd;  // kLookback: where the output stood before the failing call
  size_t kept;      // 0: a cursor's state
};
static_assert(sizeof(IsalState) <= sizeof(EngineState) && alignof(IsalState) <= alignof(EngineState));
static_assert(std::is_trivially_copyable_v<IsalState>);

IsalState* Of(EngineState* st) { return reinterpret_cast<IsalState*>(st->bytes); }
const IsalState* Of(const EngineState* st) { return reinterpret_cast<const IsalState*>(st->bytes); }

bool Allocate(EngineContext* ctx, IsalState* e) {
  if (e->st != nullptr) return true;
  uint8_t* block = static_cast<uint8_t*>(ctx->memory->Allocate(kBlock));
  if (block == nullptr) return false;
  // Cleared at once, not only at a start: a clone made in the first 32 KiB
  // of the data runs in a new block too, and ISA-L may read this room there.
  std::memset(block, 0, kFront);
  e->st = reinterpret_cast<struct inflate_state*>(block + kFront);
  return true;
}

void End(EngineContext* ctx, EngineState* st) {
  IsalState* e = Of(st);
  if (e->st != nullptr && e->kept > 0) {
    ctx->memory->Release(e->st, e->kept);
  } else if (e->st != nullptr) {
    ctx->memory->Release(reinterpret_cast<uint8_t*>(e->st) - kFront, kBlock);
  }
  e->st = nullptr;
  e->kept = 0;
}

bool Start(EngineContext* ctx, EngineState* st) {
  IsalState* e = Of(st);
  if (!Allocate(ctx, e)) return false;
  // ISA-L does not refuse every back-reference before the start of the data:
  // some read its history (and the room in front of it) as it stands. Cleared
  // here, such bytes are zeros every time, never heap contents or what an
  // earlier run of this cursor left.
  std::memset(reinterpret_cast<uint8_t*>(e->st) - kFront, 0, kBlock);
  isal_inflate_init(e->st);
  e->st->crc_flag = ctx->verifyAdler ? ISAL_ZLIB_NO_HDR_VER : ISAL_DEFLATE;
  e->failure = kNone;
  e->goodEnd = 0;
  e->kept = 0;
  return true;
}

// The state is self-contained (it keeps the history window in its own
// buffer), so a plain copy clones it; next_in and next_out are set anew
// before every call.
bool Clone(EngineContext* ctx, EngineState* to, const EngineState* from) {
  IsalState* d = Of(to);
  const IsalState* c = Of(from);
  if (d->kept > 0) End(ctx, to);  // a kept state's block cannot run
  if (!Allocate(ctx, d)) return false;
  std::memcpy(d->st, c->st, c->kept > 0 ? c->kept : sizeof(struct inflate_state));
  d->failure = c->failure;
  d->goodEnd = c->goodEnd;
  return true;
}

// A kept state is the whole state without the room in front of it (which
// only a start from 0 needs: a point lies past the first 32 KiB). Its
// history buffer is kept whole: ISA-L may read past tmp_out_valid, in
// corrupt data at least (a copy up to there only let a point give other
// bytes than the cursor it was taken from).
constexpr size_t kKeptMost = sizeof(struct inflate_state);

size_t Keep(EngineContext* ctx, EngineState* to, const EngineState* from) {
  IsalState* d = Of(to);
  const IsalState* c = Of(from);
  End(ctx, to);
  if (c->kept > 0) return 0;
  const size_t bytes = kKeptMost;
  void* block = ctx->memory->Allocate(bytes);
  if (block == nullptr) return 0;
  std::memcpy(block, c->st, bytes);
  d->st = static_cast<struct inflate_state*>(block);
  d->kept = bytes;
  d->failure = c->failure;
  d->goodEnd = c->goodEnd;
  return bytes;
}

// When isal_inflate fails, output that it had decoded before the fault may
// still wait in its own buffer (it decodes into that buffer when the caller's
// room is small): tmp_out_buffer[tmp_out_processed, tmp_out_valid). Moves as
// much of it as fits to `out`; returns the bytes moved, *drained when none is
// left.
size_t DrainOutput(struct inflate_state* st, uint8_t* out, size_t room, bool* drained) {
  size_t pending = 0;
  if (st->tmp_out_valid > st->tmp_out_processed) {
    pending = static_cast<size_t>(st->tmp_out_valid - st->tmp_out_processed);
  }
  const size_t k = pending < room ? pending : room;
  if (k > 0) {
    std::memcpy(out, st->tmp_out_buffer + st->tmp_out_processed, k);
    st->tmp_out_processed += static_cast<int32_t>(k);
  }
  *drained = k == pending;
  return k;
}

// zlib's blocks for FaultPosition, counted like the stream's own; each block
// carries its size in front of it.
constexpr size_t kSizeHeader = 16;

voidpf CountedAlloc(voidpf opaque, uInt items, uInt size) {
  if (size != 0 && items > (SIZE_MAX - kSizeHeader) / size) return Z_NULL;
  const size_t bytes = static_cast<size_t>(items) * size + kSizeHeader;
  uint8_t* p = static_cast<uint8_t*>(static_cast<InflateMemory*>(opaque)->Allocate(bytes));
  if (p == nullptr) return Z_NULL;
  std::memcpy(p, &bytes, sizeof bytes);
  return p + kSizeHeader;
}

void CountedFree(voidpf opaque, voidpf address) {
  if (address == Z_NULL) return;
  uint8_t* p = static_cast<uint8_t*>(address) - kSizeHeader;
  size_t bytes = 0;
  std::memcpy(&bytes, p, sizeof bytes);
  static_cast<InflateMemory*>(opaque)->Release(p, bytes);
}

// ISA-L reports a back-reference that reaches before the start of the data
// (possible only within the first 32 KiB) after it has written the bytes of
// that reference, which come from memory outside the data. zlib stops right
// before such a reference: this inflates the data again with zlib from the
// start and returns how many bytes it delivers before it stops, at most
// `limit`; -1 when that cannot be told (no memory, the source fails).
int64_t FaultPosition(EngineContext* ctx, int64_t limit) {
  z_stream z{};
  z.zalloc = CountedAlloc;
  z.zfree = CountedFree;
  z.opaque = ctx->memory;
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return -1;
  HostStream* src = ctx->source->stream();
  ctx->source->Forget();
  int64_t produced = -1;
  if (HostStreamCallSeek(src, VW_SEEK_SET, 0) == 0) {
    produced = 0;
    uint8_t in[4096];
    uint8_t out[4096];
    size_t header = 2;  // valid, or ISA-L would not have run
    bool stopped = false;
    while (!stopped && produced < limit) {
      int32_t got = 0;
      const int32_t r = HostStreamCallRead(src, in, sizeof in, &got);
      if (got <= 0 || got > static_cast<int32_t>(sizeof in)) break;
      const size_t skip = header < static_cast<size_t>(got) ? header : static_cast<size_t>(got);
      header -= skip;
      z.next_in = in + skip;
      z.avail_in = static_cast<uInt>(static_cast<size_t>(got) - skip);
      while (z.avail_in > 0 && produced < limit) {
        const int64_t room =
            limit - produced < static_cast<int64_t>(sizeof out) ? limit - produced : sizeof out;
        z.next_out = out;
        z.avail_out = static_cast<uInt>(room);
        const int zr = inflate(&z, Z_NO_FLUSH);
        produced += room - static_cast<int64_t>(z.avail_out);
        if (zr != Z_OK) {
          stopped = true;
          break;
        }
      }
      if (r != 0) break;
    }
  }
  inflateEnd(&z);
  return produced;
}

// After ISA-L reported a back-reference before the start of the data: first
// everything it still holds goes out (it is all within the first 33 KiB of
// the data, so the stream grows its buffer once at most), then the state is
// released, so that zlib's fits in the memory bound, and the data ends where
// zlib stops, never before where the output stood before the failing call.
EngineStep PlaceLookback(EngineContext* ctx, EngineState* es, EngineCall* call) {
  IsalState* e = Of(es);
  bool drained = false;
  call->produced += DrainOutput(e->st, call->out + call->produced, call->outAvail - call->produced, &drained);
  if (!drained && call->outAvail > 0) return EngineStep::kNeedRoom;
  End(ctx, es);
  int64_t end = FaultPosition(ctx, call->outPos + static_cast<int64_t>(call->produced));
  if (end < 0 || end < e->goodEnd) end = e->goodEnd;
  call->end = end;
  return EngineStep::kErrDataAt;
}

EngineStep Run(EngineContext* ctx, EngineState* es, EngineCall* call) {
  IsalState* e = Of(es);
  struct inflate_state* st = e->st;
  if (e->failure == kLookback) return PlaceLookback(ctx, es, call);
  if (e->failure == kNone) {
    uint8_t* in = const_cast<uint8_t*>(call->in);
    st->next_in = in;
    st->avail_in = static_cast<uint32_t>(call->inAvail);
    st->next_out = call->out;
    st->avail_out = static_cast<uint32_t>(call->outAvail);
    const int r = isal_inflate(st);
    // The counts come from the pointers ISA-L leaves. At the end of the data
    // it may hand back read-ahead bytes that it took in an earlier call:
    // next_in then lies before `in`.
    const ptrdiff_t took = st->next_in - in;
    const ptrdiff_t made = st->next_out - call->out;
    if (made < 0 || made > static_cast<ptrdiff_t>(call->outAvail) ||
        took > static_cast<ptrdiff_t>(call->inAvail)) {
      return EngineStep::kErrData;
    }
    call->produced = static_cast<size_t>(made);
    const bool finished = r >= 0 && st->block_state == ISAL_BLOCK_FINISH;
    if (took >= 0) {
      call->consumed = static_cast<size_t>(took);
    } else if (static_cast<size_t>(-took) <= call->inBack) {
      call->handedBack = static_cast<size_t>(-took);  // still in the block: they are read again
    } else if (!finished) {
      return EngineStep::kErrData;  // gone with an earlier block; after the end they are not needed
    }
    if (r == ISAL_INVALID_LOOKBACK) {
      e->failure = kLookback;
      e->goodEnd = call->outPos;
      return PlaceLookback(ctx, es, call);
    }
    if (r >= 0) return finished ? EngineStep::kEnd : EngineStep::kOk;
    e->failure = r == ISAL_INCORRECT_CHECKSUM ? kBadChecksum : kBadData;
  }
  bool drained = false;
  call->produced += DrainOutput(st, call->out + call->produced, call->outAvail - call->produced, &drained);
  if (!drained) return EngineStep::kOk;  // the rest of it on the next call
  return e->failure == kBadChecksum ? EngineStep::kErrChecksum : EngineStep::kErrData;
}

// Inflates generated image-like bytes in small pieces, copies the state half
// way and lets the copy finish into another buffer, and compares ISA-L's
// Adler-32 in uneven pieces with zlib's.
bool SelfTest() {
  constexpr size_t kSize = 64 * 1024;
  uint8_t* raw = static_cast<uint8_t*>(std::malloc(kSize));
  uint8_t* out = static_cast<uint8_t*>(std::malloc(2 * kSize));
  uLongf compLen = compressBound(kSize);
  uint8_t* comp = static_cast<uint8_t*>(std::malloc(compLen));
  struct inflate_state* a = static_cast<struct inflate_state*>(std::malloc(sizeof(struct inflate_state)));
  struct inflate_state* b = static_cast<struct inflate_state*>(std::malloc(sizeof(struct inflate_state)));
  bool ok = raw != nullptr && out != nullptr && comp != nullptr && a != nullptr && b != nullptr;
  if (ok) {
    // Short and long matches and some noise.
    uint32_t x = 12345;
    for (size_t i = 0; i < kSize; i++) {
      x = x * 1103515245u + 12345u;
      raw[i] = (i % 3000 < 1500) ? static_cast<uint8_t>((i / 7) ^ (x >> 28)) : static_cast<uint8_t>(x >> 24);
      if (i >= 40000 && (i / 5000) % 2 == 1) raw[i] = raw[i - 31000];
    }
    ok = compress2(comp, &compLen, raw, kSize, 1) == Z_OK;
  }
  if (ok) {
    isal_inflate_init(a);
    a->crc_flag = ISAL_ZLIB;
    size_t inDone = 0;
    size_t outDone = 0;
    bool copied = false;
    size_t copyAt = 0;
    for (int guard = 0; guard < 100000 && a->block_state != ISAL_BLOCK_FINISH; guard++) {
      if (!copied && outDone >= kSize / 2) {
        std::memcpy(b, a, sizeof *b);
        copied = true;
        copyAt = inDone;
      }
      const size_t inPiece = compLen - inDone < 1000 ? compLen - inDone : 1000;
      const size_t outPiece = kSize - outDone < 3000 ? kSize - outDone : 3000;
      a->next_in = comp + inDone;
      a->avail_in = static_cast<uint32_t>(inPiece);
      a->next_out = out + outDone;
      a->avail_out = static_cast<uint32_t>(outPiece);
      if (isal_inflate(a) != ISAL_DECOMP_OK) break;
      inDone += inPiece - a->avail_in;
      outDone += outPiece - a->avail_out;
    }
    ok = a->block_state == ISAL_BLOCK_FINISH && outDone == kSize && std::memcmp(out, raw, kSize) == 0 &&
         copied;
    if (ok) {
      const size_t from = b->total_out;
      b->next_in = comp + copyAt;
      b->avail_in = static_cast<uint32_t>(compLen - copyAt);
      b->next_out = out + kSize;  // a different buffer: the copy must not need the old output
      b->avail_out = static_cast<uint32_t>(kSize);
      ok = isal_inflate(b) == ISAL_DECOMP_OK && b->block_state == ISAL_BLOCK_FINISH &&
           b->total_out == kSize && std::memcmp(out + kSize, raw + from, kSize - from) == 0;
    }
    if (ok) {
      // The checksum routine that the zlib engine borrows, in uneven pieces.
      const uint32_t whole = static_cast<uint32_t>(adler32_z(1, raw, kSize));
      const uint32_t pieces =
          isal_adler32(isal_adler32(isal_adler32(1, raw, 7), raw + 7, 5546), raw + 5553, kSize - 5553);
      ok = pieces == whole;
    }
  }
  std::free(raw);
  std::free(out);
  std::free(comp);
  std::free(a);
  std::free(b);
  return ok;
}

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size) { return isal_adler32(adler, data, size); }

}  // namespace

const InflateEngineOps kIsalEngine = {
    .id = InflateEngine::kIsal,
    .name = "isa-l",
    .cheapStart = false,
    .stateBytes = kBlock,
    .keptBytes = kKeptMost,
    // A back-reference before the start of the data (which makes PlaceLookback
    // read the source) reaches at most 32 KiB back.
    .workerFrom = 32768,
    .selfTest = SelfTest,
    .adler32 = Adler32,
    .start = Start,
    .clone = Clone,
    .keep = Keep,
    .end = End,
    .run = Run,
};

}  // namespace vspng::host

#endif  // VSPNG_HAVE_ISAL
