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
// stream ends inside the 4-byte trailer, which then is not checked),
// kInflateErrChecksum when verifyAdler is set and the trailer does not match,
// kInflateErrData for corrupt deflate data or a bad zlib header (T is then
// where the inflater stopped: the bytes inflated before the fault are
// delivered), kInflateErrSource when the source failed with a code other than
// -9. The rule depends only on p, count and the data, not on block sizes or on
// what was inflated before, because a short read has had to reach T anyway.
//
// Memory. Per cursor: the cursor record, an output buffer of at most
// kOutMax = 120 KiB, an input block of at most inputBlock bytes, and the
// inflater's state (zlib: its state record, about 7 KiB, bounded here by
// 16 KiB, plus its 32 KiB window; ISA-L: struct inflate_state, about 85 KiB,
// which keeps its own history). Nothing grows with the image size. The bound,
// computed by InflateStreamMemoryBound():
//   sizeof(stream record) + cursors x (sizeof(cursor) + 120 KiB + inputBlock
//                                      + inflater state)
// which for the defaults (8 cursors, 64 KiB input blocks) is 1.82 MiB with
// zlib and 2.11 MiB with ISA-L (about 4 KiB of record, then 236 KiB or 273 KiB
// per cursor). InflateStats::peakBytes counts every byte the
// stream allocates (zlib's allocations go through the stream's own pool, so
// that clones and restarts reuse blocks instead of allocating).
//
// Open and close are cheap: opening allocates only the stream record; cursors
// and their buffers are made by the first read that needs them and start small.

#include "inflate_stream_internal.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(VSPNG_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#endif

namespace vspng::host {
namespace {

constexpr size_t kOutFirst = 4 * 1024;   // first output buffer of a cursor
constexpr size_t kOutMax = 120 * 1024;   // largest output buffer of a cursor
constexpr size_t kOutKeep = 8 * 1024;    // inflated bytes kept when the buffer slides
constexpr size_t kInFirst = 4 * 1024;    // first input block of a cursor
constexpr size_t kZlibStateBound = 16 * 1024;
constexpr size_t kZlibWindow = 32 * 1024;
constexpr int64_t kMaxPos = INT32_MAX;
constexpr int kMaxPoolBlocks = 2 * kInflateMaxCursors + 4;

enum class Engine { kZlib, kIsal };

struct Stream;

struct Cursor {
  bool live = false;          // the inflater state is sound; false: only fit for a restart
  bool engineReady = false;   // zlib: inflateInit succeeded (the z_stream owns a state)
  z_stream z{};
#if defined(VSPNG_HAVE_ISAL)
  struct inflate_state* isal = nullptr;
  uint8_t header[2] = {0, 0};  // the zlib header, which ISA-L does not parse here
  int headerHave = 0;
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

struct Stream {
  HostStream base;            // must stay first: the stream is handed out as a HostStream
  HostStream* source = nullptr;
  Engine engine = Engine::kZlib;
  int maxCursors = 8;
  size_t inputBlock = 64 * 1024;
  bool verifyAdler = true;
  int64_t pos = 0;
  Cursor* cursors[kInflateMaxCursors] = {};
  int cursorCount = 0;
  uint64_t tick = 0;
  bool startedOnce = false;
  bool sourceAsked = false;   // its tell was asked once, before the first read
  bool sourceKnown = false;   // the source stands at sourcePos
  int64_t sourcePos = 0;
  int64_t sourceEnd = -1;     // length of the compressed data once the source said so
  PoolBlock pool[kMaxPoolBlocks] = {};
  int poolCount = 0;
  size_t held = 0;
  InflateStats stats;
};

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
  if (keep > 0) std::memcpy(fresh, *buf, keep);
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

enum class Step { kOk, kEnd, kErrData, kErrChecksum, kErrMemory };

#if defined(VSPNG_HAVE_ISAL)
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

// RFC 1950 header: deflate, window up to 32 KiB, check bits, no preset dictionary.
bool ZlibHeaderValid(const uint8_t h[2]) {
  if ((h[0] & 0x0F) != 8 || (h[0] >> 4) > 7) return false;
  if (((static_cast<unsigned>(h[0]) << 8) | h[1]) % 31 != 0) return false;
  return (h[1] & 0x20) == 0;
}
#endif

// Sets the engine state of `c` to the start of the data. False on no memory.
bool EngineStart(Stream* s, Cursor* c) {
  if (s->engine == Engine::kZlib) {
    if (c->engineReady) {
      if (inflateReset(&c->z) != Z_OK) return false;
    } else {
      c->z = z_stream{};
      c->z.zalloc = PoolAlloc;
      c->z.zfree = PoolFree;
      c->z.opaque = s;
      if (inflateInit(&c->z) != Z_OK) return false;
      c->engineReady = true;
      if (!s->verifyAdler) inflateValidate(&c->z, 0);
    }
    return true;
  }
#if defined(VSPNG_HAVE_ISAL)
  if (c->isal == nullptr) {
    c->isal = static_cast<struct inflate_state*>(Allocate(s, sizeof(struct inflate_state)));
    if (c->isal == nullptr) return false;
  }
  isal_inflate_init(c->isal);
  c->isal->crc_flag = s->verifyAdler ? ISAL_ZLIB_NO_HDR_VER : ISAL_DEFLATE;
  c->headerHave = 0;
  c->isalFailure = 0;
  return true;
#else
  return false;
#endif
}

// Makes the engine state of `d` a copy of that of `c`. False on no memory.
bool EngineCopy(Stream* s, Cursor* d, const Cursor* c) {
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
    d->isal = static_cast<struct inflate_state*>(Allocate(s, sizeof(struct inflate_state)));
    if (d->isal == nullptr) return false;
  }
  std::memcpy(d->isal, c->isal, sizeof(struct inflate_state));
  std::memcpy(d->header, c->header, sizeof d->header);
  d->headerHave = c->headerHave;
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
  Release(s, c->isal, sizeof(struct inflate_state));
  c->isal = nullptr;
#endif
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
  if (s->engine == Engine::kZlib) {
    c->z.next_in = in;
    c->z.avail_in = static_cast<uInt>(inAvail);
    c->z.next_out = out;
    c->z.avail_out = static_cast<uInt>(outAvail);
    const int r = inflate(&c->z, Z_NO_FLUSH);
    *consumed = inAvail - c->z.avail_in;
    *produced = outAvail - c->z.avail_out;
    switch (r) {
      case Z_OK:
      case Z_BUF_ERROR:
        return Step::kOk;
      case Z_STREAM_END:
        return Step::kEnd;
      case Z_MEM_ERROR:
        return Step::kErrMemory;
      case Z_DATA_ERROR:
        if (c->z.msg != nullptr && std::strcmp(c->z.msg, "incorrect data check") == 0) {
          return Step::kErrChecksum;
        }
        return Step::kErrData;
      default:  // Z_NEED_DICT (PNG has no preset dictionary), Z_STREAM_ERROR
        return Step::kErrData;
    }
  }
#if defined(VSPNG_HAVE_ISAL)
  size_t headerBytes = 0;
  while (c->headerHave < 2 && headerBytes < inAvail) {
    c->header[c->headerHave++] = in[headerBytes++];
  }
  if (headerBytes > 0) {
    *consumed = headerBytes;
    if (c->headerHave == 2 && !ZlibHeaderValid(c->header)) return Step::kErrData;
    return Step::kOk;
  }
  if (c->headerHave < 2) return Step::kOk;  // no input yet
  struct inflate_state* st = c->isal;
  if (c->isalFailure == 0) {
    st->next_in = in;
    st->avail_in = static_cast<uint32_t>(inAvail);
    st->next_out = out;
    st->avail_out = static_cast<uint32_t>(outAvail);
    const int r = isal_inflate(st);
    *consumed = inAvail - st->avail_in;
    *produced = outAvail - st->avail_out;
    if (r >= 0) return st->block_state == ISAL_BLOCK_FINISH ? Step::kEnd : Step::kOk;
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
    std::memcpy(d->out, c->out + skip, d->outLen);
    d->bufStart = from;
  } else {
    d->outLen = 0;
    d->bufStart = c->bufEnd();
  }
  d->inPos = 0;
  d->inLen = c->inLen - c->inPos;
  if (d->inLen > 0) std::memcpy(d->in, c->in + c->inPos, d->inLen);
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
    return 0;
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
      std::memcpy(buf + done, c->out + (q - c->bufStart), static_cast<size_t>(k));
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
  if (engine == Engine::kIsal) return sizeof(struct inflate_state);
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
  Stream* s = new (mem) Stream();
  s->held = sizeof(Stream);
  s->stats.peakBytes = s->held;
  s->source = source;
  s->engine = engine == InflateEngine::kIsal ? Engine::kIsal : Engine::kZlib;
  s->maxCursors = ClampCursors(options.cursors);
  s->inputBlock = ClampInputBlock(options.inputBlock);
  s->verifyAdler = options.verifyAdler;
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
