// stream.cpp - the host's seekable decompressing stream (kind 19): its
// operations, the choice of cursor, and opening it.
//
// Serves reads at any position of the data inflated from a source stream
// (for the PNG filter: the joined IDAT payloads). Each read is served by one
// of up to InflateOptions::cursors cursors (cursor.cpp): a live engine state
// with its own input block and output buffer. The cursor is chosen in this
// order: the one whose reader stopped exactly here; else the one furthest on
// that has not passed the position (cloned first when moving it would pass
// where its own reader stands); else one starts again from 0, a new one while
// fewer exist, else the least recently used. Seeks only set the position.
// With worker threads a cursor may inflate ahead of its reader (ahead.cpp).
#include <cstdlib>
#include <new>
#include <thread>

#include "state.h"

namespace vspng::host {
namespace inflate {
namespace {

// A cursor starts at an access point rather than inflating on from where it
// stands only when the point lies this much further on: the copy of the
// engine's state (up to 87 KiB) costs about what inflating a few tens of
// KiB costs.
constexpr int64_t kPointLead = 64 * 1024;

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
  // Every cursor lies beyond a position read before: the host went back.
  if (s->index.budget > 0 && best == nullptr && p < s->index.reached) NoteReturn(s);
  // A point of the index well past where the best cursor stands (or past
  // 0) saves inflating the bytes in between; a cursor starts there, never
  // taken from the best one while another can be had.
  const AccessPoint* point = PointAtOrBefore(s, p);
  const int64_t from = best == nullptr ? 0 : best->ended ? kMaxPos : best->bufEnd();
  if (point != nullptr && point->outPos >= from + kPointLead && (best == nullptr || p + n > from)) {
    Cursor* d = TakeCursor(s, best);
    if (d == nullptr) d = best;
    if (StartCursorAt(s, d, point)) {
      d->stayUntil = p;  // it inflates on to the read here, as a clone for a read far ahead does
      *out = d;
      *ownRead = true;
      return 0;
    }
    // No memory for the engine's copy: on as without the index.
    if (d == best) best = nullptr;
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

int32_t InflateRead(HostStream* hs, uint8_t* buf, int32_t count, int32_t* got) {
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
  if (s->pos > s->index.reached) s->index.reached = s->pos;
  s->stats.bytesDelivered += static_cast<uint64_t>(done);
  if (done < count) ++s->stats.shortReads;
  if (result != 0) ++s->stats.failedReads;
  if (got != nullptr) *got = static_cast<int32_t>(done);
  return result;
}

int32_t InflateSeek(HostStream* hs, int32_t mode, int32_t offset) {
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

int32_t InflateTell(HostStream* hs, int32_t* pos) {
  if (pos == nullptr) return kInflateErrArgument;
  *pos = static_cast<int32_t>(reinterpret_cast<Stream*>(hs)->pos);
  return 0;
}

int32_t StreamUnsupported(HostStream*) { return -1; }

int32_t InflateClose(HostStream* hs) {
  Stream* s = reinterpret_cast<Stream*>(hs);
  s->pool.Stop();  // each worker ends the engine call it is in
  ClearIndex(s);
  for (int i = 0; i < s->cursorCount; i++) DestroyCursor(s, s->cursors[i]);
  s->memory.FreePool();
  s->~Stream();
  std::free(s);
  return 0;
}

bool IsOurs(HostStream* hs) {
  return hs != nullptr && hs->ops[VW_STREAM_CLOSE] == reinterpret_cast<VwRoutine>(InflateClose) &&
         hs->ops[VW_STREAM_READ] == reinterpret_cast<VwRoutine>(InflateRead);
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
      engine->cheapStart || (options.engine == InflateEngine::kAuto && MaybeSmall(options));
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
}  // namespace inflate

using namespace inflate;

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
  const size_t stateBytes = engine != nullptr ? engine->stateBytes : CheapStartEngine()->stateBytes;
  const size_t inputBlock = ClampInputBlock(options.inputBlock);
  size_t perCursor = sizeof(Cursor) + kOutMax + inputBlock + stateBytes;
  if (InflateWorkerCount(options.workers) > 0)
    perCursor += kAheadSlots * kAheadSlotBytes + kAheadInputs * inputBlock;
  // A buffer that grows (to kOutMax, keeping what it holds) is held twice
  // while its bytes are copied; one at a time, on the calling thread.
  const size_t record = RecordBytes(FrontRoom(options, engine != nullptr ? engine : CheapStartEngine()));
  // The index, with the points of the engine it was opened with (kAuto may
  // inflate small data with zlib, whose points are smaller).
  const InflateEngineOps* indexed = engine != nullptr ? engine : CheapStartEngine();
  const size_t index = IndexBound(options.budget, indexed);
  return record + static_cast<size_t>(ClampCursors(options.cursors)) * perCursor + kOutFirst + index;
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
  s->fastEngine =
      options.engine == InflateEngine::kAuto && !engine->cheapStart && MaybeSmall(options) ? engine : nullptr;
  s->engineChosen = false;
  s->outFirst = kOutFirst;
  s->sizeHint = options.sizeHint;
  s->ctx = EngineContext{&s->memory, &s->source, options.verifyAdler, FastestAdler32()};
  s->maxCursors = ClampCursors(options.cursors);
  s->inputBlock = ClampInputBlock(options.inputBlock);
  s->workers = InflateWorkerCount(options.workers);
  const InflateTuning tuning = options.tuning != nullptr ? *options.tuning : InflateTuning{};
  s->workersFrom = tuning.workersFrom > static_cast<uint64_t>(kMaxPos)
                       ? kMaxPos
                       : static_cast<int64_t>(tuning.workersFrom);
  s->workersForOneReader = options.workersForOneReader;
  s->oneReaderShare = tuning.oneReaderShare >= 0 ? tuning.oneReaderShare : -1;  // NaN: never
  // A lone reader may move only for data known to be large, or of unknown size.
  s->timing.on = s->workers > 0 && !s->workersForOneReader && s->oneReaderShare >= 0 &&
                 (options.sizeHint == 0 || options.sizeHint >= kOneReaderMinData);
  s->aheadOn = 0;
  s->pickFrom = 0;
  InitIndex(s, options, tuning);
  for (VwRoutine& op : s->base.ops) op = reinterpret_cast<VwRoutine>(StreamUnsupported);
  s->base.ops[VW_STREAM_CLOSE] = reinterpret_cast<VwRoutine>(InflateClose);
  s->base.ops[VW_STREAM_READ] = reinterpret_cast<VwRoutine>(InflateRead);
  s->base.ops[VW_STREAM_SEEK] = reinterpret_cast<VwRoutine>(InflateSeek);
  s->base.ops[VW_STREAM_TELL] = reinterpret_cast<VwRoutine>(InflateTell);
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
