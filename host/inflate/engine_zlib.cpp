// engine_zlib.cpp - the zlib engine of the decompressing stream.
//
// zlib inflates raw deflate data; the framing is ours: the stream takes the
// header, this engine the 4-byte trailer, which it compares with the Adler-32
// of what it inflated (computed with the context's routine, ISA-L's where it
// works: several times zlib's adler32). zlib's state record and window come
// from the stream's pool, so that clones and restarts reuse blocks.
#include <zlib.h>

#include <climits>
#include <cstdint>
#include <type_traits>

#include "engine.h"

namespace vspng::host {
namespace {

constexpr size_t kStateBound = 16 * 1024;  // zlib's state record (about 7 KiB), bounded
constexpr size_t kWindow = 32 * 1024;

struct ZlibState {
  z_stream z;
  bool ready;        // inflateInit succeeded (the z_stream owns a state)
  bool deflateDone;  // the deflate data has ended; the trailer follows
  uint32_t adler;    // of the bytes inflated so far
  uint8_t trailer[4];
  int trailerHave;
};
static_assert(sizeof(ZlibState) <= sizeof(EngineState) && alignof(ZlibState) <= alignof(EngineState));
static_assert(std::is_trivially_copyable_v<ZlibState>);

ZlibState* Of(EngineState* st) { return reinterpret_cast<ZlibState*>(st->bytes); }
const ZlibState* Of(const EngineState* st) { return reinterpret_cast<const ZlibState*>(st->bytes); }

voidpf PoolAlloc(voidpf opaque, uInt items, uInt size) {
  if (size != 0 && items > SIZE_MAX / size) return Z_NULL;
  return static_cast<InflateMemory*>(opaque)->TakePooled(static_cast<size_t>(items) * size);
}

void PoolFree(voidpf opaque, voidpf address) { static_cast<InflateMemory*>(opaque)->ReturnPooled(address); }

void ResetFraming(ZlibState* z) {
  z->deflateDone = false;
  z->adler = 1;
  z->trailerHave = 0;
}

bool Start(EngineContext* ctx, EngineState* st) {
  ZlibState* z = Of(st);
  ResetFraming(z);
  if (z->ready) return inflateReset(&z->z) == Z_OK;
  z->z = z_stream{};
  z->z.zalloc = PoolAlloc;
  z->z.zfree = PoolFree;
  z->z.opaque = ctx->memory;
  if (inflateInit2(&z->z, -MAX_WBITS) != Z_OK) return false;  // raw deflate: the framing is ours
  z->ready = true;
  return true;
}

bool Clone(EngineContext*, EngineState* to, const EngineState* from) {
  ZlibState* d = Of(to);
  const ZlibState* c = Of(from);
  if (d->ready) {
    inflateEnd(&d->z);  // its blocks go back to the pool for the copy
    d->ready = false;
  }
  d->deflateDone = c->deflateDone;
  d->adler = c->adler;
  for (int i = 0; i < 4; i++) d->trailer[i] = c->trailer[i];
  d->trailerHave = c->trailerHave;
  if (inflateCopy(&d->z, const_cast<z_stream*>(&c->z)) != Z_OK) return false;
  d->ready = true;
  return true;
}

void End(EngineContext*, EngineState* st) {
  ZlibState* z = Of(st);
  if (z->ready) inflateEnd(&z->z);
  z->ready = false;
}

// zlib's state record and window are all a clone needs: a kept state is a
// clone, counted at their bound.
size_t Keep(EngineContext* ctx, EngineState* to, const EngineState* from) {
  return Clone(ctx, to, from) ? kStateBound + kWindow : 0;
}

uint32_t ReadBe32(const uint8_t b[4]) {
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

// Inflates, then takes the trailer and compares it with the checksum.
EngineStep Run(EngineContext* ctx, EngineState* st, EngineCall* call) {
  ZlibState* z = Of(st);
  if (!z->deflateDone) {
    z->z.next_in = const_cast<uint8_t*>(call->in);
    z->z.avail_in = static_cast<uInt>(call->inAvail);
    z->z.next_out = call->out;
    z->z.avail_out = static_cast<uInt>(call->outAvail);
    // Z_FINISH: zlib allocates no window when the data ends in this call (a
    // small image); otherwise it behaves as Z_NO_FLUSH (Z_BUF_ERROR when the
    // room or the input runs out).
    const int r = inflate(&z->z, Z_FINISH);
    call->consumed = call->inAvail - z->z.avail_in;
    call->produced = call->outAvail - z->z.avail_out;
    if (ctx->verifyAdler && call->produced > 0) z->adler = ctx->adler32(z->adler, call->out, call->produced);
    switch (r) {
      case Z_OK:
      case Z_BUF_ERROR: return EngineStep::kOk;
      case Z_STREAM_END:
        z->deflateDone = true;
        if (!ctx->verifyAdler) return EngineStep::kEnd;
        break;
      case Z_MEM_ERROR: return EngineStep::kErrMemory;
      default: return EngineStep::kErrData;  // Z_DATA_ERROR, Z_STREAM_ERROR
    }
  }
  while (z->trailerHave < 4 && call->consumed < call->inAvail) {
    z->trailer[z->trailerHave++] = call->in[call->consumed++];
  }
  if (z->trailerHave < 4) return EngineStep::kOk;  // the rest of it in the next input block
  return ReadBe32(z->trailer) == z->adler ? EngineStep::kEnd : EngineStep::kErrChecksum;
}

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size) {
  return static_cast<uint32_t>(adler32_z(adler, data, size));
}

}  // namespace

const InflateEngineOps kZlibEngine = {
    .id = InflateEngine::kZlib,
    .name = "zlib",
    .cheapStart = true,
    .stateBytes = kStateBound + kWindow,
    .keptBytes = kStateBound + kWindow,
    // zlib allocates its window in the first call that produces output and
    // does not end the data; after that, never.
    .workerFrom = 1,
    .selfTest = nullptr,
    .adler32 = Adler32,
    .start = Start,
    .clone = Clone,
    .keep = Keep,
    .end = End,
    .run = Run,
};

}  // namespace vspng::host
