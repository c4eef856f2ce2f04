// handover.cpp - the choice of engine for kAuto: zlib for compressed data
// known to be small (its start is far cheaper), the fast engine otherwise,
// and the hand-over to the fast engine when data begun on zlib proves large.
#include "state.h"

namespace vspng::host::inflate {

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
  s->engine = CheapStartEngine();
  const uint64_t want = s->sizeHint > 0 ? s->sizeHint : 8 * uint64_t{c->in.len};
  size_t out = kOutSmallest;
  while (out < kOutFirst && out < want) out *= 2;
  s->outFirst = out;
  return true;
}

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

}  // namespace vspng::host::inflate
