// cursor.cpp - a cursor of the decompressing stream: a live engine state with
// its own input block and output buffer, started at 0, cloned from another
// at a position, and moved on one engine call at a time.
#include <cstring>
#include <new>

#include "state.h"

namespace vspng::host::inflate {

// RFC 1950 header: deflate, window up to 32 KiB, check bits, no preset dictionary.
bool ZlibHeaderValid(const uint8_t h[2]) {
  if ((h[0] & 0x0F) != 8 || (h[0] >> 4) > 7) return false;
  if (((static_cast<unsigned>(h[0]) << 8) | h[1]) % 31 != 0) return false;
  return (h[1] & 0x20) == 0;
}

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
  if (c->in.srcStatus >= 0)
    RecordPoint(s, c, c->bufEnd(), c->in.srcPos - static_cast<int64_t>(c->in.len - c->in.pos));
  MaybeMoveAhead(s, c);
  return 0;
}

}  // namespace vspng::host::inflate
