// inflate_stream.cpp - the host's seekable decompressing stream (kind 19).
//
// Serves reads at any position of the data inflated from a source stream
// (for the PNG filter: the joined IDAT payloads). Each read is served by one
// of up to InflateOptions::cursors cursors: a live engine state with its own
// input block and output buffer. The cursor is chosen in this order: the one
// whose reader stopped exactly here; else the one furthest on that has not
// passed the position (cloned first when moving it would pass where its own
// reader stands); else one starts again from 0, a new one while fewer exist,
// else the least recently used. Seeks only set the position.
//
// With worker threads (InflateOptions::workers), a cursor that has inflated
// workersFrom bytes, while the stream serves several readers (or always,
// with workersForOneReader), moves "ahead": a worker runs its engine into a
// ring of kAheadSlots blocks in front of the reader, and the reader's cursor
// takes its bytes from there instead of calling the engine. The source is read
// only on the calling thread, inside the stream's own operations: the reader
// keeps kAheadInputs input blocks queued for the worker. The calling thread
// holds a cursor (waits until no worker runs it) before it clones, restarts
// or ends it. The contract, the policy, the memory bound and measured costs
// are described in docs/decompressing-stream.md.
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "inflate_engine.h"
#include "inflate_source.h"
#include "inflate_stream_internal.h"
#include "inflate_workers.h"

namespace vspng::host {
namespace {

constexpr size_t kOutFirst = 32 * 1024;  // first output buffer of a cursor: all the data up to 64 x 64 RGBA
constexpr size_t kOutMax = 64 * 1024;    // largest output buffer of a cursor
// With several readers (an interlaced image's passes) every cursor's buffers
// are halved: its output buffer (shrunk when it slides) and the input blocks
// it grows from then on. Memory then grows more slowly with the cursors.
constexpr size_t kOutMaxShared = 32 * 1024;
constexpr size_t kOutKeep = 8 * 1024;  // inflated bytes kept when the buffer slides
constexpr size_t kOutSmallest = 1024;  // smallest first output buffer, for data known to be small
// Compressed data of at most this size, known whole from the first input
// block, is inflated with zlib first when the engine is kAuto: its start is
// far cheaper than ISA-L's for the few hundred bytes of a small image.
constexpr size_t kTinyCompressed = 4 * 1024;
// ... until the inflated data passes this size (the data of an image up to
// 64 x 64 RGBA at 16 bits): then ISA-L takes over, which is faster per byte.
constexpr int64_t kTinyInflated = 32 * 1024 + 64;
// Data whose size hint is above this starts on ISA-L at once, however small
// its compressed form: zlib copies a match byte by byte, and from here on
// that costs more than ISA-L's start (measured: at 9 to 16 KiB inflated the
// two take the same time, at 20 KiB of a 1-bit logo zlib takes 1.3 times
// as long, and 1.7 times at 110 KiB).
constexpr uint64_t kSmallHint = 16 * 1024;
constexpr int64_t kMaxPos = INT32_MAX;
// A lone reader's cursor moves to a worker only for data of at least this
// size (by the size hint): below it, the thread's start and the hand-overs
// cost more than the rest of the data lets a worker hide.
constexpr uint64_t kOneReaderMinData = 2u << 20;

// The 2-byte zlib header, which the stream takes for every engine.
struct ZlibHeader {
  uint8_t bytes[2];
  int have;
};

// The part of a cursor that a worker fills ahead of its reader. The ring's
// blocks hold the inflated data from where the cursor's own buffer ends on:
// `count` blocks from `head`, every one full but the last; the reader has
// taken `headRead` bytes of the first. While `on`, the engine state, the zlib
// header and the input block `in` of the cursor belong to the worker that
// runs it (`busy`), or to nobody; the calling thread touches them only after
// Hold(). Fields marked "locked" are read and written under the workers'
// mutex.
struct Ahead {
  bool on = false;                   // locked (written); the cursor inflates on a worker
  bool busy = false;                 // locked; a worker runs its engine now
  bool held = false;                 // locked; the calling thread holds the cursor
  bool wanted = false;               // locked; the reader waits for its bytes
  bool done = false;                 // locked; the engine ended the data where the ring ends
  bool starved = false;              // locked; the worker has consumed every input block it was given
  int32_t doneCode = 0;              // locked; the result for reads past that end
  uint8_t* slots[kAheadSlots] = {};  // slotBytes each, allocated on the calling thread
  size_t slotBytes = 0;              // kAheadSlotBytes, or kAheadSlotBytesShared with several readers
  size_t slotLen[kAheadSlots] = {};  // locked
  int head = 0;                      // locked
  int count = 0;                     // locked
  size_t headRead = 0;               // locked
  int64_t made = 0;                  // locked; position where the ring's data ends (the engine's)
  uint64_t inflated = 0;             // locked; bytes made and not yet counted in the stats
  InputBlock queue[kAheadInputs];    // input blocks for the worker, filled on the calling thread
  int queueHead = 0;                 // locked
  int queueCount = 0;                // locked
  int64_t fedSrcPos = 0;             // calling thread: where the last queued block ends in the source
  int32_t fedStatus = 0;             // calling thread: its srcStatus
  size_t fedCap = 0;                 // calling thread: its size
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
  // A clone made for a read beyond all that its original's worker had made
  // stays on the calling thread until its buffer reaches this position (the
  // read's): the reader would only wait for a worker on the way there.
  int64_t stayUntil = -1;
  Ahead ahead;

  int64_t bufEnd() const { return bufStart + static_cast<int64_t>(outLen); }
};

// Made with default-initialisation: the cursor array is used only up to its
// count and is not cleared.
bool WorkOnce(void* stream, std::unique_lock<std::mutex>& lock);

struct Stream {
  HostStream base;  // must stay first: the stream is handed out as a HostStream
  const InflateEngineOps* engine = nullptr;
  // kAuto with a faster engine than zlib: the engine to take over when zlib
  // was chosen for data known to be small and it inflates to more than
  // kTinyInflated after all; null when there is no choice left to make.
  const InflateEngineOps* fastEngine = nullptr;
  bool engineChosen = false;    // the first start has chosen the engine
  size_t outFirst = kOutFirst;  // first output buffer of a cursor
  uint64_t sizeHint = 0;        // InflateOptions::sizeHint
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
  int workers = 0;          // worker threads allowed (InflateWorkerCount)
  int64_t workersFrom = 0;  // a cursor moves to a worker from this position on
  bool workersForOneReader = false;
  double oneReaderShare = 0;  // InflateOptions::oneReaderShare
  // While a lone reader's cursor may still move to a worker: the time the
  // calling thread spent in engine calls, and outside the stream between
  // two reads (steady-clock ticks).
  struct {
    bool on = false;
    int64_t engine = 0;
    int64_t outside = 0;
    int64_t lastExit = 0;  // 0: no read has ended yet
  } timing;
  int aheadOn = 0;   // cursors on a worker now
  int pickFrom = 0;  // locked; where a worker begins to look for work
  InflateWorkers pool{WorkOnce, this};
  Cursor* cursors[kInflateMaxCursors];  // locked (written) up to cursorCount, which is locked too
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

// Only once no worker runs (at close, after the workers stopped).
void DestroyCursor(Stream* s, Cursor* c) {
  s->engine->end(&s->ctx, &c->engine);
  s->memory.Release(c->out, c->outCap);
  s->memory.Release(c->in.data, c->in.cap);
  for (uint8_t* slot : c->ahead.slots) s->memory.Release(slot, c->ahead.slotBytes);
  for (InputBlock& b : c->ahead.queue) s->memory.Release(b.data, b.cap);
  c->~Cursor();
  s->memory.Release(c, sizeof(Cursor));
}

// The clock of the lone reader's timing, and whether it runs.
int64_t Ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
// It runs over the second half of the lone cursor's way to workersFrom, where
// the decision falls; the first reads of a file (its set-up) stay out.
bool Timing(const Stream* s, int64_t at) {
  return s->timing.on && s->cursorCount < 2 && s->aheadOn == 0 && at >= s->workersFrom / 2;
}

// The largest output buffer and input block of a cursor of `s` now.
size_t OutMax(const Stream* s) { return s->cursorCount > 1 ? kOutMaxShared : kOutMax; }
size_t InputBlockNow(const Stream* s) {
  if (s->cursorCount < 2) return s->inputBlock;
  return s->inputBlock / 2 < kInflateMinInputBlock ? kInflateMinInputBlock : s->inputBlock / 2;
}

// ---------------------------------------------------------------------------
// Cursors on workers: the calling thread's side.

// A reader that found no bytes in the ring sleeps until the worker has made
// this many whole blocks, so that it wakes once for several (a wake-up costs
// microseconds, more on a loaded machine), or until the data ended or the
// worker needs input.
constexpr int kAheadWakeSlots = 2;

bool ReaderMayGo(const Ahead& a) {
  if (a.done || a.starved) return true;
  const int full =
      a.count > 0 && a.slotLen[(a.head + a.count - 1) % kAheadSlots] < a.slotBytes ? a.count - 1 : a.count;
  return full >= kAheadWakeSlots;
}

// Gives the first block of the ring back to the worker once the reader has
// taken it whole. Under the lock. A full ring stops the worker; it is woken
// when two blocks are free again, so that it wakes once for two (a reader
// that waits for bytes wakes it at once).
void ReleaseHead(Stream* s, Ahead* a) {
  a->head = (a->head + 1) % kAheadSlots;
  a->count -= 1;
  a->headRead = 0;
  if (a->count == kAheadSlots - kAheadWakeSlots) s->pool.Wake();
}

// Waits until no worker runs `c` and keeps them off it: the calling thread
// may then use its engine state, header, input and ring.
void Hold(Stream* s, Cursor* c) {
  std::unique_lock<std::mutex> lock(s->pool.mutex);
  c->ahead.held = true;
  while (c->ahead.busy) s->pool.changed.wait(lock);
  s->stats.bytesInflated += c->ahead.inflated;
  c->ahead.inflated = 0;
}

void Unhold(Stream* s, Cursor* c) {
  std::lock_guard<std::mutex> lock(s->pool.mutex);
  c->ahead.held = false;
  s->pool.Wake();
}

// Takes `c` back from the workers, with its ring and queued input dropped
// (their blocks stay allocated for the next time): before the calling thread
// starts it again, clones into it or changes its engine.
void Detach(Stream* s, Cursor* c) {
  if (!c->ahead.on) return;
  Hold(s, c);
  std::lock_guard<std::mutex> lock(s->pool.mutex);
  Ahead& a = c->ahead;
  a.on = false;
  a.held = false;
  a.done = false;
  a.starved = false;
  a.head = 0;
  a.count = 0;
  a.headRead = 0;
  a.queueHead = 0;
  a.queueCount = 0;
  s->aheadOn -= 1;
}

// The ring's blocks of `c`, of `size` bytes each, allocated once (again only
// for another size). False on no memory.
bool AllocateRing(Stream* s, Cursor* c, size_t size) {
  Ahead& a = c->ahead;
  if (a.slots[kAheadSlots - 1] != nullptr && a.slotBytes == size) return true;
  if (a.slotBytes != size) {
    for (uint8_t*& slot : a.slots) {
      s->memory.Release(slot, a.slotBytes);
      slot = nullptr;
    }
    a.slotBytes = size;
  }
  for (uint8_t*& slot : a.slots) {
    if (slot == nullptr) slot = static_cast<uint8_t*>(s->memory.Allocate(size));
    if (slot == nullptr) return false;
  }
  s->stats.aheadCursors += 1;
  return true;
}

// Keeps kAheadInputs input blocks queued for the worker of `c`, read from the
// source here, on the calling thread. False on no memory.
bool TopUp(Stream* s, Cursor* c) {
  Ahead& a = c->ahead;
  while (a.fedStatus == 0) {
    int at;
    {
      std::lock_guard<std::mutex> lock(s->pool.mutex);
      if (a.queueCount == kAheadInputs) return true;
      at = (a.queueHead + a.queueCount) % kAheadInputs;
    }
    // Not queued, so no worker touches it: a worker takes only queued blocks, under the lock.
    InputBlock* b = &a.queue[at];
    b->srcPos = a.fedSrcPos;
    b->srcStatus = 0;
    // Blocks grow along the queue as one cursor's block grows (Refill doubles it).
    if (b->cap < a.fedCap && !s->memory.Resize(&b->data, &b->cap, a.fedCap, 0)) return false;
    if (!s->source.Refill(&s->memory, b, InputBlockNow(s))) return false;
    a.fedSrcPos = b->srcPos;
    a.fedStatus = b->srcStatus;
    a.fedCap = b->cap;
    std::lock_guard<std::mutex> lock(s->pool.mutex);
    a.queueCount += 1;
    a.starved = false;
    s->pool.Wake();
  }
  return true;
}

// Whether a lone reader's caller spends enough of its time outside the
// stream, against the time the stream inflates for it, that a worker would
// hide more than the hand-overs cost (InflateOptions::oneReaderShare).
// Decided once, when the cursor may first move; the timing stops then.
bool CallerIsBusy(Stream* s) {
  if (!s->timing.on) return false;
  s->timing.on = false;
  return s->timing.engine > 0 &&
         static_cast<double>(s->timing.outside) >= s->oneReaderShare * static_cast<double>(s->timing.engine);
}

// Moves `c` to a worker when the stream has workers, the engine may run
// there and the cursor has inflated enough for it. It stays on the calling
// thread when no block or thread can be had.
void MaybeMoveAhead(Stream* s, Cursor* c) {
  if (s->workers == 0 || s->fastEngine != nullptr || c->ended || !c->live) return;
  if (c->bufEnd() < s->workersFrom || c->bufEnd() < s->engine->workerFrom) return;
  if (c->bufEnd() < c->stayUntil) return;  // on its way to a read far ahead
  if (s->cursorCount < 2 && !s->workersForOneReader && !CallerIsBusy(s)) return;  // it stays here
  Ahead& a = c->ahead;
  if (!AllocateRing(s, c, s->cursorCount < 2 ? kAheadSlotBytes : kAheadSlotBytesShared)) return;
  const int want = s->aheadOn + 1 < s->workers ? s->aheadOn + 1 : s->workers;
  if (s->pool.running() < want) s->stats.workerThreads = s->pool.Grow(want);
  if (s->pool.running() == 0) return;
  a.fedSrcPos = c->in.srcPos;
  a.fedStatus = c->in.srcStatus;
  a.fedCap = c->in.cap;
  std::lock_guard<std::mutex> lock(s->pool.mutex);
  a.made = c->bufEnd();
  a.inflated = 0;
  a.starved = false;
  a.on = true;
  s->aheadOn += 1;
  s->stats.aheadStarts += 1;
  s->pool.Wake();
}

// Gives `d` (a clone of held `c`, already with its engine state and input
// block) the ring and queued input of `c`, and moves it to a worker. False on
// no memory.
bool CloneAhead(Stream* s, Cursor* d, const Cursor* c) {
  Ahead& to = d->ahead;
  const Ahead& from = c->ahead;
  if (!AllocateRing(s, d, from.slotBytes)) return false;
  for (int i = 0; i < from.queueCount; i++) {
    const InputBlock& b = from.queue[(from.queueHead + i) % kAheadInputs];
    InputBlock& q = to.queue[i];
    if (q.cap < b.cap && !s->memory.Resize(&q.data, &q.cap, b.cap, 0)) return false;
    if (b.len > 0) CopyBytes(q.data, b.data, b.len);
    q.pos = b.pos;
    q.len = b.len;
    q.srcPos = b.srcPos;
    q.srcStatus = b.srcStatus;
  }
  for (int i = 0; i < from.count; i++) {
    const int k = (from.head + i) % kAheadSlots;
    if (from.slotLen[k] > 0) CopyBytes(to.slots[i], from.slots[k], from.slotLen[k]);
    to.slotLen[i] = from.slotLen[k];
  }
  to.fedSrcPos = from.fedSrcPos;
  to.fedStatus = from.fedStatus;
  to.fedCap = from.fedCap;
  std::lock_guard<std::mutex> lock(s->pool.mutex);
  to.head = 0;
  to.count = from.count;
  to.headRead = from.headRead;
  to.made = from.made;
  to.done = from.done;
  to.doneCode = from.doneCode;
  to.starved = from.starved;
  to.inflated = 0;
  to.queueHead = 0;
  to.queueCount = from.queueCount;
  to.on = true;
  s->aheadOn += 1;
  s->pool.Wake();
  return true;
}

// The reader's side of Advance for a cursor on a worker: the next bytes of
// its ring into the free part of the cursor's buffer, waiting for the worker
// when it has none yet, or the end of the data where the worker ended it.
int32_t TakeAhead(Stream* s, Cursor* c) {
  if (!TopUp(s, c)) return kInflateErrMemory;
  Ahead& a = c->ahead;
  std::unique_lock<std::mutex> lock(s->pool.mutex);
  for (;;) {
    s->stats.bytesInflated += a.inflated;
    a.inflated = 0;
    if (a.count > 0 && a.headRead == a.slotBytes) {  // taken whole: back to the worker
      ReleaseHead(s, &a);
      continue;
    }
    if (a.count > 0 && a.headRead < a.slotLen[a.head]) break;
    if (a.done) {
      const int32_t code = a.doneCode;
      lock.unlock();
      EndCursor(c, code);
      return 0;
    }
    if (a.fedStatus == 0 && a.queueCount < kAheadInputs) {  // the worker may be waiting for input
      lock.unlock();
      if (!TopUp(s, c)) return kInflateErrMemory;
      lock.lock();
      continue;
    }
    a.wanted = true;
    s->pool.Wake();
    s->pool.changed.wait(lock, [&a] { return ReaderMayGo(a); });
    a.wanted = false;
  }
  const size_t have = a.slotLen[a.head] - a.headRead;
  const size_t room = c->outCap - c->outLen;
  const size_t k = have < room ? have : room;
  const uint8_t* from = a.slots[a.head] + a.headRead;
  lock.unlock();
  // The worker writes only past slotLen and reuses a block only once it was
  // given back, so these bytes stay as they are.
  CopyBytes(c->out + c->outLen, from, k);
  c->outLen += k;
  lock.lock();
  a.headRead += k;
  if (a.headRead == a.slotBytes) ReleaseHead(s, &a);
  return 0;
}

// The first start of a stream opened with kAuto reads the first input block
// before it starts the engine: compressed data that the block holds whole
// and that is small is inflated with zlib (until it passes kTinyInflated),
// and the first output buffer is sized by the size hint, or without one by
// the compressed length.
bool ChooseEngine(Stream* s, Cursor* c) {
  s->engineChosen = true;
  if (s->fastEngine == nullptr) return true;
  if (!s->source.Refill(&s->memory, &c->in, s->inputBlock)) return false;
  if (c->in.srcStatus != 1 || c->in.len > kTinyCompressed) {
    s->fastEngine = nullptr;
    return true;
  }
  s->engine = &kZlibEngine;
  const uint64_t want = s->sizeHint > 0 ? s->sizeHint : 8 * uint64_t{c->in.len};
  size_t out = kOutSmallest;
  while (out < kOutFirst && out < want) out *= 2;
  s->outFirst = out;
  return true;
}

// Puts `c` at position 0 of the data. False on no memory (`c` is then not live).
bool StartCursor(Stream* s, Cursor* c) {
  Detach(s, c);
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
  c->stayUntil = -1;
  c->live = true;
  return true;
}

// Makes `d` a copy of `c` that keeps what `c` holds from position p on.
// False on no memory (`d` is then not live).
// A cursor on a worker is held meanwhile, and `d` goes on a worker too.
bool CopyCursor(Stream* s, Cursor* d, Cursor* c, int64_t p);

bool CloneCursor(Stream* s, Cursor* d, Cursor* c, int64_t p) {
  Detach(s, d);
  d->live = false;
  if (!c->ahead.on) return CopyCursor(s, d, c, p);
  Hold(s, c);
  bool ok = CopyCursor(s, d, c, p);
  const Ahead& a = c->ahead;  // stable while held
  if (ok && p >= a.made) {
    // The read lies beyond all that the worker made: `d` inflates there on
    // the calling thread, which would only wait otherwise (a worker's calls
    // go into small blocks, and every few blocks the reader is woken).
    // Nothing that `c` holds lies at or after p, so `d` starts empty where
    // the engine stands; its input is the block the engine reads, and the
    // queued blocks are read again from the source.
    d->outLen = 0;
    d->bufStart = a.made;
    if (a.done) EndCursor(d, a.doneCode);
    d->stayUntil = p;
  } else if (ok) {
    ok = CloneAhead(s, d, c);
  }
  if (!ok) d->live = false;
  Unhold(s, c);
  return ok;
}

bool CopyCursor(Stream* s, Cursor* d, Cursor* c, int64_t p) {
  // Room for what `c` holds from p on, and at least a full buffer.
  const int64_t from = p > c->bufStart ? p : c->bufStart;
  const size_t held = from < c->bufEnd() ? static_cast<size_t>(c->bufEnd() - from) : 0;
  const size_t want = held > OutMax(s) ? c->outCap : OutMax(s);
  if (d->outCap < want && !s->memory.Resize(&d->out, &d->outCap, want, 0)) return false;
  const size_t unread = c->in.len - c->in.pos;
  const size_t block = unread > InputBlockNow(s) ? unread : InputBlockNow(s);
  if (d->in.cap < block && !s->memory.Resize(&d->in.data, &d->in.cap, block, 0)) return false;
  d->header = c->header;
  if (!s->engine->clone(&s->ctx, &d->engine, &c->engine)) return false;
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
  d->stayUntil = -1;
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
      std::lock_guard<std::mutex> lock(s->pool.mutex);  // the workers look through the cursors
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

// One call on the cursor's unconsumed input into `room` bytes at `out`, which
// is position `outPos` of the data: the zlib header first, then the engine.
// On the calling thread or, for a cursor on a worker, on the worker.
EngineStep RunOnce(Stream* s, Cursor* c, uint8_t* out, size_t room, int64_t outPos, EngineCall* call) {
  *call = EngineCall{c->in.data + c->in.pos, c->in.len - c->in.pos, c->in.pos, out, room, outPos};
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
  return step;
}

// RunOnce into the free part of the cursor's own buffer.
EngineStep RunInBuffer(Stream* s, Cursor* c, EngineCall* call) {
  const EngineStep step = RunOnce(s, c, c->out + c->outLen, c->outCap - c->outLen, c->bufEnd(), call);
  c->outLen += call->produced;
  s->stats.bytesInflated += call->produced;
  return step;
}

// What the outcome of a run call means: false while the data goes on; true
// when it ends, with the result for reads past the end in *code and, when
// the data ends before what the call produced, where it ends in *cut (else
// -1). `progress`: whether the first call of the step consumed or produced.
bool StepEnds(EngineStep step, const EngineCall& call, bool progress, const InputBlock& in, int32_t* code,
              int64_t* cut) {
  *cut = -1;
  switch (step) {
    case EngineStep::kEnd: *code = 0; return true;
    case EngineStep::kErrData: *code = kInflateErrData; return true;
    case EngineStep::kErrChecksum: *code = kInflateErrChecksum; return true;
    case EngineStep::kErrMemory: *code = kInflateErrMemory; return true;
    case EngineStep::kErrDataAt:
      *code = kInflateErrData;
      *cut = call.end;
      return true;
    case EngineStep::kNeedRoom:
    case EngineStep::kOk: break;
  }
  if (progress) return false;
  if (in.pos < in.len) {
    *code = kInflateErrData;  // input and room, yet no progress
    return true;
  }
  if (in.srcStatus != 0) {
    // The source has nothing more and the engine has flushed what it had.
    *code = in.srcStatus == 1 ? 0 : kInflateErrSource;
    return true;
  }
  return false;
}

// A worker's turn: one engine call for the cursor on a worker that most needs
// one (the one the reader waits for, else the one with the least ahead),
// into the last block of its ring. Called with the workers' lock held.
bool Runnable(const Cursor* c) {
  const Ahead& a = c->ahead;
  if (!a.on || a.busy || a.held || a.done) return false;
  const bool room = a.count < kAheadSlots || a.slotLen[(a.head + a.count - 1) % kAheadSlots] < a.slotBytes;
  const bool input = c->in.pos < c->in.len || c->in.srcStatus != 0 || a.queueCount > 0;
  return room && input;
}

bool WorkOnce(void* stream, std::unique_lock<std::mutex>& lock) {
  Stream* s = static_cast<Stream*>(stream);
  Cursor* c = nullptr;
  for (int k = 0; k < s->cursorCount; k++) {
    Cursor* o = s->cursors[(s->pickFrom + k) % s->cursorCount];
    if (!Runnable(o)) continue;
    if (c == nullptr || (o->ahead.wanted && !c->ahead.wanted) ||
        (o->ahead.wanted == c->ahead.wanted && o->ahead.count < c->ahead.count)) {
      c = o;
    }
  }
  if (c == nullptr) return false;
  s->pickFrom = (s->pickFrom + 1) % s->cursorCount;
  Ahead& a = c->ahead;
  a.busy = true;
  if (c->in.pos == c->in.len && c->in.srcStatus == 0) {  // the next queued block (Runnable: there is one)
    InputBlock used = c->in;
    c->in = a.queue[a.queueHead];
    a.queue[a.queueHead] = used;  // no longer queued: the reader refills it
    a.queueHead = (a.queueHead + 1) % kAheadInputs;
    a.queueCount -= 1;
  }
  a.starved = false;
  int tail = (a.head + a.count - 1) % kAheadSlots;
  if (a.count == 0 || a.slotLen[tail] == a.slotBytes) {
    tail = (a.head + a.count) % kAheadSlots;
    a.slotLen[tail] = 0;
    a.count += 1;
  }
  uint8_t* out = a.slots[tail] + a.slotLen[tail];
  const size_t room = a.slotBytes - a.slotLen[tail];
  const int64_t outPos = a.made;
  lock.unlock();

  EngineCall call;
  EngineStep step = RunOnce(s, c, out, room, outPos, &call);
  size_t produced = call.produced;
  const bool progress = call.consumed > 0 || call.produced > 0;
  while (step == EngineStep::kNeedRoom) {
    step = RunOnce(s, c, out + produced, room - produced, outPos + static_cast<int64_t>(produced), &call);
    produced += call.produced;
  }
  int32_t code = 0;
  int64_t cut = -1;
  const bool ends = StepEnds(step, call, progress, c->in, &code, &cut);

  lock.lock();
  a.slotLen[tail] += produced;
  a.made += static_cast<int64_t>(produced);
  a.inflated += produced;
  if (ends) {
    if (cut >= 0 && cut < a.made) {  // within this call's bytes: the engine places such a fault at once
      const int64_t drop = a.made - cut;
      const size_t d =
          drop < static_cast<int64_t>(a.slotLen[tail]) ? static_cast<size_t>(drop) : a.slotLen[tail];
      a.slotLen[tail] -= d;
      a.made -= static_cast<int64_t>(d);
    }
    a.done = true;
    a.doneCode = code;
  }
  a.starved = !ends && c->in.pos == c->in.len && c->in.srcStatus == 0 && a.queueCount == 0;
  a.busy = false;
  // Only a reader that may go on, or a Hold, is woken.
  if (a.held || (a.wanted && ReaderMayGo(a))) s->pool.changed.notify_all();
  return true;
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
    const size_t most = OutMax(s);
    if (c->outCap < most) {
      const size_t size = c->outCap == 0 ? s->outFirst : c->outCap * 2;
      if (!s->memory.Resize(&c->out, &c->outCap, size > most ? most : size, c->outLen)) {
        return kInflateErrMemory;
      }
    } else {
      const size_t keep = c->outLen < kOutKeep ? c->outLen : kOutKeep;
      std::memmove(c->out, c->out + (c->outLen - keep), keep);
      c->bufStart += static_cast<int64_t>(c->outLen - keep);
      c->outLen = keep;
      // Grown before the stream had several readers, or cloned from such a
      // cursor: it shrinks now that it holds little (on no memory it stays).
      if (c->outCap > most) (void)s->memory.Resize(&c->out, &c->outCap, most, keep);
    }
  }
  if (c->ahead.on) return TakeAhead(s, c);
  if (c->in.pos == c->in.len && c->in.srcStatus == 0 &&
      !s->source.Refill(&s->memory, &c->in, InputBlockNow(s))) {
    return kInflateErrMemory;
  }

  EngineCall call;
  const int64_t started = Timing(s, c->bufEnd()) ? Ticks() : 0;
  EngineStep step = RunInBuffer(s, c, &call);
  const bool progress = call.consumed > 0 || call.produced > 0;
  while (step == EngineStep::kNeedRoom) {
    // Output held back after a fault: the buffer grows (it never slides
    // here, the fault may lie anywhere in it), or the room stays 0.
    if (c->outLen == c->outCap && c->outCap < kOutMax)
      (void)s->memory.Resize(&c->out, &c->outCap, kOutMax, c->outLen);
    step = RunInBuffer(s, c, &call);
  }
  if (started != 0) s->timing.engine += Ticks() - started;
  int32_t code = 0;
  int64_t cut = -1;
  if (StepEnds(step, call, progress, c->in, &code, &cut)) {
    if (cut >= 0 && cut < c->bufStart) {
      c->bufStart = cut;
      c->outLen = 0;
    } else if (cut >= 0 && cut < c->bufEnd()) {
      c->outLen = static_cast<size_t>(cut - c->bufStart);
    }
    EndCursor(c, code);
    return 0;
  }
  MaybeMoveAhead(s, c);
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

// Keeps the first failure of a read (any result but 0 and the end of the
// data) and where the readable data stops at it.
void NoteFailure(Stream* s, int32_t result, int64_t stop) {
  if (result == 0 || result == VW_STREAM_END || s->stats.failure != 0) return;
  s->stats.failure = result;
  s->stats.failurePos = stop;
}

// Counts the caller's time between two reads while the lone reader's timing
// runs: from the end of one read (when this ends) to the start of the next.
struct ReadTiming {
  explicit ReadTiming(Stream* stream) : s(stream) {
    if (Timing(s, s->pos) && s->timing.lastExit != 0) s->timing.outside += Ticks() - s->timing.lastExit;
  }
  ~ReadTiming() {
    if (Timing(s, s->pos)) s->timing.lastExit = Ticks();
  }
  ReadTiming(const ReadTiming&) = delete;
  ReadTiming& operator=(const ReadTiming&) = delete;
  Stream* s;
};

int32_t StreamRead(HostStream* hs, uint8_t* buf, int32_t count, int32_t* got) {
  Stream* s = reinterpret_cast<Stream*>(hs);
  const ReadTiming timing(s);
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
    NoteFailure(s, result, p);
    return result;
  }
  // A cursor on a worker gets its input here, at every read, so that its
  // worker seldom waits for it (on no memory, Advance tries again when it
  // needs the input).
  if (c->ahead.on) (void)TopUp(s, c);
  int64_t done = 0;
  int64_t stop = p;  // where the data that can be read ends, when the read fails
  while (done < n) {
    const int64_t q = p + done;
    const int64_t end = c->bufEnd();
    if (q < end) {  // q >= bufStart always: the buffer slides only when q has reached its end
      const int64_t k = (n - done < end - q) ? n - done : end - q;
      CopyBytes(buf + done, c->out + (q - c->bufStart), static_cast<size_t>(k));
      done += k;
      continue;
    }
    stop = c->ended ? end : q;
    if (c->ended) {
      result = c->endCode;
      break;
    }
    result = Advance(s, c);
    if (result != 0) break;
  }
  NoteFailure(s, result, stop);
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
  s->pool.Stop();  // each worker ends the engine call it is in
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

// Whether data opened with `options` may be small: no size hint, or one
// that kAuto would inflate with zlib.
bool MaybeSmall(const InflateOptions& options) {
  return options.sizeHint == 0 || options.sizeHint <= kSmallHint;
}

// The stream record's allocation: the record and, with `room`, the memory's
// front room behind it, which starts on the first kBlockAlign boundary after
// the record (malloc gives 16-byte alignment; aligned_alloc would cost a
// small image's decode more than the padding).
size_t RecordBytes(size_t room) { return sizeof(Stream) + (room > 0 ? kBlockAlign + room : 0); }

// The front room of the stream's memory (behind the record): for zlib, and
// for kAuto on data that may be small, which zlib then inflates; the first
// cursor, its first blocks and zlib's state fit there. ISA-L's state does
// not, and large data would soon leave it.
size_t FrontRoom(const InflateOptions& options, const InflateEngineOps* engine) {
  const bool zlibMayRun =
      engine == &kZlibEngine || (options.engine == InflateEngine::kAuto && MaybeSmall(options));
  return zlibMayRun ? InflateMemory::kFrontBytes : 0;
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

int InflateWorkerCount(int workers) {
  if (workers < 0) {
    // Asked of the system once: it reads a file each time, which would cost
    // a small image more than its decode.
    static const unsigned cores = std::thread::hardware_concurrency();
    workers = cores > 1 ? static_cast<int>(cores - 1) : 0;
    return workers < kInflateAutoWorkers ? workers : kInflateAutoWorkers;
  }
  return workers < kInflateMaxWorkers ? workers : kInflateMaxWorkers;
}

size_t InflateStreamMemoryBound(const InflateOptions& options) {
  const InflateEngineOps* engine = FindInflateEngine(options.engine);
  const size_t stateBytes = engine != nullptr ? engine->stateBytes : kZlibEngine.stateBytes;
  const size_t inputBlock = ClampInputBlock(options.inputBlock);
  size_t perCursor = sizeof(Cursor) + kOutMax + inputBlock + stateBytes;
  if (InflateWorkerCount(options.workers) > 0)
    perCursor += kAheadSlots * kAheadSlotBytes + kAheadInputs * inputBlock;
  // A buffer that grows (to kOutMax, keeping what it holds) is held twice
  // while its bytes are copied; one at a time, on the calling thread.
  const size_t record = RecordBytes(FrontRoom(options, engine != nullptr ? engine : &kZlibEngine));
  return record + static_cast<size_t>(ClampCursors(options.cursors)) * perCursor + kOutFirst;
}

// Returns null on no memory, for a null source, and when the engine asked for
// is not built in.
HostStream* OpenInflateStream(HostStream* source, const InflateOptions& options) {
  if (source == nullptr) return nullptr;
  const InflateEngineOps* engine = FindInflateEngine(options.engine);
  if (engine == nullptr) return nullptr;
  const size_t room = FrontRoom(options, engine);
  void* mem = std::malloc(RecordBytes(room));
  if (mem == nullptr) return nullptr;
  Stream* s = new (mem) Stream;
  uint8_t* front = room > 0 ? AlignBlock(static_cast<uint8_t*>(mem) + sizeof(Stream)) : nullptr;
  s->memory.Init(RecordBytes(room), &s->stats.peakBytes, front, room);
  s->source.Init(source, &s->stats);
  s->engine = engine;
  // A choice is left to make only for kAuto and data not known to be large.
  s->fastEngine = options.engine == InflateEngine::kAuto && engine != &kZlibEngine && MaybeSmall(options)
                      ? engine
                      : nullptr;
  s->engineChosen = false;
  s->outFirst = kOutFirst;
  s->sizeHint = options.sizeHint;
  s->ctx = EngineContext{&s->memory, &s->source, options.verifyAdler, FastestAdler32()};
  s->maxCursors = ClampCursors(options.cursors);
  s->inputBlock = ClampInputBlock(options.inputBlock);
  s->workers = InflateWorkerCount(options.workers);
  s->workersFrom = options.workersFrom > static_cast<uint64_t>(kMaxPos)
                       ? kMaxPos
                       : static_cast<int64_t>(options.workersFrom);
  s->workersForOneReader = options.workersForOneReader;
  s->oneReaderShare = options.oneReaderShare >= 0 ? options.oneReaderShare : -1;  // NaN: never
  // A lone reader may move only for data known to be large, or of unknown size.
  s->timing.on = s->workers > 0 && !s->workersForOneReader && s->oneReaderShare >= 0 &&
                 (options.sizeHint == 0 || options.sizeHint >= kOneReaderMinData);
  s->aheadOn = 0;
  s->pickFrom = 0;
  for (VwRoutine& op : s->base.ops) op = reinterpret_cast<VwRoutine>(StreamUnsupported);
  s->base.ops[VW_STREAM_CLOSE] = reinterpret_cast<VwRoutine>(StreamClose);
  s->base.ops[VW_STREAM_READ] = reinterpret_cast<VwRoutine>(StreamRead);
  s->base.ops[VW_STREAM_SEEK] = reinterpret_cast<VwRoutine>(StreamSeek);
  s->base.ops[VW_STREAM_TELL] = reinterpret_cast<VwRoutine>(StreamTell);
  return &s->base;
}

const InflateStats* GetInflateStats(HostStream* inflateStream) {
  if (!IsOurs(inflateStream)) return nullptr;
  Stream* s = reinterpret_cast<Stream*>(inflateStream);
  // What the workers inflated so far, counted now (their bytes are counted
  // as the reader takes them, or when a cursor is held).
  std::lock_guard<std::mutex> lock(s->pool.mutex);
  for (int i = 0; i < s->cursorCount; i++) {
    s->stats.bytesInflated += s->cursors[i]->ahead.inflated;
    s->cursors[i]->ahead.inflated = 0;
  }
  return &s->stats;
}

}  // namespace vspng::host
