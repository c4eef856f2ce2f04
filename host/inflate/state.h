// state.h - the records of the decompressing stream (kind 19) and the
// routines its files share: the stream's operations and the choice of cursor
// (stream.cpp), a cursor's start, clone and advance (cursor.cpp), the work
// ahead on worker threads (ahead.cpp), the choice of engine and the hand-over
// from zlib to the fast engine (handover.cpp). The engines (engine.h), the
// source and the counted memory (source.h) and the thread pool
// (thread_pool.h) lie below. The contract, the policy, the memory bound and
// measured costs are described in docs/decompressing-stream.md.
#ifndef VSPNG_INFLATE_STATE_H
#define VSPNG_INFLATE_STATE_H

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "engine.h"
#include "source.h"
#include "stream_internal.h"
#include "thread_pool.h"

namespace vspng::host::inflate {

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

// An access point of the index (index.cpp): a copy of a cursor's engine
// state taken between two engine calls, where its next output byte is
// `outPos` of the inflated data and its next input byte `srcPos` of the
// source. A cursor started from it inflates exactly what the cursor it was
// taken from inflated from there on.
struct AccessPoint {
  size_t bytes = 0;  // the memory it holds
  int64_t outPos = 0;
  int64_t srcPos = 0;
  ZlibHeader header{};
  EngineState engine{};
};

// The access points of a stream, in order of position, at least `spacing`
// inflated bytes apart, holding `bytes` of at most `budget`. `budget` 0: the
// stream keeps no index.
struct AccessIndex {
  size_t budget = 0;
  int count = 0;
  int64_t spacing = 0;
  int64_t leastSpacing = 0;        // InflateTuning::indexSpacing
  int64_t hinted = 1;              // points that data of the size hint's size gets
  int64_t reached = 0;             // the furthest position a read has reached
  size_t bytes = 0;                // what the points hold, their table included
  AccessPoint** points = nullptr;  // kInflateMaxIndexPoints places, made with the first point
};

// A worker's turn (ahead.cpp): the pool's work routine.
bool WorkOnce(void* stream, std::unique_lock<std::mutex>& lock);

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
  AccessIndex index;
  ThreadPool pool{WorkOnce, this};
  Cursor* cursors[kInflateMaxCursors];  // locked (written) up to cursorCount, which is locked too
};

// The clock of the lone reader's timing, and whether it runs.
inline int64_t Ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
// It runs over the second half of the lone cursor's way to workersFrom, where
// the decision falls; the first reads of a file (its set-up) stay out.
inline bool Timing(const Stream* s, int64_t at) {
  return s->timing.on && s->cursorCount < 2 && s->aheadOn == 0 && at >= s->workersFrom / 2;
}

// The largest output buffer and input block of a cursor of `s` now.
inline size_t OutMax(const Stream* s) { return s->cursorCount > 1 ? kOutMaxShared : kOutMax; }
inline size_t InputBlockNow(const Stream* s) {
  if (s->cursorCount < 2) return s->inputBlock;
  return s->inputBlock / 2 < kInflateMinInputBlock ? kInflateMinInputBlock : s->inputBlock / 2;
}

// ---------------------------------------------------------------------------
// Cursors (cursor.cpp).

// RFC 1950 header: deflate, window up to 32 KiB, check bits, no preset dictionary.
bool ZlibHeaderValid(const uint8_t h[2]);
void EndCursor(Cursor* c, int32_t code);
Cursor* NewCursor(Stream* s);
// Only once no worker runs (at close, after the workers stopped).
void DestroyCursor(Stream* s, Cursor* c);
// Puts `c` at position 0 of the data. False on no memory (`c` is then not live).
bool StartCursor(Stream* s, Cursor* c);
// Makes `d` a copy of `c` that keeps what `c` holds from position p on.
// False on no memory (`d` is then not live).
// A cursor on a worker is held meanwhile, and `d` goes on a worker too.
bool CloneCursor(Stream* s, Cursor* d, Cursor* c, int64_t p);
bool CopyCursor(Stream* s, Cursor* d, Cursor* c, int64_t p);
// A cursor to start or clone into: a fresh one while fewer than the allowed
// number exist, else one that is not live, else the least recently used one;
// never `keep`. Null when there is none.
Cursor* TakeCursor(Stream* s, const Cursor* keep);
// One call on the cursor's unconsumed input into `room` bytes at `out`, which
// is position `outPos` of the data: the zlib header first, then the engine.
// On the calling thread or, for a cursor on a worker, on the worker.
EngineStep RunOnce(Stream* s, Cursor* c, uint8_t* out, size_t room, int64_t outPos, EngineCall* call);
// What the outcome of a run call means: false while the data goes on; true
// when it ends, with the result for reads past the end in *code and, when
// the data ends before what the call produced, where it ends in *cut (else
// -1). `progress`: whether the first call of the step consumed or produced.
bool StepEnds(EngineStep step, const EngineCall& call, bool progress, const InputBlock& in, int32_t* code,
              int64_t* cut);
// Moves the cursor on by one engine call (making room and fetching input
// first as needed), or ends it. Returns 0, or kInflateErrMemory.
int32_t Advance(Stream* s, Cursor* c);

// ---------------------------------------------------------------------------
// Cursors on workers, the calling thread's side (ahead.cpp).

// Waits until no worker runs `c` and keeps them off it: the calling thread
// may then use its engine state, header, input and ring.
void Hold(Stream* s, Cursor* c);
void Unhold(Stream* s, Cursor* c);
// Takes `c` back from the workers, with its ring and queued input dropped.
void Detach(Stream* s, Cursor* c);
// Keeps kAheadInputs input blocks queued for the worker of `c`, read from the
// source on the calling thread. False on no memory.
bool TopUp(Stream* s, Cursor* c);
// Moves `c` to a worker when the stream has workers, the engine may run
// there and the cursor has inflated enough for it.
void MaybeMoveAhead(Stream* s, Cursor* c);
// Gives `d` (a clone of held `c`) the ring and queued input of `c`, and
// moves it to a worker. False on no memory.
bool CloneAhead(Stream* s, Cursor* d, const Cursor* c);
// The reader's side of Advance for a cursor on a worker.
int32_t TakeAhead(Stream* s, Cursor* c);

// ---------------------------------------------------------------------------
// The access-point index (index.cpp).

// The memory one access point of `engine` holds, at most.
size_t AccessPointBytes(const InflateEngineOps* engine);
// The most memory the index of a stream with `engine` holds under `budget`:
// 0 (no index) when the budget does not pay for the table and two points.
size_t IndexBound(size_t budget, const InflateEngineOps* engine);
// Sets up the empty index of a stream just opened with `options`.
void InitIndex(Stream* s, const InflateOptions& options, const InflateTuning& tuning);
// Releases every point (at close).
void ClearIndex(Stream* s);
// Whether a point at inflated position `at` would be recorded now.
bool IndexWants(const Stream* s, int64_t at);
// Records a point from `c`, whose engine (on the calling thread, or held)
// stands between two calls with its next output byte at `outPos` and its
// next input byte at `srcPos` of the source, when the index wants one
// there. Nothing on no memory.
void RecordPoint(Stream* s, Cursor* c, int64_t outPos, int64_t srcPos);
// A read goes back before every cursor (a host's return to an earlier
// position): from now on the spacing is what data of the size read so far
// needs (`hinted` points), when that is at most half of what it is. The
// passes over the data that follow record points between those before.
void NoteReturn(Stream* s);
// The point nearest before or at `p`; null when there is none.
const AccessPoint* PointAtOrBefore(const Stream* s, int64_t p);
// Puts `c` at the point. False on no memory (`c` is then not live).
bool StartCursorAt(Stream* s, Cursor* c, const AccessPoint* point);

// ---------------------------------------------------------------------------
// The engine's choice and the hand-over (handover.cpp).

// The first start of a stream opened with kAuto: chooses the engine and the
// first output buffer. False on no memory.
bool ChooseEngine(Stream* s, Cursor* c);
// The hand-over from zlib to the fast engine once the data proves larger
// than kTinyInflated. Returns 0, or kInflateErrMemory.
int32_t SwitchEngine(Stream* s, Cursor* c);

}  // namespace vspng::host::inflate

#endif  // VSPNG_INFLATE_STATE_H
