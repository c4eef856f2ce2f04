// ahead.cpp - cursors on worker threads. With worker threads
// (InflateOptions::workers), a cursor that has inflated InflateTuning::workersFrom bytes,
// while the stream serves several readers (or always, with
// workersForOneReader), moves "ahead": a worker runs its engine into a ring
// of kAheadSlots blocks in front of the reader, and the reader's cursor takes
// its bytes from there instead of calling the engine. The source is read
// only on the calling thread, inside the stream's own operations: the reader
// keeps kAheadInputs input blocks queued for the worker. The calling thread
// holds a cursor (waits until no worker runs it) before it clones, restarts
// or ends it.
#include "state.h"

namespace vspng::host::inflate {

namespace {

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

// Whether a lone reader's caller spends enough of its time outside the
// stream, against the time the stream inflates for it, that a worker would
// hide more than the hand-overs cost (InflateTuning::oneReaderShare).
// Decided once, when the cursor may first move; the timing stops then.
bool CallerIsBusy(Stream* s) {
  if (!s->timing.on) return false;
  s->timing.on = false;
  return s->timing.engine > 0 &&
         static_cast<double>(s->timing.outside) >= s->oneReaderShare * static_cast<double>(s->timing.engine);
}

// Whether a worker may run `c` now: it is on a worker, free, and has room
// and input. Under the workers' lock.
bool Runnable(const Cursor* c) {
  const Ahead& a = c->ahead;
  if (!a.on || a.busy || a.held || a.done) return false;
  const bool room = a.count < kAheadSlots || a.slotLen[(a.head + a.count - 1) % kAheadSlots] < a.slotBytes;
  const bool input = c->in.pos < c->in.len || c->in.srcStatus != 0 || a.queueCount > 0;
  return room && input;
}

// Records an access point from `c` where its worker stands, when the index
// wants one there: the cursor is held for the copy of its engine state,
// which waits for the worker's call to end.
void RecordAheadPoint(Stream* s, Cursor* c) {
  const Ahead& a = c->ahead;
  {
    std::lock_guard<std::mutex> lock(s->pool.mutex);
    if (a.done || !IndexWants(s, a.made)) return;
  }
  Hold(s, c);
  // Held: the worker's engine state, input block and position stay as they are.
  if (!a.done && c->in.srcStatus >= 0)
    RecordPoint(s, c, a.made, c->in.srcPos - static_cast<int64_t>(c->in.len - c->in.pos));
  Unhold(s, c);
}

}  // namespace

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
  if (s->index.budget > 0) RecordAheadPoint(s, c);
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

// ---------------------------------------------------------------------------
// The worker's side.

// A worker's turn: one engine call for the cursor on a worker that most needs
// one (the one the reader waits for, else the one with the least ahead),
// into the last block of its ring. Called with the workers' lock held.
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

}  // namespace vspng::host::inflate
