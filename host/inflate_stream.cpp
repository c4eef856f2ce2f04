// inflate_stream.cpp - the host's seekable decompressing stream (kind 19).
//
// Serves reads at any position of the data inflated from a source stream
// (for the PNG filter: the joined IDAT payloads). Each read is served by one
// of up to InflateOptions::cursors cursors: a live engine state with its own
// input block and output buffer. The cursor is chosen in this order: the one
// whose reader stopped exactly here; else the one furthest on that has not
// passed the position (cloned first when moving it would pass where its own
// reader stands); else one starts again from 0, a new one while fewer exist,
// else the least recently used. Seeks only set the position. The contract,
// the policy, the memory bound and measured costs are described in
// docs/decompressing-stream.md.
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "inflate_engine.h"
#include "inflate_source.h"
#include "inflate_stream_internal.h"

namespace vspng::host {
namespace {

constexpr size_t kOutFirst = 32 * 1024;  // first output buffer of a cursor: all the data up to 64 x 64 RGBA
constexpr size_t kOutMax = 64 * 1024;    // largest output buffer of a cursor
constexpr size_t kOutKeep = 8 * 1024;    // inflated bytes kept when the buffer slides
constexpr size_t kOutSmallest = 1024;    // smallest first output buffer, for data known to be small
// Compressed data of at most this size, known whole from the first input
// block, is inflated with zlib first when the engine is kAuto: its start is
// far cheaper than ISA-L's for the few hundred bytes of a small image.
constexpr size_t kTinyCompressed = 4 * 1024;
// ... until the inflated data passes this size (the data of an image up to
// 64 x 64 RGBA at 16 bits): then ISA-L takes over, which is faster per byte.
constexpr int64_t kTinyInflated = 32 * 1024 + 64;
constexpr int64_t kMaxPos = INT32_MAX;

// The 2-byte zlib header, which the stream takes for every engine.
struct ZlibHeader {
  uint8_t bytes[2];
  int have;
};

struct Cursor {
  bool live = false;  // the engine state is sound; false: only fit for a restart
  ZlibHeader header{};
  EngineState engine{};
  uint8_t* out = nullptr;  // inflated bytes [bufStart, bufStart + outLen)
  size_t outCap = 0;
  size_t outLen = 0;
  int64_t bufStart = 0;
  InputBlock in;
  bool ended = false;      // the inflated data ends at bufEnd()
  int32_t endCode = 0;     // result of a read that runs past the end
  int64_t readPoint = -1;  // where the last read of this cursor's reader ended; -1 none
  uint64_t lastUse = 0;

  int64_t bufEnd() const { return bufStart + static_cast<int64_t>(outLen); }
};

// Made with default-initialisation: the cursor array is used only up to its
// count and is not cleared.
struct Stream {
  HostStream base;  // must stay first: the stream is handed out as a HostStream
  const InflateEngineOps* engine = nullptr;
  // kAuto with a faster engine than zlib: the engine to take over when zlib
  // was chosen for data known to be small and it inflates to more than
  // kTinyInflated after all; null when there is no choice left to make.
  const InflateEngineOps* fastEngine = nullptr;
  bool engineChosen = false;    // the first start has chosen the engine
  size_t outFirst = kOutFirst;  // first output buffer of a cursor
  EngineContext ctx{};
  InflateMemory memory;
  InflateSource source;
  int maxCursors = 8;
  size_t inputBlock = 32 * 1024;
  int64_t pos = 0;
  int cursorCount = 0;
  uint64_t tick = 0;
  bool startedOnce = false;
  InflateStats stats;
  Cursor* cursors[kInflateMaxCursors];
};

// RFC 1950 header: deflate, window up to 32 KiB, check bits, no preset dictionary.
bool ZlibHeaderValid(const uint8_t h[2]) {
  if ((h[0] & 0x0F) != 8 || (h[0] >> 4) > 7) return false;
  if (((static_cast<unsigned>(h[0]) << 8) | h[1]) % 31 != 0) return false;
  return (h[1] & 0x20) == 0;
}

// ---------------------------------------------------------------------------
// Cursors.

void EndCursor(Cursor* c, int32_t code) {
  c->ended = true;
  c->endCode = code;
}

Cursor* NewCursor(Stream* s) {
  void* mem = s->memory.Allocate(sizeof(Cursor));
  if (mem == nullptr) return nullptr;
  return new (mem) Cursor();
}

void DestroyCursor(Stream* s, Cursor* c) {
  s->engine->end(&s->ctx, &c->engine);
  s->memory.Release(c->out, c->outCap);
  s->memory.Release(c->in.data, c->in.cap);
  c->~Cursor();
  s->memory.Release(c, sizeof(Cursor));
}

// The first start of a stream opened with kAuto reads the first input block
// before it starts the engine: compressed data that the block holds whole
// and that is small is inflated with zlib (until it passes kTinyInflated),
// and the first output buffer is sized by it.
bool ChooseEngine(Stream* s, Cursor* c) {
  s->engineChosen = true;
  if (s->fastEngine == nullptr) return true;
  if (!s->source.Refill(&s->memory, &c->in, s->inputBlock)) return false;
  if (c->in.srcStatus != 1 || c->in.len > kTinyCompressed) {
    s->fastEngine = nullptr;
    return true;
  }
  s->engine = &kZlibEngine;
  size_t out = kOutSmallest;
  while (out < kOutFirst && out < 8 * c->in.len) out *= 2;
  s->outFirst = out;
  return true;
}

// Puts `c` at position 0 of the data. False on no memory (`c` is then not live).
bool StartCursor(Stream* s, Cursor* c) {
  c->live = false;
  c->header = ZlibHeader{};
  c->outLen = 0;
  c->bufStart = 0;
  c->in.pos = 0;
  c->in.len = 0;
  c->in.srcPos = 0;
  c->in.srcStatus = 0;
  if (!s->engineChosen && !ChooseEngine(s, c)) return false;
  if (!s->engine->start(&s->ctx, &c->engine)) return false;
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
  if (d->outCap < c->outCap && !s->memory.Resize(&d->out, &d->outCap, c->outCap, 0)) return false;
  if (d->in.cap < c->in.cap && !s->memory.Resize(&d->in.data, &d->in.cap, c->in.cap, 0)) return false;
  d->header = c->header;
  if (!s->engine->clone(&s->ctx, &d->engine, &c->engine)) return false;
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
  d->in.pos = 0;
  d->in.len = c->in.len - c->in.pos;
  if (d->in.len > 0) CopyBytes(d->in.data, c->in.data + c->in.pos, d->in.len);
  d->in.srcPos = c->in.srcPos;
  d->in.srcStatus = c->in.srcStatus;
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

// One call on the cursor's unconsumed input into the free part of its output
// buffer: the zlib header first, then the engine.
EngineStep RunOnce(Stream* s, Cursor* c, EngineCall* call) {
  *call = EngineCall{c->in.data + c->in.pos, c->in.len - c->in.pos, c->in.pos,
                     c->out + c->outLen,     c->outCap - c->outLen, c->bufEnd()};
  EngineStep step;
  if (c->header.have < 2) {
    ZlibHeader* h = &c->header;
    while (h->have < 2 && call->consumed < call->inAvail) h->bytes[h->have++] = call->in[call->consumed++];
    step = call->consumed > 0 && h->have == 2 && !ZlibHeaderValid(h->bytes) ? EngineStep::kErrData
                                                                            : EngineStep::kOk;
  } else {
    step = s->engine->run(&s->ctx, &c->engine, call);
  }
  c->in.pos = c->in.pos - call->handedBack + call->consumed;
  c->outLen += call->produced;
  s->stats.bytesInflated += call->produced;
  return step;
}

int32_t Advance(Stream* s, Cursor* c);

// zlib was chosen for data known to be small, and `c` has inflated more than
// kTinyInflated of it: every cursor changes to the fast engine. The others
// only end (they start again when needed); `c` inflates again from 0 with the
// fast engine into its own buffer up to where it
// stood (the same bytes: data that zlib inflated without a fault), and goes
// on from there. The reader of `c` stands at `reached`, which the buffer
// covers again; what lay before it in the buffer may be gone (the buffer
// slides as usual). Returns 0, or kInflateErrMemory.
int32_t SwitchEngine(Stream* s, Cursor* c) {
  for (int i = 0; i < s->cursorCount; i++) {
    Cursor* o = s->cursors[i];
    s->engine->end(&s->ctx, &o->engine);
    o->engine = EngineState{};  // the fast engine's state starts from zeros
    o->live = false;
  }
  s->memory.FreePool();  // zlib's blocks, so that the fast engine's state fits in the bound
  s->engine = s->fastEngine;
  s->fastEngine = nullptr;
  s->stats.engineSwitches += 1;
  const int64_t reached = c->bufEnd();
  c->header = ZlibHeader{};
  c->in.pos = 0;
  c->in.len = 0;
  c->in.srcPos = 0;
  c->in.srcStatus = 0;
  if (!s->engine->start(&s->ctx, &c->engine)) {
    c->outLen = 0;
    return kInflateErrMemory;
  }
  c->live = true;
  c->outLen = 0;
  c->bufStart = 0;
  while (c->bufEnd() < reached && !c->ended) {
    const int32_t r = Advance(s, c);
    if (r != 0) {
      c->live = false;
      return r;
    }
  }
  return 0;
}

// Moves the cursor on by one engine call (making room and fetching input
// first as needed), or ends it. Returns 0, or kInflateErrMemory.
int32_t Advance(Stream* s, Cursor* c) {
  if (s->fastEngine != nullptr && c->bufEnd() > kTinyInflated) {
    // The switch inflates again up to where the cursor stood, and that is
    // this call's step: another step now could slide the buffer past the
    // reader, which stands at the old end.
    return SwitchEngine(s, c);
  }
  if (c->outLen == c->outCap) {
    if (c->outCap < kOutMax) {
      const size_t size = c->outCap == 0 ? s->outFirst : c->outCap * 2;
      if (!s->memory.Resize(&c->out, &c->outCap, size > kOutMax ? kOutMax : size, c->outLen)) {
        return kInflateErrMemory;
      }
    } else {
      const size_t keep = c->outLen < kOutKeep ? c->outLen : kOutKeep;
      std::memmove(c->out, c->out + (c->outLen - keep), keep);
      c->bufStart += static_cast<int64_t>(c->outLen - keep);
      c->outLen = keep;
    }
  }
  if (c->in.pos == c->in.len && c->in.srcStatus == 0 &&
      !s->source.Refill(&s->memory, &c->in, s->inputBlock)) {
    return kInflateErrMemory;
  }

  EngineCall call;
  EngineStep step = RunOnce(s, c, &call);
  const bool progress = call.consumed > 0 || call.produced > 0;
  while (step == EngineStep::kNeedRoom) {
    // Output held back after a fault: the buffer grows (it never slides
    // here, the fault may lie anywhere in it), or the room stays 0.
    if (c->outLen == c->outCap && c->outCap < kOutMax)
      (void)s->memory.Resize(&c->out, &c->outCap, kOutMax, c->outLen);
    step = RunOnce(s, c, &call);
  }
  switch (step) {
    case EngineStep::kEnd: EndCursor(c, 0); return 0;
    case EngineStep::kErrData: EndCursor(c, kInflateErrData); return 0;
    case EngineStep::kErrChecksum: EndCursor(c, kInflateErrChecksum); return 0;
    case EngineStep::kErrMemory: EndCursor(c, kInflateErrMemory); return 0;
    case EngineStep::kErrDataAt:
      if (call.end < c->bufStart) {
        c->bufStart = call.end;
        c->outLen = 0;
      } else if (call.end < c->bufEnd()) {
        c->outLen = static_cast<size_t>(call.end - c->bufStart);
      }
      EndCursor(c, kInflateErrData);
      return 0;
    case EngineStep::kNeedRoom:
    case EngineStep::kOk: break;
  }
  if (!progress) {
    if (c->in.pos < c->in.len) {
      EndCursor(c, kInflateErrData);  // input and room, yet no progress
    } else if (c->in.srcStatus != 0) {
      // The source has nothing more and the engine has flushed what it had.
      EndCursor(c, c->in.srcStatus == 1 ? 0 : kInflateErrSource);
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
  s->memory.FreePool();
  s->~Stream();
  std::free(s);
  return 0;
}

bool IsOurs(HostStream* hs) {
  return hs != nullptr && hs->ops[VW_STREAM_CLOSE] == reinterpret_cast<VwRoutine>(StreamClose) &&
         hs->ops[VW_STREAM_READ] == reinterpret_cast<VwRoutine>(StreamRead);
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

}  // namespace

// ---------------------------------------------------------------------------
// Public entry points.

size_t InflateStreamMemoryBound(const InflateOptions& options) {
  const InflateEngineOps* engine = FindInflateEngine(options.engine);
  const size_t stateBytes = engine != nullptr ? engine->stateBytes : kZlibEngine.stateBytes;
  const size_t perCursor = sizeof(Cursor) + kOutMax + ClampInputBlock(options.inputBlock) + stateBytes;
  return sizeof(Stream) + static_cast<size_t>(ClampCursors(options.cursors)) * perCursor;
}

// Returns null on no memory, for a null source, and when the engine asked for
// is not built in.
HostStream* OpenInflateStream(HostStream* source, const InflateOptions& options) {
  if (source == nullptr) return nullptr;
  const InflateEngineOps* engine = FindInflateEngine(options.engine);
  if (engine == nullptr) return nullptr;
  void* mem = std::malloc(sizeof(Stream));
  if (mem == nullptr) return nullptr;
  Stream* s = new (mem) Stream;
  s->memory.Init(sizeof(Stream), &s->stats.peakBytes);
  s->source.Init(source, &s->stats);
  s->engine = engine;
  // A choice is left to make only for kAuto and data not known to be large.
  const bool maybeSmall = options.sizeHint == 0 || options.sizeHint <= static_cast<uint64_t>(kTinyInflated);
  s->fastEngine =
      options.engine == InflateEngine::kAuto && engine != &kZlibEngine && maybeSmall ? engine : nullptr;
  s->engineChosen = false;
  s->outFirst = kOutFirst;
  s->ctx = EngineContext{&s->memory, &s->source, options.verifyAdler, FastestAdler32()};
  s->maxCursors = ClampCursors(options.cursors);
  s->inputBlock = ClampInputBlock(options.inputBlock);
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
