// inflate_stream.cpp - the host's seekable decompressing stream (kind 19).
//
// The stream inflates the zlib datastream that a source stream delivers (for
// the PNG filter: the joined IDAT payloads) and serves reads at any position of
// the inflated data. Positions are offsets in the inflated data, 0 to INT32_MAX.
//
// Cursors. A cursor is one live inflater together with its own input block
// (compressed bytes read from the source but not yet consumed) and its own
// output buffer, which holds the inflated bytes [bufStart, bufEnd) that it
// produced last; bufEnd is the inflater's position. A read at position p is
// served by one cursor, chosen in this order:
//   1. the owner: a cursor whose last read for its reader ended at p (the
//      sequential case: every row of a non-interlaced image, and every row of
//      one Adam7 pass after the first);
//   2. else the cursor with the greatest bufEnd among those with
//      bufStart <= p (it holds p in its buffer or inflates on to it and
//      discards what lies before p). When reaching the read would move that
//      cursor forward past the point where its own reader stands, the cursor
//      is cloned (the inflater state and the unconsumed input are copied) and
//      the clone moves on, so that its reader finds it where it left it;
//   3. else (every cursor lies beyond p) a cursor starts again from 0.
// New cursors are made lazily up to InflateOptions::cursors; past that the
// least recently used one is taken over. One cursor per Adam7 pass is kept
// this way, and a non-interlaced image is inflated once, an interlaced one
// about 1.6 times (1.58 measured): the first rows of the later passes are
// reached by clones that inflate through the earlier pass regions, which
// their own cursors inflate again; 1.5 is the floor for any reader that does
// not hold whole passes, since the first output lines need rows of every
// pass.
// Seeks only set the position: the work happens in the read that follows, so a
// seek to where the stream stands costs nothing.
//
// The source is read only through its read, seek and tell slots, in blocks
// that start at 4 KiB per cursor and double up to InflateOptions::inputBlock.
// The stream remembers where the source stands and seeks it only when the
// cursor that needs input is elsewhere, with a relative seek where the
// position is known (after any failure or end of the source, with an absolute
// one), since an absolute seek of the IDAT chunk stream walks its chunks again
// from the first one.
//
// End of the data, errors and the Adler-32 check. Let T be the position where
// the inflated data ends: the end of the deflate stream, or, when the source
// ends earlier (a truncated stream), the last byte that its data yields. A read
// of count bytes at p delivers min(count, T - p) bytes. When p + count <= T the
// result is always 0. When p + count > T (the read is short) the result is the
// end code: 0 for a clean end and for a truncated stream (also when the
// stream ends inside the 4-byte trailer, which then is not checked) when the
// read delivered some bytes, and -9 (no more data follows) when it delivered
// none, so that a reader past the end is told the data has ended;
// kInflateErrChecksum when verifyAdler is set and the trailer does not match,
// kInflateErrData for corrupt deflate data or a bad zlib header (T is then
// where the inflater stopped: the bytes inflated before the fault are
// delivered), kInflateErrSource when the source failed with a code other than
// -9. The rule depends only on p, count and the data, not on block sizes or on
// what was inflated before, because a short read has had to reach T anyway.
//
// Memory. Per cursor: the cursor record, an output buffer of at most
// kOutMax = 64 KiB, an input block of at most inputBlock bytes, and the
// inflater's state (zlib: its state record, about 7 KiB, bounded here by
// 16 KiB, plus its 32 KiB window; ISA-L: struct inflate_state, about 85 KiB,
// which keeps its own history, behind 12 KiB of room, see kIsalFront).
// Nothing grows with the image size. The bound, computed by
// InflateStreamMemoryBound():
//   sizeof(stream record) + cursors x (sizeof(cursor) + 64 KiB + inputBlock
//                                      + inflater state)
// which for the defaults (8 cursors, 32 KiB input blocks) is 1.13 MiB with
// zlib and 1.52 MiB with ISA-L (about 4 KiB of record, then 144 KiB or
// 194 KiB per cursor). With the filter's own rows this keeps the decode of a
// 64-megapixel RGBA image, interlaced or not, under 2 MiB of heap.
// InflateStats::peakBytes counts every byte the stream allocates (zlib's
// allocations go through the stream's own pool, so that clones and restarts
// reuse blocks instead of allocating).
//
// Copies. Every delivered byte is copied once, from the cursor's output
// buffer to the reader's. Inflating straight into the reader's buffer would
// not save it: for a row-sized output room ISA-L decodes into its own buffer
// and copies out (and moves its history along), and a call with a large room
// copies about 64 KiB between its history and the output, whatever the size;
// the output buffer is what keeps those calls large. Larger buffers than
// kOutMax measure no faster (the inflater's decoding dwarfs the copies).
//
// Adler-32. ISA-L checks the trailer itself with its vectorised routine. For
// zlib the stream inflates raw deflate data, parses the header and the
// trailer itself, as it does for ISA-L, and computes the checksum with
// isal_adler32 where ISA-L is built in and works (about seven times zlib's
// adler32, which is the rest of the time).
//
// Open and close are cheap: opening allocates only the stream record; cursors
// and their buffers are made by the first read that needs them. The first
// output buffer (32 KiB) holds all the data of an image up to 64 x 64 RGBA,
// so that small files never grow one.

#include "inflate_stream_internal.h"

#include <zlib.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(VSPNG_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#endif

namespace vspng::host {
namespace {

constexpr size_t kOutFirst = 32 * 1024;  // first output buffer of a cursor
constexpr size_t kOutMax = 64 * 1024;    // largest output buffer of a cursor
constexpr size_t kOutKeep = 8 * 1024;    // inflated bytes kept when the buffer slides
constexpr size_t kInFirst = 4 * 1024;    // first input block of a cursor
constexpr size_t kZlibStateBound = 16 * 1024;
constexpr size_t kZlibWindow = 32 * 1024;
constexpr int64_t kMaxPos = INT32_MAX;
constexpr int kMaxPoolBlocks = 2 * kInflateMaxCursors + 4;

enum class Engine { kZlib, kIsal };

using AdlerFn = uint32_t (*)(uint32_t adler, const uint8_t* data, size_t size);

struct Stream;

// The zlib framing around the deflate data, which the stream handles itself
// for both engines: the 2-byte header, and for zlib also the checksum of the
// inflated bytes and the 4-byte trailer (ISA-L checks the trailer itself).
struct Framing {
  uint8_t header[2] = {0, 0};
  int headerHave = 0;
  bool deflateDone = false;   // zlib: the deflate data has ended; the trailer follows
  uint32_t adler = 1;         // zlib: Adler-32 of the bytes inflated so far
  uint8_t trailer[4] = {0, 0, 0, 0};
  int trailerHave = 0;
};

struct Cursor {
  bool live = false;          // the inflater state is sound; false: only fit for a restart
  bool engineReady = false;   // zlib: inflateInit succeeded (the z_stream owns a state)
  z_stream z{};
  Framing framing;
#if defined(VSPNG_HAVE_ISAL)
  struct inflate_state* isal = nullptr;
  int isalFailure = 0;         // 1 bad data, 2 bad checksum: reported once the pending output is out
#endif
  uint8_t* out = nullptr;     // inflated bytes [bufStart, bufStart + outLen)
  size_t outCap = 0;
  size_t outLen = 0;
  int64_t bufStart = 0;
  uint8_t* in = nullptr;      // compressed bytes [inPos, inLen) not yet consumed
  size_t inCap = 0;
  size_t inPos = 0;
  size_t inLen = 0;
  int64_t srcPos = 0;         // source position of the byte after in[inLen - 1]
  int32_t srcStatus = 0;      // 0: more may follow; 1: the source ended; -1: it failed
  bool ended = false;         // the inflated data ends at bufEnd()
  int32_t endCode = 0;        // result of a read that runs past the end
  int64_t readPoint = -1;     // where the last read of this cursor's reader ended; -1 none
  uint64_t lastUse = 0;

  int64_t bufEnd() const { return bufStart + static_cast<int64_t>(outLen); }
};

struct PoolBlock {
  void* ptr;
  size_t size;
  bool used;
};

// Made with default-initialisation: the arrays are used only up to their
// counts and are not cleared.
struct Stream {
  HostStream base;            // must stay first: the stream is handed out as a HostStream
  HostStream* source = nullptr;
  Engine engine = Engine::kZlib;
  AdlerFn adler = nullptr;    // zlib: the checksum routine
  int maxCursors = 8;
  size_t inputBlock = 32 * 1024;
  bool verifyAdler = true;
  int64_t pos = 0;
  int cursorCount = 0;
  uint64_t tick = 0;
  bool startedOnce = false;
  bool sourceAsked = false;   // its tell was asked once, before the first read
  bool sourceKnown = false;   // the source stands at sourcePos
  int64_t sourcePos = 0;
  int64_t sourceEnd = -1;     // length of the compressed data once the source said so
  int poolCount = 0;
  size_t held = 0;
  InflateStats stats;
  Cursor* cursors[kInflateMaxCursors];
  PoolBlock pool[kMaxPoolBlocks];
};

// ---------------------------------------------------------------------------
// Copies and checksums.

// Below this size glibc's memcpy uses vector moves; from about 2 KiB on it
// may use `rep movsb`.
constexpr size_t kCopyPiece = 2048;

// memcpy, except that a copy whose destination lies 1 to 63 bytes past its
// source modulo 4 KiB goes in pieces of kCopyPiece bytes: there `rep movsb`
// is some 25 times slower on recent AMD processors (1.7 GB/s against 45,
// measured with glibc 2.36), and a block allocated right after the one it is
// copied from lands exactly there.
void CopyBytes(uint8_t* dst, const uint8_t* src, size_t n) {
  const uintptr_t skew = (reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src)) & 4095;
  if (n <= kCopyPiece || skew == 0 || skew >= 64) {
    std::memcpy(dst, src, n);
    return;
  }
  while (n > kCopyPiece) {
    std::memcpy(dst, src, kCopyPiece);
    dst += kCopyPiece;
    src += kCopyPiece;
    n -= kCopyPiece;
  }
  std::memcpy(dst, src, n);
}

uint32_t ZlibAdler(uint32_t adler, const uint8_t* data, size_t size) {
  return static_cast<uint32_t>(adler32_z(adler, data, size));
}

#if defined(VSPNG_HAVE_ISAL)
uint32_t IsalAdler(uint32_t adler, const uint8_t* data, size_t size) { return isal_adler32(adler, data, size); }
#endif

uint32_t ReadBe32(const uint8_t b[4]) {
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

// ---------------------------------------------------------------------------
// Memory, counted for InflateStats::peakBytes.

void* Allocate(Stream* s, size_t size) {
  void* p = std::malloc(size);
  if (p == nullptr) return nullptr;
  s->held += size;
  if (s->held > s->stats.peakBytes) s->stats.peakBytes = s->held;
  return p;
}

void Release(Stream* s, void* p, size_t size) {
  if (p == nullptr) return;
  std::free(p);
  s->held -= size;
}

// Replaces an empty-or-unneeded buffer with one of `size` bytes, keeping the
// first `keep` bytes.
bool Resize(Stream* s, uint8_t** buf, size_t* cap, size_t size, size_t keep) {
  uint8_t* fresh = static_cast<uint8_t*>(Allocate(s, size));
  if (fresh == nullptr) return false;
  if (keep > 0) CopyBytes(fresh, *buf, keep);
  Release(s, *buf, *cap);
  *buf = fresh;
  *cap = size;
  return true;
}

// zlib allocates its state record and its window through here; freed blocks
// stay in the stream's pool for the next inflateCopy or inflateInit.
voidpf PoolAlloc(voidpf opaque, uInt items, uInt size) {
  Stream* s = static_cast<Stream*>(opaque);
  if (size != 0 && items > SIZE_MAX / size) return Z_NULL;
  const size_t bytes = static_cast<size_t>(items) * size;
  for (int i = 0; i < s->poolCount; i++) {
    if (!s->pool[i].used && s->pool[i].size == bytes) {
      s->pool[i].used = true;
      return s->pool[i].ptr;
    }
  }
  if (s->poolCount == kMaxPoolBlocks) return Z_NULL;
  void* p = Allocate(s, bytes);
  if (p == nullptr) return Z_NULL;
  s->pool[s->poolCount++] = PoolBlock{p, bytes, true};
  return p;
}

void PoolFree(voidpf opaque, voidpf address) {
  Stream* s = static_cast<Stream*>(opaque);
  for (int i = 0; i < s->poolCount; i++) {
    if (s->pool[i].ptr == address) {
      s->pool[i].used = false;
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// The inflaters.

// kErrLookback: ISA-L met a back-reference that reaches before the start of
// the data (see FaultPosition).
enum class Step { kOk, kEnd, kErrData, kErrChecksum, kErrMemory, kErrLookback };

// RFC 1950 header: deflate, window up to 32 KiB, check bits, no preset dictionary.
bool ZlibHeaderValid(const uint8_t h[2]) {
  if ((h[0] & 0x0F) != 8 || (h[0] >> 4) > 7) return false;
  if (((static_cast<unsigned>(h[0]) << 8) | h[1]) % 31 != 0) return false;
  return (h[1] & 0x20) == 0;
}

// Takes what is missing of the 2-byte header from `in`. Returns the bytes
// taken; *bad when the header is complete and invalid.
size_t TakeHeader(Framing* f, const uint8_t* in, size_t inAvail, bool* bad) {
  size_t taken = 0;
  while (f->headerHave < 2 && taken < inAvail) f->header[f->headerHave++] = in[taken++];
  *bad = taken > 0 && f->headerHave == 2 && !ZlibHeaderValid(f->header);
  return taken;
}

#if defined(VSPNG_HAVE_ISAL)
// ISA-L decodes the first 64 KiB of the data into the buffer at the end of
// its state (tmp_out_buffer), and a back-reference that reaches before the
// start of the data copies from up to 32 KiB before that buffer's first byte
// before ISA-L reports it: further back than the state reaches. Each state
// therefore lies behind kIsalFront bytes of its own block, cleared with the
// state at every start, which such a read may touch (when ISA-L reports the
// fault its bytes are not delivered, see EndAtLookback).
constexpr size_t kIsalFront = 12 * 1024;
static_assert(offsetof(struct inflate_state, tmp_out_buffer) + kIsalFront >= 32768 + 258 + 64,
              "the room in front of the ISA-L state covers the longest reach back");
constexpr size_t kIsalBlock = kIsalFront + sizeof(struct inflate_state);

struct inflate_state* NewIsalState(Stream* s) {
  uint8_t* block = static_cast<uint8_t*>(Allocate(s, kIsalBlock));
  return block == nullptr ? nullptr : reinterpret_cast<struct inflate_state*>(block + kIsalFront);
}

void DeleteIsalState(Stream* s, struct inflate_state* st) {
  if (st != nullptr) Release(s, reinterpret_cast<uint8_t*>(st) - kIsalFront, kIsalBlock);
}

// When isal_inflate fails, output that it had decoded before the fault may
// still wait in its own buffer (it decodes into that buffer when the caller's
// room is small): tmp_out_buffer[tmp_out_processed, tmp_out_valid). Moves as
// much of it as fits to `out`; returns the bytes moved, *drained when none is
// left.
size_t DrainIsalOutput(struct inflate_state* st, uint8_t* out, size_t room, bool* drained) {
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
#endif

// Sets the engine state of `c` to the start of the data. False on no memory.
bool EngineStart(Stream* s, Cursor* c) {
  c->framing = Framing{};
  if (s->engine == Engine::kZlib) {
    if (c->engineReady) {
      if (inflateReset(&c->z) != Z_OK) return false;
    } else {
      c->z = z_stream{};
      c->z.zalloc = PoolAlloc;
      c->z.zfree = PoolFree;
      c->z.opaque = s;
      if (inflateInit2(&c->z, -MAX_WBITS) != Z_OK) return false;  // raw deflate: the framing is ours
      c->engineReady = true;
    }
    return true;
  }
#if defined(VSPNG_HAVE_ISAL)
  if (c->isal == nullptr) {
    c->isal = NewIsalState(s);
    if (c->isal == nullptr) return false;
  }
  // ISA-L does not refuse every back-reference before the start of the data:
  // some read its history (and the room in front of it) as it stands. Cleared
  // here, such bytes are zeros every time, never heap contents or what an
  // earlier run of this cursor left.
  std::memset(reinterpret_cast<uint8_t*>(c->isal) - kIsalFront, 0, kIsalBlock);
  isal_inflate_init(c->isal);
  c->isal->crc_flag = s->verifyAdler ? ISAL_ZLIB_NO_HDR_VER : ISAL_DEFLATE;
  c->isalFailure = 0;
  return true;
#else
  return false;
#endif
}

// Makes the engine state of `d` a copy of that of `c`. False on no memory.
bool EngineCopy(Stream* s, Cursor* d, const Cursor* c) {
  d->framing = c->framing;
  if (s->engine == Engine::kZlib) {
    if (d->engineReady) {
      inflateEnd(&d->z);  // its blocks go back to the pool for the copy
      d->engineReady = false;
    }
    if (inflateCopy(&d->z, const_cast<z_stream*>(&c->z)) != Z_OK) return false;
    d->engineReady = true;
    return true;
  }
#if defined(VSPNG_HAVE_ISAL)
  // The ISA-L state is self-contained (it keeps the history window in its
  // own buffer), so a plain copy clones it; next_in and next_out are set anew
  // before every call.
  if (d->isal == nullptr) {
    d->isal = NewIsalState(s);
    if (d->isal == nullptr) return false;
  }
  std::memcpy(d->isal, c->isal, sizeof(struct inflate_state));
  d->isalFailure = c->isalFailure;
  return true;
#else
  return false;
#endif
}

void EngineEnd(Stream* s, Cursor* c) {
  if (s->engine == Engine::kZlib) {
    if (c->engineReady) inflateEnd(&c->z);
    c->engineReady = false;
    return;
  }
#if defined(VSPNG_HAVE_ISAL)
  DeleteIsalState(s, c->isal);
  c->isal = nullptr;
#endif
}

// zlib: inflates raw deflate data, then takes the trailer and compares it
// with the checksum of what was inflated.
Step ZlibRun(Stream* s, Cursor* c, uint8_t* in, size_t inAvail, uint8_t* out, size_t outAvail, size_t* consumed,
             size_t* produced) {
  Framing* f = &c->framing;
  if (!f->deflateDone) {
    c->z.next_in = in;
    c->z.avail_in = static_cast<uInt>(inAvail);
    c->z.next_out = out;
    c->z.avail_out = static_cast<uInt>(outAvail);
    const int r = inflate(&c->z, Z_NO_FLUSH);
    *consumed = inAvail - c->z.avail_in;
    *produced = outAvail - c->z.avail_out;
    if (s->verifyAdler && *produced > 0) f->adler = s->adler(f->adler, out, *produced);
    switch (r) {
      case Z_OK:
      case Z_BUF_ERROR:
        return Step::kOk;
      case Z_STREAM_END:
        f->deflateDone = true;
        if (!s->verifyAdler) return Step::kEnd;
        break;
      case Z_MEM_ERROR:
        return Step::kErrMemory;
      default:  // Z_DATA_ERROR, Z_STREAM_ERROR
        return Step::kErrData;
    }
  }
  while (f->trailerHave < 4 && *consumed < inAvail) f->trailer[f->trailerHave++] = in[(*consumed)++];
  if (f->trailerHave < 4) return Step::kOk;  // the rest of it in the next input block
  return ReadBe32(f->trailer) == f->adler ? Step::kEnd : Step::kErrChecksum;
}

// One inflater call on the cursor's unconsumed input into the free part of its
// output buffer.
Step EngineRun(Stream* s, Cursor* c, size_t* consumed, size_t* produced) {
  uint8_t* in = c->in + c->inPos;
  const size_t inAvail = c->inLen - c->inPos;
  uint8_t* out = c->out + c->outLen;
  const size_t outAvail = c->outCap - c->outLen;
  *consumed = 0;
  *produced = 0;
  if (c->framing.headerHave < 2) {
    bool bad = false;
    *consumed = TakeHeader(&c->framing, in, inAvail, &bad);
    return bad ? Step::kErrData : Step::kOk;
  }
  if (s->engine == Engine::kZlib) return ZlibRun(s, c, in, inAvail, out, outAvail, consumed, produced);
#if defined(VSPNG_HAVE_ISAL)
  struct inflate_state* st = c->isal;
  if (c->isalFailure == 0) {
    st->next_in = in;
    st->avail_in = static_cast<uint32_t>(inAvail);
    st->next_out = out;
    st->avail_out = static_cast<uint32_t>(outAvail);
    const int r = isal_inflate(st);
    // The counts come from the pointers ISA-L leaves. At the end of the data
    // it may hand back read-ahead bytes that it took in an earlier call:
    // next_in then lies before `in`.
    const ptrdiff_t took = st->next_in - in;
    const ptrdiff_t made = st->next_out - out;
    if (made < 0 || made > static_cast<ptrdiff_t>(outAvail) || took > static_cast<ptrdiff_t>(inAvail)) {
      return Step::kErrData;
    }
    *produced = static_cast<size_t>(made);
    const bool finished = r >= 0 && st->block_state == ISAL_BLOCK_FINISH;
    if (took >= 0) {
      *consumed = static_cast<size_t>(took);
    } else if (static_cast<size_t>(-took) <= c->inPos) {
      c->inPos -= static_cast<size_t>(-took);  // still in the block: they are read again
    } else if (!finished) {
      return Step::kErrData;  // gone with an earlier block; after the end they are not needed
    }
    if (r == ISAL_INVALID_LOOKBACK) return Step::kErrLookback;
    if (r >= 0) return finished ? Step::kEnd : Step::kOk;
    c->isalFailure = r == ISAL_INCORRECT_CHECKSUM ? 2 : 1;
  }
  bool drained = false;
  *produced += DrainIsalOutput(st, out + *produced, outAvail - *produced, &drained);
  if (!drained) return Step::kOk;  // the rest of it on the next call
  return c->isalFailure == 2 ? Step::kErrChecksum : Step::kErrData;
#else
  return Step::kErrData;
#endif
}

// ---------------------------------------------------------------------------
// Cursors.

void EndCursor(Cursor* c, int32_t code) {
  c->ended = true;
  c->endCode = code;
}

Cursor* NewCursor(Stream* s) {
  void* mem = Allocate(s, sizeof(Cursor));
  if (mem == nullptr) return nullptr;
  return new (mem) Cursor();
}

void DestroyCursor(Stream* s, Cursor* c) {
  EngineEnd(s, c);
  Release(s, c->out, c->outCap);
  Release(s, c->in, c->inCap);
  c->~Cursor();
  Release(s, c, sizeof(Cursor));
}

// Puts `c` at position 0 of the data. False on no memory (`c` is then not live).
bool StartCursor(Stream* s, Cursor* c) {
  c->live = false;
  if (!EngineStart(s, c)) return false;
  c->outLen = 0;
  c->bufStart = 0;
  c->inPos = 0;
  c->inLen = 0;
  c->srcPos = 0;
  c->srcStatus = 0;
  c->ended = false;
  c->endCode = 0;
  c->readPoint = -1;
  c->live = true;
  return true;
}

// Makes `d` a copy of `c` that keeps what `c` holds from position p on.
// False on no memory (`d` is then not live).
bool CloneCursor(Stream* s, Cursor* d, const Cursor* c, int64_t p) {
  d->live = false;
  if (d->outCap < c->outCap && !Resize(s, &d->out, &d->outCap, c->outCap, 0)) return false;
  if (d->inCap < c->inCap && !Resize(s, &d->in, &d->inCap, c->inCap, 0)) return false;
  if (!EngineCopy(s, d, c)) return false;
  const int64_t from = p > c->bufStart ? p : c->bufStart;
  if (from < c->bufEnd()) {
    const size_t skip = static_cast<size_t>(from - c->bufStart);
    d->outLen = c->outLen - skip;
    CopyBytes(d->out, c->out + skip, d->outLen);
    d->bufStart = from;
  } else {
    d->outLen = 0;
    d->bufStart = c->bufEnd();
  }
  d->inPos = 0;
  d->inLen = c->inLen - c->inPos;
  if (d->inLen > 0) CopyBytes(d->in, c->in + c->inPos, d->inLen);
  d->srcPos = c->srcPos;
  d->srcStatus = c->srcStatus;
  d->ended = c->ended;
  d->endCode = c->endCode;
  d->readPoint = -1;
  d->live = true;
  s->stats.clones += 1;
  return true;
}

// A cursor to start or clone into: a fresh one while fewer than the allowed
// number exist, else one that is not live, else the least recently used one;
// never `keep`. Null when there is none.
Cursor* TakeCursor(Stream* s, const Cursor* keep) {
  if (s->cursorCount < s->maxCursors) {
    Cursor* c = NewCursor(s);
    if (c != nullptr) {
      s->cursors[s->cursorCount++] = c;
      return c;
    }
  }
  Cursor* pick = nullptr;
  for (int i = 0; i < s->cursorCount; i++) {
    Cursor* c = s->cursors[i];
    if (c == keep) continue;
    if (!c->live) return c;
    if (pick == nullptr || c->lastUse < pick->lastUse) pick = c;
  }
  return pick;
}

// Fills the cursor's input block from the source (the block is empty).
// Sets srcStatus when the source ends or fails. False on no memory.
bool Refill(Stream* s, Cursor* c) {
  c->inPos = 0;
  c->inLen = 0;
  size_t want = c->inCap;
  if (want < s->inputBlock) {
    want = c->inCap == 0 ? kInFirst : c->inCap * 2;
    if (want > s->inputBlock) want = s->inputBlock;
  }
  if (want != c->inCap && !Resize(s, &c->in, &c->inCap, want, 0)) return false;

  if ((s->sourceEnd >= 0 && c->srcPos >= s->sourceEnd) || c->srcPos >= kMaxPos) {
    c->srcStatus = 1;
    return true;
  }
  HostStream* src = s->source;
  if (!s->sourceAsked) {
    // Where the source stands when the stream starts; later its position is
    // followed from the stream's own reads and seeks.
    s->sourceAsked = true;
    int32_t at = 0;
    if (src->ops[VW_STREAM_TELL] != nullptr &&
        reinterpret_cast<HostStreamTell>(src->ops[VW_STREAM_TELL])(src, &at) == 0 && at >= 0) {
      s->sourceKnown = true;
      s->sourcePos = at;
    }
  }
  if (!s->sourceKnown || s->sourcePos != c->srcPos) {
    const int64_t delta = c->srcPos - s->sourcePos;
    int32_t r;
    s->stats.sourceSeeks += 1;
    if (s->sourceKnown && delta >= INT32_MIN && delta <= INT32_MAX) {
      r = reinterpret_cast<HostStreamSeek>(src->ops[VW_STREAM_SEEK])(src, VW_SEEK_CUR, static_cast<int32_t>(delta));
    } else {
      r = reinterpret_cast<HostStreamSeek>(src->ops[VW_STREAM_SEEK])(src, VW_SEEK_SET, static_cast<int32_t>(c->srcPos));
    }
    if (r != 0) {
      s->sourceKnown = false;
      c->srcStatus = r == VW_STREAM_END ? 1 : -1;
      return true;
    }
    s->sourceKnown = true;
    s->sourcePos = c->srcPos;
  }
  int64_t ask = static_cast<int64_t>(c->inCap);
  if (ask > kMaxPos - c->srcPos) ask = kMaxPos - c->srcPos;
  int32_t got = 0;
  const int32_t r = reinterpret_cast<HostStreamRead>(src->ops[VW_STREAM_READ])(src, c->in, static_cast<int32_t>(ask), &got);
  if (got < 0) got = 0;
  if (got > ask) got = static_cast<int32_t>(ask);
  c->inLen = static_cast<size_t>(got);
  c->srcPos += got;
  s->sourcePos += got;
  if (r == 0 && got == 0) {
    c->srcStatus = 1;
    s->sourceEnd = c->srcPos;
  } else if (r == VW_STREAM_END) {
    c->srcStatus = 1;
    s->sourceEnd = c->srcPos;
    s->sourceKnown = false;  // the chunk stream is out of step with its file after -9
  } else if (r != 0) {
    c->srcStatus = -1;
    s->sourceKnown = false;
  }
  return true;
}

#if defined(VSPNG_HAVE_ISAL)
// zlib's blocks for FaultPosition, counted like the stream's own; each block
// carries its size in front of it.
constexpr size_t kSizeHeader = 16;

voidpf CountedAlloc(voidpf opaque, uInt items, uInt size) {
  Stream* s = static_cast<Stream*>(opaque);
  if (size != 0 && items > (SIZE_MAX - kSizeHeader) / size) return Z_NULL;
  const size_t bytes = static_cast<size_t>(items) * size + kSizeHeader;
  uint8_t* p = static_cast<uint8_t*>(Allocate(s, bytes));
  if (p == nullptr) return Z_NULL;
  std::memcpy(p, &bytes, sizeof bytes);
  return p + kSizeHeader;
}

void CountedFree(voidpf opaque, voidpf address) {
  if (address == Z_NULL) return;
  uint8_t* p = static_cast<uint8_t*>(address) - kSizeHeader;
  size_t bytes = 0;
  std::memcpy(&bytes, p, sizeof bytes);
  Release(static_cast<Stream*>(opaque), p, bytes);
}

// ISA-L reports a back-reference that reaches before the start of the data
// (possible only within the first 32 KiB) after it has written the bytes of
// that reference, which come from memory outside the data. zlib stops right
// before such a reference: this inflates the data again with zlib from the
// start and returns how many bytes it delivers before it stops, at most
// `limit`; -1 when that cannot be told (no memory, the source fails).
int64_t FaultPosition(Stream* s, int64_t limit) {
  z_stream z{};
  z.zalloc = CountedAlloc;
  z.zfree = CountedFree;
  z.opaque = s;
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return -1;
  HostStream* src = s->source;
  s->sourceKnown = false;
  int64_t produced = -1;
  if (reinterpret_cast<HostStreamSeek>(src->ops[VW_STREAM_SEEK])(src, VW_SEEK_SET, 0) == 0) {
    produced = 0;
    uint8_t in[4096];
    uint8_t out[4096];
    size_t header = 2;  // valid, or ISA-L would not have run
    bool stopped = false;
    while (!stopped && produced < limit) {
      int32_t got = 0;
      const int32_t r = reinterpret_cast<HostStreamRead>(src->ops[VW_STREAM_READ])(src, in, sizeof in, &got);
      if (got <= 0 || got > static_cast<int32_t>(sizeof in)) break;
      const size_t skip = header < static_cast<size_t>(got) ? header : static_cast<size_t>(got);
      header -= skip;
      z.next_in = in + skip;
      z.avail_in = static_cast<uInt>(static_cast<size_t>(got) - skip);
      while (z.avail_in > 0 && produced < limit) {
        const int64_t room = limit - produced < static_cast<int64_t>(sizeof out) ? limit - produced : sizeof out;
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

// Ends `c` at the true position of a back-reference before the start of the
// data that ISA-L reported: its output, with what ISA-L still holds, is cut
// to the bytes that zlib delivers before it stops. `goodEnd`: where the
// output stood before the failing call (what lies before it is sound).
void EndAtLookback(Stream* s, Cursor* c, int64_t goodEnd) {
  const int64_t before = c->bufEnd();
  // Whatever ISA-L still holds goes into the buffer first (it is all within
  // the first 33 KiB of the data, so growing the buffer once is enough).
  struct inflate_state* st = c->isal;
  bool drained = false;
  while (!drained) {
    if (c->outLen == c->outCap &&
        (c->outCap >= kOutMax || !Resize(s, &c->out, &c->outCap, kOutMax, c->outLen))) {
      break;
    }
    c->outLen += DrainIsalOutput(st, c->out + c->outLen, c->outCap - c->outLen, &drained);
  }
  s->stats.bytesInflated += static_cast<uint64_t>(c->bufEnd() - before);
  // The ISA-L state goes first, so that zlib's fits in the memory bound.
  DeleteIsalState(s, c->isal);
  c->isal = nullptr;
  int64_t end = FaultPosition(s, c->bufEnd());
  if (end < 0 || end < goodEnd) end = goodEnd;
  if (end < c->bufStart) {
    c->bufStart = end;
    c->outLen = 0;
  } else if (end < c->bufEnd()) {
    c->outLen = static_cast<size_t>(end - c->bufStart);
  }
  EndCursor(c, kInflateErrData);
}
#endif

// Moves the cursor on by one inflater call (making room and fetching input
// first as needed), or ends it. Returns 0, or kInflateErrMemory.
int32_t Advance(Stream* s, Cursor* c) {
  if (c->outLen == c->outCap) {
    if (c->outCap < kOutMax) {
      const size_t size = c->outCap == 0 ? kOutFirst : c->outCap * 2;
      if (!Resize(s, &c->out, &c->outCap, size > kOutMax ? kOutMax : size, c->outLen)) return kInflateErrMemory;
    } else {
      const size_t keep = c->outLen < kOutKeep ? c->outLen : kOutKeep;
      std::memmove(c->out, c->out + (c->outLen - keep), keep);
      c->bufStart += static_cast<int64_t>(c->outLen - keep);
      c->outLen = keep;
    }
  }
  if (c->inPos == c->inLen && c->srcStatus == 0 && !Refill(s, c)) return kInflateErrMemory;

  size_t consumed = 0;
  size_t produced = 0;
  const Step step = EngineRun(s, c, &consumed, &produced);
  c->inPos += consumed;
  c->outLen += produced;
  s->stats.bytesInflated += produced;
  switch (step) {
    case Step::kEnd: EndCursor(c, 0); return 0;
    case Step::kErrData: EndCursor(c, kInflateErrData); return 0;
    case Step::kErrChecksum: EndCursor(c, kInflateErrChecksum); return 0;
    case Step::kErrMemory: EndCursor(c, kInflateErrMemory); return 0;
    case Step::kErrLookback:
#if defined(VSPNG_HAVE_ISAL)
      EndAtLookback(s, c, c->bufEnd() - static_cast<int64_t>(produced));
#else
      EndCursor(c, kInflateErrData);
#endif
      return 0;
    case Step::kOk: break;
  }
  if (consumed == 0 && produced == 0) {
    if (c->inPos < c->inLen) {
      EndCursor(c, kInflateErrData);  // input and room, yet no progress
    } else if (c->srcStatus != 0) {
      // The source has nothing more and the inflater has flushed what it had.
      EndCursor(c, c->srcStatus == 1 ? 0 : kInflateErrSource);
    }
  }
  return 0;
}

// Picks (or makes) the cursor that serves a read of n bytes at p.
// *ownRead: whether the read becomes the cursor's reader's position.
int32_t ChooseCursor(Stream* s, int64_t p, int64_t n, Cursor** out, bool* ownRead) {
  Cursor* owner = nullptr;
  Cursor* best = nullptr;
  for (int i = 0; i < s->cursorCount; i++) {
    Cursor* c = s->cursors[i];
    if (!c->live || c->bufStart > p) continue;
    if (c->readPoint == p && (owner == nullptr || c->bufEnd() > owner->bufEnd())) owner = c;
    if (best == nullptr || c->bufEnd() > best->bufEnd()) best = c;
  }
  if (owner != nullptr) {
    *out = owner;
    *ownRead = true;
    return 0;
  }
  if (best != nullptr) {
    const bool needInflate = p + n > best->bufEnd() && !best->ended;
    if (needInflate && best->readPoint >= 0 && best->readPoint < p && s->maxCursors > 1) {
      Cursor* d = TakeCursor(s, best);
      if (d != nullptr && CloneCursor(s, d, best, p)) {
        *out = d;
        *ownRead = true;
        return 0;
      }
      // No memory for a clone: move the cursor itself.
    }
    *out = best;
    *ownRead = best->readPoint < 0 || needInflate;
    return 0;
  }
  Cursor* c = TakeCursor(s, nullptr);
  if (c == nullptr || !StartCursor(s, c)) return kInflateErrMemory;
  if (s->startedOnce) s->stats.restarts += 1;
  s->startedOnce = true;
  *out = c;
  *ownRead = true;
  return 0;
}

// ---------------------------------------------------------------------------
// The stream's operations.

int32_t StreamClose(HostStream* hs);

int32_t StreamRead(HostStream* hs, uint8_t* buf, int32_t count, int32_t* got) {
  Stream* s = reinterpret_cast<Stream*>(hs);
  if (got != nullptr) *got = 0;
  if (count <= 0) return 0;
  if (buf == nullptr) return kInflateErrArgument;
  const int64_t p = s->pos;
  int64_t n = count;
  if (n > kMaxPos - p) n = kMaxPos - p;
  if (n <= 0) {
    ++s->stats.shortReads;
    return VW_STREAM_END;
  }

  Cursor* c = nullptr;
  bool ownRead = false;
  int32_t result = ChooseCursor(s, p, n, &c, &ownRead);
  if (result != 0) {
    ++s->stats.shortReads;
    ++s->stats.failedReads;
    return result;
  }
  int64_t done = 0;
  while (done < n) {
    const int64_t q = p + done;
    const int64_t end = c->bufEnd();
    if (q < end) {  // q >= bufStart always: the buffer slides only when q has reached its end
      const int64_t k = (n - done < end - q) ? n - done : end - q;
      CopyBytes(buf + done, c->out + (q - c->bufStart), static_cast<size_t>(k));
      done += k;
      continue;
    }
    if (c->ended) {
      result = c->endCode;
      break;
    }
    result = Advance(s, c);
    if (result != 0) break;
  }
  if (result == 0 && done == 0) result = VW_STREAM_END;  // nothing left at p
  c->lastUse = ++s->tick;
  if (ownRead) c->readPoint = p + done;
  s->pos = p + done;
  s->stats.bytesDelivered += static_cast<uint64_t>(done);
  if (done < count) ++s->stats.shortReads;
  if (result != 0) ++s->stats.failedReads;
  if (got != nullptr) *got = static_cast<int32_t>(done);
  return result;
}

int32_t StreamSeek(HostStream* hs, int32_t mode, int32_t offset) {
  Stream* s = reinterpret_cast<Stream*>(hs);
  int64_t target;
  switch (mode & 0xFFFF) {
    case VW_SEEK_SET: target = offset; break;
    case VW_SEEK_CUR: target = s->pos + offset; break;
    default: return 0;
  }
  if (target < 0 || target > kMaxPos) return kInflateErrPosition;
  s->pos = target;
  return 0;
}

int32_t StreamTell(HostStream* hs, int32_t* pos) {
  if (pos == nullptr) return kInflateErrArgument;
  *pos = static_cast<int32_t>(reinterpret_cast<Stream*>(hs)->pos);
  return 0;
}

int32_t StreamUnsupported(HostStream*) { return -1; }

int32_t StreamClose(HostStream* hs) {
  Stream* s = reinterpret_cast<Stream*>(hs);
  for (int i = 0; i < s->cursorCount; i++) DestroyCursor(s, s->cursors[i]);
  for (int i = 0; i < s->poolCount; i++) std::free(s->pool[i].ptr);
  s->~Stream();
  std::free(s);
  return 0;
}

bool IsOurs(HostStream* hs) {
  return hs != nullptr && hs->ops[VW_STREAM_CLOSE] == reinterpret_cast<VwRoutine>(StreamClose) &&
         hs->ops[VW_STREAM_READ] == reinterpret_cast<VwRoutine>(StreamRead);
}

size_t EngineStateBytes(Engine engine) {
#if defined(VSPNG_HAVE_ISAL)
  if (engine == Engine::kIsal) return kIsalBlock;
#endif
  (void)engine;
  return kZlibStateBound + kZlibWindow;
}

size_t ClampInputBlock(size_t inputBlock) {
  if (inputBlock < kInflateMinInputBlock) return kInflateMinInputBlock;
  if (inputBlock > kInflateMaxInputBlock) return kInflateMaxInputBlock;
  return inputBlock;
}

int ClampCursors(int cursors) {
  if (cursors < 1) return 1;
  if (cursors > kInflateMaxCursors) return kInflateMaxCursors;
  return cursors;
}

#if defined(VSPNG_HAVE_ISAL)
bool RunIsalSelfTest() {
  // Image-like bytes with short and long matches and some noise.
  constexpr size_t kSize = 64 * 1024;
  uint8_t* raw = static_cast<uint8_t*>(std::malloc(kSize));
  uint8_t* out = static_cast<uint8_t*>(std::malloc(2 * kSize));
  uLongf compLen = compressBound(kSize);
  uint8_t* comp = static_cast<uint8_t*>(std::malloc(compLen));
  struct inflate_state* a = static_cast<struct inflate_state*>(std::malloc(sizeof(struct inflate_state)));
  struct inflate_state* b = static_cast<struct inflate_state*>(std::malloc(sizeof(struct inflate_state)));
  bool ok = raw != nullptr && out != nullptr && comp != nullptr && a != nullptr && b != nullptr;
  if (ok) {
    uint32_t x = 12345;
    for (size_t i = 0; i < kSize; i++) {
      x = x * 1103515245u + 12345u;
      raw[i] = (i % 3000 < 1500) ? static_cast<uint8_t>((i / 7) ^ (x >> 28)) : static_cast<uint8_t>(x >> 24);
      if (i >= 40000 && (i / 5000) % 2 == 1) raw[i] = raw[i - 31000];
    }
    ok = compress2(comp, &compLen, raw, kSize, 1) == Z_OK;
  }
  if (ok) {
    // Inflate in small pieces; half way, copy the state and let the copy
    // finish into a separate buffer.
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
    ok = a->block_state == ISAL_BLOCK_FINISH && outDone == kSize && std::memcmp(out, raw, kSize) == 0 && copied;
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
      const uint32_t pieces = isal_adler32(isal_adler32(isal_adler32(1, raw, 7), raw + 7, 5546), raw + 5553, kSize - 5553);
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
#endif

}  // namespace

// ---------------------------------------------------------------------------
// Public entry points.

bool IsalInflateWorks() {
#if defined(VSPNG_HAVE_ISAL)
  static const bool works = RunIsalSelfTest();
  return works;
#else
  return false;
#endif
}

bool InflateEngineBuiltIn(InflateEngine engine) {
#if defined(VSPNG_HAVE_ISAL)
  (void)engine;
  return true;
#else
  return engine != InflateEngine::kIsal;
#endif
}

InflateEngine DefaultInflateEngine() { return IsalInflateWorks() ? InflateEngine::kIsal : InflateEngine::kZlib; }

const char* InflateEngineName(InflateEngine engine) {
  switch (engine) {
    case InflateEngine::kAuto: return "auto";
    case InflateEngine::kZlib: return "zlib";
    case InflateEngine::kIsal: return "isa-l";
  }
  return "unknown";
}

size_t InflateStreamMemoryBound(const InflateOptions& options) {
  InflateEngine engine = options.engine == InflateEngine::kAuto ? DefaultInflateEngine() : options.engine;
  const size_t perCursor = sizeof(Cursor) + kOutMax + ClampInputBlock(options.inputBlock) +
                           EngineStateBytes(engine == InflateEngine::kIsal ? Engine::kIsal : Engine::kZlib);
  return sizeof(Stream) + static_cast<size_t>(ClampCursors(options.cursors)) * perCursor;
}

// Returns null on no memory, for a null source, and when the engine asked for
// is ISA-L but this build has none.
HostStream* OpenInflateStream(HostStream* source, const InflateOptions& options) {
  if (source == nullptr) return nullptr;
  InflateEngine engine = options.engine == InflateEngine::kAuto ? DefaultInflateEngine() : options.engine;
#if !defined(VSPNG_HAVE_ISAL)
  if (engine == InflateEngine::kIsal) return nullptr;
#endif
  void* mem = std::malloc(sizeof(Stream));
  if (mem == nullptr) return nullptr;
  Stream* s = new (mem) Stream;
  s->held = sizeof(Stream);
  s->stats.peakBytes = s->held;
  s->source = source;
  s->engine = engine == InflateEngine::kIsal ? Engine::kIsal : Engine::kZlib;
  s->maxCursors = ClampCursors(options.cursors);
  s->inputBlock = ClampInputBlock(options.inputBlock);
  s->verifyAdler = options.verifyAdler;
  s->adler = ZlibAdler;
#if defined(VSPNG_HAVE_ISAL)
  if (IsalInflateWorks()) s->adler = IsalAdler;
#endif
  for (VwRoutine& op : s->base.ops) op = reinterpret_cast<VwRoutine>(StreamUnsupported);
  s->base.ops[VW_STREAM_CLOSE] = reinterpret_cast<VwRoutine>(StreamClose);
  s->base.ops[VW_STREAM_READ] = reinterpret_cast<VwRoutine>(StreamRead);
  s->base.ops[VW_STREAM_SEEK] = reinterpret_cast<VwRoutine>(StreamSeek);
  s->base.ops[VW_STREAM_TELL] = reinterpret_cast<VwRoutine>(StreamTell);
  return &s->base;
}

const InflateStats* GetInflateStats(HostStream* inflateStream) {
  if (!IsOurs(inflateStream)) return nullptr;
  return &reinterpret_cast<Stream*>(inflateStream)->stats;
}

}  // namespace vspng::host
