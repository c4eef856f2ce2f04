// index.cpp - the access-point index of the decompressing stream.
//
// While its cursors inflate, the stream keeps copies of their engine states
// (access points) at least `spacing` inflated bytes apart. A read that no
// cursor can serve without inflating from far behind starts a cursor at the
// nearest point before it, instead of at 0: a return to an earlier line, a
// seek, an interlaced image's pass whose cursor was taken for another. The
// index holds at most kInflateMaxIndexPoints points and at most what
// InflateOptions::budget pays for; when it is full, every other point goes
// and the spacing doubles, so that it covers data of any size with a fixed
// count. The first spacing follows the size hint, and once a read goes
// back, the size read so far, denser (see InitIndex and NoteReturn).
#include <new>

#include "state.h"

namespace vspng::host::inflate {

namespace {

// No point lies before the whole window of a back-reference: from there on
// an engine's state holds all the history that its next bytes may copy
// (before it, ISA-L may read memory in front of its state, which only a
// start from 0 clears).
constexpr int64_t kFirstPointAt = 32 * 1024;

// The first point with a position above `at`.
int FirstAbove(const AccessIndex& x, int64_t at) {
  int lo = 0;
  int hi = x.count;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (x.points[mid]->outPos <= at) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

size_t TableBytes(int places) { return static_cast<size_t>(places) * sizeof(AccessPoint*); }

void DropPoint(Stream* s, AccessPoint* point) {
  s->index.bytes -= point->bytes;
  s->engine->end(&s->ctx, &point->engine);
  point->~AccessPoint();
  s->memory.Release(point, sizeof(AccessPoint));
}

void CountPoints(Stream* s) {
  s->stats.indexPoints = s->index.count;
  s->stats.indexBytes = s->index.bytes;
}

// The index is full: every other point goes (the first stays), and the
// spacing doubles.
void Thin(Stream* s) {
  AccessIndex& x = s->index;
  int kept = 0;
  for (int i = 0; i < x.count; i++) {
    if (i % 2 == 0) {
      x.points[kept++] = x.points[i];
    } else {
      DropPoint(s, x.points[i]);
    }
  }
  x.count = kept;
  x.spacing = x.spacing > INT32_MAX / 2 ? INT32_MAX : 2 * x.spacing;
  CountPoints(s);
}

}  // namespace

size_t AccessPointBytes(const InflateEngineOps* engine) { return sizeof(AccessPoint) + engine->keptBytes; }

size_t IndexBound(size_t budget, const InflateEngineOps* engine) {
  const size_t table = TableBytes(kInflateMaxIndexPoints);
  if (budget < table + 2 * AccessPointBytes(engine)) return 0;
  const size_t most = table + kInflateMaxIndexPoints * AccessPointBytes(engine);
  return budget < most ? budget : most;
}

void InitIndex(Stream* s, const InflateOptions& options, const InflateTuning& tuning) {
  AccessIndex& x = s->index;
  x.budget = IndexBound(options.budget, s->engine);
  x.count = 0;
  x.bytes = 0;
  x.points = nullptr;
  uint64_t spacing = tuning.indexSpacing > 0 ? tuning.indexSpacing : 1;
  x.leastSpacing = spacing > static_cast<uint64_t>(kMaxPos) ? kMaxPos : static_cast<int64_t>(spacing);
  x.reached = 0;
  // Once a read goes back, data of the size read gets half the points the
  // index can hold (`hinted`), so that data twice as large still fits
  // before the index thins: with the default budget 95 points with ISA-L
  // (8 MiB), 128 with zlib (6 MiB). Before that, while the reader may never
  // go back, data of the size hint's size gets a quarter of that: each
  // point costs a copy of the engine's state into memory not touched before
  // (about 20 microseconds for ISA-L's 85 KiB), and one from a cursor on a
  // worker holds the worker meanwhile.
  const size_t table = TableBytes(kInflateMaxIndexPoints);
  const size_t most = x.budget > table ? (x.budget - table) / AccessPointBytes(s->engine) : 0;
  x.hinted = most < static_cast<size_t>(kInflateMaxIndexPoints) ? static_cast<int64_t>(most) / 2
                                                                : kInflateMaxIndexPoints / 2;
  if (x.hinted < 1) x.hinted = 1;
  const uint64_t firstPass = x.hinted >= 4 ? static_cast<uint64_t>(x.hinted) / 4 : 1;
  if (options.sizeHint / firstPass > spacing) spacing = options.sizeHint / firstPass;
  x.spacing = spacing > static_cast<uint64_t>(kMaxPos) ? kMaxPos : static_cast<int64_t>(spacing);
}

void ClearIndex(Stream* s) {
  AccessIndex& x = s->index;
  for (int i = 0; i < x.count; i++) DropPoint(s, x.points[i]);
  x.count = 0;
  if (x.points != nullptr) {
    s->memory.Release(x.points, TableBytes(kInflateMaxIndexPoints));
    x.bytes -= TableBytes(kInflateMaxIndexPoints);
    x.points = nullptr;
  }
  CountPoints(s);
}

bool IndexWants(const Stream* s, int64_t at) {
  const AccessIndex& x = s->index;
  // The engine is settled once no hand-over from zlib is pending.
  if (x.budget == 0 || s->fastEngine != nullptr) return false;
  if (at < kFirstPointAt || at < x.spacing) return false;
  const int i = FirstAbove(x, at);
  const int64_t before = i > 0 ? x.points[i - 1]->outPos : 0;
  if (at - before < x.spacing) return false;
  return i == x.count || x.points[i]->outPos - at >= x.spacing;
}

void RecordPoint(Stream* s, Cursor* c, int64_t outPos, int64_t srcPos) {
  AccessIndex& x = s->index;
  if (!IndexWants(s, outPos)) return;
  if (x.points == nullptr) {
    x.points = static_cast<AccessPoint**>(s->memory.Allocate(TableBytes(kInflateMaxIndexPoints)));
    if (x.points == nullptr) return;
    x.bytes += TableBytes(kInflateMaxIndexPoints);
  }
  // Full: the most points, or no room in the budget for one more at its
  // engine's bound.
  if (x.count == kInflateMaxIndexPoints || x.bytes + AccessPointBytes(s->engine) > x.budget) {
    Thin(s);
    if (!IndexWants(s, outPos)) return;
  }
  void* mem = s->memory.Allocate(sizeof(AccessPoint));
  if (mem == nullptr) return;
  AccessPoint* point = new (mem) AccessPoint();
  const size_t kept = s->engine->keep(&s->ctx, &point->engine, &c->engine);
  if (kept == 0) {
    DropPoint(s, point);
    return;
  }
  point->bytes = sizeof(AccessPoint) + kept;
  x.bytes += point->bytes;
  point->outPos = outPos;
  point->srcPos = srcPos;
  point->header = c->header;
  const int at = FirstAbove(x, outPos);
  for (int i = x.count; i > at; i--) x.points[i] = x.points[i - 1];
  x.points[at] = point;
  x.count += 1;
  CountPoints(s);
}

void NoteReturn(Stream* s) {
  AccessIndex& x = s->index;
  const int64_t fit = x.reached / x.hinted;
  const int64_t spacing = fit > x.leastSpacing ? fit : x.leastSpacing;
  if (spacing <= x.spacing / 2) x.spacing = spacing;
}

const AccessPoint* PointAtOrBefore(const Stream* s, int64_t p) {
  const int i = FirstAbove(s->index, p);
  return i > 0 ? s->index.points[i - 1] : nullptr;
}

bool StartCursorAt(Stream* s, Cursor* c, const AccessPoint* point) {
  Detach(s, c);
  c->live = false;
  c->header = point->header;
  c->outLen = 0;
  c->bufStart = point->outPos;
  c->in.pos = 0;
  c->in.len = 0;
  c->in.srcPos = point->srcPos;
  c->in.srcStatus = 0;
  if (!s->engine->clone(&s->ctx, &c->engine, &point->engine)) return false;
  c->ended = false;
  c->endCode = 0;
  c->readPoint = -1;
  c->stayUntil = -1;
  c->live = true;
  s->stats.indexStarts += 1;
  return true;
}

}  // namespace vspng::host::inflate
